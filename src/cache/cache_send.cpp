// The sending code of the cache: a copy's body goes from its mapping to a
// client's socket without the cache lock, under an extra reference.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cache/cache.h"
#include "log/log.h"
#include "net/socket.h"
#include "util/wait.h"

namespace {

// Bytes handed at a time to a socket that buffers (TLS, a bandwidth group).
constexpr size_t WRITE_PIECE = 65536;
// Seconds a hit waits for a client that takes nothing before giving up.
constexpr int SEND_TIMEOUT = 300;

// Writes `length` bytes to the client. False when it is gone or takes
// nothing for the send time-out.
bool write_range(Socket *socket, const char *data, size_t length) {
    // Through the socket when TLS or a bandwidth group stands between the
    // mapping and the descriptor: a hit obeys the client's rate like a miss.
    if (!socket->CanSplice()) {
        for (size_t done = 0; done < length;) {
            size_t piece = std::min(length - done, WRITE_PIECE);
            if (socket->Write(data + done, static_cast<ssize_t>(piece)) < 0) return false;
            socket->Flush();
            done += piece;
        }
        return true;
    }
    size_t since_wait = 0;
    for (size_t done = 0; done < length;) {
        // A client that takes everything at once would keep the loop's
        // thread for a whole large object: the other fibers get a turn.
        if (since_wait >= CACHE_YIELD_BYTES) {
            p_yield();
            since_wait = 0;
        }
        size_t piece = std::min(length - done, CACHE_YIELD_BYTES);
        // A header held back goes out with the first bytes of the body.
        bool held = socket->outbuf_len > 0;
        ssize_t n = held ? socket->SendAfterQueued(data + done, piece)
                         : ::send(socket->fd, data + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        // Straight to the descriptor: the socket's byte count (the network
        // statistics, the performance log) is kept here.
        if (n > 0 && !held) socket->bytes_out += static_cast<size_t>(n);
        if (n > 0 || (held && n == 0)) {
            done += static_cast<size_t>(n);
            since_wait += static_cast<size_t>(n);
            continue;
        }
        since_wait = 0;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        struct pollfd wait_for = {socket->fd, POLLOUT, 0};
        if (p_poll(&wait_for, 1, SEND_TIMEOUT * 1000) <= 0) return false;
    }
    return true;
}

}  // namespace

ssize_t CacheSection::send(CACHEMAP *object, Socket *socket, bool chunked, size_t *written,
                           bool last_chunk) {
    {
        CacheLock lock(*this);
        object->refcount++;
        if (object->flags & CACHE_WRITING)
            putlog(LOG_DEBUGGING | LOG_CACHE, "sending file while being written");
    }
    // Bytes below `size` never change and a mapping being written never
    // moves (it is made at the announced length, or at the largest size
    // kept, at once), so the mapping is read without the lock under the
    // extra reference. A reader that has caught up with the writer waits
    // until the writer adds bytes or ends. A header held for the body leaves
    // with its first bytes when they can go straight to the descriptor.
    if (!socket->CanSplice()) socket->Flush();
    size_t sent = 0;
    bool complete = false;
    for (;;) {
        const char *body = nullptr;
        size_t available = 0, announced = 0;
        bool writing = false, known = false;
        uint64_t ticket = 0;
        {
            CacheLock lock(*this);
            writing = object->flags & CACHE_WRITING;
            if (object->cond) ticket = object->cond->ticket();
            known = length_known(object);
            if (known) announced = object->header->content_length;
            if (object->map && object->size > object->header_length) {
                body = object->map + object->header_length;
                available = object->size - object->header_length;
            }
        }
        if (available > sent) {
            char head[32];
            int head_length = snprintf(head, sizeof(head), "%zx\r\n", available - sent);
            if ((chunked && !write_range(socket, head, static_cast<size_t>(head_length))) ||
                !write_range(socket, body + sent, available - sent) ||
                (chunked && !write_range(socket, "\r\n", 2)))
                break;
            sent = available;
            continue;
        }
        if (!writing) {
            // A writer that failed leaves less than it announced, or never
            // learnt its length: the client got a part only, and a chunked
            // answer goes without its last chunk.
            complete = known && sent >= announced &&
                       (!chunked || !last_chunk || write_range(socket, "0\r\n\r\n", 5));
            break;
        }
        if (socket->outbuf_len > 0) socket->Flush();  // the header, while the writer is awaited
        // A writer whose origin sends nothing for the send time-out is
        // given up on (the client got a part only).
        if (!object->cond || !object->cond->wait(ticket, SEND_TIMEOUT * 1000)) break;
    }
    if (socket->outbuf_len > 0) socket->Flush();  // a held header with no body after it
    cache_close(object, false);
    if (written) *written = sent;
    return complete ? static_cast<ssize_t>(sent) : -1;
}

ssize_t CacheSection::send_parts(CACHEMAP *object, Socket *socket,
                                 const std::vector<BodyPart> &parts, const std::string &trailer) {
    // A complete copy's mapping never changes: read without the lock under
    // an extra reference.
    const char *body = nullptr;
    size_t available = 0;
    {
        CacheLock lock(*this);
        object->refcount++;
        if (object->map && object->size > object->header_length) {
            body = object->map + object->header_length;
            available = object->size - object->header_length;
        }
    }
    if (!socket->CanSplice()) socket->Flush();
    ssize_t sent = 0;
    bool ok = true;
    for (const BodyPart &part : parts) {
        if (part.offset > available || part.length > available - part.offset) {
            ok = false;
            break;
        }
        if (!write_range(socket, part.before.data(), part.before.size()) ||
            !write_range(socket, body + part.offset, part.length)) {
            ok = false;
            break;
        }
        sent += static_cast<ssize_t>(part.before.size() + part.length);
    }
    ok = ok && write_range(socket, trailer.data(), trailer.size());
    if (socket->outbuf_len > 0) socket->Flush();
    cache_close(object, false);
    return ok ? sent + static_cast<ssize_t>(trailer.size()) : -1;
}
