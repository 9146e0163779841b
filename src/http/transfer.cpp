// Body movement between the client and upstream sockets of a connection.
#include "http/transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "config/config_store.h"
#include "http/cache_fill.h"
#include "http/connection_t.h"
#include "log/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "util/clock.h"
#include "util/compat.h"
#include "util/fiber_local.h"
#include "util/formats.h"
#include "util/settings.h"
#include "util/wait.h"

namespace {

// Most trailer lines read after the last chunk.
constexpr int TRAILER_LINES_MAX = 100;
// Input that a client may send ahead (its next requests) while a response
// is still moving; beyond it the client socket is no longer read.
constexpr size_t AHEAD_INPUT_MAX = 4 * HEADER_BLOCK_MAX;

Socket *reader_of(CONNECTION_T *connection, Direction direction) {
    return direction == Direction::RESPONSE ? connection->server.get() : connection->client.get();
}

// The writing side, or null when there is nothing to write to.
Socket *writer_of(CONNECTION_T *connection, Direction direction) {
    Socket *writer;
    if (direction == Direction::RESPONSE) {
        if (connection->req.flags & FLAG_CLIENT_GONE) return nullptr;
        writer = connection->client.get();
    } else {
        writer = connection->server.get();
    }
    return writer && !writer->closed ? writer : nullptr;
}

HEADER *framing_of(CONNECTION_T *connection, Direction direction) {
    return direction == Direction::RESPONSE ? connection->req.response.get()
                                            : connection->req.request.get();
}

std::string upstream_name(CONNECTION_T *connection) {
    if (connection->req.request && !connection->req.request->host.empty())
        return connection->req.request->host;
    return "server";
}

std::string reader_name(CONNECTION_T *connection, Direction direction) {
    return direction == Direction::RESPONSE ? upstream_name(connection) : connection->ip;
}

std::string writer_name(CONNECTION_T *connection, Direction direction) {
    return direction == Direction::RESPONSE ? connection->ip : upstream_name(connection);
}

void transfer_failed(CONNECTION_T *connection) {
    connection->req.flags |= FLAG_TRANSFER_FAILED;
    connection->keepalive_client = 0;
    connection->keepalive_server = 0;
}

size_t block_size() {
    return BLOCKSIZE > 0 ? static_cast<size_t>(BLOCKSIZE) : 8192;
}

// Seconds to wait for framing lines.
int line_timeout(CONNECTION_T *connection) {
    return loading ? 60 : connection->connect_timeout;
}

// Writes all of `data`, blocking. Returns false when the peer is gone or
// took nothing for the socket's send time-out.
bool write_all(Socket *socket, const char *data, size_t length, bool set_blocking = true) {
    if (set_blocking) socket->Blocking(true);
    if (socket->Write(data, static_cast<ssize_t>(length)) < 0) return false;
    while (socket->outbuf_len > 0) {
        if (socket->Write(nullptr, -1) < 0) return false;
    }
    return !socket->closed;
}

bool write_text(Socket *socket, const std::string &text) {
    return write_all(socket, text.data(), text.size());
}

// True when a read without a wait found nothing yet, the socket still
// usable.
bool nothing_yet(const Socket *socket, ssize_t got) {
    return got < 0 && !socket->closed && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// OtherQuiet: the other side sent its end of stream (it may have only
// half-closed and still read), so it is no longer watched.
enum class Wait { Ready, Timeout, OtherGone, OtherQuiet, Failed };

// Waits up to `seconds` for input on `reader`, keeping what the other side
// sends meanwhile in its input buffer. `emptied`: a read of `reader` has
// just found nothing, so the wait parks without looking first.
Wait wait_input(Socket *reader, Socket *other, int seconds, bool emptied = false) {
    if (reader->HoldsInput()) return Wait::Ready;
    struct timeval started;
    gettimeofday(&started, nullptr);
    for (;;) {
        struct pollfd watch[2] = {{reader->fd, POLLIN, 0}, {-1, 0, 0}};
        int count = 1;
        if (other && !other->closed && other->inbuf_len < AHEAD_INPUT_MAX) {
            watch[1] = {other->fd, POLLIN, 0};
            count = 2;
        }
        struct timeval now;
        gettimeofday(&now, nullptr);
        long elapsed =
            (now.tv_sec - started.tv_sec) * 1000 + (now.tv_usec - started.tv_usec) / 1000;
        long left = seconds < 0 ? -1 : static_cast<long>(seconds) * 1000 - elapsed;
        if (seconds >= 0 && left <= 0) return Wait::Timeout;
        int ready = emptied ? p_poll_drained(watch, count, static_cast<int>(left))
                            : p_poll(watch, count, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            putlog(LOG_ERRORS | LOG_NETWORK, "%s unsent: poll: %s", "net_transfer",
                   strerror(errno));
            return Wait::Failed;
        }
        if (ready == 0) return Wait::Timeout;
        if (watch[0].revents) return Wait::Ready;
        if (count == 2 && watch[1].revents) {
            if ((watch[1].revents & POLLIN) && !(watch[1].revents & (POLLERR | POLLHUP))) {
                other->Blocking(true);
                // Taken without a wait: a TLS record that came in part would
                // hold the reader's input until the other side sent the rest.
                ssize_t got = other->ReadNow(nullptr, -1);
                if (got > 0 || nothing_yet(other, got)) continue;
                if (got == 0) return Wait::OtherQuiet;
            }
            other->closed = true;
            return Wait::OtherGone;
        }
    }
}

// Logs why a transfer stops after waiting for input; an `OtherGone` also
// marks the client gone when it is the one written to.
void wait_failed(CONNECTION_T *connection, Direction direction, Wait waited, int seconds,
                 ssize_t left, const char *function) {
    if (waited == Wait::Timeout) {
        putlog(LOG_ERRORS | LOG_NETWORK,
               "[IP:%s] %s: no data from %s for %d seconds, %zd bytes pending",
               connection->ip.c_str(), function, reader_name(connection, direction).c_str(),
               seconds, left);
    } else if (waited == Wait::OtherGone) {
        putlog(LOG_ERRORS | LOG_NETWORK,
               "[IP: %s] %s lost while reading %zd bytes pending data from %s",
               connection->ip.c_str(), writer_name(connection, direction).c_str(), left,
               reader_name(connection, direction).c_str());
        if (direction == Direction::RESPONSE) connection->req.flags |= FLAG_CLIENT_GONE;
    }
}

// Logs a body that ended early: the reader's stream ended (`got` 0) or a
// read failed (errno) with `left` bytes still to come.
void read_failed(CONNECTION_T *connection, Direction direction, ssize_t got, ssize_t left) {
    putlog(LOG_ERRORS | LOG_NETWORK,
           "[IP:%s] %s %s closed connection while reading from %s %zd bytes unread",
           connection->ip.c_str(), got == 0 ? "end of stream" : strerror(errno),
           reader_name(connection, direction).c_str(), writer_name(connection, direction).c_str(),
           left);
}

// Logs a write to the other side that failed for good; a client that
// cannot be written to is gone.
void write_failed(CONNECTION_T *connection, Direction direction, Socket *writer, int error) {
    writer->closed = true;
    putlog(LOG_ERRORS | LOG_NETWORK, "write: %s net_transfer failed send to: %s", strerror(error),
           writer_name(connection, direction).c_str());
    if (direction == Direction::RESPONSE) connection->req.flags |= FLAG_CLIENT_GONE;
}

// Bytes a splice pipe may hold, and the smallest body worth a pipe.
constexpr size_t PIPE_CAPACITY = 1 << 20;
constexpr ssize_t SPLICE_MIN = 64 * 1024;
// A transfer that never has to wait lets the loop's other fibers run after
// this many bytes.
constexpr size_t SPLICE_YIELD_BYTES = 4 * 1024 * 1024;

// Whether the rest of a body may move between the descriptors: passed on
// as it comes, with nothing to keep (a sink, a cache copy), hold back or
// meter (TLS, bandwidth groups) on the way, and large enough for a pipe.
bool splice_fits(CONNECTION_T *connection, Direction direction, const Socket *reader,
                 const Socket *writer, const Filebuf *sink, ssize_t size) {
    if (!writer || sink || (size != -1 && size < SPLICE_MIN)) return false;
    // Off an event loop a blocking descriptor would make a splice wait
    // without the transfer's time-out.
    if (!on_event_loop()) return false;
    const CacheRef &copy = connection->req.cache_object;
    if (direction == Direction::RESPONSE && copy && copy.writer()) return false;
    // A body reader gets its copy through tee(2) (splice_move).
    // The reader's callbacks (the download counter) get the counts alone.
    return reader->IsPlain() && writer->CanSplice();
}

// What splice_move did: bytes read, whether the transfer failed, whether it
// ran at all (no pipe could be had: the caller copies instead).
struct Spliced {
    bool ran = false;
    bool failed = false;
    ssize_t moved = 0;
};

// The response's body reader (the prefetcher's HTML reader) beside a
// splice: each pipe's worth is duplicated by tee(2) into a pipe of the
// tap's, read from there into `block` and handed to the reader, while the
// bytes themselves still move to the client by splice.
class SpliceTap {
  public:
    SpliceTap(BodyReader *reader, char *block, size_t block_length)
        : reader(reader), block(block), block_length(block_length) {}
    ~SpliceTap() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    // Makes the tap's pipe, as large as `pipe_capacity`; false when it
    // cannot be had.
    bool open(int pipe_capacity) {
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        fcntl(fds[1], F_SETPIPE_SZ, pipe_capacity);
        return fcntl(fds[1], F_GETPIPE_SZ) >= pipe_capacity;
    }
    // Hands the reader the `length` bytes that `pipe_read` holds, leaving
    // them there. The tap's pipe is empty and as large, so that one tee
    // takes them all; when it does not, the reader gets nothing more (it
    // never sees a body with a hole).
    void copy(int pipe_read, size_t length) {
        if (!reader) return;
        ssize_t teed = tee(pipe_read, fds[1], length, SPLICE_F_NONBLOCK);
        if (teed != static_cast<ssize_t>(length)) {
            putlog(LOG_ERRORS | LOG_NETWORK, "tee: %s; the body is no longer read as it passes",
                   teed < 0 ? strerror(errno) : "short copy");
            reader = nullptr;
            return;
        }
        for (size_t left = length; left > 0;) {
            ssize_t got = read(fds[0], block, std::min(left, block_length));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                reader = nullptr;
                return;
            }
            reader->add(block, static_cast<size_t>(got));
            left -= static_cast<size_t>(got);
        }
    }

  private:
    BodyReader *reader;
    char *block;
    size_t block_length;
    int fds[2] = {-1, -1};
};

// Moves `left` bytes (-1: until the reader's stream ends) from `reader` to
// `writer` through a pipe, never copying them into the process (`tap`, when
// given, gets a copy of every byte). Nothing may be buffered in either
// socket. Clears `writer` and `other` as body_move does when they go.
Spliced splice_move(CONNECTION_T *connection, Direction direction, Socket *reader, Socket *&writer,
                    Socket *&other, ssize_t left, int seconds, const char *function,
                    SpliceTap *tap) {
    Spliced result;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return result;
    // A larger pipe moves more per call; the default size also works.
    fcntl(pipe_fds[1], F_SETPIPE_SZ, static_cast<int>(PIPE_CAPACITY));
    int capacity = fcntl(pipe_fds[1], F_GETPIPE_SZ);
    if (tap && (capacity <= 0 || !tap->open(capacity))) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return result;
    }
    result.ran = true;
    size_t piped = 0;  // read into the pipe, not yet written on
    while (writer && (left != 0 || piped > 0)) {
        if (piped == 0) {
            size_t want =
                left == -1 ? PIPE_CAPACITY : std::min(PIPE_CAPACITY, static_cast<size_t>(left));
            ssize_t got = splice(reader->fd, nullptr, pipe_fds[1], nullptr, want,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                Wait waited = wait_input(reader, other, seconds, true);
                if (waited == Wait::OtherQuiet) {
                    other = nullptr;
                    continue;
                }
                if (waited != Wait::Ready) {
                    wait_failed(connection, direction, waited, seconds, left, function);
                    if (waited == Wait::OtherGone) writer = nullptr;
                    result.failed = true;
                    break;
                }
                continue;
            }
            if (got <= 0) {
                reader->closed = true;
                if (left == -1 && got == 0) break;  // the body ended with the connection
                read_failed(connection, direction, got, left);
                result.failed = true;
                break;
            }
            reader->bytes_in += static_cast<size_t>(got);
            result.moved += got;
            if (left != -1) left -= got;
            // The download counter may end the transfer here (its limit).
            if (reader->CallBackEvent(SOCKET_EVENT_READ, got, nullptr) == -1) {
                reader->closed = true;
                result.failed = true;
                break;
            }
            piped = static_cast<size_t>(got);
            if (tap) tap->copy(pipe_fds[0], piped);
            size_t before = static_cast<size_t>(result.moved - got);
            if (before / SPLICE_YIELD_BYTES !=
                static_cast<size_t>(result.moved) / SPLICE_YIELD_BYTES)
                p_yield();
        }
        ssize_t sent = splice(pipe_fds[0], nullptr, writer->fd, nullptr, piped,
                              SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer takes nothing for the send time-out: it is gone, as a
            // blocking write would have said.
            struct pollfd watch = {writer->fd, POLLOUT, 0};
            if (p_poll_drained(&watch, 1, SOCKET_SEND_TIMEOUT * 1000) > 0) continue;
            errno = ETIMEDOUT;
        }
        if (sent <= 0) {
            write_failed(connection, direction, writer, sent == 0 ? EPIPE : errno);
            writer = nullptr;
            result.failed = true;
            break;
        }
        writer->bytes_out += static_cast<size_t>(sent);
        if (direction == Direction::RESPONSE)
            connection->req.bytes_sent += static_cast<size_t>(sent);
        piped -= static_cast<size_t>(sent);
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return result;
}

// Writes one chunk: its size line, the data and the line end, in one
// system call when the socket allows.
bool chunk_write(Socket *writer, const char *data, size_t length) {
    char head[32];
    int head_length = snprintf(head, sizeof(head), "%zx\r\n", length);
    writer->more_follows = true;
    if (writer->Write(head, head_length) < 0) return false;
    writer->more_follows = true;
    if (writer->Write(data, static_cast<ssize_t>(length)) < 0) return false;
    return write_all(writer, "\r\n", 2, false);
}

// One scratch block per worker fiber (it holds data across the waits for
// the writer), reused by every transfer and chunk; not zero-filled.
char *scratch_block(size_t *length) {
    struct Scratch {
        std::unique_ptr<char[]> data;
        size_t length = 0;
    };
    static fiber_local<Scratch> scratch;
    if (scratch->length != block_size()) {
        scratch->data = std::make_unique_for_overwrite<char[]>(block_size());
        scratch->length = block_size();
    }
    *length = scratch->length;
    return scratch->data.get();
}

// One body on its way from the reading side to a sink and the writing
// side; the steps of body_move.
struct BodyMove {
    CONNECTION_T *connection;
    Direction direction;
    ssize_t size;  // -1: until close
    Filebuf *sink;
    const char *function;
    bool as_chunks;
    Socket *reader;
    Socket *writer;
    Socket *other;  // watched for going away while the reader is awaited
    int seconds;
    size_t sink_limit;  // the most `sink` may hold
    ssize_t left = size;
    ssize_t total = 0;
    bool failed = false;

    // Reads the next block of at most `want` bytes, waiting for it when
    // needed. Returns what was read; 0 with `again` when the wait should be
    // retried, or with `done` set when the transfer ends here.
    ssize_t read_block(char *block, size_t want, bool *again, bool *done);
    // Hands a block read to the sink, the cache, the body reader and the
    // writer. False when the transfer ends here (failed).
    bool pass_block(const char *block, size_t got);
    // The copy the client followed was dropped before this block (`got`
    // bytes) went in: once the follower has written what the copy held,
    // the client is written to from here. Returns the bytes of the block
    // the client already has; nullopt when it cannot take the rest (gone).
    std::optional<size_t> take_client_back(CopyFollow &follow, size_t got);
    // The log line of the transfer's end; a failure marks it failed.
    // `started`: when the move began, or nullptr when its debugging lines
    // were not wanted then (no clock read for them).
    void report(const struct timeval *started);
};

ssize_t BodyMove::read_block(char *block, size_t want, bool *again, bool *done) {
    *again = *done = false;
    // Buffered input first, alone: a read past it would block.
    if (reader->inbuf_len > 0 && reader->inbuf_len < want) want = reader->inbuf_len;
    // A body that streams in is usually there already: read before any
    // wait, and after a read that found nothing wait without looking.
    ssize_t got = reader->tls ? -1 : reader->ReadNow(block, static_cast<ssize_t>(want));
    bool emptied = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (got < 0 && (reader->tls || emptied)) {
        Wait waited = wait_input(reader, other, seconds, emptied);
        if (waited == Wait::OtherQuiet) {
            other = nullptr;  // a failing write tells whether it is really gone
            *again = true;
            return 0;
        }
        if (waited != Wait::Ready) {
            wait_failed(connection, direction, waited, seconds, left, function);
            if (waited == Wait::OtherGone) writer = nullptr;
            failed = *done = true;
            return 0;
        }
        if (reader->inbuf_len > 0 && reader->inbuf_len < want) want = reader->inbuf_len;
        // Nothing after all (a TLS record that came in part): back to the
        // wait, which keeps its time limit and watches the other side.
        got = reader->ReadNow(block, static_cast<ssize_t>(want));
        if (nothing_yet(reader, got)) {
            *again = true;
            return 0;
        }
    }
    if (got <= 0) {
        reader->closed = true;
        *done = true;
        if (size == -1 && got == 0) return 0;  // the body ended with the connection
        read_failed(connection, direction, got, left);
        failed = true;
        return 0;
    }
    return got;
}

bool BodyMove::pass_block(const char *block, size_t got) {
    if (sink) {
        if (sink->size + static_cast<uint64_t>(got) > sink_limit) {
            putlog(LOG_ERRORS | LOG_NETWORK,
                   "[IP:%s] %s: body from %s exceeds the buffer limit of %zu bytes",
                   connection->ip.c_str(), function, reader_name(connection, direction).c_str(),
                   sink_limit);
            failed = true;
            return false;
        }
        sink->Add(block, got);
    }
    size_t client_has = 0;  // bytes of the block the client got from the copy
    if (direction == Direction::RESPONSE) {
        cache_store_add(connection, block, got);
        if (CopyFollow *follow = connection->req.copy_follow; follow && !writer) {
            follow->filled += got;
            if (!connection->req.cache_object) {
                std::optional<size_t> had = take_client_back(*follow, got);
                if (!had) {
                    failed = true;
                    return false;
                }
                client_has = *had;
            }
        }
        if (connection->req.body_reader) connection->req.body_reader->add(block, got);
        if (sink) {
            buffertimeout_check(connection, *sink);
            // Past the buffer time-out the client was let go: the download
            // goes on for the cache alone.
            if (connection->req.flags & FLAG_CLIENT_GONE) other = nullptr;
        }
    }
    if (!writer || client_has == got) return true;
    block += client_has;
    got -= client_has;
    if (!(as_chunks ? chunk_write(writer, block, got) : write_all(writer, block, got, false))) {
        write_failed(connection, direction, writer, errno);
        writer = nullptr;
        failed = true;
        return false;
    }
    if (direction == Direction::RESPONSE) connection->req.bytes_sent += got;
    return true;
}

std::optional<size_t> BodyMove::take_client_back(CopyFollow &follow, size_t got) {
    connection->req.copy_follow = nullptr;
    while (!follow.follower_done) {
        uint64_t ticket = follow.changed.ticket();
        if (follow.follower_done) break;
        follow.changed.wait(ticket, -1);
    }
    // The copy held every byte before this block (adds are whole or none).
    size_t before = follow.filled - got;
    if (!follow.follower_caught_up || *follow.follower_caught_up < before ||
        *follow.follower_caught_up > follow.filled)
        return std::nullopt;
    putlog(LOG_DEBUGGING | LOG_CACHE,
           "[IP:%s] copy dropped after %zu bytes: the rest goes on directly",
           connection->ip.c_str(), *follow.follower_caught_up);
    follow.handed_back = true;
    connection->req.flags &= ~FLAG_CLIENT_GONE;
    connection->req.bytes_sent = *follow.follower_caught_up;
    writer = writer_of(connection, direction);
    if (!writer) return std::nullopt;
    writer->Blocking(true);
    other = writer;
    // A body in chunks to the client goes on in chunks, also in the middle
    // of one of the origin's chunks.
    as_chunks = follow.client_chunked;
    return *follow.follower_caught_up - before;
}

void BodyMove::report(const struct timeval *started) {
    if (failed) {
        putlog(LOG_ERRORS | LOG_NETWORK, "[IP: %s] transfer failed", connection->ip.c_str());
        transfer_failed(connection);
        return;
    }
    if (!started || !putlog_wanted(LOG_DEBUGGING | LOG_NETWORK)) return;
    struct timeval ended;
    gettimeofday(&ended, nullptr);
    double ms =
        (ended.tv_sec - started->tv_sec) * 1000.0 + (ended.tv_usec - started->tv_usec) / 1000.0;
    if (ms < 0.0001) ms = 0.0001;
    char unit = 0;
    double rate = s_filesize(static_cast<int64_t>(total / (ms / 1000.0)), unit);
    putlog(LOG_DEBUGGING | LOG_NETWORK, "%s: %s %s %s %zd bytes in %0.4f ms [ %0.4f %sps ]",
           function, writer_name(connection, direction).c_str(),
           direction == Direction::RESPONSE ? "downloaded from" : "uploaded to",
           reader_name(connection, direction).c_str(), total, ms, rate, unit_to_string(unit));
}

// Moves `size` bytes (-1: until close) from the reading side into `sink`
// (when given) and to the writing side (when `relay`; each block as a chunk
// with `as_chunks`). Returns the bytes read; a short count or an idle
// time-out marks the transfer failed.
ssize_t body_move(CONNECTION_T *connection, Direction direction, ssize_t size, Filebuf *sink,
                  bool relay, const char *function, bool as_chunks = false) {
    Socket *reader = reader_of(connection, direction);
    if (!reader) {
        if (size != 0) transfer_failed(connection);
        return 0;
    }
    BodyMove move{
        .connection = connection,
        .direction = direction,
        .size = size,
        .sink = sink,
        .function = function,
        .as_chunks = as_chunks,
        .reader = reader,
        .writer = relay ? writer_of(connection, direction) : nullptr,
        .other =
            direction == Direction::RESPONSE
                ? (connection->req.flags & FLAG_CLIENT_GONE ? nullptr : connection->client.get())
                : connection->server.get(),
        .seconds = loading      ? 60
                   : size == -1 ? connection->timeout
                                : connection->connect_timeout,
        .sink_limit = body_buffer_limit(connection, direction)};
    // The clock and the names only for the debugging lines, when wanted.
    struct timeval started;
    bool timed = putlog_wanted(LOG_DEBUGGING | LOG_NETWORK);
    if (timed) {
        gettimeofday(&started, nullptr);
        putlog(LOG_DEBUGGING | LOG_NETWORK, "%s:%d starting %s of %zd bytes from %s to %s",
               function, __LINE__, direction == Direction::RESPONSE ? "download" : "upload", size,
               reader_name(connection, direction).c_str(),
               writer_name(connection, direction).c_str());
    }
    // The writing socket is not corked: with a send buffer smaller than one
    // segment a corked socket holds every block for the cork time-out.

    // Both descriptors stay blocking for the whole loop (Read with no wait
    // and Write do not change the mode); poll bounds every wait.
    reader->Blocking(true);
    if (move.writer) move.writer->Blocking(true);
    size_t block_length = 0;
    char *block = scratch_block(&block_length);
    bool splice_wanted =
        !as_chunks && splice_fits(connection, direction, reader, move.writer, sink, size);
    while (size == -1 || move.left > 0) {
        if (splice_wanted && move.writer && reader->inbuf_len == 0 &&
            move.writer->outbuf_len == 0) {
            // What was buffered has gone on: the rest goes through a pipe.
            BodyReader *body_reader =
                direction == Direction::RESPONSE ? connection->req.body_reader.get() : nullptr;
            SpliceTap tap(body_reader, block, block_length);
            Spliced spliced =
                splice_move(connection, direction, reader, move.writer, move.other, move.left,
                            move.seconds, function, body_reader ? &tap : nullptr);
            if (spliced.ran) {
                move.total += spliced.moved;
                if (size != -1) move.left -= spliced.moved;
                move.failed = spliced.failed;
                break;
            }
            splice_wanted = false;
        }
        size_t want = block_length;
        if (size != -1 && static_cast<size_t>(move.left) < want)
            want = static_cast<size_t>(move.left);
        bool again = false, done = false;
        ssize_t got = move.read_block(block, want, &again, &done);
        if (again) continue;
        if (done) break;
        move.total += got;
        if (size != -1) move.left -= got;
        if (!move.pass_block(block, static_cast<size_t>(got))) break;
    }
    if (move.writer) move.writer->Flush();
    move.report(timed ? &started : nullptr);
    return move.total;
}

// Registers the download read callback; returns its id or -1.
int callback_attach(CONNECTION_T *connection, Direction direction) {
    if (direction != Direction::RESPONSE || (connection->req.flags & FLAG_NO_CLIENT) ||
        !connection->server)
        return -1;
    return connection->server->CallBackAdd(protocol_http_read_callback, connection,
                                           SOCKET_EVENT_READ);
}

void callback_detach(CONNECTION_T *connection, int id) {
    if (id >= 0 && connection->server) connection->server->CallBackRemove(id);
}

void body_consumed(CONNECTION_T *connection, Direction direction) {
    if (direction == Direction::REQUEST && connection->req.request)
        connection->req.request->header_flags &= ~HEADER_BODY_UNREAD;
}

// Reads the line that ends a chunk's data. Returns false unless it is an
// empty line.
bool chunk_end(CONNECTION_T *connection, Direction direction) {
    char line[8];
    ssize_t got =
        reader_of(connection, direction)->GetLine(line, sizeof(line), line_timeout(connection));
    return got > 0 && (strcmp(line, "\r\n") == 0 || strcmp(line, "\n") == 0);
}

// Reads the trailer lines up to the empty line; passes them on to `writer`
// when given. Returns false when they end early or are too many.
bool chunk_trailers(CONNECTION_T *connection, Direction direction, Socket *writer) {
    Socket *reader = reader_of(connection, direction);
    std::vector<char> line(HEADER_LINE_MAX + 1);
    for (int count = 0; count <= TRAILER_LINES_MAX; count++) {
        ssize_t got = reader->GetLine(line.data(), static_cast<ssize_t>(line.size()),
                                      line_timeout(connection));
        if (got < 1 || static_cast<size_t>(got) >= line.size()) return false;
        std::string_view text(line.data(), static_cast<size_t>(got));
        // A NUL or a CR inside the line would end it early for the next
        // reader, which would then frame the rest of the stream differently.
        size_t cr = text.find('\r');
        if (text.back() != '\n' || text.find('\0') != std::string_view::npos ||
            (cr != std::string_view::npos && cr + 2 != text.size()))
            return false;
        bool last = text == "\r\n" || text == "\n";
        if (writer && !write_all(writer, text.data(), text.size())) return false;
        if (last) return true;
        // A client following the copy gets them after the copy's last chunk.
        if (CopyFollow *follow = connection->req.copy_follow;
            follow && !writer && direction == Direction::RESPONSE)
            follow->trailers.append(text);
    }
    return false;
}

// Moves a chunked body: into `sink` and/or on to the writing side.
ssize_t chunked_move(CONNECTION_T *connection, Direction direction, Filebuf *sink, bool relay,
                     const char *function) {
    putlog(LOG_DEBUGGING | LOG_NETWORK, "%s:%d starting chunked data transfer", function, __LINE__);
    ssize_t total = 0;
    for (;;) {
        Socket *writer = relay ? writer_of(connection, direction) : nullptr;
        ssize_t size = next_chunksize(connection, direction);
        if (size < 0) {
            putlog(LOG_ERRORS | LOG_NETWORK, "[IP:%s] %s: bad or missing chunk size from %s",
                   connection->ip.c_str(), function, reader_name(connection, direction).c_str());
            transfer_failed(connection);
            return total;
        }
        char head[32];
        snprintf(head, sizeof(head), "%zx\r\n", static_cast<size_t>(size));
        if (writer && !write_text(writer, head)) {
            transfer_failed(connection);
            return total;
        }
        if (size == 0) {
            if (!chunk_trailers(connection, direction, writer)) {
                putlog(LOG_ERRORS | LOG_NETWORK, "[IP:%s] %s: unterminated chunk trailer from %s",
                       connection->ip.c_str(), function,
                       reader_name(connection, direction).c_str());
                transfer_failed(connection);
            }
            break;
        }
        if (direction == Direction::REQUEST &&
            static_cast<size_t>(total) + static_cast<size_t>(size) > connection->upload_limit) {
            // A chunked upload announces no length: its chunks count against
            // the upload limit as they come, and the one that would pass it
            // ends the upload.
            putlog(LOG_WARNINGS | LOG_LIMITS, "blocked: upload size: %zu limit: %zu",
                   static_cast<size_t>(total) + static_cast<size_t>(size),
                   connection->upload_limit);
            connection->req.flags |= FLAG_UPLOAD_LIMIT;
            transfer_failed(connection);
            return total;
        }
        ssize_t moved = body_move(connection, direction, size, sink, relay, function);
        total += moved;
        if (direction == Direction::REQUEST)
            connection->req.bytes_uploaded += static_cast<size_t>(moved);
        if (moved < size || (connection->req.flags & FLAG_TRANSFER_FAILED)) return total;
        if (!chunk_end(connection, direction)) {
            putlog(LOG_ERRORS | LOG_NETWORK, "[IP:%s] %s: chunk from %s not followed by a line end",
                   connection->ip.c_str(), function, reader_name(connection, direction).c_str());
            transfer_failed(connection);
            return total;
        }
        if (writer && !write_text(writer, "\r\n")) {
            transfer_failed(connection);
            return total;
        }
    }
    putlog(LOG_DEBUGGING | LOG_NETWORK, "%s:%d done %zd bytes chunked data transfer", function,
           __LINE__, total);
    return total;
}

// Moves the framed body of one direction.
ssize_t framed_move(CONNECTION_T *connection, Direction direction, Filebuf *sink, bool relay,
                    const char *function) {
    HEADER *header = framing_of(connection, direction);
    int callback = callback_attach(connection, direction);
    ssize_t moved;
    if (header && header->chunked) {
        moved = chunked_move(connection, direction, sink, relay, function);
    } else if (header && (header->header_flags & HEADER_CONTENT_LENGTH)) {
        moved = header->content_length == 0
                    ? 0
                    : body_move(connection, direction, static_cast<ssize_t>(header->content_length),
                                sink, relay, function);
    } else if (direction == Direction::REQUEST) {
        moved = 0;  // a request without framing has no body
    } else {
        // A body the close ends goes to an HTTP/1.1 client in chunks; the
        // caller sends the last one once it knows the body ended whole.
        bool as_chunks = relay && (connection->req.flags & FLAG_CHUNKS_TO_CLIENT);
        moved = body_move(connection, direction, -1, sink, relay, function, as_chunks);
    }
    callback_detach(connection, callback);
    body_consumed(connection, direction);
    return moved;
}

}  // namespace

size_t body_buffer_limit(const CONNECTION_T *connection, Direction direction) {
    if (connection->req.flags & FLAG_NO_CLIENT) return BODY_BUFFER_CAP;
    return direction == Direction::RESPONSE ? connection->general.maxdbuffer
                                            : connection->general.maxubuffer;
}

ssize_t net_transfer(CONNECTION_T *connection, Direction direction, ssize_t size) {
    return body_move(connection, direction, size, nullptr, true, "net_transfer");
}

ssize_t net_transfer_chunked(CONNECTION_T *connection) {
    return body_move(connection, Direction::RESPONSE, -1, nullptr, true, "net_transfer_chunked",
                     true);
}

ssize_t net_filebuf_read(Filebuf *filebuf, CONNECTION_T *connection, Direction direction,
                         ssize_t size) {
    return body_move(connection, direction, size, filebuf, false, "net_filebuf_read");
}

ssize_t net_filebuf_send(const Filebuf &filebuf, CONNECTION_T *connection, Direction direction) {
    if (direction == Direction::RESPONSE && (connection->req.flags & FLAG_CLIENT_GONE))
        return static_cast<ssize_t>(filebuf.size);
    Socket *socket =
        direction == Direction::REQUEST ? connection->server.get() : connection->client.get();
    if (!socket || socket->closed) return 0;
    if (filebuf.size == 0) return 0;
    set_nodelay(socket->fd, 1);
    if (!write_all(socket, filebuf.data, filebuf.size)) {
        socket->closed = true;
        return 0;
    }
    return static_cast<ssize_t>(filebuf.size);
}

ssize_t net_filebuf_send_chunked_p(const Filebuf &filebuf, CONNECTION_T *connection,
                                   Direction direction) {
    if (direction == Direction::RESPONSE && (connection->req.flags & FLAG_CLIENT_GONE))
        return static_cast<ssize_t>(filebuf.size);
    Socket *socket =
        direction == Direction::REQUEST ? connection->server.get() : connection->client.get();
    if (!socket || socket->closed) return 0;
    size_t sent = 0;
    while (sent < filebuf.size) {
        size_t piece = std::min<size_t>(block_size(), filebuf.size - sent);
        char head[32];
        snprintf(head, sizeof(head), "%zx\r\n", piece);
        if (!write_text(socket, head) || !write_all(socket, filebuf.data + sent, piece) ||
            !write_text(socket, "\r\n"))
            break;
        sent += piece;
    }
    return static_cast<ssize_t>(sent);
}

ssize_t next_chunksize(CONNECTION_T *connection, Direction direction) {
    Socket *reader = reader_of(connection, direction);
    if (!reader) return -1;
    char line[128];
    ssize_t got = reader->GetLine(line, sizeof(line), line_timeout(connection));
    if (got < 1) return -1;
    size_t value = 0;
    int digits = 0;
    const char *p = line;
    for (; isxdigit(static_cast<unsigned char>(*p)); p++) {
        if (++digits > 15) return -1;  // past any size a body may have
        int digit = isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (tolower(*p) - 'a' + 10);
        value = value * 16 + static_cast<size_t>(digit);
    }
    if (digits == 0) return -1;
    while (*p == ' ' || *p == '\t') p++;
    if (*p != ';' && *p != '\r' && *p != '\n') return -1;
    return static_cast<ssize_t>(value);
}

size_t transfer_block_size() {
    return block_size();
}

ssize_t http_transfer(CONNECTION_T *connection, Direction direction) {
    return framed_move(connection, direction, nullptr, true, "http_transfer");
}

std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T *connection, Direction direction) {
    auto body = std::make_unique<Filebuf>();
    framed_move(connection, direction, body.get(), false, "http_transfer_filebuf");
    return body;
}

void http_transfer_discard(CONNECTION_T *connection, Direction direction) {
    framed_move(connection, direction, nullptr, false, "http_transfer_discard");
}

ssize_t http_send_body(CONNECTION_T *connection, const Filebuf &filebuf) {
    if (connection->req.flags & FLAG_HEAD) return 0;
    return net_filebuf_send(filebuf, connection, Direction::RESPONSE);
}

int protocol_http_read_callback(void *argument, ssize_t length, const char *data) {
    (void)data;
    auto *connection = static_cast<CONNECTION_T *>(argument);
    if (length <= 0) return 0;
    size_t count = static_cast<size_t>(length);
    connection->req.bytes_downloaded += count;
    size_t left = connection->download_limit;
    if (left == static_cast<size_t>(-1)) return 0;
    size_t used = std::min(left, count);
    connection->download_limit -= used;
    if (used == left) {
        putlog(LOG_WARNINGS | LOG_LIMITS, "[IP:%s] download limit reached", connection->ip.c_str());
        transfer_failed(connection);
        return -1;
    }
    return 0;
}

void buffertimeout_check(CONNECTION_T *connection, const Filebuf &received) {
    // Giving up on the client is only useful while the download continues
    // into the cache, which serves the result later.
    if ((connection->req.flags & FLAG_CLIENT_GONE) ||
        (connection->req.flags & (FLAG_BUFFERED | FLAG_CACHE_STORE)) !=
            (FLAG_BUFFERED | FLAG_CACHE_STORE) ||
        connection->req.buffer_deadline == 0 || clock_now() < connection->req.buffer_deadline)
        return;
    if (!cache_store_buffering(connection, received)) {
        connection->req.flags &= ~FLAG_CACHE_STORE;
        return;
    }
    putlog(LOG_REQUESTS, "[IP:%s] buffering %s past the buffer time-out: status page sent",
           connection->ip.c_str(), connection->req.request->url.c_str());
    connection->keepalive_client = 0;
    send_status(connection, connection->req.cache_object.get());
    connection->req.flags |= FLAG_CLIENT_GONE;
    // The client reloads through a new connection; this one only finishes
    // the download into the cache.
    if (connection->client) shutdown(connection->client->fd, SHUT_RDWR);
}
