// The one wait primitive every floor waits through, and the held-lock count
// every wait checks. On a fiber a wait parks the fiber on its event loop
// (util/eventloop.h); on a plain thread it blocks the thread. See
// docs/concurrency.md.
#pragma once

#include <poll.h>

// The wait primitive, with poll(2)'s contract for every floor: revents
// filled and the count of ready descriptors returned, 0 on time-out, -1 with
// errno on error, never EINTR. On a fiber it parks the fiber on its loop;
// several descriptors may be given. A fiber being cancelled while already
// unwinding gets -1 with ECANCELED.
int p_poll(struct pollfd *fds, nfds_t count, int timeout_ms);

// p_poll for a caller that has just drained its descriptors (a read met
// EAGAIN): a fiber parks at once instead of asking the kernel again first.
// Never for TLS sockets, whose library may hold bytes the descriptor no
// longer shows.
int p_poll_drained(struct pollfd *fds, nfds_t count, int timeout_ms);

// Kept descriptors. A socket whose owner announces its close may be kept:
// the loop that waits on it registers it once, edge-triggered, and a later
// wait on it costs no system call. The owner calls wait_fd_kept() once it
// has the descriptor, wait_fd_emptied() when a read found nothing more
// (events POLLIN) or a write took less than given (POLLOUT), and
// wait_fd_closing() before it closes the descriptor or gives its number to
// code that does not announce its close: otherwise a later descriptor of
// the same number could be believed registered, and its waits never wake.
// Any thread; cheap (no system call).
void wait_fd_kept(int fd);
void wait_fd_emptied(int fd, short events);
void wait_fd_closing(int fd);
// True when a wait of this loop for `events` on the kept descriptor `fd`
// would wake as soon as they happen (or have happened) without asking the
// kernel: a caller that expects to wait anyway (the answer to what it just
// sent) may wait without a read first. False off a loop.
bool wait_fd_quiet(int fd, short events);
// True when the kept descriptor `fd` is registered with this thread's loop:
// a wait on it here moves no registration from another loop.
bool wait_fd_kept_here(int fd);

// True on an event loop's thread (in a fiber or in loop work): sockets there
// stay non-blocking and every wait goes through p_poll.
bool on_event_loop();

// Sleeps `ms` milliseconds: on a fiber it parks, on a plain thread it blocks.
void p_sleep_ms(int ms);

// Lets the other ready fibers of the loop run; long scans call it now and
// then. On a plain thread it yields the processor.
void p_yield();

// Project locks count themselves while held, so a wait can refuse to start
// with one held (a fatal assertion in debug builds). Counted per fiber, or
// per thread outside fibers.
void wait_lock_acquired();
void wait_lock_released();
int wait_locks_held();

// Marks a project lock as held for its lifetime; place it next to the guard.
class LockHeldMark {
  public:
    LockHeldMark() { wait_lock_acquired(); }
    ~LockHeldMark() { wait_lock_released(); }
    LockHeldMark(const LockHeldMark &) = delete;
    LockHeldMark &operator=(const LockHeldMark &) = delete;
};

// Called by every wait: in debug builds, waiting with a project lock held is
// a fatal assertion.
#ifndef NDEBUG
void wait_guard();
#else
inline void wait_guard() {}
#endif
