// Fibers on Boost.Context, their stacks, slots and wait checks.
#include "util/fiber.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "util/clock.h"
#include "util/fatal.h"
#include "util/wait.h"

#if defined(__SANITIZE_ADDRESS__)
#define QV_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_FIBER_ASAN 1
#endif
#endif

#ifdef QV_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

#ifdef QV_FIBER_ASAN
// The sanitizer's shadow of a stack (a byte per eight) stays resident after
// the stack itself is trimmed or unmapped: thousands of short-lived fibers
// would leave their shadow behind. Zero shadow means "addressable", so the
// whole pages of it are handed back once the stack is unpoisoned.
void release_shadow(const StackPool::Stack &stack) {
    size_t scale = 0, offset = 0;
    __asan_get_shadow_mapping(&scale, &offset);
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uintptr_t low = reinterpret_cast<uintptr_t>(stack.base);
    uintptr_t begin = (low >> scale) + offset;
    uintptr_t end = ((low + stack.size) >> scale) + offset;
    begin = (begin + page - 1) / page * page;
    end = end / page * page;
    if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
}
#endif

thread_local Fiber *tl_current_fiber = nullptr;

std::chrono::nanoseconds thread_cpu_time() {
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The thread's processor clock is a system call, too dear to read at every
// switch: a reading taken in the same tick of the coarse clock (a few
// milliseconds, against a threshold of tens) stands for "now" when a fiber
// resumes, and the clock is read again only for a fiber that ran longer than
// the threshold on the wall clock (which the processor time cannot exceed).
// The wall clock itself is the coarse one: it is read at every switch. Per
// thread, not per fiber: it is the thread's clock, whichever of its fibers
// reads it.
thread_local std::chrono::nanoseconds tl_cpu_reading{0};
thread_local std::chrono::steady_clock::time_point tl_cpu_read_at{};

std::chrono::nanoseconds recent_thread_cpu_time(std::chrono::steady_clock::time_point now) {
    if (now != tl_cpu_read_at) {
        tl_cpu_reading = thread_cpu_time();
        tl_cpu_read_at = now;
    }
    return tl_cpu_reading;
}
thread_local FiberLocals tl_thread_locals;
thread_local int tl_thread_locks_held = 0;

std::atomic<FiberStallHook> g_stall_hook{nullptr};
std::atomic<int64_t> g_stall_threshold_ms{50};
std::atomic<uint64_t> g_next_fiber_id{1};

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Hands Boost.Context a stack already taken from the pool, and gives it back
// when the fiber ends.
struct PoolStackAllocator {
    StackPool *pool;
    StackPool::Stack stack;

    boost::context::stack_context allocate() {
        boost::context::stack_context context;
        context.size = stack.size;
        context.sp = static_cast<char *>(stack.base) + stack.size;
        return context;
    }
    void deallocate(boost::context::stack_context &) { pool->give_back(stack); }
};

int &current_locks_held() {
    Fiber *fiber = tl_current_fiber;
    return fiber ? fiber->locks_held() : tl_thread_locks_held;
}

}  // namespace

StackPool::StackPool(size_t stack_size, size_t max_cached) : max_cached_(max_cached) {
    size_t page = page_size();
    // Too small a size, or one that cannot be rounded up, makes take() fail.
    bool usable = stack_size >= kMinStackSize && stack_size <= SIZE_MAX / 2;
    stack_size_ = usable ? (stack_size + page - 1) / page * page : 0;
}

StackPool::~StackPool() {
    for (const Stack &stack : cache_)
        munmap(static_cast<char *>(stack.base) - page_size(), stack.size + page_size());
}

std::optional<StackPool::Stack> StackPool::take() {
    if (stack_size_ < kMinStackSize) {
        errno = EINVAL;
        return std::nullopt;
    }
    if (!cache_.empty()) {
        Stack stack = cache_.back();
        cache_.pop_back();
        in_use_++;
        return stack;
    }
    size_t page = page_size();
    void *mapping = mmap(nullptr, stack_size_ + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return std::nullopt;
    // Stacks grow down: the lowest page stops an overflow with a fault
    // instead of silently overwriting the neighbouring mapping.
    if (mprotect(mapping, page, PROT_NONE) != 0) {
        int saved = errno;
        munmap(mapping, stack_size_ + page);
        errno = saved;
        return std::nullopt;
    }
    in_use_++;
    return Stack{static_cast<char *>(mapping) + page, stack_size_};
}

void StackPool::give_back(Stack stack) {
    in_use_--;
#ifdef QV_FIBER_ASAN
    // Frames that never returned (the switch trampolines) leave poisoned
    // shadow behind; the next fiber must start on a clean stack.
    ASAN_UNPOISON_MEMORY_REGION(stack.base, stack.size);
    release_shadow(stack);
#endif
    if (cache_.size() < max_cached_) {
        stack.trimmed = false;
        cache_.push_back(stack);
        if (cache_.size() > kHotStacks) {
            Stack &cooled = cache_[cache_.size() - 1 - kHotStacks];
            if (!cooled.trimmed) {
                madvise(cooled.base, cooled.size, MADV_DONTNEED);
                cooled.trimmed = true;
            }
        }
        return;
    }
    munmap(static_cast<char *>(stack.base) - page_size(), stack.size + page_size());
}

Fiber::Fiber(std::function<void()> fn, EventLoop *loop)
    : fn_(std::move(fn)), loop_(loop), id_(g_next_fiber_id.fetch_add(1)) {}

std::unique_ptr<Fiber> Fiber::create(StackPool &stacks, std::function<void()> fn, EventLoop *loop) {
    std::optional<StackPool::Stack> stack = stacks.take();
    if (!stack) return nullptr;
    std::unique_ptr<Fiber> fiber(new Fiber(std::move(fn), loop));
    fiber->stack_ = *stack;
    Fiber *self = fiber.get();
    fiber->context_ = boost::context::fiber(
        std::allocator_arg, PoolStackAllocator{&stacks, *stack},
        [self](boost::context::fiber &&caller) { return self->entry(std::move(caller)); });
    return fiber;
}

Fiber::~Fiber() {
    if (finished_ || !context_) return;
    cancelled_ = true;
    while (!finished_) {
        try {
            resume();
        } catch (...) {
            // The fiber is going away; what it threw has nobody to go to.
        }
    }
}

Fiber *Fiber::current() {
    return tl_current_fiber;
}

void Fiber::resume() {
    QV_ASSERT(!finished_ && context_);
    Fiber *resumer = tl_current_fiber;
    tl_current_fiber = this;
    if (g_stall_hook.load(std::memory_order_relaxed)) {
        resumed_at_ = steady_coarse_now();
        resumed_cpu_ = recent_thread_cpu_time(resumed_at_);
    }
#ifdef QV_FIBER_ASAN
    void *resumer_fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&resumer_fake_stack, stack_.base, stack_.size);
#endif
    context_ = std::move(context_).resume();
#ifdef QV_FIBER_ASAN
    __sanitizer_finish_switch_fiber(resumer_fake_stack, nullptr, nullptr);
#endif
    tl_current_fiber = resumer;
    if (context_) return;
    finished_ = true;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

boost::context::fiber Fiber::entry(boost::context::fiber &&caller) {
    caller_ = std::move(caller);
#ifdef QV_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &caller_stack_bottom_, &caller_stack_size_);
#endif
    if (!cancelled_) {
        try {
            fn_();
        } catch (const boost::context::detail::forced_unwind &) {
            throw;
        } catch (const FiberCancelled &) {
            // The loop is shutting down; the stack has unwound.
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    fn_ = nullptr;
    report_stall();
#ifdef QV_FIBER_ASAN
    // Null fake-stack slot: this stack is left for good.
    __sanitizer_start_switch_fiber(nullptr, caller_stack_bottom_, caller_stack_size_);
#endif
    return std::move(caller_);
}

void Fiber::suspend(bool cancellable) {
    Fiber *self = tl_current_fiber;
    QV_ASSERT(self != nullptr);
    // A fiber that unwinds because it was cancelled must not park again: its
    // wait returns at once and the caller sees cancelled().
    bool unwinding = std::uncaught_exceptions() > 0;
    if (cancellable && self->cancelled_) {
        if (unwinding) return;
        throw FiberCancelled{};
    }
    self->switch_out();
    if (cancellable && self->cancelled_ && !unwinding) throw FiberCancelled{};
}

void Fiber::switch_out() {
    report_stall();
#ifdef QV_FIBER_ASAN
    __sanitizer_start_switch_fiber(&fake_stack_, caller_stack_bottom_, caller_stack_size_);
#endif
    caller_ = std::move(caller_).resume();
#ifdef QV_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake_stack_, &caller_stack_bottom_, &caller_stack_size_);
#endif
}

void Fiber::report_stall() {
    FiberStallHook hook = g_stall_hook.load(std::memory_order_relaxed);
    if (!hook) return;
    std::chrono::milliseconds threshold{g_stall_threshold_ms.load(std::memory_order_relaxed)};
    auto now = steady_coarse_now();
    if (now - resumed_at_ <= threshold) return;
    // Time on the processor, not on the clock: a fiber that lost the
    // processor to other programs did not hold its loop meanwhile.
    tl_cpu_reading = thread_cpu_time();
    tl_cpu_read_at = now;
    auto ran_for =
        std::chrono::duration_cast<std::chrono::milliseconds>(tl_cpu_reading - resumed_cpu_);
    if (ran_for > threshold) hook(ran_for);
}

FiberLocals &current_fiber_locals() {
    Fiber *fiber = tl_current_fiber;
    return fiber ? fiber->locals() : tl_thread_locals;
}

size_t fiber_local_new_index() {
    static std::atomic<size_t> next{0};
    return next.fetch_add(1);
}

void fiber_set_stall_hook(FiberStallHook hook, std::chrono::milliseconds threshold) {
    g_stall_threshold_ms.store(threshold.count(), std::memory_order_relaxed);
    g_stall_hook.store(hook, std::memory_order_relaxed);
}

void wait_lock_acquired() {
    current_locks_held()++;
}

void wait_lock_released() {
    int &held = current_locks_held();
    QV_ASSERT(held > 0);
    held--;
}

int wait_locks_held() {
    return current_locks_held();
}

#ifndef NDEBUG
void wait_guard() {
    // Waiting with a project lock held stalls every other worker that needs
    // the lock for as long as the peer takes to answer.
    QV_ASSERT(current_locks_held() == 0);
}
#endif
