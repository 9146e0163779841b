// The offload pool: blocking jobs leave the loop serving, errors come back,
// each kind keeps to its cap without starving the others, idle threads end.
#include "util/offload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "util/eventloop.h"
#include "util/wait.h"

namespace {

// Stack size given to every EventLoop in this file: 256 * 1024 = 262144 bytes.
constexpr size_t kStack = 256 * 1024;

// Polls once per millisecond for at most 5000 tries, about five seconds, and returns without
// failing if the condition never holds; the check after the call is what fails the test.
void wait_until(const std::function<bool()> &condition) {
    for (int tries = 0; tries < 5000 && !condition(); tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Offload, ABlockingJobLeavesTheOtherFibersRunning) {
    EventLoop loop(kStack);
    std::thread::id job_thread, fiber_thread_after;
    int ticks_during_job = 0;
    bool job_done = false;
    loop.spawn([&] {
        offload(OffloadKind::Disk, [&] {
            job_thread = std::this_thread::get_id();
            // The job holds its worker thread for 150 ms, so the second fiber, waking every 10 ms,
            // should count about 14 ticks; asking for only 5 leaves room for a slow machine.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        });
        job_done = true;
        fiber_thread_after = std::this_thread::get_id();
    });
    loop.spawn([&] {
        while (!job_done) {
            p_sleep_ms(10);
            // Checked again after the sleep so the wake-up that follows the job's end is not
            // counted.
            if (!job_done) ticks_during_job++;
        }
    });
    loop.run_until_idle();
    // run_until_idle drives the fibers on the test's thread, so the job ran somewhere else.
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_EQ(fiber_thread_after, std::this_thread::get_id());  // back on its own loop
    EXPECT_GE(ticks_during_job, 5);
}

TEST(Offload, WhatTheJobThrowsReachesTheCaller) {
    EventLoop loop(kStack);
    std::string message;
    loop.spawn([&] {
        try {
            // The error is raised on the worker thread and must reach this fiber with its type and
            // message, or the catch below misses it.
            offload(OffloadKind::Dns, [] { throw std::runtime_error("no such host"); });
        } catch (const std::runtime_error &error) {
            message = error.what();
        }
    });
    loop.run_until_idle();
    EXPECT_EQ(message, "no such host");
}

TEST(Offload, OrSkipRunsTheJobAndLeavesItsOwnErrorsToTheCaller) {
    EventLoop loop(kStack);
    bool ran = false, answered = false, own_error_reached_caller = false;
    loop.spawn([&] {
        answered = offload_or_skip(OffloadKind::Dns, [&ran] { ran = true; });
        // A job's own system_error is not mistaken for a thread that could
        // not start.
        try {
            offload_or_skip(OffloadKind::Dns, [] {
                // resource_unavailable_try_again is also the code std::thread throws when it
                // cannot start a thread.
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            });
        } catch (const std::system_error &) {
            own_error_reached_caller = true;
        }
    });
    loop.run_until_idle();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(own_error_reached_caller);
}

TEST(Offload, OnAPlainThreadTheJobRunsInline) {
    std::thread::id ran_on;
    // No EventLoop runs on this thread, so the job is called directly.
    offload(OffloadKind::Auth, [&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Offload, ASlowKindKeepsToItsCapAndDoesNotStarveAnother) {
    // The cap is global to the process, so it is saved here and put back at the end for the other
    // tests.
    size_t saved_limit = offload_limit(OffloadKind::Auth);
    offload_set_limit(OffloadKind::Auth, 1);
    EventLoop loop(kStack);
    std::atomic<bool> release_auth{false};
    std::atomic<int> auth_running{0}, auth_most_at_once{0};
    int auth_done = 0;
    bool dns_done_while_auth_stuck = false;
    OffloadStats auth_while_stuck;
    for (int i = 0; i < 3; i++) {
        loop.spawn([&] {
            offload(OffloadKind::Auth, [&] {
                int now = ++auth_running;
                // Keeps the most Auth jobs seen running together; with a cap of 1 it must stay 1.
                auth_most_at_once = std::max(auth_most_at_once.load(), now);
                while (!release_auth) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                auth_running--;
            });
            auth_done++;
        });
    }
    loop.spawn([&] {
        // Let the three slow jobs reach the pool first.
        while (auth_running == 0 || offload_stats(OffloadKind::Auth).queued < 2) p_sleep_ms(1);
        // Dns has its own cap, so this returns while every Auth job is still stuck.
        offload(OffloadKind::Dns, [] {});
        dns_done_while_auth_stuck = auth_done == 0;
        auth_while_stuck = offload_stats(OffloadKind::Auth);
        // Without this the Auth jobs spin forever and run_until_idle never returns.
        release_auth = true;
    });
    loop.run_until_idle();
    EXPECT_TRUE(dns_done_while_auth_stuck);
    EXPECT_EQ(auth_while_stuck.threads, 1u);
    EXPECT_EQ(auth_while_stuck.busy, 1u);
    EXPECT_EQ(auth_while_stuck.queued, 2u);
    EXPECT_EQ(auth_most_at_once, 1);
    EXPECT_EQ(auth_done, 3);
    offload_set_limit(OffloadKind::Auth, saved_limit);
}

TEST(Offload, JobsWithinTheCapRunAtOnceEvenWhenAnIdleThreadIsAround) {
    size_t saved_limit = offload_limit(OffloadKind::Disk);
    offload_set_limit(OffloadKind::Disk, 2);
    EventLoop loop(kStack);
    // One idle thread waits in the lane when the two jobs arrive together.
    loop.spawn([] { offload(OffloadKind::Disk, [] {}); });
    loop.run_until_idle();
    // Waits until the first job's thread is idle, so both new jobs arrive while it waits.
    wait_until([] { return offload_stats(OffloadKind::Disk).busy == 0; });
    std::atomic<int> arrived{0};
    int met = 0;
    for (int i = 0; i < 2; i++) {
        loop.spawn([&] {
            bool both_running = false;
            offload(OffloadKind::Disk, [&] {
                arrived++;
                auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                // both_running is set only if the two jobs ran at once; if one waited for the
                // other to finish, the first would give up after 3 s and met would stay below 2.
                while (arrived < 2 && std::chrono::steady_clock::now() < give_up)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                both_running = arrived == 2;
            });
            if (both_running) met++;
        });
    }
    loop.run_until_idle();
    EXPECT_EQ(met, 2);
    offload_set_limit(OffloadKind::Disk, saved_limit);
}

TEST(Offload, IdleThreadsEnd) {
    // An idle time of 20 ms lets the one Program thread end quickly; it is set back to 30000 ms at
    // the end.
    offload_set_idle_time(std::chrono::milliseconds(20));
    EventLoop loop(kStack);
    loop.spawn([] { offload(OffloadKind::Program, [] {}); });
    loop.run_until_idle();
    wait_until([] { return offload_stats(OffloadKind::Program).threads == 0; });
    EXPECT_EQ(offload_stats(OffloadKind::Program).threads, 0u);
    offload_set_idle_time(std::chrono::milliseconds(30000));
}

}  // namespace
