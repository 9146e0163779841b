// The process-wide record `global`: created first by config() and alive for
// the whole process. Each member names the lock that guards it.
#pragma once

#include <memory>
#include <mutex>

#include "log/log.h"
#include "main/timers.h"

struct DNS_CACHE;
class ServerPool;
class ClientPool;

struct GLOBAL_T {
    std::mutex lock;  // guards the resource-usage totals below
    long utime_sec = 0, utime_usec = 0;
    long stime_sec = 0, stime_usec = 0;
    long minflt = 0, majflt = 0;

    std::unique_ptr<LOGBUFFER> logbuffer;  // its own rwlock
    std::unique_ptr<TIMERS> timers;        // its own mutex
    // Live for the whole process, each with its own locks.
    DNS_CACHE *dnscache = nullptr;
    ServerPool *serverpool = nullptr;
    ClientPool *clientpool = nullptr;
};

extern GLOBAL_T *global;

// GMT offset of the local time zone in seconds, computed at start-up.
extern long gmtoffset;
