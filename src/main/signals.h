// Signals, the orderly shutdown and the work that later modules hang on them.
// Signals are taken by a dedicated signal thread (sigwait), never handled
// inside a signal handler, so the steps may take locks and write files.
#pragma once

#include <chrono>
#include <functional>

// Steps of the shutdown sequence, run in this order.
enum ShutdownStep {
    SHUTDOWN_LISTENERS,   // close every listener
    SHUTDOWN_CACHE,       // let the cache finish its deletions and journals
    SHUTDOWN_CATEGORIES,  // write the site-categorisation cache
    SHUTDOWN_STEPS
};

// Registers work for one step of the shutdown sequence (also run, but for the
// pid file and exit, by SIGHUP). Steps registered for the same step run in
// registration order.
void shutdown_register(ShutdownStep step, std::function<void()> work);
// Registers resource relief for SIGHUP (empty the client pool, close idle
// upstream connections).
void relief_register(std::function<void()> work);
// Registers log rotation work for SIGUSR1, run in registration order.
void rotation_register(std::function<void()> work);

// Blocks the controlled signals in the calling thread (and so in every thread
// it creates) and installs the crash handlers. Called before any thread starts.
void signal_block();
// Starts the signal thread.
void signal_setup();

// Runs the shutdown sequence and exits with `status`. Only the first caller
// proceeds; later callers wait for the process to end. With `drain`
// (SIGTERM), the listeners and idle client connections close first, and the
// requests in progress may finish for up to SHUTDOWN_DRAIN_LIMIT before the
// other steps run; their access-log records are written before the exit.
[[noreturn]] void shutdown_and_exit(int status, bool drain = false);
constexpr std::chrono::seconds SHUTDOWN_DRAIN_LIMIT{10};

// True once the shutdown sequence has begun (SIGTERM, a fatal failure); the
// steps SIGHUP runs are not one.
bool shutdown_started();

// The orderly shutdown used by the fatal-failure path.
[[noreturn]] void sigterm();

// Runs the SIGUSR1 rotation work now (used by the signal thread and tests).
void rotate_logs();
