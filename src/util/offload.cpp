// Offload threads: one lane per kind, each with its own queue and cap.
#include "util/offload.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/eventloop.h"
#include "util/fiber.h"
#include "util/log_hook.h"
#include "util/signal_stack.h"
#include "util/wait.h"

namespace {

// Caps fitted to what each kind waits for: resolver queries and programs
// are many and short, PAM and LDAP few and sometimes slow, write-locked
// interface actions one at a time.
constexpr std::array<size_t, kOffloadKinds> kDefaultLimits = {
    4,  // Auth
    8,  // Dns
    4,  // Disk
    8,  // Program
    1,  // Interface
    4,  // Module
};

class Lane {
  public:
    // `name`: the threads' name (seen in ps and top; a thread would inherit
    // its starter's, a loop's, otherwise).
    Lane(size_t limit, const char *name) : name_(name), limit_(limit) {}

    void submit(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(job));
        // Idle threads that were woken but have not taken a job yet still
        // count as idle: wake one only when they outnumber the queue.
        if (idle_ >= queue_.size()) {
            work_.notify_one();
            return;
        }
        if (threads_ >= limit_) return;
        threads_++;
        try {
            std::thread(&Lane::serve, this).detach();
        } catch (...) {
            threads_--;
            // With no thread to run it the job must not stay queued: it
            // refers to the caller's stack.
            if (threads_ == 0) {
                queue_.pop_back();
                throw;
            }
        }
    }

    void set_limit(size_t limit) {
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = std::max<size_t>(limit, 1);
        // Threads above a lowered cap end when they next look for work.
        work_.notify_all();
    }
    size_t limit() {
        std::lock_guard<std::mutex> lock(mutex_);
        return limit_;
    }
    void set_idle_time(std::chrono::milliseconds idle) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_time_ = idle;
        work_.notify_all();
    }
    OffloadStats stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        return OffloadStats{threads_, threads_ - idle_, queue_.size()};
    }

  private:
    void serve() {
        pthread_setname_np(pthread_self(), name_);
        signal_stack_install();
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                idle_++;
                bool woken = work_.wait_for(lock, idle_time_, [this] { return !queue_.empty(); });
                idle_--;
                if (!woken) break;
            }
            if (threads_ > limit_) {
                // The cap was lowered: leave the job to the threads within it.
                work_.notify_one();
                break;
            }
            std::function<void()> job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
        threads_--;
    }

    const char *name_;
    std::mutex mutex_;  // guards every member below
    std::condition_variable work_;
    std::deque<std::function<void()>> queue_;
    size_t limit_;
    size_t threads_ = 0;
    size_t idle_ = 0;
    std::chrono::milliseconds idle_time_{30000};
};

// Lives for the whole process: detached lane threads may still be ending
// when static destructors run.
std::array<Lane, kOffloadKinds> &lanes() {
    static auto *all = new std::array<Lane, kOffloadKinds>{
        Lane(kDefaultLimits[0], "offload auth"),  Lane(kDefaultLimits[1], "offload dns"),
        Lane(kDefaultLimits[2], "offload disk"),  Lane(kDefaultLimits[3], "offload program"),
        Lane(kDefaultLimits[4], "offload iface"), Lane(kDefaultLimits[5], "offload module")};
    return *all;
}

Lane &lane(OffloadKind kind) {
    return lanes()[static_cast<size_t>(kind)];
}

}  // namespace

void offload(OffloadKind kind, std::function<void()> job) {
    wait_guard();
    Fiber *fiber = Fiber::current();
    EventLoop *loop = fiber ? fiber->loop() : nullptr;
    if (!loop) {
        job();
        return;
    }
    // Lives on the parked fiber's stack, which the fiber cannot leave before
    // `done`: its wait cannot be cancelled.
    struct Outcome {
        bool done = false;
        std::exception_ptr error;
    } outcome;
    lane(kind).submit([&outcome, loop, fiber, job = std::move(job)]() mutable {
        try {
            job();
        } catch (...) {
            outcome.error = std::current_exception();
        }
        job = nullptr;
        loop->post([&outcome, loop, fiber] {
            outcome.done = true;
            loop->wake(fiber);
        });
    });
    while (!outcome.done) loop->park_until_woken();
    if (outcome.error) std::rethrow_exception(outcome.error);
}

bool offload_or_skip(OffloadKind kind, std::function<void()> job) {
    bool started = false;
    try {
        offload(kind, [&started, &job] {
            started = true;
            job();
        });
    } catch (const std::system_error &error) {
        if (started) throw;
        util_log(LOG_ERRORS, "no offload thread could be started for kind %d: %s",
                 static_cast<int>(kind), error.what());
        return false;
    }
    return true;
}

void offload_set_limit(OffloadKind kind, size_t max_threads) {
    lane(kind).set_limit(max_threads);
}

size_t offload_limit(OffloadKind kind) {
    return lane(kind).limit();
}

void offload_set_idle_time(std::chrono::milliseconds idle) {
    for (Lane &each : lanes()) each.set_idle_time(idle);
}

OffloadStats offload_stats(OffloadKind kind) {
    return lane(kind).stats();
}
