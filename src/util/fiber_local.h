// Values per fiber that survive waits (fiber_local<T>), with a per-thread
// fallback outside fibers. Kept apart from util/fiber.h so that every floor
// can hold per-fiber state without the fiber machinery's headers.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

// Per-fiber slot area behind fiber_local; plain threads have one of their own.
class FiberLocals {
  public:
    FiberLocals() = default;
    FiberLocals(const FiberLocals &) = delete;
    FiberLocals &operator=(const FiberLocals &) = delete;

    template <class T>
    T &get(size_t index) {
        if (index >= slots_.size()) slots_.resize(index + 1);
        if (!slots_[index]) slots_[index] = std::make_unique<Slot<T>>();
        return static_cast<Slot<T> *>(slots_[index].get())->value;
    }

  private:
    struct SlotBase {
        virtual ~SlotBase() = default;
    };
    template <class T>
    struct Slot : SlotBase {
        T value{};
    };
    std::vector<std::unique_ptr<SlotBase>> slots_;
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
