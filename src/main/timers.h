// Periodic housekeeping: one ordered timer list checked once a second by the
// timer thread. Timers are never removed.
#pragma once

#include <ctime>
#include <list>
#include <memory>
#include <mutex>

using TimerFunction = void (*)(void *);

constexpr int TIMER_REPEAT = 0x1;
// The function runs on a thread of its own, so that a slow job (configuration
// sync) never holds up the one-second timers; a run is skipped while the
// previous one is still going.
constexpr int TIMER_OWN_THREAD = 0x2;

struct TIMERS_LIST {
    int id = 0;
    int interval = 0;  // seconds
    time_t due = 0;
    int repeat = 0;  // TIMER_* bits
    TimerFunction function = nullptr;
    void *argument = nullptr;
    bool running = false;  // a TIMER_OWN_THREAD run is in progress
};

struct TIMERS {
    std::mutex lock;
    int next_id = 0;                 // guarded by lock
    std::list<TIMERS_LIST> entries;  // guarded by lock; ordered by due time
};

std::unique_ptr<TIMERS> timers_init();
// Adds a timer first due `interval` seconds from now; returns its id.
int timers_add(TIMERS *timers, int interval, int repeat, TimerFunction function, void *argument);
// Runs every timer that is due, without the list's mutex held.
void timers_check(TIMERS *timers);
// Sleeps a second, checks the process's timers, forever.
void timer_thread(TIMERS *timers);
