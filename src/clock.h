// The one clock of the program. Expiry, limits, timers and time ranges read
// it, so tests can move time without sleeping.
#pragma once

#include <ctime>

// Current time in seconds.
time_t clock_now();

// Replaces the clock for tests; nullptr restores the system clock.
void clock_set_source(time_t (*source)());
