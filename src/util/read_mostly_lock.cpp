#include "util/read_mostly_lock.h"

void ReadMostlyLock::lock_shared_slow() {
    uint32_t state = state_.load(std::memory_order_relaxed);
    for (;;) {
        if (state & WRITER) {
            state_.wait(state, std::memory_order_relaxed);
            state = state_.load(std::memory_order_relaxed);
            continue;
        }
        if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed))
            return;
    }
}

void ReadMostlyLock::lock() {
    writers_.lock();
    writer_waiting_.store(true, std::memory_order_seq_cst);
    uint32_t state = state_.load(std::memory_order_seq_cst);
    for (;;) {
        if (state == 0 && state_.compare_exchange_weak(state, WRITER, std::memory_order_acquire,
                                                       std::memory_order_seq_cst))
            break;
        // Readers hold it: the last to leave wakes this wait (or the value
        // has changed already, and the wait returns at once).
        if (state != 0) {
            state_.wait(state, std::memory_order_seq_cst);
            state = state_.load(std::memory_order_seq_cst);
        }
    }
    writer_waiting_.store(false, std::memory_order_relaxed);
}

void ReadMostlyLock::unlock() {
    state_.fetch_and(~WRITER, std::memory_order_release);
    // Readers that came meanwhile wait for the bit to go.
    state_.notify_all();
    writers_.unlock();
}
