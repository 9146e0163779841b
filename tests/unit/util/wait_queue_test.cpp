// WaitQueue: fibers and threads that wait for a notify, on one loop and
// across loops, with notifies that come before the wait, time-outs and
// fibers that unwind while waiting.
#include "util/wait_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "util/eventloop.h"
#include "util/wait.h"

namespace {

constexpr size_t kStack = 256 * 1024;
using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

TEST(WaitQueue, FiberOnTheSameLoopSleepsUntilNotified) {
    EventLoop loop(kStack);
    WaitQueue queue;
    int value = 0;
    std::vector<int> seen;
    for (int reader = 0; reader < 3; reader++)
        loop.spawn([&] {
            uint64_t ticket = queue.ticket();
            if (value == 0) {
                EXPECT_TRUE(queue.wait(ticket, 5000));
            }
            seen.push_back(value);
        });
    loop.spawn([&] {
        p_sleep_ms(20);
        value = 7;
        queue.notify_all();
    });
    auto start = Clock::now();
    loop.run_until_idle();
    EXPECT_EQ(seen, (std::vector<int>{7, 7, 7}));
    EXPECT_LT(elapsed_ms(start), 2000);
}

TEST(WaitQueue, ANotifyBetweenTicketAndWaitIsNotLost) {
    EventLoop loop(kStack);
    WaitQueue queue;
    bool woken = false;
    long took = -1;
    loop.spawn([&] {
        uint64_t ticket = queue.ticket();
        queue.notify_all();  // as if the writer ran before the reader waited
        auto start = Clock::now();
        woken = queue.wait(ticket, 5000);
        took = elapsed_ms(start);
    });
    loop.run_until_idle();
    EXPECT_TRUE(woken);
    EXPECT_LT(took, 100);
}

TEST(WaitQueue, WaitWithoutNotifyTimesOut) {
    EventLoop loop(kStack);
    WaitQueue queue;
    bool woken = true;
    long took = -1;
    loop.spawn([&] {
        auto start = Clock::now();
        woken = queue.wait(queue.ticket(), 30);
        took = elapsed_ms(start);
    });
    loop.run_until_idle();
    EXPECT_FALSE(woken);
    EXPECT_GE(took, 30);
    // On a plain thread too.
    auto start = Clock::now();
    EXPECT_FALSE(queue.wait(queue.ticket(), 30));
    EXPECT_GE(elapsed_ms(start), 30);
}

TEST(WaitQueue, FibersOfOtherLoopsAndPlainThreadsAreWokenFromAnyThread) {
    constexpr int kPerLoop = 20;
    WaitQueue queue;
    std::atomic<int> value{0}, woken{0}, waiting{0};
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::vector<std::thread> threads;
    for (int n = 0; n < 2; n++) {
        loops.push_back(std::make_unique<EventLoop>(kStack));
        EventLoop *loop = loops.back().get();
        threads.emplace_back([loop] { loop->run(); });
        for (int i = 0; i < kPerLoop; i++)
            loop->spawn([&] {
                uint64_t ticket = queue.ticket();
                waiting++;
                while (value == 0) {
                    if (!queue.wait(ticket, 10000)) return;
                    ticket = queue.ticket();
                }
                woken++;
            });
    }
    std::thread plain([&] {
        uint64_t ticket = queue.ticket();
        waiting++;
        if (value == 0 && queue.wait(ticket, 10000)) woken++;
    });
    for (int tries = 0; tries < 5000 && waiting < 2 * kPerLoop + 1; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto start = Clock::now();
    value = 1;
    queue.notify_all();
    for (int tries = 0; tries < 5000 && woken < 2 * kPerLoop + 1; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(woken, 2 * kPerLoop + 1);
    EXPECT_LT(elapsed_ms(start), 5000);
    plain.join();
    for (auto &loop : loops) loop->stop();
    for (auto &thread : threads) thread.join();
}

TEST(WaitQueue, AFiberUnwoundWhileWaitingLeavesTheQueue) {
    WaitQueue queue;
    bool returned = false;
    {
        auto loop = std::make_unique<EventLoop>(kStack);
        loop->spawn([&] {
            queue.wait(queue.ticket(), -1);
            returned = true;
        });
        loop->spawn([&] {
            p_sleep_ms(5);
            EventLoop::current()->stop();
        });
        loop->run();
    }
    EXPECT_FALSE(returned);
    queue.notify_all();  // nobody is left to wake: no wake to a dead loop
}

}  // namespace
