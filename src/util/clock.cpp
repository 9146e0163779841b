/*
 * Holds the replaceable clock sources as atomic function pointers, so tests can swap them while
 * other threads read them; each reader falls back to the system clock when its source is null.
 * Also converts times to local time through a per-thread cache.
 */
#include "util/clock.h"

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
    if (auto source = clock_source.load(std::memory_order_relaxed)) {
        // A seconds-only test source gives a tv_usec of zero.
        now.tv_sec = source();
        return now;
    }
    gettimeofday(&now, nullptr);
    return now;
}

std::chrono::steady_clock::time_point steady_coarse_now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                                 std::chrono::nanoseconds(now.tv_nsec));
}

void clock_set_timeval_source(struct timeval (*source)()) {
    timeval_source.store(source);
}

struct tm clock_localtime(time_t when) {
    // Per thread, not per fiber: filled and read with no wait in between.
    thread_local time_t cached_second = -1;
    thread_local struct tm cached {};
    // tzset() (called by whoever changes TZ) sets these anew.
    thread_local const char *cached_names[2] = {nullptr, nullptr};
    thread_local long cached_offset = 0;
    // Converts again when the second differs or the zone names or offset have changed, as after
    // tzset() for a new TZ; otherwise it returns the last result as is.
    if (when != cached_second || tzname[0] != cached_names[0] || tzname[1] != cached_names[1] ||
        timezone != cached_offset) {
        localtime_r(&when, &cached);
        cached_second = when;
        cached_names[0] = tzname[0];
        cached_names[1] = tzname[1];
        cached_offset = timezone;
    }
    return cached;
}
