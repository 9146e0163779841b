// A reader/writer lock for data read on every request and written rarely
// (configuration sections). Readers count themselves in slots of their own
// (by thread), so that the loop threads reading the same section many times
// per request do not pass one cache line back and forth; a writer waits
// until every slot is empty.
//
// A thread that has a slot to itself counts in it with plain stores: the
// rare writer, after claiming the lock, makes every thread of the process
// pass a full memory barrier (membarrier), which makes the reader's count
// visible to it or its claim visible to the reader. Where the kernel offers
// no such barrier, and for threads past the owned slots (which share
// theirs), readers count with atomic read-modify-writes.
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
        const Reader &reader = this_reader();
        std::atomic<uint32_t> &readers = slots_[reader.slot].readers;
        if (enter(readers, reader.owns_slot)) return;
        lock_shared_slow(readers, reader.owns_slot);
    }
    void unlock_shared() {
        const Reader &reader = this_reader();
        std::atomic<uint32_t> &readers = slots_[reader.slot].readers;
        if (reader.owns_slot)
            readers.store(readers.load(std::memory_order_relaxed) - 1, std::memory_order_release);
        else
            readers.fetch_sub(1, std::memory_order_release);
    }
    // One writer at a time; it waits until no reader holds the lock.
    void lock();
    void unlock();
    // Whether the calling thread holds it as its writer.
    bool written_here() const;

    // Whether readers that own their slot count with plain stores here (the
    // kernel has the process-wide barrier).
    static bool plain_readers();
    // Whether the calling thread has a slot of its own.
    static bool owns_slot() { return this_reader().owns_slot; }

  private:
    static constexpr uint32_t FREE = 0, CLAIMED = 1, WRITTEN = 2;
    // Slots that one thread each owns while it lives, then the slots that
    // the threads past them share.
    static constexpr uint8_t OWNED_SLOTS = 16, SHARED_SLOTS = 8;
    static constexpr uint8_t NO_SLOT = 0xff;
    struct alignas(64) Slot {
        std::atomic<uint32_t> readers{0};
    };
    struct Reader {
        uint8_t slot = NO_SLOT;
        bool owns_slot = false;
    };
    // The calling thread's slot, the same in every lock.
    static const Reader &this_reader() {
        if (tl_reader_.slot == NO_SLOT) [[unlikely]]
            take_slot();
        return tl_reader_;
    }
    static void take_slot();
    // Counts the calling thread in `readers`; true when no writer has
    // claimed the lock, so that the reader may go on.
    bool enter(std::atomic<uint32_t> &readers, bool owns_slot) {
        if (owns_slot) {
            readers.store(readers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            // The compiler keeps the store before the load; the processor is
            // made to by the writer's barrier.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            return state_.load(std::memory_order_acquire) == FREE;
        }
        // Sequentially consistent with the writer's announcement: either the
        // writer sees this reader, or this reader sees the writer.
        readers.fetch_add(1, std::memory_order_seq_cst);
        return state_.load(std::memory_order_seq_cst) == FREE;
    }
    void lock_shared_slow(std::atomic<uint32_t> &readers, bool owns_slot);
    bool no_readers() const;

    static thread_local Reader tl_reader_;
    friend struct ReaderSlotRelease;

    std::array<Slot, OWNED_SLOTS + SHARED_SLOTS> slots_;
    // FREE; CLAIMED by a writer that looks whether readers are in; WRITTEN.
    alignas(64) std::atomic<uint32_t> state_{FREE};
    std::mutex writers_;                     // held by the writer from lock() to unlock()
    std::atomic<std::thread::id> writer_{};  // while WRITTEN
};

inline constinit thread_local ReadMostlyLock::Reader ReadMostlyLock::tl_reader_{};
