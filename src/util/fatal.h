// The fatal-failure path: broken internal invariants and allocation failures
// end the process through one orderly shutdown with a fixed pair of messages.
// Anything driven by network input or a file is handled gracefully instead.
#pragma once

#include <cstddef>

// Logs "System Unstable: Please Restart" and "ASSERTION: <file>:<line> in
// function <function>", prints the notice on standard output and shuts the
// process down with a non-zero status: through the shutdown the program
// installed (main's orderly one), else exit(1). `alloc_size` > 0 adds the
// "Failed to allocate" line.
[[noreturn]] void fatal_failure(const char *file, int line, const char *function,
                                size_t alloc_size = 0);

using FatalShutdown = void (*)();
void fatal_shutdown_install(FatalShutdown shutdown);

// Module path of a source file as the log shows it: "src/log/log" for
// ".../src/log/log.cpp".
const char *source_module(const char *file);

#define QV_ASSERT(condition)                             \
    do {                                                 \
        if (!(condition)) [[unlikely]]                   \
            fatal_failure(__FILE__, __LINE__, __func__); \
    } while (0)

#define QV_FATAL() fatal_failure(__FILE__, __LINE__, __func__)
