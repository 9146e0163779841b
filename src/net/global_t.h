// The process-wide record `global`: created first by config() and alive for
// the whole process. Each member names the lock that guards it. A record
// only: the services it points to are declared by their own modules.
#pragma once

#include <mutex>

struct DNS_CACHE;
struct LOGBUFFER;
struct TIMERS;
class ServerPool;
class ClientPool;

struct GLOBAL_T {
    std::mutex lock;  // guards the resource-usage totals below
    long utime_sec = 0, utime_usec = 0;
    long stime_sec = 0, stime_usec = 0;
    long minflt = 0, majflt = 0;

    LOGBUFFER *logbuffer = nullptr;  // its own rwlock
    TIMERS *timers = nullptr;        // its own mutex
    // Live for the whole process, each with its own locks.
    DNS_CACHE *dnscache = nullptr;
    ServerPool *serverpool = nullptr;
    ClientPool *clientpool = nullptr;
};

extern GLOBAL_T *global;

// GMT offset of the local time zone in seconds, computed at start-up.
extern long gmtoffset;
