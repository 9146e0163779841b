// The one clock of the program. Expiry, limits, timers and time ranges read
// it, so tests can move time without sleeping.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <ctime>

// Current time in seconds.
time_t clock_now();

// Replaces the clock for tests; nullptr restores the system clock.
void clock_set_source(time_t (*source)());

// Current time with microseconds (access-log records). Follows the source set
// with clock_set_timeval_source, else the seconds of clock_set_source's
// source, else the system clock.
struct timeval clock_now_timeval();

// Replaces the precise clock for tests; nullptr restores the default.
void clock_set_timeval_source(struct timeval (*source)());

// The steady clock as of the kernel's last tick (a few milliseconds behind
// steady_clock::now(), never ahead; a fraction of its cost): for watches
// whose thresholds are tens of milliseconds or more, read at every fiber
// switch. Comparable with steady_clock's time points.
std::chrono::steady_clock::time_point steady_coarse_now();

// localtime_r for one thread, remembering the last second it converted: the C
// library serialises every conversion on one global lock, and the logs
// convert the same second many times over. A change of TZ followed by
// tzset() is noticed.
struct tm clock_localtime(time_t when);
