#include "main/timers.h"

#include <unistd.h>

#include "log/log.h"
#include "main/threads.h"
#include "util/clock.h"
#include "util/held_lock.h"

namespace {

// Inserts after the last entry not due later, so timers due in the same second
// run in the order they were added or rescheduled. The list's lock is held.
void insert_ordered(TIMERS *timers, std::list<TIMERS_LIST>::iterator entry,
                    std::list<TIMERS_LIST> &from) {
    auto position = timers->entries.end();
    while (position != timers->entries.begin()) {
        auto previous = std::prev(position);
        if (previous->due <= entry->due) break;
        position = previous;
    }
    timers->entries.splice(position, from, entry);
}

}  // namespace

std::unique_ptr<TIMERS> timers_init() {
    return std::make_unique<TIMERS>();
}

int timers_add(TIMERS *timers, int interval, int repeat, TimerFunction function, void *argument) {
    int id;
    {
        HeldLock guard(timers->lock);
        std::list<TIMERS_LIST> fresh(1);
        auto entry = fresh.begin();
        entry->id = id = timers->next_id++;
        entry->interval = interval;
        entry->due = clock_now() + interval;
        entry->repeat = repeat;
        entry->function = function;
        entry->argument = argument;
        insert_ordered(timers, entry, fresh);
    }
    putlog(LOG_DEBUGGING, "added timer %d", id);
    return id;
}

void timers_check(TIMERS *timers) {
    time_t now = clock_now();
    HeldLock guard(timers->lock);
    // Due entries move to a private list first, so that functions run without
    // the mutex and may add timers of their own.
    std::list<TIMERS_LIST> due;
    while (!timers->entries.empty() && timers->entries.front().due <= now)
        due.splice(due.end(), timers->entries, timers->entries.begin());
    guard.unlock();

    while (!due.empty()) {
        auto entry = due.begin();
        bool repeating = entry->repeat & TIMER_REPEAT;
        if (entry->repeat & TIMER_OWN_THREAD) {
            // A repeating job marks its record while it runs; list nodes keep
            // their address when they move between lists.
            TIMERS_LIST *record = repeating ? &*entry : nullptr;
            bool busy = false;
            if (record) {
                HeldLock check(timers->lock);
                busy = record->running;
                record->running = true;
            }
            TimerFunction function = entry->function;
            void *argument = entry->argument;
            auto job = [timers, record, function, argument] {
                function(argument);
                if (!record) return;
                HeldLock done(timers->lock);
                record->running = false;
            };
            if (!busy && thread_create_internal("timer job", job) < 0 && record) {
                HeldLock failed(timers->lock);
                record->running = false;
            }
        } else {
            entry->function(entry->argument);
        }

        if (!repeating) {
            due.erase(entry);
            continue;
        }
        // A timer that fell behind runs once, not once per missed interval.
        time_t after = clock_now();
        entry->due += entry->interval;
        if (entry->due < after + 1) entry->due = after + 1;
        guard.lock();
        insert_ordered(timers, entry, due);
        guard.unlock();
    }
}

void timer_thread(TIMERS *timers) {
    for (;;) {
        sleep(1);
        timers_check(timers);
    }
}
