/*
 * Keeps two replaceable time sources in atomics. clock_now uses the seconds source or time().
 * clock_now_timeval prefers the timeval source, then the seconds source with zero microseconds,
 * then gettimeofday.
 */
#include "clock.h"

#include <atomic>

namespace {
std::atomic<time_t (*)()> clock_source{nullptr};
std::atomic<struct timeval (*)()> timeval_source{nullptr};
}  // namespace

time_t clock_now() {
    auto source = clock_source.load(std::memory_order_relaxed);
    return source ? source() : time(nullptr);
}

void clock_set_source(time_t (*source)()) {
    clock_source.store(source);
}

struct timeval clock_now_timeval() {
    if (auto source = timeval_source.load(std::memory_order_relaxed)) return source();
    struct timeval now {};
    // A test that set only the seconds source still moves this clock.
    if (auto source = clock_source.load(std::memory_order_relaxed)) {
        now.tv_sec = source();
        return now;
    }
    gettimeofday(&now, nullptr);
    return now;
}

void clock_set_timeval_source(struct timeval (*source)()) {
    timeval_source.store(source);
}
