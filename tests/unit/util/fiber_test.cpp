// Fibers on their own, without a loop: switching, finishing, unwinding,
// stacks, slots, the stall hook and the held-lock count.
#include "util/fiber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/eventloop.h"
#include "util/fiber_local.h"
#include "util/wait.h"

namespace {

constexpr size_t kStack = 256 * 1024;

// The caller runs first, and each resume runs the fiber only up to its next suspend, so the trace
// alternates. The third resume runs the body to its end, and then finished() turns true.
TEST(Fiber, SwitchesBackAndForthAndFinishes) {
    StackPool stacks(kStack);
    std::vector<std::string> trace;
    auto fiber = Fiber::create(stacks, [&] {
        trace.push_back("fiber 1");
        EXPECT_NE(Fiber::current(), nullptr);
        Fiber::suspend();
        trace.push_back("fiber 2");
        Fiber::suspend();
        trace.push_back("fiber 3");
    });
    ASSERT_NE(fiber, nullptr);
    // Creating the fiber already takes a stack from the pool, before the fiber has run at all.
    EXPECT_EQ(stacks.in_use(), 1u);
    for (int i = 1; !fiber->finished(); i++) {
        trace.push_back("caller " + std::to_string(i));
        fiber->resume();
    }
    // Once control is back outside any fiber body, current() is null again.
    EXPECT_EQ(Fiber::current(), nullptr);
    EXPECT_EQ(trace, (std::vector<std::string>{"caller 1", "fiber 1", "caller 2", "fiber 2",
                                               "caller 3", "fiber 3"}));
    // The finished fiber's stack went back to the pool, trimmed.
    EXPECT_EQ(stacks.in_use(), 0u);
    EXPECT_EQ(stacks.cached(), 1u);
}

// An exception caught inside the body never leaves the fiber. One that escapes the body is thrown
// again from the resume() that ran it, and the fiber then counts as finished.
TEST(Fiber, ExceptionsCaughtOnTheFiberStayThereOthersReachTheResumer) {
    StackPool stacks(kStack);
    int caught_inside = 0;
    auto fiber = Fiber::create(stacks, [&] {
        try {
            throw std::runtime_error("inside");
        } catch (const std::runtime_error &) {
            caught_inside++;
        }
        Fiber::suspend();
        throw std::runtime_error("escaped");
    });
    fiber->resume();
    EXPECT_EQ(caught_inside, 1);
    EXPECT_THROW(fiber->resume(), std::runtime_error);
    EXPECT_TRUE(fiber->finished());
}

// Destroying a suspended fiber runs the destructors of objects on its stack without running code
// past its suspend. A fiber that was never resumed never runs its body. Both stacks go back to the
// pool.
TEST(Fiber, DestroyingAnUnfinishedFiberUnwindsItsStack) {
    StackPool stacks(kStack);
    struct Witness {
        int *destroyed;
        ~Witness() { (*destroyed)++; }
    };
    int destroyed = 0;
    bool ran_past_wait = false;
    auto suspended = Fiber::create(stacks, [&] {
        Witness witness{&destroyed};
        Fiber::suspend();
        ran_past_wait = true;
    });
    suspended->resume();
    bool started = false;
    auto never_started = Fiber::create(stacks, [&] { started = true; });
    suspended.reset();
    never_started.reset();
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(ran_past_wait);
    EXPECT_FALSE(started);
    EXPECT_EQ(stacks.in_use(), 0u);
}

// A fiber created and resumed inside another runs as its own current fiber. When it finishes,
// control and current() return to the outer fiber.
TEST(Fiber, FibersNestAndKnowWhoIsRunning) {
    StackPool stacks(kStack);
    Fiber *outer_seen = nullptr;
    Fiber *inner_seen = nullptr;
    Fiber *outer_after_inner = nullptr;
    std::unique_ptr<Fiber> outer;
    outer = Fiber::create(stacks, [&] {
        outer_seen = Fiber::current();
        auto inner = Fiber::create(stacks, [&] { inner_seen = Fiber::current(); });
        inner->resume();
        outer_after_inner = Fiber::current();
    });
    outer->resume();
    EXPECT_EQ(outer_seen, outer.get());
    EXPECT_NE(inner_seen, nullptr);
    EXPECT_NE(inner_seen, outer_seen);
    EXPECT_EQ(outer_after_inner, outer.get());
    EXPECT_TRUE(outer->finished());
}

// A pool whose size is below kMinStackSize hands out nothing and sets errno to EINVAL, so
// Fiber::create on it returns null.
TEST(StackPool, RefusesTinyStacksAndKeepsABoundedCache) {
    StackPool tiny(StackPool::kMinStackSize - 1);
    errno = 0;
    EXPECT_FALSE(tiny.take().has_value());
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Fiber::create(tiny, [] {}), nullptr);

    // The second argument bounds the cache. Sizes are rounded up to whole 4096-byte pages, so
    // kStack + 1 gives more than kStack. Of the five stacks given back, only two are kept.
    StackPool stacks(kStack + 1, 2);
    EXPECT_EQ(stacks.stack_size() % 4096, 0u);
    EXPECT_GT(stacks.stack_size(), kStack);
    std::vector<StackPool::Stack> taken;
    for (int i = 0; i < 5; i++) {
        auto stack = stacks.take();
        ASSERT_TRUE(stack.has_value());
        // Writing the first and the last byte checks that the whole reported size is usable
        // memory.
        static_cast<char *>(stack->base)[0] = 1;
        static_cast<char *>(stack->base)[stack->size - 1] = 1;
        taken.push_back(*stack);
    }
    EXPECT_EQ(stacks.in_use(), 5u);
    for (const auto &stack : taken) stacks.give_back(stack);
    EXPECT_EQ(stacks.in_use(), 0u);
    EXPECT_EQ(stacks.cached(), 2u);
}

// Given-back stacks are taken again last in, first out. Only the kHotStacks most recently returned
// keep their contents; the cooled ones read as zero.
TEST(StackPool, OnlyTheLastReturnedStacksKeepTheirPages) {
    constexpr size_t cooled = 3;
    StackPool stacks(kStack, StackPool::kHotStacks + cooled);
    std::vector<StackPool::Stack> taken;
    for (size_t i = 0; i < StackPool::kHotStacks + cooled; i++) {
        auto stack = stacks.take();
        ASSERT_TRUE(stack.has_value());
        static_cast<char *>(stack->base)[0] = 1;
        taken.push_back(*stack);
    }
    for (const auto &stack : taken) stacks.give_back(stack);
    // Taken back last returned first: the hot ones still hold what was
    // written, the older ones come back zeroed (their pages were dropped).
    std::vector<StackPool::Stack> reused;
    for (size_t i = 0; i < taken.size(); i++) {
        reused.push_back(*stacks.take());
        char first = static_cast<char *>(reused.back().base)[0];
        EXPECT_EQ(first, i < StackPool::kHotStacks ? 1 : 0) << "stack " << i;
    }
    for (const auto &stack : reused) stacks.give_back(stack);
}

// Writing one byte below base hits the guard page and must kill the process. The threadsafe style
// runs the death test in a freshly started copy of the test binary.
TEST(StackPoolDeath, TheGuardPageStopsAnOverflow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            StackPool stacks(kStack);
            auto stack = stacks.take();
            static_cast<volatile char *>(stack->base)[-1] = 1;
        },
        "");
}

// The slots are static, so one object serves the thread and both fibers, and each reader sees its
// own value. The thread keeps 7 and "thread", each fiber starts from the default 0 and keeps what
// it wrote across a suspend, and another thread reads 0.
TEST(FiberLocal, EachFiberAndEachThreadHasItsOwnValue) {
    static fiber_local<int> number;
    static fiber_local<std::string> name;
    StackPool stacks(kStack);
    *number = 7;
    *name = "thread";
    auto make = [&](int value, std::string text, std::vector<std::string> &seen) {
        return Fiber::create(stacks, [&seen, value, text] {
            EXPECT_EQ(*number, 0);  // a fresh fiber starts from default values
            *number = value;
            *name = text;
            Fiber::suspend();
            seen.push_back(*name + "=" + std::to_string(*number));
        });
    };
    std::vector<std::string> seen_a, seen_b;
    auto a = make(1, "a", seen_a);
    auto b = make(2, "b", seen_b);
    a->resume();
    b->resume();
    // This is checked between the fibers' runs: the fibers' writes of 1 and 2 never reached the
    // thread's own value.
    EXPECT_EQ(*number, 7);
    b->resume();
    a->resume();
    EXPECT_EQ(seen_a, std::vector<std::string>{"a=1"});
    EXPECT_EQ(seen_b, std::vector<std::string>{"b=2"});
    EXPECT_EQ(*name, "thread");

    int other_thread_value = -1;
    // A new thread has never written number, so it reads the default.
    std::thread([&] { other_thread_value = *number; }).join();
    EXPECT_EQ(other_thread_value, 0);
}

// Shared with count_stall, which the stall hook calls: the number of reports and the longest run
// reported, in milliseconds.
std::atomic<int> g_stalls{0};
std::atomic<int64_t> g_longest_stall_ms{0};

// Stall hook for the FiberStall test: it counts each report and keeps the largest duration seen.
void count_stall(std::chrono::milliseconds ran_for) {
    g_stalls++;
    g_longest_stall_ms = std::max<int64_t>(g_longest_stall_ms, ran_for.count());
}

// Each of the three loop fibers writes its own Counted, and each one ends with its fiber. The
// counter therefore reaches 3 once the loop is gone. A Counted whose pointer stays null counts
// nothing.
TEST(FiberLocal, ValuesEndWithTheirFiber) {
    struct Counted {
        std::atomic<int> *ended = nullptr;
        ~Counted() {
            if (ended) (*ended)++;
        }
    };
    static fiber_local<Counted> counted;
    std::atomic<int> ended{0};
    {
        EventLoop loop(kStack);
        for (int i = 0; i < 3; i++) loop.spawn([&ended] { counted->ended = &ended; });
        loop.run_until_idle();
    }
    EXPECT_EQ(ended, 3);
}

// With a 30 ms threshold, the hook fires when a single run of the fiber, from resume to suspend or
// to its end, uses more processor time than that. Runs of 60 ms are reported; the first, almost
// empty run is not. The counter is reset after the hook is installed, and the hook is removed at
// the end so it cannot fire in later tests.
TEST(FiberStall, AFiberThatKeepsTheThreadTooLongIsReported) {
    StackPool stacks(kStack);
    fiber_set_stall_hook(count_stall, std::chrono::milliseconds(30));
    g_stalls = 0;
    // Spins on the processor: the watchdog counts processor time.
    auto spin = [](std::chrono::milliseconds how_long) {
        auto cpu = [] {
            struct timespec now;
            // This reads thread CPU time, so time the thread spends descheduled does not count
            // toward the 60 ms.
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
        };
        auto until = cpu() + how_long;
        while (cpu() < until) {
        }
    };
    auto fiber = Fiber::create(stacks, [&] {
        Fiber::suspend();  // quick: not reported
        spin(std::chrono::milliseconds(60));
        Fiber::suspend();                     // reported on suspending
        spin(std::chrono::milliseconds(60));  // reported on finishing
    });
    fiber->resume();
    EXPECT_EQ(g_stalls, 0);
    fiber->resume();
    EXPECT_EQ(g_stalls, 1);
    // The reported duration is at least the 60 ms spun.
    EXPECT_GE(g_longest_stall_ms, 60);
    fiber->resume();
    EXPECT_EQ(g_stalls, 2);
    fiber_set_stall_hook(nullptr);
}

// Each LockHeldMark raises the count while it lives. The thread and the fiber count separately:
// the thread's one mark is not seen inside the fiber, and the fiber's two marks are not seen by
// the thread.
TEST(WaitLocks, CountedPerFiberAndPerThread) {
    StackPool stacks(kStack);
    LockHeldMark thread_lock;
    EXPECT_EQ(wait_locks_held(), 1);
    int inside = -1;
    auto fiber = Fiber::create(stacks, [&] {
        LockHeldMark first;
        {
            LockHeldMark second;
            inside = wait_locks_held();
        }
        Fiber::suspend();
        // After the resume only first is still alive, so the fiber reads 1.
        inside = wait_locks_held();
    });
    fiber->resume();
    EXPECT_EQ(inside, 2);
    EXPECT_EQ(wait_locks_held(), 1);
    fiber->resume();
    EXPECT_EQ(inside, 1);
}

#ifndef NDEBUG
// Built only without NDEBUG. Blocking in p_sleep_ms or p_poll while a mark is held ends the
// process with exit code 1, both on the thread and inside a loop fiber.
TEST(WaitLocksDeath, WaitingWithAProjectLockHeldIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LockHeldMark held;
            p_sleep_ms(1);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            EventLoop loop(kStack);
            loop.spawn([] {
                LockHeldMark held;
                // poll ignores a descriptor of -1, so the call just waits out its 10 ms timeout.
                struct pollfd none = {-1, POLLIN, 0};
                p_poll(&none, 1, 10);
            });
            loop.run_until_idle();
        },
        ::testing::ExitedWithCode(1), "");
}
#endif

}  // namespace
