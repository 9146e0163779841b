// Reading header blocks from sockets and writing headers to them.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "http/connection_t.h"
#include "http/http_header.h"
#include "log/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "util/filebuf.h"
#include "util/spares.h"
#include "util/wait.h"

namespace {

// The steady clock in milliseconds, read at the kernel's tick (a few ms): a
// header's time-outs are whole seconds, and the clock is read for every line.
// The client pool's first-byte stamps (steady_clock) are on the same clock.
int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Name of a side in messages: the client's address, or the request's host
// ("server" when there is none).
std::string peer_name(const CONNECTION_T *connection, bool client) {
    if (client) return connection->ip;
    if (connection->req.request && !connection->req.request->host.empty())
        return connection->req.request->host;
    return "server";
}

// One header block being read, with the times it is read against. The
// steps of header_get; `result` says how it ended.
struct HeaderRead {
    CONNECTION_T *connection;
    Direction direction;
    Socket *reading;
    int seconds;
    std::string name;
    HeaderGetResult &result;
    HeaderAccumulator block{};
    int64_t last_line = monotonic_ms();
    // A request header must arrive whole within the time-out counted from
    // its first byte: a client that trickles bytes would otherwise hold a
    // worker and a descriptor until the header size limit.
    bool whole_by_deadline = direction == Direction::REQUEST && seconds > 0;
    int64_t first_byte = -1;
    bool watch_other = true;

    // What is left of the time, in ms (-1: no limit); nullopt once it ran out.
    std::optional<int> time_left();
    // Reads one line into the block. Returns the block when it is complete,
    // sets `ended` when reading ends without one.
    std::optional<std::string> read_line(char *line, bool *ended);
    // Takes into the block the whole lines the socket holds already, as
    // read_line would one by one, and drops them from the socket's input in
    // one go. Stops before a line that does not fit (read_line decides
    // that one). Returns false when it took nothing and reading has not
    // ended; else what read_line returns.
    bool take_buffered_lines(std::optional<std::string> *text, bool *ended);
    // The other side spoke or went away while this one was awaited. Returns
    // true when reading ends.
    bool other_side(Socket *other, const struct pollfd &watch);
};

std::optional<int> HeaderRead::time_left() {
    if (seconds <= 0) return -1;
    int64_t since = whole_by_deadline && first_byte >= 0 ? first_byte : last_line;
    int64_t remaining = static_cast<int64_t>(seconds) * 1000 - (monotonic_ms() - since);
    if (remaining > 0) return static_cast<int>(remaining);
    putlog(LOG_NETWORK, "%s:%d %s timedout: %d", "header_get", __LINE__, name.c_str(), seconds);
    result = HeaderGetResult::Timeout;
    return std::nullopt;
}

std::optional<std::string> HeaderRead::read_line(char *line, bool *ended) {
    *ended = true;
    if (first_byte < 0) first_byte = monotonic_ms();
    size_t room = block.room();
    if (room == 0) {
        result = HeaderGetResult::TooLong;
        return std::nullopt;
    }
    // The line's own time is what is left of the header's, or the
    // connection's time-out for a response.
    int64_t line_ms = static_cast<int64_t>(connection->timeout) * 1000;
    if (whole_by_deadline)
        line_ms = std::max<int64_t>(
            0, static_cast<int64_t>(seconds) * 1000 - (monotonic_ms() - first_byte));
    ssize_t length = reading->GetLineWithin(line, static_cast<ssize_t>(room) + 1, line_ms);
    if (length == SOCKET_LINE_TOO_LONG ||
        (length == static_cast<ssize_t>(room) && line[length - 1] != '\n')) {
        result = HeaderGetResult::TooLong;
        return std::nullopt;
    }
    if (length < 1) {
        if (direction == Direction::REQUEST) connection->keepalive_client = 0;
        bool timed_out = length < 0 && errno == EAGAIN;
        if (timed_out)
            putlog(LOG_NETWORK, "%s:%d %s timedout: %d", "header_get", __LINE__, name.c_str(),
                   seconds);
        result =
            block.text().empty() && !timed_out ? HeaderGetResult::Closed : HeaderGetResult::Timeout;
        return std::nullopt;
    }
    last_line = monotonic_ms();
    switch (block.add(std::string_view(line, static_cast<size_t>(length)))) {
        case HeaderAccumulator::Done:
            result = HeaderGetResult::Complete;
            return block.take();
        case HeaderAccumulator::TooLong:
            result = HeaderGetResult::TooLong;
            return std::nullopt;
        case HeaderAccumulator::More:
            break;
    }
    *ended = false;
    return std::nullopt;
}

bool HeaderRead::take_buffered_lines(std::optional<std::string> *text, bool *ended) {
    *ended = false;
    const std::string_view held = reading->Buffered();
    size_t taken = 0;
    HeaderAccumulator::Result added = HeaderAccumulator::More;
    while (added == HeaderAccumulator::More) {
        const size_t end = held.find('\n', taken);
        if (end == std::string_view::npos || end + 1 - taken > block.room()) break;
        if (first_byte < 0) first_byte = monotonic_ms();
        added = block.add(held.substr(taken, end + 1 - taken));
        taken = end + 1;
    }
    if (taken == 0) return false;
    reading->Consume(taken);
    last_line = monotonic_ms();
    if (added == HeaderAccumulator::More) return true;
    *ended = true;
    result =
        added == HeaderAccumulator::Done ? HeaderGetResult::Complete : HeaderGetResult::TooLong;
    if (added == HeaderAccumulator::Done) *text = block.take();
    return true;
}

bool HeaderRead::other_side(Socket *other, const struct pollfd &watch) {
    bool other_input = watch.revents & POLLIN;
    bool other_gone = watch.revents & (POLLHUP | POLLERR | POLLNVAL);
    if (!other_input && !other_gone) return false;
    if (direction == Direction::REQUEST) {
        // An idle upstream connection that speaks or closes cannot be used
        // for the next request: drop it and keep reading the client.
        connection->server.reset();
        return false;
    }
    // Input from the client while the response is awaited is its next
    // request: keep it, within one header block.
    if (other_input && other->inbuf_len < HEADER_BLOCK_MAX) {
        ssize_t got = other->Read(nullptr, -1);
        if (got > 0 && !other->closed) return false;
        if (got < 0)
            putlog(LOG_ERRORS | LOG_HEADERFILTER, "%s:%d %s %s", "header_get", __LINE__,
                   name.c_str(), strerror(errno));
    } else if (other_input) {
        watch_other = false;
        return false;
    }
    // The client went away while the response header was awaited.
    connection->keepalive_client = 0;
    connection->keepalive_server = 0;
    connection->client->closed = true;
    result = HeaderGetResult::Closed;
    return true;
}

}  // namespace

std::optional<std::string> header_get(CONNECTION_T *connection, Direction direction, int seconds,
                                      HeaderGetResult *result) {
    HeaderGetResult ignored;
    if (!result) result = &ignored;
    *result = HeaderGetResult::Closed;
    Socket *reading =
        direction == Direction::REQUEST ? connection->client.get() : connection->server.get();
    if (!reading) return std::nullopt;
    if (direction == Direction::RESPONSE && connection->req.request &&
        (connection->req.request->header_flags & HEADER_CONTENT_LENGTH))
        seconds = connection->connect_timeout;
    HeaderRead read{.connection = connection,
                    .direction = direction,
                    .reading = reading,
                    .seconds = seconds,
                    .name = peer_name(connection, direction == Direction::REQUEST),
                    .result = *result};

    // The client pool may have read the header's first bytes already.
    if (direction == Direction::REQUEST)
        read.first_byte = std::exchange(connection->header_first_byte_ms, -1);

    // One line buffer per thread: a line is copied into it only once it is
    // whole in the socket's input (the waits come before), and it goes into
    // the block before the next wait. Per fiber, ten thousand clients held
    // 80 KiB of the heap each. Not zero-filled: clearing, or even allocating
    // and freeing, 80 KiB twice per request cost more than the rest of
    // reading a header.
    thread_local std::unique_ptr<char[]> line;
    if (!line) line = std::make_unique_for_overwrite<char[]>(HEADER_BLOCK_MAX);
    for (;;) {
        Socket *other =
            direction == Direction::REQUEST ? connection->server.get() : connection->client.get();
        if (!read.watch_other) other = nullptr;
        reading->Blocking(true);
        if (other) other->Blocking(true);
        // Buffered input is read on without asking the kernel: a header that
        // came in one segment is taken line by line from the buffer. Else a
        // read comes first, as the header is often there already, and the
        // wait after it parks without looking again.
        // The answer to a request just sent is not there yet: when the loop
        // would know of its coming by itself, the wait comes without a read.
        bool answer_awaited = direction == Direction::RESPONSE && reading->inbuf_len == 0 &&
                              !reading->tls && wait_fd_quiet(reading->fd, POLLIN);
        bool buffered = reading->inbuf_len > 0 || (!answer_awaited && reading->ReadAvailable() > 0);
        // The deadline bounds the waits: bytes already here are read even
        // after it, so a header that came whole in time is not refused
        // because its worker started late (a busy loop queues new workers).
        std::optional<int> wait_ms = buffered ? std::optional<int>(0) : read.time_left();
        if (!wait_ms) return std::nullopt;
        struct pollfd fds[2] = {{reading->fd, POLLIN, 0}, {other ? other->fd : -1, POLLIN, 0}};
        if (!buffered) {
            nfds_t count = other ? 2 : 1;
            int ready =
                reading->tls ? p_poll(fds, count, *wait_ms) : p_poll_drained(fds, count, *wait_ms);
            if (ready < 0 && errno != EINTR && errno != EINPROGRESS) {
                net_get_error(reading->fd, "header_get", __LINE__);
                *result = HeaderGetResult::Closed;
                return std::nullopt;
            }
            // Interrupted, or woke without input: recheck the time.
            if (ready <= 0) continue;
        }
        bool input = buffered || (fds[0].revents & POLLIN);
        if (!input && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
            reading->closed = true;
            if (direction == Direction::REQUEST) connection->keepalive_client = 0;
            *result = HeaderGetResult::Closed;
            return std::nullopt;
        }
        if (input) {
            bool ended = false;
            std::optional<std::string> text;
            if (!read.take_buffered_lines(&text, &ended)) text = read.read_line(line.get(), &ended);
            if (ended) return text;
            continue;
        }
        if (other && read.other_side(other, fds[1])) return std::nullopt;
    }
}

HeaderWriteContext header_write_context(const CONNECTION_T *connection) {
    HeaderWriteContext context;
    context.keepalive_client = connection->keepalive_client;
    context.keepalive_server = connection->keepalive_server;
    context.proxy_authorization = connection->req.proxy_authorization;
    context.client_request_type =
        connection->req.request ? connection->req.request->type : static_cast<int>(HEADER_ABSOLUTE);
    context.connection = connection;
    context.head_request = (connection->req.flags & FLAG_HEAD) != 0;
    return context;
}

bool header_send(HEADER &header, CONNECTION_T *connection, Direction direction, int mode) {
    const bool to_client = direction == Direction::RESPONSE;
    if (to_client && (connection->req.flags & FLAG_CLIENT_GONE)) return false;
    Socket *socket = to_client ? connection->client.get() : connection->server.get();
    if (!socket) return false;
    HeaderWriteContext context = header_write_context(connection);
    Spare<std::string> text;
    header_build_into(*text, header, mode, context);
    connection->keepalive_client = context.keepalive_client;
    if (putlog_wanted(LOG_DEBUGGING | LOG_HEADERFILTER))
        putlog(LOG_DEBUGGING | LOG_HEADERFILTER, "to %s:\n%s",
               peer_name(connection, to_client).c_str(), header_log_text(*text).c_str());
    if (socket->Write(text->data(), static_cast<ssize_t>(text->size())) < 0) {
        if (to_client) connection->req.flags |= FLAG_CLIENT_GONE;
        return false;
    }
    return true;
}

void header_send_filebuf(Filebuf &filebuf, HEADER &header, CONNECTION_T *connection, int mode) {
    HeaderWriteContext context = header_write_context(connection);
    filebuf.Add(header_build(header, mode, context));
    connection->keepalive_client = context.keepalive_client;
}
