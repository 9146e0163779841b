// Diagnostic log ("native log"): putlog, the ring of recent lines shown by the
// log page, and the rotation helpers shared with the access and performance
// logs.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

#include "log_levels.h"

// Writes one line: time stamp, the calling thread's client id, marker and
// category words, the message. Never fails visibly.
void putlog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Ring of recent lines, newest first for readers. Readers take `lock` for
// reading and walk from `newest` along `older`.
struct LOGBUFFER_LINE {
    LOGBUFFER_LINE *older = nullptr;
    LOGBUFFER_LINE *newer = nullptr;
    std::string text;
};

struct LOGBUFFER {
    explicit LOGBUFFER(int capacity);
    ~LOGBUFFER();
    LOGBUFFER(const LOGBUFFER &) = delete;
    LOGBUFFER &operator=(const LOGBUFFER &) = delete;

    pthread_rwlock_t lock;
    int count = 0;     // guarded by lock
    int capacity = 0;  // guarded by lock
    LOGBUFFER_LINE *newest = nullptr;
    LOGBUFFER_LINE *oldest = nullptr;
};

void logbuffer_add(LOGBUFFER *buffer, const char *text);
void logbuffer_resize(LOGBUFFER *buffer, int capacity);
void logbuffer_clear(LOGBUFFER *buffer);

// The ring putlog adds to; null until start-up creates it.
LOGBUFFER *log_ring();
void log_ring_set(LOGBUFFER *ring);

// Closes the native log under its lock and applies the rotation action to it;
// the next message opens a fresh file. Used by the rotation signal.
void putlog_rotate();

// Rotation action for a log that has just been flushed and closed: delete it
// (PROCESS_OLD_LOGS 0), or keep it under a time-stamped name (2), queued for
// gzip (1).
void log_rotation_action(const std::string &path);

// Moves `path` to "<dir>/<YYYYmmddHHMMSS>-<name>" in its own directory, adding
// a counter when that name is taken. Returns the new name; empty when the path
// has no "/" or the file could not be moved.
std::string time_stamped_rename(const std::string &path);

// Queues a rotated file for compression; returns the queue length.
size_t add_to_ziplist(const std::string &name);
// Compresses the first queued file to "<name>.gz" (a timer function).
void zip_files(void *unused = nullptr);
// Number of names waiting for compression.
size_t ziplist_size();

// Native log file state, shared with tests.
extern int logfd;
extern uint64_t logsize;
