// How the lowest floor reports: util stands below the log, so the log
// installs itself here when it is linked (log/log.cpp). Lines sent before
// that, or in a program without the log, go nowhere.
#pragma once

#include <cstdarg>

#include "util/log_levels.h"

// putlog's contract: `level` is a category bit with its markers.
using LogHook = void (*)(int level, const char *format, va_list args);

void log_hook_install(LogHook hook);

// Writes one diagnostic line through the installed hook.
void util_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
