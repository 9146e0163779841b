// One epoll event loop per CPU, running worker fibers. The waits of
// util/wait.h park a fiber on its loop through the methods below.
#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/fiber.h"

struct epoll_event;

// What a loop's thread is doing, as a watchdog on another thread sees it.
enum class LoopWork : int { Waiting, Posted, Fiber, Callback, RoundEnd };

struct LoopHeartbeat {
    LoopWork work = LoopWork::Waiting;
    // How long the current work has held the thread; zero while waiting.
    std::chrono::milliseconds busy_for{0};
    // When the current work began (steady clock), telling one piece of
    // work from the next.
    int64_t since_ns = 0;
    // The running fiber's tag (Fiber::set_tag), for LoopWork::Fiber.
    uint64_t fiber_tag = 0;
};

class EventLoop {
  public:
    // Fibers get stacks of `stack_size` bytes (rounded up to pages). Throws
    // std::system_error when the epoll or eventfd descriptor cannot be made.
    explicit EventLoop(size_t stack_size);
    // Cancels the fibers still alive (their waits throw FiberCancelled) and
    // lets them unwind; fibers waiting for an offload job finish it first.
    // Runs on the loop's thread, after run() returned.
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // Starts a fiber running `fn`, tagged `tag` (Fiber::tag, shown by the
    // heartbeat from its first turn on). Called while the loop runs on this
    // thread (from a fiber or posted work), returns false with errno set
    // when no stack can be had; otherwise the start is posted and true
    // returned.
    bool spawn(std::function<void()> fn, uint64_t tag = 0);

    // Runs `fn` on the loop's thread, outside any fiber, at the next turn.
    // Safe from any thread; `fn` must not wait.
    void post(std::function<void()> fn);

    // Runs the loop on the calling thread until stop().
    void run();
    // Runs the loop until no fiber is left and nothing is posted.
    void run_until_idle();
    // Makes run() return after the current turn. Safe from any thread.
    void stop();

    // The loop running on this thread, or nullptr.
    static EventLoop *current();

    // Called on a loop's thread after each round of fibers, before the loop
    // waits, and when run() or run_until_idle() returns: work that fibers
    // leave for the end of the round (the logs write the records of a round
    // in one go) is done there. Set before loops run; nullptr: none.
    static void set_round_end(void (*hook)());
    // Whether fibers of the current round are still to run after the one
    // running now (loop thread only): what the running fiber leaves for the
    // round's end waits for them, not for the loop's sleep.
    bool round_goes_on() const { return round_left_ > 0; }

    // Loop thread only, or while the loop is not running.
    size_t fibers() const { return fibers_.size(); }
    const StackPool &stacks() const { return stacks_; }

    // The waits behind p_poll, p_sleep_ms, p_yield and offload, for the
    // fiber running on this loop.
    // `look_first`: ask the kernel before parking (data that streams in is
    // usually there already); false when the caller has just seen nothing.
    int park_on_fds(struct pollfd *fds, nfds_t count, int timeout_ms, bool look_first = true);
    void sleep_ms(int ms);
    void yield();
    // Parks the running fiber until wake(); offload waits use it and cannot
    // be cancelled (the job still refers to the fiber's stack).
    void park_until_woken();
    // Parks the running fiber until wake() or `timeout_ms` passed (-1: no
    // limit). Cancellable; a wake may come for no reason, so callers look
    // at what they wait for again (util/wait_queue.h).
    void park_for(int timeout_ms);
    // Makes a parked fiber ready; a fiber that is not parked is left alone.
    // Loop thread only.
    void wake(Fiber *fiber);

    // A read of the kept descriptor `fd` found nothing more (POLLIN), or a
    // write took less than given (POLLOUT): what epoll said of it before is
    // stale. Loop thread only (wait_fd_emptied).
    void emptied(int fd, uint32_t events);
    // Names the loop among all loops of the process, for its whole life.
    uint32_t serial() const { return serial_; }
    // wait_fd_quiet on this loop's thread.
    bool quiet(int fd, uint32_t events) const;

    // Calls `on_ready(revents)` on the loop's thread, outside any fiber,
    // whenever `fd` is ready for `events` (level-triggered), until
    // unwatch_callback(fd). Listeners shared by every loop pass `exclusive`
    // (EPOLLEXCLUSIVE: one loop is woken per new client, not all). The
    // callback must not wait; it may spawn fibers and unwatch itself. A
    // descriptor is watched either this way or by waiting fibers, never both.
    // Loop thread only (or before the loop runs); false with errno set when
    // epoll refuses the descriptor.
    // A kept descriptor (wait_fd_kept) keeps its registration: the callback
    // is called for each event that comes (edge-triggered), and once soon
    // for events that came before and may still hold; a read that finds
    // nothing more says so with wait_fd_emptied. Neither the watch nor its
    // end costs a system call, and a fiber's next wait on it none either.
    bool watch_callback(int fd, uint32_t events, std::function<void(uint32_t)> on_ready,
                        bool exclusive = false);
    void unwatch_callback(int fd);
    size_t callbacks() const { return callbacks_.size(); }

    // From any thread (the interface's metrics): fibers that were ready to
    // run at the loop's last turn, and fibers alive now.
    size_t ready_depth() const { return ready_depth_.load(std::memory_order_relaxed); }
    size_t fiber_count() const { return fiber_count_.load(std::memory_order_relaxed); }
    // From any thread: what the loop runs now and for how long. A fiber
    // that never waits, or a callback that blocks, shows here while it
    // holds the thread.
    LoopHeartbeat heartbeat() const;

  private:
    using Clock = std::chrono::steady_clock;
    using Timers = std::multimap<Clock::time_point, Fiber *>;
    // A fiber waiting for a descriptor: what it waits for, and where the
    // events that woke it are left for its wait to read.
    struct Waiter {
        Fiber *fiber;
        uint32_t events;
        uint32_t *fired;
    };
    // A descriptor's registration. A kept descriptor (wait_fd_kept) is
    // registered once, edge-triggered for every event, and stays so until it
    // is closed or another loop takes it: a wait on it costs no system call.
    // Any other descriptor's registration is one-shot: armed for a wait,
    // disarmed by its first event, and re-armed by the next wait.
    struct FdWatch {
        bool in_epoll = false;
        bool armed = false;
        bool kept = false;
        uint32_t generation = 0;  // the kept descriptor's, when registered
        uint32_t events = 0;      // what epoll watches for
        // Kept: events epoll reported while no waiter wanted them. They may
        // be stale (a read took the data without a wait), so a wait for them
        // asks the kernel once before it parks.
        uint32_t unclaimed = 0;
        std::vector<Waiter> waiters;
        // Kept and watched by a callback (in callbacks_) for these events.
        uint32_t callback_events = 0;
    };
    // The records by descriptor number, looked up as in a map (find, end,
    // erase, []) but indexed by the number: at ten thousand clients a hash
    // map's look-ups, several a request, missed the cache on its buckets
    // and nodes. Blocks of records are never moved, so a record's address
    // stays as long as it does.
    class FdWatches {
      public:
        using Entry = std::pair<int, FdWatch>;  // the number (-1: none), the record
        Entry *find(int fd) { return const_cast<Entry *>(std::as_const(*this).find(fd)); }
        const Entry *find(int fd) const {
            size_t block = static_cast<size_t>(fd) / kBlock;
            if (fd < 0 || block >= blocks_.size() || !blocks_[block]) return nullptr;
            const Entry &entry = (*blocks_[block])[static_cast<size_t>(fd) % kBlock];
            return entry.first == fd ? &entry : nullptr;
        }
        Entry *end() { return nullptr; }
        const Entry *end() const { return nullptr; }
        void erase(Entry *entry) { *entry = Entry{-1, FdWatch{}}; }
        FdWatch &operator[](int fd);

      private:
        static constexpr size_t kBlock = 512;
        using Block = std::array<Entry, kBlock>;
        std::vector<std::unique_ptr<Block>> blocks_;
    };
    class Waiting;  // one fiber's registrations for one wait

    void turn(bool until_idle);
    void run_ready();
    void run_posted();
    void fire_timers();
    // A fiber of this loop (alive) that is parked becomes ready.
    void make_ready(Fiber *fiber);
    // Parks the running fiber; returns when it was made ready.
    void park(bool cancellable);
    // Adds a waiter; false when epoll refuses the descriptor. Sets
    // `must_look` when epoll's earlier word on a kept descriptor has to be
    // checked with the kernel before the fiber parks.
    bool watch_fd(int fd, const Waiter &waiter, bool &must_look);
    void unwatch_fd(int fd, Fiber *fiber);
    // Tells epoll what the descriptor's waiters want; false when it refuses.
    bool update_fd(int fd, FdWatch &watch);
    // Registers a kept descriptor with this loop for good, taking it from the
    // loop that had it; false when epoll refuses it.
    bool keep_fd(int fd, FdWatch &watch, uint32_t generation);
    // A harvested event of a kept descriptor.
    void kept_event(int fd, uint32_t generation, uint32_t happened);
    // Calls the callback watching `fd`, if any.
    void run_callback(int fd, uint32_t events);
    // watch_callback for a kept descriptor.
    bool watch_kept_callback(int fd, uint32_t events, std::function<void(uint32_t)> on_ready);
    void dispatch(const struct epoll_event &event);
    // A look found nothing on these descriptors: epoll's earlier word on them
    // is stale.
    void looked_at(const struct pollfd *fds, nfds_t count);
    void cancel_all();
    // Publishes what the loop's thread starts to run now.
    void beat(LoopWork work, uint64_t fiber_tag = 0);

    StackPool stacks_;
    // Names this loop in the table of kept descriptors (never 0, never
    // reused, unlike an address or a descriptor number).
    uint32_t serial_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    bool stop_requested_ = false;
    bool cancelling_ = false;
    size_t round_left_ = 0;  // fibers of this round after the running one
    std::unordered_map<Fiber *, std::unique_ptr<Fiber>> fibers_;
    std::deque<Fiber *> ready_;
    Timers timers_;
    // Entries of the timers kept for the next wait, which then allocates
    // nothing for them.
    std::vector<Timers::node_type> spare_timers_;
    FdWatches watches_;
    // Shared so that a callback that unwatches itself outlives the erase.
    std::unordered_map<int, std::shared_ptr<std::function<void(uint32_t)>>> callbacks_;

    std::mutex posted_mutex_;  // guards posted_ and the writes of wake_pending_
    std::vector<std::function<void()>> posted_;
    // Set by the post that finds posted_ empty (which also writes the wake
    // descriptor), cleared when the loop takes the work: false means nothing
    // is posted, so a turn reads it without the lock.
    std::atomic<bool> wake_pending_{false};
    std::atomic<size_t> ready_depth_{0};
    std::atomic<size_t> fiber_count_{0};
    // The heartbeat: written by the loop's thread, read by a watchdog.
    std::atomic<int> beat_work_{static_cast<int>(LoopWork::Waiting)};
    std::atomic<int64_t> beat_since_ns_{0};
    std::atomic<uint64_t> beat_tag_{0};
};
