// The offload pool: blocking library calls (PAM, name resolution, LDAP,
// GSS-API, disk syncs and renames, programs, write-locked interface actions,
// module functions) run on a few threads of their own so the event loops keep
// serving. Each kind has its own threads and cap: slow PAM failures cannot
// starve name resolution.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

enum class OffloadKind { Auth, Dns, Disk, Program, Interface, Module };
inline constexpr size_t kOffloadKinds = 6;

// Runs `job` to its end and rethrows what it threw (std::system_error when
// no offload thread can be started). On a fiber of an event
// loop the job runs on an offload thread of its kind while the fiber is
// parked; the fiber resumes on its own loop. On a plain thread the job runs
// inline. Debug builds refuse it with a project lock held.
void offload(OffloadKind kind, std::function<void()> job);

// As offload, for callers that have an answer of their own for a call that
// could not be made: returns false (logged) when no offload thread could be
// started and the job did not run. What the job throws still reaches the
// caller.
bool offload_or_skip(OffloadKind kind, std::function<void()> job);

// Most threads a kind may run at once (at least 1). Threads start when work
// arrives and end after `offload_set_idle_time` without work.
void offload_set_limit(OffloadKind kind, size_t max_threads);
size_t offload_limit(OffloadKind kind);
void offload_set_idle_time(std::chrono::milliseconds idle);

struct OffloadStats {
    size_t threads = 0;  // alive now
    size_t busy = 0;     // running a job
    size_t queued = 0;   // waiting for a thread
};
OffloadStats offload_stats(OffloadKind kind);
