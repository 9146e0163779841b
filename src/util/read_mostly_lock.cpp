#include "util/read_mostly_lock.h"

// By thread, not by fiber: a reader holds the lock between two waits only
// (a wait under a section guard is a fatal assertion in debug builds), so
// it leaves on the thread it came in on.
size_t ReadMostlyLock::slot_index() {
    static std::atomic<size_t> next{0};
    thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % SLOTS;
    return index;
}

void ReadMostlyLock::lock_shared_slow(std::atomic<uint32_t> &readers) {
    if (written_here()) return;
    for (;;) {
        // A writer has claimed the lock: step back, so that it can see the
        // readers gone, and wait until it lets go.
        readers.fetch_sub(1, std::memory_order_seq_cst);
        uint32_t state = state_.load(std::memory_order_seq_cst);
        while (state != FREE) {
            state_.wait(state, std::memory_order_seq_cst);
            state = state_.load(std::memory_order_seq_cst);
        }
        readers.fetch_add(1, std::memory_order_seq_cst);
        if (state_.load(std::memory_order_seq_cst) == FREE) return;
    }
}

bool ReadMostlyLock::no_readers() const {
    for (const Slot &slot : slots_)
        if (slot.readers.load(std::memory_order_seq_cst) != 0) return false;
    return true;
}

void ReadMostlyLock::lock() {
    writers_.lock();
    for (;;) {
        // Readers hold it only between two waits of theirs, never across
        // one: they are gone soon.
        while (!no_readers()) std::this_thread::yield();
        state_.store(CLAIMED, std::memory_order_seq_cst);
        if (no_readers()) break;
        // A reader came in meanwhile (or holds the lock and takes it again):
        // it goes on, and the claim is made again once it has left.
        state_.store(FREE, std::memory_order_seq_cst);
        state_.notify_all();
    }
    writer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    state_.store(WRITTEN, std::memory_order_relaxed);
}

void ReadMostlyLock::unlock() {
    writer_.store(std::thread::id(), std::memory_order_relaxed);
    state_.store(FREE, std::memory_order_seq_cst);
    state_.notify_all();
    writers_.unlock();
}

bool ReadMostlyLock::written_here() const {
    return state_.load(std::memory_order_relaxed) == WRITTEN &&
           writer_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}
