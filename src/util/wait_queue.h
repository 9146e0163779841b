// A queue of waiters that another thread or fiber wakes: readers of data
// that a writer produces wait here instead of polling. A waiter takes a
// ticket while it looks at the shared state (under that state's lock), lets
// the lock go, and waits with the ticket: a notify that came in between is
// not lost. On a fiber the wait parks the fiber on its loop; on a plain
// thread it blocks the thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class EventLoop;
class Fiber;

class WaitQueue {
  public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue &) = delete;
    WaitQueue &operator=(const WaitQueue &) = delete;

    // The notifications so far; pass it to wait().
    uint64_t ticket();
    // Waits until a notify_all() later than `ticket`, or `timeout_ms` passed
    // (-1: no limit). True when notified (also when that happened before the
    // call). A cancelled fiber unwinds out of it (FiberCancelled).
    bool wait(uint64_t ticket, int timeout_ms);
    // Wakes every waiter. Any thread; never waits, so it may be called with
    // a lock held.
    void notify_all();

  private:
    struct Waiter {
        Fiber *fiber;
        EventLoop *loop;
    };
    void forget(Fiber *fiber);

    std::mutex mutex_;
    std::condition_variable threads_;  // waiters that are plain threads
    uint64_t generation_ = 0;
    std::vector<Waiter> fibers_;  // parked fibers, woken through their loops
};
