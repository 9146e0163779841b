// Values per fiber that survive waits (fiber_local<T>), with a per-thread
// fallback outside fibers. Kept apart from util/fiber.h so that every floor
// can hold per-fiber state without the fiber machinery's headers.
#pragma once

#include <cstddef>
#include <vector>

// Per-fiber slot area behind fiber_local; plain threads have one of their own.
// Slots are untyped with a destroy function rather than polymorphic: a typed
// access then needs no dynamic-type check, which the sanitizers' vptr check
// cannot make while the process has no descriptor free (it probes memory
// through a pipe), as when a worker logs running out of descriptors.
class FiberLocals {
  public:
    FiberLocals() = default;
    ~FiberLocals() {
        for (Slot &slot : slots_)
            if (slot.value) slot.destroy(slot.value);
    }
    FiberLocals(const FiberLocals &) = delete;
    FiberLocals &operator=(const FiberLocals &) = delete;

    template <class T>
    T &get(size_t index) {
        if (index >= slots_.size()) slots_.resize(index + 1);
        Slot &slot = slots_[index];
        if (!slot.value) {
            slot.value = new T{};
            slot.destroy = [](void *value) { delete static_cast<T *>(value); };
        }
        return *static_cast<T *>(slot.value);
    }

  private:
    struct Slot {
        void *value = nullptr;
        void (*destroy)(void *) = nullptr;
    };
    std::vector<Slot> slots_;
};

// The slot area of the running fiber, or of the thread outside fibers.
FiberLocals &current_fiber_locals();

size_t fiber_local_new_index();

// A value per fiber (per thread outside fibers) that survives waits: the
// client id of log lines, line buffers, PCRE2 match data. Declare instances
// static; each takes one slot index for the life of the process.
template <class T>
class fiber_local {
  public:
    fiber_local() : index_(fiber_local_new_index()) {}
    T &get() { return current_fiber_locals().get<T>(index_); }
    T &operator*() { return get(); }
    T *operator->() { return &get(); }

  private:
    size_t index_;
};
