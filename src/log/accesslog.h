// Access logs: the access log (-a) in the proxy's own format, the extended
// log (-e) in a quoted format and the JSON-lines log (-A), all written from
// the LogEntry of each request;
// their rotation by size (-J, -j) and by the rotation signal.
//
// Per request, the worker loop calls, once the response is finished:
//
//     accesslog_write(connection->log);
//
// and the request pipeline calls connection->log.Reset() when the next
// request starts. When a connection is accepted its record is given the facts
// that outlive a request: client_address (the client's IP), interface_ip and
// interface_port (the accepting listener), client_id.
//
// Locks: each log file has its own mutex, guarding its descriptor, its size
// and every write to it; a record is formatted before the mutex is taken and
// written whole under it, so records never interleave and a rotation falls
// between two records. No code holds two log mutexes at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "log/logentry.h"

// Writes the records of a finished request to the access log, the extended
// log and the JSON-lines log (each when configured), all with one end time.
// Writes nothing while entry.status is 0.
void accesslog_write(LogEntry &entry);

// Rotation signal: closes the diagnostic log, the access log, the extended
// log and the JSON-lines log in turn and applies the rotation action to each file present (also to
// a file left by an earlier run that no record has opened yet), then compresses every queued file.
void logrotate();

// Timer function: closes every log whose file has been removed (its
// directory deleted, say), saying so, so that the next record opens the path
// again — or says why it cannot — instead of going where nobody will find it.
void logs_check_removed(void *unused = nullptr);

// Closes the access logs without rotating them; the next record reopens each
// file where it ends.
void accesslog_close();

// Tries once to compress every file queued for compression. Returns the
// number of names still queued (files that could not be compressed now).
size_t zip_queue_drain();

// Returns `url` with the password of its user part replaced by "[hidden]"
// ("http://bob:[hidden]@host/"); other URLs come back unchanged.
std::string log_hide_url_password(const std::string &url);

// Access and extended log state, shared with tests; each guarded by its log's
// mutex.
extern int slogfd;
extern uint64_t slogsize;
extern int elogfd;
extern uint64_t elogsize;
extern int jlogfd;
extern uint64_t jlogsize;
