#include "http/tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/connection_t.h"
#include "http/forward.h"
#include "http/http_header.h"
#include "http/proxy_auth.h"
#include "http/refusal.h"
#include "log/log.h"
#include "log/stats.h"
#include "net/network.h"
#include "net/socket.h"
#include "util/settings.h"
#include "util/wait.h"

namespace {

// Interim (1xx) answers of a parent skipped before its real answer.
constexpr int INTERIM_MAX = 16;

const char ESTABLISHED[] =
    "HTTP/1.1 200 Connection Established\r\n"
    "Connection: Keep-Alive\r\n"
    "Proxy-Connection: Keep-Alive\r\n\r\n";

int64_t monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

size_t block_size() {
    return BLOCKSIZE > 0 ? static_cast<size_t>(BLOCKSIZE) : 8192;
}

// Bytes a relay pipe may hold.
constexpr int PIPE_CAPACITY = 1 << 20;

// Reads in a row, of a source that may hold more input, before the relay
// looks at both ends again: the other direction waits at most this long.
constexpr int READS_WITHOUT_LOOK = 16;

// One direction of the relay: bytes read from `from` are written to `to`.
// Between two plain sockets they move through a pipe with splice(), never
// copied into the process.
struct Flow {
    Flow(Socket *from, Socket *to, int *stalled, std::string to_name)
        : from(from), to(to), stalled(stalled), to_name(std::move(to_name)) {
        if (from->CanSplice() && to->CanSplice() && pipe2(pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
            // A larger pipe moves more per call; the default size also works.
            fcntl(pipe[1], F_SETPIPE_SZ, PIPE_CAPACITY);
        } else {
            pipe[0] = pipe[1] = -1;
        }
    }
    ~Flow() {
        for (int fd : pipe)
            if (fd != -1) close(fd);
    }
    Flow(const Flow &) = delete;
    Flow &operator=(const Flow &) = delete;

    Socket *from;
    Socket *to;
    int *stalled;         // writes that could not complete at once
    std::string to_name;  // for messages
    bool reading = true;  // `from` has not ended its stream yet
    bool shut = false;    // the end of stream was passed on to `to`
    // The last splice from `from` may have left input behind (its loop has
    // heard of input no read has shown gone): the next goes without a wait.
    bool more = false;
    int pipe[2];       // -1 when bytes go through the sockets' buffers
    size_t piped = 0;  // bytes in the pipe, not yet written to `to`
};

// Reading stops while this much is still queued for the other side, so a
// slow reader holds back its writer instead of filling memory.
bool backlogged(const Flow &direction) {
    return direction.piped > 0 || direction.to->outbuf_len >= block_size();
}

// Bytes waiting to be written to `to`.
bool output_queued(const Flow &direction) {
    return direction.piped > 0 || direction.to->outbuf_len > 0;
}

// Whether the next read can go through the pipe: nothing buffered on either
// side, so the order of the bytes is kept.
bool can_splice(const Flow &direction) {
    return direction.pipe[0] != -1 && direction.from->inbuf_len == 0 &&
           direction.to->outbuf_len == 0;
}

// True when `from` holds bytes the relay can take without waiting, which
// its descriptor's poll would not show.
bool buffered(const Flow &direction) {
    return direction.reading && direction.from->HoldsInput() && !backlogged(direction);
}

// True when the next read of `from` goes without a wait.
bool readable_now(const Flow &direction) {
    return buffered(direction) || (direction.reading && direction.more && !backlogged(direction));
}

// Writes what the pipe holds to `to`. Returns false when the write failed
// for good.
bool push_pipe(Flow &direction) {
    while (direction.piped > 0) {
        ssize_t moved = splice(direction.pipe[0], nullptr, direction.to->fd, nullptr,
                               direction.piped, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (moved > 0) {
            direction.piped -= static_cast<size_t>(moved);
            direction.to->bytes_out += static_cast<size_t>(moved);
            continue;
        }
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_fd_emptied(direction.to->fd, POLLOUT);
            (*direction.stalled)++;
            return true;
        }
        direction.to->closed = true;
        putlog(LOG_ERRORS | LOG_NETWORK, "write: %s net_proxy failed send to: %s",
               strerror(moved < 0 ? errno : EPIPE), direction.to_name.c_str());
        return false;
    }
    return true;
}

// Writes what `to` still holds. Returns false when the write failed for good.
bool push(Flow &direction) {
    if (direction.piped > 0) return push_pipe(direction);
    Socket *to = direction.to;
    if (to->outbuf_len == 0) return true;
    to->Blocking(false);
    if (to->Write(nullptr, -1) < 0 && to->closed) {
        putlog(LOG_ERRORS | LOG_NETWORK, "write: %s net_proxy failed send to: %s", strerror(errno),
               direction.to_name.c_str());
        return false;
    }
    return true;
}

// Moves up to `room` bytes from `from` into the pipe and on to `to`. Returns
// what relay_block returns.
ssize_t splice_block(Flow &direction, size_t room) {
    Socket *from = direction.from;
    size_t want = std::min<size_t>(room, PIPE_CAPACITY);
    ssize_t got;
    do {
        got = splice(from->fd, nullptr, direction.pipe[1], nullptr, want,
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait_fd_emptied(from->fd, POLLIN);
        return -2;
    }
    if (got < 0) {
        from->closed = true;
        return -1;
    }
    if (got == 0) return 0;
    from->bytes_in += static_cast<size_t>(got);
    direction.piped += static_cast<size_t>(got);
    if (!push_pipe(direction)) return -1;
    return got;
}

// Moves one block from `from` to `to`. Returns the bytes read, 0 at the end
// of `from`'s stream, -1 when either side failed (`from->closed` tells which),
// -2 when nothing could be read after all.
ssize_t relay_block(Flow &direction, char *block, size_t room) {
    if (can_splice(direction)) return splice_block(direction, room);
    Socket *from = direction.from;
    size_t want = std::min(block_size(), room);
    // Bytes held in the input buffer are taken alone, without a look at
    // the descriptor.
    if (from->inbuf_len > 0) want = std::min(want, from->inbuf_len);
    // Never a wait on one side: a TLS record that came in part, or a wake-up
    // without data, would hold the other direction until this side speaks.
    errno = 0;
    ssize_t got = from->ReadNow(block, static_cast<ssize_t>(want));
    from->Blocking(false);
    if (got < 0 && !from->closed && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing after all: both sides are watched again on the next round.
        return -2;
    }
    if (got <= 0) return got < 0 ? -1 : 0;
    Socket *to = direction.to;
    to->Blocking(false);
    ssize_t written = to->Write(block, got);
    if (written == got) return got;
    if (written < 0 && to->closed) {
        putlog(LOG_ERRORS | LOG_NETWORK, "%s:%d: %s", "net_proxy", __LINE__, strerror(errno));
        putlog(LOG_ERRORS | LOG_NETWORK, "write: %s net_proxy failed send to: %s", strerror(errno),
               direction.to_name.c_str());
        return -1;
    }
    // The rest stays queued in the socket until the peer takes it.
    (*direction.stalled)++;
    return got;
}

// Passes the end of `from`'s stream on to `to` once everything queued for
// `to` is out.
void pass_end(Flow &direction) {
    if (direction.reading || direction.shut || output_queued(direction)) return;
    shutdown(direction.to->fd, SHUT_WR);
    direction.shut = true;
}

bool is_2xx(int code) {
    return code >= 200 && code < 300;
}

// Sends the CONNECT request to the HTTP parent and reads its answer into
// `response`, skipping interim answers. Returns false when nothing usable
// came back.
bool parent_exchange(CONNECTION_T *connection) {
    via_header_update(*connection->req.request, via_own_name());
    if (!header_send(*connection->req.request, connection, Direction::REQUEST, HEADER_TO_PROXY))
        return false;
    connection->server->Flush();
    if (connection->server->closed) return false;
    for (int interim = 0; interim <= INTERIM_MAX; interim++) {
        std::optional<std::string> text =
            header_get(connection, Direction::RESPONSE, connection->timeout);
        if (!text || !connection->server) return false;
        connection->req.response = http_header_parse_response(*text);
        if (!connection->req.response) return false;
        if (connection->req.response->code >= 200) return true;
    }
    return false;
}

void noconnect(CONNECTION_T *connection) {
    const HEADER &request = *connection->req.request;
    putlog(LOG_WARNINGS | LOG_REQUESTS, "[IP:%s] failed CONNECT to %s:%d", connection->ip.c_str(),
           request.host.c_str(), request.port);
    refuse(connection, Refusal::NoAnswer);
}

}  // namespace

size_t tunnel_refusal_relay(CONNECTION_T *connection) {
    HEADER &answer = *connection->req.response;
    const HEADER &request = *connection->req.request;
    putlog(LOG_WARNINGS | LOG_REQUESTS, "[IP:%s] parent proxy answered %d to CONNECT %s:%d",
           connection->ip.c_str(), answer.code, request.host.c_str(), request.port);
    answer.proxy_authenticate.clear();
    for (HTTP_HEADER &line : answer.lines)
        if (strcasecmp(line.name.c_str(), "Proxy-Authenticate") == 0) line.flag = 0;
    // Only a body of announced length on a parent connection still open can
    // be passed on whole; any other is dropped and the answer goes out
    // without one.
    Socket *server = connection->server.get();
    size_t length = (answer.header_flags & HEADER_CONTENT_LENGTH) ? answer.content_length : 0;
    if (answer.chunked || !(answer.header_flags & HEADER_CONTENT_LENGTH) || !server) {
        length = 0;
        answer.chunked = 0;
        answer.header_flags |= HEADER_CONTENT_LENGTH;
        answer.content_length = 0;
    }
    connection->keepalive_client = 0;
    connection->log.set_cachecode(CACHECODE_TCP_CONNECTION_FAILED);
    connection->log.status = answer.code;
    connection->log.size = 0;
    if (!answer.content_type.empty()) connection->log.mime = answer.content_type;
    if (!header_send(answer, connection, Direction::RESPONSE, HEADER_TO_CLIENT)) return 0;

    Socket *client = connection->client.get();
    std::vector<char> block(block_size());
    size_t sent = 0;
    bool complete = true;
    while (sent < length) {
        ssize_t got =
            server->Read(block.data(), static_cast<ssize_t>(std::min(block.size(), length - sent)),
                         connection->timeout);
        if (got <= 0) {
            complete = false;
            break;
        }
        if (client->Write(block.data(), got) < 0 && client->closed) {
            complete = false;
            break;
        }
        sent += static_cast<size_t>(got);
    }
    client->Flush();
    if (!complete) connection->req.flags |= FLAG_TRANSFER_FAILED;
    connection->log.size = sent;
    return sent;
}

size_t net_proxy(CONNECTION_T *connection, ssize_t limit) {
    Socket *client = connection->client.get();
    Socket *server = connection->server.get();
    if (!client || !server) return 0;
    int64_t started = monotonic_ms();
    set_nodelay(client->fd, 1);
    set_nodelay(server->fd, 1);
    // An idle tunnel (SSH, WebSockets, IMAP IDLE) waits without a time
    // limit; a peer that died is found by TCP keep-alive on both ends.
    net_set_int_option(client->fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    net_set_int_option(server->fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    int fc = 0, fs = 0;
    std::string host = connection->req.request && !connection->req.request->host.empty()
                           ? connection->req.request->host
                           : std::string("server");
    Flow up{client, server, &fs, host};
    Flow down{server, client, &fc, connection->ip};
    Flow *directions[2] = {&up, &down};
    std::vector<char> block(block_size());
    size_t total = 0;
    // Plain sockets tell their loop when a read or write emptied them, so
    // a wait after such a read parks at once instead of asking the kernel.
    // A TLS library may hold input its descriptor no longer shows.
    bool loop_knows = on_event_loop() && client->IsPlain() && server->IsPlain();
    // The relay waits only in its poll: a splice or write into a blocking
    // descriptor whose peer reads nothing would hold the other direction
    // too (a socket made off the loops may still be blocking).
    client->Blocking(false);
    server->Blocking(false);
    int reads_without_look = 0;

    for (;;) {
        if (limit != -1 && total >= static_cast<size_t>(limit)) break;
        for (Flow *direction : directions) pass_end(*direction);
        if (up.shut && down.shut) break;

        struct pollfd fds[2] = {{client->fd, 0, 0}, {server->fd, 0, 0}};
        bool go_on = readable_now(up) || readable_now(down);
        if (go_on && reads_without_look < READS_WITHOUT_LOOK) {
            // Input is there, or likely: read it without a look first.
            reads_without_look++;
        } else {
            reads_without_look = 0;
            for (int i = 0; i < 2; i++) {
                Flow &direction = *directions[i];
                // fds[i] belongs to direction i's source; the other entry is its sink.
                if (direction.reading && !backlogged(direction)) fds[i].events |= POLLIN;
                if (output_queued(direction)) fds[1 - i].events |= POLLOUT;
            }
            for (struct pollfd &watch : fds)
                if (watch.events == 0) watch.fd = -1;
            int ready = go_on        ? p_poll(fds, 2, 0)
                        : loop_knows ? p_poll_drained(fds, 2, -1)
                                     : p_poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                putlog(LOG_ERRORS | LOG_NETWORK, "%s:%d poll: %s", "net_proxy", __LINE__,
                       strerror(errno));
                break;
            }
        }

        bool failed = false;
        for (int i = 0; i < 2 && !failed; i++) {
            Flow &direction = *directions[i];
            // Queued output first: it may make room for more input.
            if (fds[1 - i].revents & (POLLOUT | POLLERR | POLLHUP)) {
                if (!push(direction)) failed = true;
            }
        }
        for (int i = 0; i < 2 && !failed; i++) {
            Flow &direction = *directions[i];
            if (!direction.reading || backlogged(direction)) continue;
            if (!readable_now(direction) && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            size_t room = limit == -1 ? SIZE_MAX : static_cast<size_t>(limit) - total;
            bool splicing = can_splice(direction);
            ssize_t got = relay_block(direction, block.data(), room);
            // A splice that may have left input behind is read again
            // without a look first.
            direction.more =
                loop_knows && splicing && got > 0 && !wait_fd_quiet(direction.from->fd, POLLIN);
            if (got > 0) {
                total += static_cast<size_t>(got);
            } else if (got == 0) {
                direction.reading = false;
            } else if (got == -1) {
                if (direction.from->closed)
                    putlog(LOG_ERRORS | LOG_NETWORK,
                           i == 0 ? "[IP: %s] active client socket lost while trying to make a "
                                    "connection"
                                  : "[IP: %s] active outgoing socket lost while trying to make a "
                                    "connection",
                           connection->ip.c_str());
                failed = true;
            }
        }
        if (failed) break;
    }

    client->Blocking(true);
    server->Blocking(true);
    long elapsed = static_cast<long>(monotonic_ms() - started);
    double per_ms =
        static_cast<double>(total) / (elapsed < 1 ? 0.0001 : static_cast<double>(elapsed));
    putlog(LOG_DEBUGGING | LOG_NETWORK, "%s: %zu bytes in %ld ms [ %0.4f ] KBps fc: %d fs: %d",
           "net_proxy", total, elapsed, per_ms, fc, fs);
    return total;
}

int protocol_connect(CONNECTION_T *connection) {
    HEADER &request = *connection->req.request;
    putlog(LOG_REQUESTS, "CONNECT [IP:%s] %s:%d", connection->ip.c_str(), request.host.c_str(),
           request.port);
    statincr_connectrequests(connection->user_stats.get());

    if (connection->req.proxy_type == PROXY_HTTP) {
        bool answered = parent_exchange(connection);
        if (answered && connection->req.response->code == 407 &&
            !(connection->req.flags & FLAG_PROXY_AUTH_TRIED) && proxy_authenticate(connection)) {
            putlog(LOG_DEBUGGING | LOG_REQUESTS,
                   "[IP:%s] authentication required by server for CONNECT to %s:%d",
                   connection->ip.c_str(), request.host.c_str(), request.port);
            connection->req.flags |= FLAG_PROXY_AUTH_TRIED;
            connection->req.response.reset();
            std::optional<std::string> text =
                header_get(connection, Direction::RESPONSE, connection->timeout);
            if (text && connection->server)
                connection->req.response = http_header_parse_response(*text);
            answered = connection->req.response != nullptr;
        }
        if (!answered) {
            noconnect(connection);
        } else if (!is_2xx(connection->req.response->code)) {
            // The parent's own answer tells the client why better than any
            // page of ours.
            tunnel_refusal_relay(connection);
        }
        if (!answered || !is_2xx(connection->req.response->code)) {
            connection->keepalive_client = 0;
            connection->keepalive_server = 0;
            connection->req.response.reset();
            return 0;
        }
        connection->req.response.reset();
    }

    Socket *client = connection->client.get();
    client->Clear(SOCKET_OUTBUF);
    client->Blocking(true);
    client->Write(ESTABLISHED, static_cast<ssize_t>(sizeof(ESTABLISHED) - 1));
    client->Flush();
    connection->log.status = 200;
    putlog(LOG_DEBUGGING | LOG_REQUESTS, "[IP:%s] established CONNECT to %s:%d",
           connection->ip.c_str(), request.host.c_str(), request.port);

    if (!client->closed) {
        size_t total = net_proxy(connection, -1);
        if (total > 0) connection->log.size = total;
        putlog(LOG_DEBUGGING | LOG_REQUESTS, "[IP: %s] CONNECT mode exchanged %zu bytes with %s:%d",
               connection->ip.c_str(), total, request.host.c_str(), request.port);
    }
    connection->keepalive_client = 0;
    connection->keepalive_server = 0;
    return 0;
}
