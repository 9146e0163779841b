/*
 * Keeps one process-wide log function pointer; util_log forwards its printf-style arguments to it
 * and drops the line while none is installed.
 */
#include "util/log_hook.h"

#include <atomic>

namespace {
std::atomic<LogHook> installed_hook{nullptr};
}  // namespace

void log_hook_install(LogHook hook) {
    installed_hook.store(hook, std::memory_order_release);
}

void util_log(int level, const char *format, ...) {
    LogHook hook = installed_hook.load(std::memory_order_acquire);
    if (!hook) return;
    va_list args;
    va_start(args, format);
    hook(level, format, args);
    va_end(args);
}
