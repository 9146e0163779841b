/*
 * Tests the timer list against a fake clock. SetUp points the clock source at fake_clock, so
 * timers_check sees fake_now. run_until advances one second at a time and calls timers_check after
 * each step, so a timer fires on the first whole second it is due. record logs its tag with the
 * fake time and then pushes the clock forward by its delay, which simulates a function that takes
 * time. Jobs on their own thread are watched through their running flag and through
 * thread_report's count of special slots.
 */
#include "main/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "main/threads.h"
#include "util/clock.h"

namespace {

time_t fake_now = 1000000;
time_t fake_clock() {
    return fake_now;
}

struct Recorder {
    std::vector<int> calls;
    int tag = 0;
    int delay = 0;  // seconds the function "takes"
};

// The argument handed to record: a shared log, a tag identifying the timer, and the seconds its
// run takes.
struct Call {
    std::vector<std::pair<int, time_t>> *log;
    int tag;
    int delay;
};

void record(void *argument) {
    auto *call = static_cast<Call *>(argument);
    call->log->push_back({call->tag, fake_now});
    // Advancing the clock inside the call means the timer list sees time pass during the run.
    fake_now += call->delay;
}

class TimersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_now = 1000000;
        clock_set_source(fake_clock);
        timers = timers_init();
    }
    // A null source puts back the real clock for later tests.
    void TearDown() override { clock_set_source(nullptr); }
    void run_until(time_t end) {
        while (fake_now < end) {
            // Checks happen at start+1 through end inclusive, plus any seconds a timer function
            // adds itself.
            fake_now++;
            timers_check(timers.get());
        }
    }
    std::unique_ptr<TIMERS> timers;
    std::vector<std::pair<int, time_t>> log;
};

TEST_F(TimersTest, RepeatingTimerRunsEveryInterval) {
    Call call{&log, 1, 0};
    time_t start = fake_now;
    // With a 60 s interval and checks up to start+185, runs land at 60, 120 and 180; the next at
    // 240 is past the end.
    timers_add(timers.get(), 60, TIMER_REPEAT, record, &call);
    run_until(start + 185);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].second, start + 60);
    EXPECT_EQ(log[1].second, start + 120);
    EXPECT_EQ(log[2].second, start + 180);
}

TEST_F(TimersTest, SlowTimerRunsOnceAfterFinishing) {
    Call call{&log, 1, 3};
    time_t start = fake_now;
    timers_add(timers.get(), 1, TIMER_REPEAT, record, &call);
    // Trace: the first run is at start+1 and leaves the clock at start+4. The run is due again at
    // start+5, which leaves the clock at start+8. The next run is at start+9, so runs are 4 s
    // apart.
    run_until(start + 9);
    // Each run takes 3 seconds; the next comes one second after it ended.
    ASSERT_GE(log.size(), 2u);
    for (size_t i = 1; i < log.size(); i++) EXPECT_EQ(log[i].second - log[i - 1].second, 4);
}

TEST_F(TimersTest, SameSecondRunsInOrderAddedAndIdsCount) {
    Call a{&log, 1, 0}, b{&log, 2, 0}, c{&log, 3, 0};
    // Ids are handed out in the order timers are added, starting at 0.
    EXPECT_EQ(timers_add(timers.get(), 5, 0, record, &a), 0);
    EXPECT_EQ(timers_add(timers.get(), 5, 0, record, &b), 1);
    EXPECT_EQ(timers_add(timers.get(), 2, 0, record, &c), 2);
    // Timer c is due at +2, before a and b, which share +5 and run in the order they were added.
    run_until(fake_now + 10);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].first, 3);
    EXPECT_EQ(log[1].first, 1);
    EXPECT_EQ(log[2].first, 2);
    EXPECT_TRUE(timers->entries.empty()) << "one-shot timers are freed";
}

struct AddFromTimer {
    TIMERS *timers;
    std::vector<std::pair<int, time_t>> *log;
    Call inner;
};

void add_another(void *argument) {
    auto *self = static_cast<AddFromTimer *>(argument);
    // Adds a one-second timer from inside a running timer function; the test expects this call to
    // return.
    timers_add(self->timers, 1, 0, record, &self->inner);
}

TEST_F(TimersTest, TimerFunctionsRunWithoutTheListLocked) {
    AddFromTimer adder{timers.get(), &log, {&log, 7, 0}};
    timers_add(timers.get(), 1, 0, add_another, &adder);
    // The adder fires at +1 and the timer it adds fires within the next two seconds. Only the
    // inner timer logs, so a single tag-7 entry is expected.
    run_until(fake_now + 3);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, 7);
}

std::atomic<int> slow_runs{0};
std::atomic<bool> release_slow{false};
// Counts its starts and blocks until release_slow is set, so one run stays in progress for the
// rest of the test.
void slow_job(void *) {
    slow_runs++;
    while (!release_slow) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(TimersTest, OwnThreadJobsDoNotHoldUpOthers) {
    Call quick{&log, 1, 0};
    timers_add(timers.get(), 1, TIMER_REPEAT | TIMER_OWN_THREAD, slow_job, nullptr);
    timers_add(timers.get(), 1, TIMER_REPEAT, record, &quick);
    // Five checks give five quick runs on this thread while the slow job's thread is still
    // blocked.
    run_until(fake_now + 5);  // returns although the slow job never ends
    EXPECT_EQ(log.size(), 5u);
    // Waits up to about 2 s for the job's thread to start.
    for (int i = 0; i < 200 && slow_runs == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(slow_runs, 1) << "a run is skipped while the previous one goes on";
    release_slow = true;
    // The job marks its record when it ends; wait for that before the list goes.
    for (int i = 0; i < 500; i++) {
        bool running = false;
        {
            std::lock_guard guard(timers->lock);
            for (auto &entry : timers->entries) running |= entry.running;
        }
        if (!running) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::atomic<int> quick_runs{0};
void quick_job(void *) {
    quick_runs++;
}

int service_slots_in_use() {
    thread_repo_t report;
    thread_report(&report);
    return report.special;
}

// A job on its own thread gives its slot back when it ends: a repeating one
// runs again and again without filling the table (it filled in days).
TEST_F(TimersTest, OwnThreadJobsGiveTheirSlotBack) {
    int before = service_slots_in_use();
    timers_add(timers.get(), 1, TIMER_REPEAT | TIMER_OWN_THREAD, quick_job, nullptr);
    const int rounds = 50;
    for (int i = 1; i <= rounds; i++) {
        // One second per round makes the repeating job due again each time.
        fake_now++;
        timers_check(timers.get());
        // Waits up to about 5 s for this round's run and for its slot to be returned. A leaked
        // slot then fails in the round where it happened.
        for (int wait = 0; wait < 5000 && (quick_runs < i || service_slots_in_use() != before);
             wait++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(quick_runs, i);
        ASSERT_EQ(service_slots_in_use(), before) << "round " << i;
    }
}

}  // namespace
