// Stackful fibers: a worker's synchronous code runs on its own stack and gives
// the thread back whenever it waits (util/wait.h). Stacks come from a
// per-loop StackPool; state that must survive a wait lives in fiber_local
// slots (util/fiber_local.h). See docs/concurrency.md for the rules every
// fiber follows.
#pragma once

#include <boost/context/fiber.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "util/fiber_local.h"

class EventLoop;

// mmap'ed fiber stacks with a guard page below each, kept for reuse. A stack
// returned to the pool is trimmed with MADV_DONTNEED, so idle stacks cost
// address space but no memory. Used by one thread only (its loop's).
class StackPool {
  public:
    // The smallest stack a fiber gets; smaller requests fail with EINVAL.
    static constexpr size_t kMinStackSize = 16 * 1024;

    struct Stack {
        void *base = nullptr;  // lowest usable byte; the guard page lies below
        size_t size = 0;       // usable bytes
        bool trimmed = true;   // its pages handed back to the system
    };

    // Stacks returned last are kept with their pages: the next fibers take
    // them at once, and trimming them would cost a system call and a page
    // fault for every page touched again. Older cached stacks are trimmed.
    static constexpr size_t kHotStacks = 32;

    // `stack_size` is rounded up to whole pages; `max_cached` stacks are kept
    // for reuse, the rest are unmapped when returned.
    explicit StackPool(size_t stack_size, size_t max_cached = 256);
    ~StackPool();
    StackPool(const StackPool &) = delete;
    StackPool &operator=(const StackPool &) = delete;

    // Returns a stack, or nullopt with errno set (EINVAL for a size below
    // kMinStackSize, ENOMEM when mapping fails).
    std::optional<Stack> take();
    void give_back(Stack stack);

    size_t stack_size() const { return stack_size_; }
    size_t cached() const { return cache_.size(); }
    size_t in_use() const { return in_use_; }

  private:
    size_t stack_size_;
    size_t max_cached_;
    size_t in_use_ = 0;
    std::vector<Stack> cache_;
};

// Thrown out of a wait when the fiber's loop shuts down, so the fiber's stack
// unwinds; the fiber's start function swallows it. Not a std::exception on
// purpose: handlers for ordinary errors must not stop the unwinding.
struct FiberCancelled {};

class Fiber {
  public:
    // Creates a suspended fiber that will run `fn` on a stack from `stacks`.
    // Returns nullptr with errno set when no stack can be had.
    static std::unique_ptr<Fiber> create(StackPool &stacks, std::function<void()> fn,
                                         EventLoop *loop = nullptr);
    // An unfinished fiber is cancelled first: its pending wait throws
    // FiberCancelled and its stack unwinds.
    ~Fiber();
    Fiber(const Fiber &) = delete;
    Fiber &operator=(const Fiber &) = delete;

    // Runs the fiber until it suspends or finishes. An exception that escaped
    // the fiber's function is rethrown here.
    void resume();
    bool finished() const { return finished_; }

    // Called on a fiber: gives control back to whoever resumed it. When the
    // fiber is being cancelled, throws FiberCancelled, unless `cancellable` is
    // false or the stack is already unwinding; then it returns and
    // cancelled() tells.
    static void suspend(bool cancellable = true);

    // Asks the fiber to end: its next (or pending) cancellable suspension
    // throws FiberCancelled. The owner still has to resume it.
    void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }

    // The fiber running on this thread, or nullptr on a plain thread.
    static Fiber *current();

    uint64_t id() const { return id_; }
    EventLoop *loop() const { return loop_; }
    // A number the fiber's owner gives it (a worker's thread slot), shown by
    // its loop's heartbeat; 0 when none was given.
    uint64_t tag() const { return tag_; }
    void set_tag(uint64_t tag) { tag_ = tag; }
    FiberLocals &locals() { return locals_; }
    int &locks_held() { return locks_held_; }
    // Kept by the fiber's event loop: whether it holds the fiber parked, and
    // whether that park may be cancelled.
    enum class Park : uint8_t { None, Parked, ParkedCancellable };
    Park &park() { return park_; }

  private:
    Fiber(std::function<void()> fn, EventLoop *loop);
    boost::context::fiber entry(boost::context::fiber &&caller);
    void switch_out();
    void report_stall();

    std::function<void()> fn_;
    EventLoop *loop_;
    uint64_t id_;
    uint64_t tag_ = 0;
    StackPool::Stack stack_;
    boost::context::fiber context_;  // the fiber while it is suspended
    boost::context::fiber caller_;   // whoever resumed it, while it runs
    bool finished_ = false;
    bool cancelled_ = false;
    std::exception_ptr error_;
    std::chrono::nanoseconds resumed_cpu_{0};  // the thread's processor time at resume
    std::chrono::steady_clock::time_point resumed_at_{};
    FiberLocals locals_;
    int locks_held_ = 0;
    Park park_ = Park::None;
    // Sanitizer bookkeeping: the resumer's stack and this fiber's fake stack.
    const void *caller_stack_bottom_ = nullptr;
    size_t caller_stack_size_ = 0;
    void *fake_stack_ = nullptr;
};

// Stall watchdog: a fiber that used the processor longer than the threshold
// without giving the thread back is reported through the hook, called on that fiber just
// before it suspends or finishes (so fiber_local values such as the client id
// can be read). Start-up installs the hook; nullptr removes it.
using FiberStallHook = void (*)(std::chrono::milliseconds ran_for);
void fiber_set_stall_hook(FiberStallHook hook,
                          std::chrono::milliseconds threshold = std::chrono::milliseconds(50));
