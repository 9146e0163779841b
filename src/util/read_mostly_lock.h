// A reader/writer lock for data read on every request and written rarely
// (configuration sections): a read takes one atomic operation to enter and
// one to leave, where the C library's read/write lock takes a dozen
// instructions more each way.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class ReadMostlyLock {
  public:
    ReadMostlyLock() = default;
    ReadMostlyLock(const ReadMostlyLock &) = delete;
    ReadMostlyLock &operator=(const ReadMostlyLock &) = delete;

    // Readers wait only while a writer holds the lock, never for a writer
    // that waits: a thread that holds the read lock may take it again.
    void lock_shared() {
        uint32_t state = state_.load(std::memory_order_relaxed);
        if (!(state & WRITER) &&
            state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed))
            return;
        lock_shared_slow();
    }
    void unlock_shared() {
        // Sequentially consistent with the writer's announcement: either the
        // writer sees this reader gone, or this reader sees the writer wait.
        if (state_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            writer_waiting_.load(std::memory_order_seq_cst))
            state_.notify_all();
    }
    // One writer at a time; it waits until no reader holds the lock.
    void lock();
    void unlock();
    // Whether a writer holds it: true for the writer, false for a reader
    // (none holds it while the other does).
    bool written() const { return state_.load(std::memory_order_relaxed) & WRITER; }

  private:
    static constexpr uint32_t WRITER = 1u << 31;
    void lock_shared_slow();

    std::atomic<uint32_t> state_{0};  // readers holding it, WRITER while written
    std::atomic<bool> writer_waiting_{false};
    std::mutex writers_;  // held by the writer from lock() to unlock()
};
