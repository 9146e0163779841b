#include "clock.h"

#include <atomic>

namespace {
std::atomic<time_t (*)()> clock_source{nullptr};
}

time_t clock_now() {
    auto source = clock_source.load(std::memory_order_relaxed);
    return source ? source() : time(nullptr);
}

void clock_set_source(time_t (*source)()) {
    clock_source.store(source);
}
