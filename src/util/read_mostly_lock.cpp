#include "util/read_mostly_lock.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// One bit per owned slot, set while a thread owns it.
std::atomic<uint32_t> owned_slots{0};
std::atomic<uint32_t> next_shared{0};

bool register_barrier() {
    long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0);
    if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
}

// Every running thread of the process passes a full memory barrier.
void process_barrier() {
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0) return;
    // Registered at the first slot taken, so it cannot be refused: without
    // it a reader could go unseen.
    std::fputs("ReadMostlyLock: the process-wide memory barrier failed\n", stderr);
    std::abort();
}

}  // namespace

bool ReadMostlyLock::plain_readers() {
    static const bool registered = register_barrier();
    return registered;
}

// Gives the slot back when its thread ends (destructors of later thread
// locals may still read: they count in a shared slot from then on).
struct ReaderSlotRelease {
    ~ReaderSlotRelease() {
        ReadMostlyLock::Reader &reader = ReadMostlyLock::tl_reader_;
        if (!reader.owns_slot) return;
        // Release: the next owner sees the counts this thread left (zero).
        owned_slots.fetch_and(~(1u << reader.slot), std::memory_order_release);
        reader.owns_slot = false;
        reader.slot = static_cast<uint8_t>(ReadMostlyLock::OWNED_SLOTS +
                                           next_shared.fetch_add(1, std::memory_order_relaxed) %
                                               ReadMostlyLock::SHARED_SLOTS);
    }
};

// By thread, not by fiber: a reader holds the lock between two waits only
// (a wait under a section guard is a fatal assertion in debug builds), so
// it leaves on the thread it came in on.
void ReadMostlyLock::take_slot() {
    // Constructed here, so that it runs when this thread ends.
    static thread_local ReaderSlotRelease release;
    Reader &reader = tl_reader_;
    if (plain_readers()) {
        uint32_t taken = owned_slots.load(std::memory_order_relaxed);
        while (taken != (1u << OWNED_SLOTS) - 1) {
            uint8_t slot = static_cast<uint8_t>(__builtin_ctz(~taken));
            if (owned_slots.compare_exchange_weak(taken, taken | (1u << slot),
                                                  std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                reader.slot = slot;
                reader.owns_slot = true;
                return;
            }
        }
    }
    reader.slot = static_cast<uint8_t>(
        OWNED_SLOTS + next_shared.fetch_add(1, std::memory_order_relaxed) % SHARED_SLOTS);
}

void ReadMostlyLock::lock_shared_slow(std::atomic<uint32_t> &readers, bool owns_slot) {
    if (written_here()) return;
    for (;;) {
        // A writer has claimed the lock: step back, so that it can see the
        // readers gone, and wait until it lets go.
        if (owns_slot)
            readers.store(readers.load(std::memory_order_relaxed) - 1, std::memory_order_seq_cst);
        else
            readers.fetch_sub(1, std::memory_order_seq_cst);
        uint32_t state = state_.load(std::memory_order_seq_cst);
        while (state != FREE) {
            state_.wait(state, std::memory_order_seq_cst);
            state = state_.load(std::memory_order_seq_cst);
        }
        if (enter(readers, owns_slot)) return;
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
        // Readers that count with plain stores: theirs are seen after this,
        // or they see the claim.
        if (plain_readers()) process_barrier();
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
