// Guards for project locks that carry the held-lock mark (util/wait.h) for as
// long as they hold their mutex, so that a wait with one held is caught.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "util/wait.h"

// Exclusive hold of a mutex (std::mutex, std::shared_mutex, ...). May let go
// and take the mutex again within its scope, as std::unique_lock does.
template <class Mutex>
class HeldLock {
  public:
    explicit HeldLock(Mutex &mutex) : lock_(mutex) { wait_lock_acquired(); }
    ~HeldLock() {
        if (lock_.owns_lock()) wait_lock_released();
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

    void unlock() {
        lock_.unlock();
        wait_lock_released();
    }
    void lock() {
        lock_.lock();
        wait_lock_acquired();
    }

  private:
    std::unique_lock<Mutex> lock_;
};

// Shared (reader's) hold of a std::shared_mutex.
template <class Mutex>
class HeldSharedLock {
  public:
    explicit HeldSharedLock(Mutex &mutex) : lock_(mutex) {}
    HeldSharedLock(const HeldSharedLock &) = delete;
    HeldSharedLock &operator=(const HeldSharedLock &) = delete;

  private:
    std::shared_lock<Mutex> lock_;
    LockHeldMark mark_;
};
