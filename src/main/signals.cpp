#include "main/signals.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "main/threads.h"
#include "util/fatal.h"
#include "util/settings.h"
#include "util/signal_stack.h"

namespace {

std::mutex registry_lock;  // guards the three work lists
std::vector<std::function<void()>> shutdown_work[SHUTDOWN_STEPS];
std::vector<std::function<void()>> relief_work;
std::vector<std::function<void()>> rotation_work;
std::atomic<bool> shutting_down{false};

constexpr int CONTROLLED_SIGNALS[] = {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE};

// Copies a list so that work runs without the registry lock held.
std::vector<std::function<void()>> snapshot(const std::vector<std::function<void()>> &list) {
    std::lock_guard guard(registry_lock);
    return list;
}

void run_steps(int last_step) {
    for (int step = 0; step <= last_step; step++) {
        for (auto &work : snapshot(shutdown_work[step])) work();
    }
}

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// What each crash signal did before the handler took it (a sanitizer
// runtime's report, or the default action), by signal number.
struct sigaction crash_previous[NSIG];

// Crash handler: only async-signal-safe calls, on the thread's alternate
// signal stack (a stack overflow leaves no room on the crashing one). The
// backtrace goes to the log descriptor (or standard error), then the signal
// gets what it had before: a sanitizer's report, or the default action, so
// that the process ends with a non-zero status.
void crash_handler(int signo, siginfo_t *info, void *context) {
    int fd = logfd != -1 ? logfd : STDERR_FILENO;
    const char *text = signo == SIGABRT   ? "Received Signal for IOT trap \n"
                       : signo == SIGSEGV ? "Received Signal for Segmentation violation\n"
                       : signo == SIGBUS  ? "Received Signal for Bus error\n"
                       : signo == SIGFPE  ? "Received Signal for Floating point exception\n"
                                          : "Received Signal for Illegal instruction\n";
    // The lines the loops held for the end of their round come first: they
    // tell what led here.
    if (logfd != -1) log_write_held_at_crash(logfd);
    void *frames[20];
    int depth = backtrace(frames, 20);
    backtrace_symbols_fd(frames, depth, fd);
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
    const struct sigaction &previous = crash_previous[signo];
    sigaction(signo, &previous, nullptr);
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        previous.sa_sigaction(signo, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
               previous.sa_handler) {
        previous.sa_handler(signo);
    }
    // A fault comes back when the handler returns, now to the default
    // action; a raised signal is raised again.
    signal(signo, SIG_DFL);
    if (info->si_code <= 0) raise(signo);
}

void signal_loop() {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : CONTROLLED_SIGNALS) sigaddset(&set, signo);
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) continue;
        switch (signo) {
            case SIGHUP:
                putlog(0, "Received HUP Signal for cleaning cache and closing all FDs");
                run_steps(SHUTDOWN_CATEGORIES);
                for (auto &work : snapshot(relief_work)) work();
                break;
            case SIGTERM:
                putlog(0, "Received TERM Signal to EXIT");
                shutdown_and_exit(0, true);
            case SIGUSR1:
                putlog(0, "Recieved Signal for Log Rotation");
                rotate_logs();
                break;
            case SIGUSR2:
                putlog(0, "Received Test Signal for USR2");
                break;
            case SIGPIPE:
                putlog(LOG_ERRORS, "Received Signal for Broken pipe");
                break;
        }
    }
}

}  // namespace

void shutdown_register(ShutdownStep step, std::function<void()> work) {
    std::lock_guard guard(registry_lock);
    shutdown_work[step].push_back(std::move(work));
}

void relief_register(std::function<void()> work) {
    std::lock_guard guard(registry_lock);
    relief_work.push_back(std::move(work));
}

void rotation_register(std::function<void()> work) {
    std::lock_guard guard(registry_lock);
    rotation_work.push_back(std::move(work));
}

void rotate_logs() {
    for (auto &work : snapshot(rotation_work)) work();
}

void signal_block() {
    // Writes to a vanished peer then fail with EPIPE in the writing thread;
    // a SIGPIPE sent to the process is logged by the signal thread.
    sigset_t set;
    sigemptyset(&set);
    for (int signo : CONTROLLED_SIGNALS) sigaddset(&set, signo);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // The first backtrace() loads the unwinder and may allocate: done here,
    // so that a crash inside malloc does not deadlock in the handler.
    void *frame;
    backtrace(&frame, 1);
    signal_stack_install();
    struct sigaction action {};
    action.sa_sigaction = crash_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signo : CRASH_SIGNALS) sigaction(signo, &action, &crash_previous[signo]);
}

void signal_setup() {
    if (thread_create_internal("signals", signal_loop) == -1) {
        // Without it the proxy could not be stopped.
        putlog(LOG_ERRORS, "cannot start the signal thread");
        QV_FATAL();
    }
}

namespace {

// Set on the thread that runs the shutdown sequence: a fatal failure on that
// thread meanwhile, whichever fiber it comes from, ends the process at once
// instead of waiting for the sequence.
thread_local bool running_shutdown = false;

// Removes the pid file when it names this process: a foreground run given the
// pid file of a running daemon must leave that file alone.
void pidfile_remove() {
    if (pidfile.empty()) return;
    FILE *file = fopen(pidfile.c_str(), "re");
    if (!file) return;
    unsigned long pid = 0;
    bool ours = fscanf(file, "%lu", &pid) == 1 && pid == static_cast<unsigned long>(getpid());
    fclose(file);
    if (ours) unlink(pidfile.c_str());
}

}  // namespace

void shutdown_and_exit(int status, bool drain) {
    if (running_shutdown) {
        // A fatal failure inside a shutdown step: the sequence cannot go on,
        // and waiting for it would wait for ever.
        pidfile_remove();
        log_flush_all();
        fflush(stdout);
        _exit(status != 0 ? status : 1);
    }
    if (shutting_down.exchange(true)) {
        // Another thread runs the sequence and will end the process.
        for (;;) pause();
    }
    running_shutdown = true;
    if (drain) {
        // No new clients, no next request on a kept-alive connection; the
        // requests in progress may finish within the drain time.
        threads_drain_begin();
        for (auto &work : snapshot(shutdown_work[SHUTDOWN_LISTENERS])) work();
        if (int left = threads_drain_wait(std::chrono::steady_clock::now() + SHUTDOWN_DRAIN_LIMIT);
            left > 0)
            putlog(LOG_WARNINGS, "shutdown: %d requests still in progress after %lld s", left,
                   static_cast<long long>(SHUTDOWN_DRAIN_LIMIT.count()));
        for (int step = SHUTDOWN_LISTENERS + 1; step < SHUTDOWN_STEPS; step++)
            for (auto &work : snapshot(shutdown_work[step])) work();
    } else {
        run_steps(SHUTDOWN_STEPS - 1);
    }
    pidfile_remove();
    // Every loop finishes the round it is in, whose records are then
    // written; what is left is written here with the shutdown's own.
    loops_run_everywhere([](EventLoop *) {}, LOOP_SETTLE_LIMIT);
    log_flush_all();
    fflush(stdout);
    _exit(status);
}

bool shutdown_started() {
    return shutting_down.load();
}

void sigterm() {
    putlog(0, "Received Signal for Termination");
    shutdown_and_exit(1);
}

namespace {
// A broken invariant ends the process through the orderly shutdown.
const bool fatal_shutdown_installed = (fatal_shutdown_install(sigterm), true);
}  // namespace
