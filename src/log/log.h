// Diagnostic log ("native log"): putlog, the ring of recent lines shown by the
// log page, and the rotation helpers shared with the access and performance
// logs.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "util/log_levels.h"

// Writes one line: time stamp, the calling thread's client id, marker and
// category words, the message. Never fails visibly.
void putlog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vputlog(int level, const char *format, va_list args);

// While on (start-up), error lines go to standard error (instead of standard
// output in the foreground), so that a start that fails says why on the
// terminal that ran the program, daemon or not.
void log_errors_to_stderr(bool on);

// Client id that putlog writes on every line of the calling worker (0: none).
// Workers set it when they take a connection and clear it when they let go.
unsigned int log_clientid();
void log_set_clientid(unsigned int id);

// Whether putlog writes lines of `level` anywhere: callers test it before
// building costly arguments (a whole header's text) for a debug line.
bool putlog_wanted(int level);
// Returns `text` made safe for a log line, as the access log writes its
// fields: control bytes become "\xHH", a backslash "\\" and, when `quoted`,
// a double quote "\"". Bytes from the network written into a log through it
// can neither end the line nor forge another one.
std::string log_escape(std::string_view text, bool quoted = false);
// The same, appended to `out`.
void log_escape_append(std::string &out, std::string_view text, bool quoted = false);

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
// Closes the native log when its file has been removed; true when it did.
bool putlog_close_if_removed();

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

// What an append could not do (0: done): the open or write error number.
struct AppendResult {
    int open_error = 0;
    int write_error = 0;
};

// A log file many threads append whole records to. Appends share `lock` and
// write with O_APPEND, so records stay whole and a slow disk write holds no
// other thread back; opening, closing and rotating take the lock alone.
struct AppendLog {
    const std::string *path;  // empty: the log is off
    std::shared_mutex *lock;
    int *fd;             // -1 while closed
    uint64_t *size;      // bytes in the file
    const char *legend;  // written first to a new file; may be null
    // Says what an append could not do (may be null); called with no lock
    // of the log held, so it may putlog.
    void (*report)(const AppendLog &log, const AppendResult &result) = nullptr;
    // Rotated only by the rotation signal, and the old file then kept under
    // its time-stamped name whatever -j says (the performance log).
    bool kept_at_rotation = false;
};

// Appends `record`, opening the file when closed and rotating it once it
// reaches LOG_SIZE_LIMIT. A write the file refuses closes it, so that the
// next record opens it anew; a failed write never rotates it.
AppendResult log_append(const AppendLog &log, std::string_view record);
// Appends `record` as log_append does, reporting failures through
// `log.report`. On an event loop's thread the record waits for the end of
// the loop's round, so that the records of one round leave in one write
// (whole, in the order they were made); elsewhere it is written now. The
// access logs, written when a request has ended, go this way.
void log_append_soon(const AppendLog &log, std::string_view record);
// Makes event loops write the records of each round when it ends (start-up,
// before the loops run); without it (or after `false`) every record is
// written at once.
void log_batch_rounds(bool on = true);
// Writes every record still waiting on any thread (before the process ends).
void log_flush_all();
// Async-signal-safe, for a crash handler: writes the diagnostic lines every
// loop thread holds for the end of its round to `fd`, without taking locks.
void log_write_held_at_crash(int fd);

// Closes the file (synced); the next append opens it again.
void log_file_close(const AppendLog &log);
// Closes the file and rotates it when it exists. A file that an outside tool
// (logrotate) has moved away, so that the path no longer names the open
// file, is only closed: the next append opens a new file at the path.
void log_file_rotate(const AppendLog &log);
// Closes the file when it has been removed (its directory deleted, say), so
// that the next append opens the path again and says so when it cannot,
// instead of writing records nobody will find. Returns true when it closed it.
bool log_file_close_if_removed(const AppendLog &log);
// Whether the log's file is open now.
bool log_file_is_open(const AppendLog &log);
