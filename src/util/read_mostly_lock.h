// A reader/writer lock for data read on every request and written rarely
// (configuration sections). Readers count themselves in slots of their own
// (by thread), so that the loop threads reading the same section many times
// per request do not pass one cache line back and forth; a writer waits
// until every slot is empty.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

class ReadMostlyLock {
  public:
    ReadMostlyLock() = default;
    ReadMostlyLock(const ReadMostlyLock &) = delete;
    ReadMostlyLock &operator=(const ReadMostlyLock &) = delete;

    // Readers wait only while a writer holds the lock or is about to take
    // it, and never make a writer that waits for readers wait for them: a
    // thread that holds the read lock may take it again. The writer's own
    // thread reads without waiting.
    void lock_shared() {
        std::atomic<uint32_t> &readers = slots_[slot_index()].readers;
        // Sequentially consistent with the writer's announcement: either the
        // writer sees this reader, or this reader sees the writer.
        readers.fetch_add(1, std::memory_order_seq_cst);
        if (state_.load(std::memory_order_seq_cst) == FREE) return;
        lock_shared_slow(readers);
    }
    void unlock_shared() { slots_[slot_index()].readers.fetch_sub(1, std::memory_order_release); }
    // One writer at a time; it waits until no reader holds the lock.
    void lock();
    void unlock();
    // Whether the calling thread holds it as its writer.
    bool written_here() const;

  private:
    static constexpr uint32_t FREE = 0, CLAIMED = 1, WRITTEN = 2;
    static constexpr size_t SLOTS = 16;
    struct alignas(64) Slot {
        std::atomic<uint32_t> readers{0};
    };
    // The calling thread's slot; threads past SLOTS share theirs.
    static size_t slot_index();
    void lock_shared_slow(std::atomic<uint32_t> &readers);
    bool no_readers() const;

    std::array<Slot, SLOTS> slots_;
    // FREE; CLAIMED by a writer that looks whether readers are in; WRITTEN.
    alignas(64) std::atomic<uint32_t> state_{FREE};
    std::mutex writers_;                     // held by the writer from lock() to unlock()
    std::atomic<std::thread::id> writer_{};  // while WRITTEN
};
