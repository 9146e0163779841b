#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <optional>
#include <thread>

#include "log/log.h"
#include "log/performance.h"
#include "log/stats.h"
#include "net/fd.h"
#include "net/ssl.h"
#include "util/compat.h"
#include "util/fatal.h"
#include "util/filebuf.h"
#include "util/settings.h"
#include "util/wait.h"

namespace {

int64_t monotonic_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t wall_us() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// Reads asking for at least this much go straight into the caller's buffer.
constexpr size_t DIRECT_READ_MIN = 16 * 1024;
// Bytes one read may add to the input buffer.
constexpr size_t BUFFERED_READ_MAX = 16 * 1024;

// Scratch block for reads, sized to BLOCKSIZE (which follows the kernel's
// buffers and may change at start-up). Per thread, not per fiber: a read
// fills it and empties it without waiting in between.
// Not zero-filled: a read writes what it returns, and clearing the whole
// block made every worker thread resident for all of it.
char *scratch_block() {
    thread_local std::unique_ptr<char[]> block;
    thread_local size_t block_size = 0;
    size_t size = BLOCKSIZE > 0 ? static_cast<size_t>(BLOCKSIZE) : 8192;
    if (block_size != size) {
        block = std::make_unique_for_overwrite<char[]>(size);
        block_size = size;
    }
    return block.get();
}

// Byte totals of a socket that goes away, for the statistics and the
// performance log.
void account_socket_totals(size_t bytes_in, size_t bytes_out) {
    if (bytes_in) statincr(NetworkCounter::BytesIn, bytes_in);
    if (bytes_out) statincr(NetworkCounter::BytesOut, bytes_out);
    performance_count(&PerformanceLog::set_bytes_in, bytes_in);
    performance_count(&PerformanceLog::set_bytes_out, bytes_out);
}

// The smallest buffer capacity.
constexpr size_t SOCKET_BUFFER_MIN = 4096;

// A buffer's capacity for `length` bytes: powers of two from 4 KiB up to a
// step, then whole steps. Most buffers hold a header or a small answer: at
// a step each, ten thousand clients' buffers took hundreds of megabytes of
// the heap.
size_t round_up_step(size_t length) {
    if (length > SOCKET_BUFFER_STEP)
        return (length + SOCKET_BUFFER_STEP - 1) / SOCKET_BUFFER_STEP * SOCKET_BUFFER_STEP;
    size_t capacity = SOCKET_BUFFER_MIN;
    while (capacity < length) capacity *= 2;
    return capacity;
}

// Buffers of the smallest capacity that sockets of this thread gave back.
// At ten thousand clients a kept client gives its buffers back each time it
// waits in the client pool and takes new ones when its next request comes:
// a malloc and a free of 4 KiB each way, which the allocator serves from
// its large bins (a search and a merge with the neighbours, cache misses
// at this load). Per thread, not per fiber: taking and giving never wait.
// Few are kept, so an idle proxy holds at most a few hundred KiB more.
constexpr size_t SPARE_BUFFERS_KEPT = 32;
struct SpareBuffers {
    std::vector<std::unique_ptr<char[]>> kept;
    ~SpareBuffers();
};
thread_local SpareBuffers spare_buffers;
// Set once the thread's spares are destroyed (the thread ends): a socket
// destroyed after that frees its buffers plainly.
thread_local bool spare_buffers_gone = false;
SpareBuffers::~SpareBuffers() {
    spare_buffers_gone = true;
}

// A buffer of `capacity` bytes (round_up_step's), from the spares when it
// is of their size.
std::unique_ptr<char[]> buffer_new(size_t capacity) {
    if (capacity == SOCKET_BUFFER_MIN && !spare_buffers_gone && !spare_buffers.kept.empty()) {
        std::unique_ptr<char[]> buffer = std::move(spare_buffers.kept.back());
        spare_buffers.kept.pop_back();
        return buffer;
    }
    return std::unique_ptr<char[]>(new (std::nothrow) char[capacity]);
}

// Lets go of a socket buffer and its capacity.
void buffer_free(std::unique_ptr<char[]> &buffer, size_t &capacity) {
    if (buffer && capacity == SOCKET_BUFFER_MIN && !spare_buffers_gone &&
        spare_buffers.kept.size() < SPARE_BUFFERS_KEPT) {
        if (spare_buffers.kept.capacity() == 0) spare_buffers.kept.reserve(SPARE_BUFFERS_KEPT);
        spare_buffers.kept.push_back(std::move(buffer));
    }
    buffer.reset();
    capacity = 0;
}

}  // namespace

LimitGroup::LimitGroup(size_t limit_per_second)
    : limit(limit_per_second), quota(std::max<size_t>(limit_per_second / 10, 1)) {}

size_t LimitGroup::Incr(size_t n) {
    std::lock_guard guard(mutex);
    used += n;
    return used;
}

size_t LimitGroup::Take(size_t n) {
    std::lock_guard guard(mutex);
    int64_t now = monotonic_us();
    if (now - window_start >= 100000) {
        used = 0;
        window_start = now;
    }
    size_t taken = used < quota ? std::min(n, quota - used) : 0;
    used += taken;
    return taken;
}

size_t LimitGroup::Claim(size_t n) {
    // How often a writer whose turn has not come looks again while the
    // window still has room (the writer before it may need only part).
    constexpr int64_t TURN_POLL_US = 2000;
    std::optional<uint64_t> ticket;  // taken once the writer has to wait
    for (;;) {
        int64_t wait_us;
        {
            std::lock_guard guard(mutex);
            int64_t now = monotonic_us();
            if (now - window_start >= 100000) {
                used = 0;
                window_start = now;
            }
            bool my_turn = waiting.empty() || (ticket && waiting.front() == *ticket);
            if (my_turn && used < quota) {
                size_t taken = std::min(n, quota - used);
                used += taken;
                if (ticket) waiting.pop_front();
                return taken;
            }
            if (!ticket) {
                ticket = next_ticket++;
                waiting.push_back(*ticket);
            }
            wait_us = used < quota ? TURN_POLL_US : 100000 - (now - window_start);
        }
        // Without the group's lock, so the group's other writers go on.
        p_sleep_ms(static_cast<int>((wait_us + 999) / 1000));
    }
}

void LimitGroup::Give(size_t n) {
    std::lock_guard guard(mutex);
    used -= std::min(used, n);
}

Socket::Socket() : start(wall_us()), timeout(CLIENT_POOL_TIMEOUT) {}

Socket::Socket(int descriptor) : Socket() {
    fd = descriptor;
    // Its close below announces itself: the loops keep it registered.
    if (fd != -1) wait_fd_kept(fd);
    // Blocking writes give up when a peer takes nothing for this long, so a
    // client that stops reading cannot hold a thread for ever.
    struct timeval limit = {SOCKET_SEND_TIMEOUT, 0};
    if (fd != -1) setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    // A socket made on an event loop never blocks its thread (accepted ones
    // are non-blocking already).
    if (fd != -1 && on_event_loop()) {
        int flags = fcntl(fd, F_GETFL);
        if ((flags != -1 && (flags & O_NONBLOCK)) || net_blocking(fd, false) == 0) fd_blocking = 0;
    }
}

Socket::Socket(int descriptor, bool blocking) : Socket(descriptor) {
    blocking_mode = blocking ? 1 : 0;
    if (fd_blocking == -1) fd_blocking = blocking_mode;
}

Socket::~Socket() {
    Flush();
    if (ssl) {
        // The close alert is sent if the socket takes it at once; the peer's
        // answer is not waited for (a silent peer would hold the closing
        // thread for ever), so the descriptor goes non-blocking first. A
        // peer that vanished cannot complete the exchange; a few tries are
        // enough.
        if (fd != -1 && fd_blocking != 0) net_blocking(fd, false);
        for (int i = 0; i < 5 && SSL_shutdown(ssl) == 0; i++) {
        }
        SSL_free(ssl);
        ERR_clear_error();
    }
    if (ssl_ctx) SSL_CTX_free(ssl_ctx);
    buffer_free(inbuf, inbuf_size);
    buffer_free(outbuf, outbuf_size);
    if (fd != -1) {
        wait_fd_closing(fd);
        close(fd);
    }
    account_socket_totals(bytes_in, bytes_out);
}

bool Socket::data_waiting() {
    if (tls && SSL_pending(ssl) > 0) return true;
    struct pollfd watch = {fd, POLLIN, 0};
    return p_poll(&watch, 1, 0) > 0;
}

bool Socket::wait_as_blocking(short events, int timeout_ms) {
    if (blocking_mode != 1 || fd_blocking != 0 || !on_event_loop()) return false;
    struct pollfd watch = {fd, events, 0};
    return p_poll(&watch, 1, timeout_ms) > 0;
}

ssize_t Socket::raw_read(char *data, size_t length) {
    if (!tls) {
        ssize_t got = recv(fd, data, length, MSG_DONTWAIT);
        // Less than asked, or nothing: the kernel holds no more input now,
        // so a wait for more may park at once.
        if (got < static_cast<ssize_t>(length) && (got >= 0 || errno == EAGAIN))
            wait_fd_emptied(fd, POLLIN);
        return got;
    }
    for (;;) {
        ERR_clear_error();
        int result = SSL_read(ssl, data, static_cast<int>(std::min<size_t>(length, INT32_MAX)));
        if (result > 0) return result;
        int error = SSL_get_error(ssl, result);
        // A blocking TLS read waits for the rest of its record.
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) &&
            wait_as_blocking(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, -1))
            continue;
        return tls_result(error);
    }
}

ssize_t Socket::tls_result(int error) {
    switch (error) {
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_SYSCALL:
            // An unexpected end of stream without close_notify reads as EOF.
            if (errno == 0) return 0;
            return -1;
        default:
            errno = EPROTO;
            return -1;
    }
}

ssize_t Socket::raw_write(const char *data, size_t length) {
    // A blocking write moves everything unless the peer takes nothing for
    // the send time-out, as a blocking descriptor with SO_SNDTIMEO would.
    size_t written = 0;
    for (;;) {
        ssize_t result;
        int tls_error = SSL_ERROR_NONE;
        if (!tls) {
            result = send(fd, data + written, length - written, MSG_NOSIGNAL);
            if (result < static_cast<ssize_t>(length - written) && (result >= 0 || errno == EAGAIN))
                wait_fd_emptied(fd, POLLOUT);
        } else {
            ERR_clear_error();
            result = SSL_write(ssl, data + written,
                               static_cast<int>(std::min<size_t>(length - written, INT32_MAX)));
            if (result <= 0) tls_error = SSL_get_error(ssl, static_cast<int>(result));
        }
        if (result > 0) {
            written += static_cast<size_t>(result);
            if (written == length || blocking_mode != 1 || !on_event_loop()) return written;
            continue;
        }
        bool would_block =
            tls ? tls_error == SSL_ERROR_WANT_READ || tls_error == SSL_ERROR_WANT_WRITE
                : errno == EAGAIN || errno == EWOULDBLOCK;
        if (would_block &&
            wait_as_blocking(tls && tls_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                             SOCKET_SEND_TIMEOUT * 1000))
            continue;
        if (written > 0) return written;
        if (!tls) return -1;
        if (tls_error == SSL_ERROR_SYSCALL) {
            if (errno == 0) errno = EPIPE;
            return -1;
        }
        return tls_result(tls_error);
    }
}

void Socket::append(int which, const char *data, size_t length) {
    if (length == 0) return;
    std::unique_ptr<char[]> &buffer = which == SOCKET_INBUF ? inbuf : outbuf;
    size_t &size = which == SOCKET_INBUF ? inbuf_size : outbuf_size;
    size_t &held = which == SOCKET_INBUF ? inbuf_len : outbuf_len;
    if (held + length > size || !buffer) {
        size_t capacity = round_up_step(held + length);
        std::unique_ptr<char[]> grown = buffer_new(capacity);
        if (!grown) fatal_failure(__FILE__, __LINE__, "Resize", capacity);
        if (held) memcpy(grown.get(), buffer.get(), held);
        buffer_free(buffer, size);
        buffer = std::move(grown);
        size = capacity;
    }
    memcpy(buffer.get() + held, data, length);
    held += length;
}

void Socket::consume(int which, size_t count) {
    std::unique_ptr<char[]> &buffer = which == SOCKET_INBUF ? inbuf : outbuf;
    size_t &held = which == SOCKET_INBUF ? inbuf_len : outbuf_len;
    if (count >= held) {
        Clear(which);
        return;
    }
    memmove(buffer.get(), buffer.get() + count, held - count);
    held -= count;
}

ssize_t Socket::Read(char *buffer, ssize_t length, int seconds) {
    return read_into(buffer, length, seconds < 0 ? -1 : seconds * 1000, true);
}

ssize_t Socket::tls_read_now(char *buffer, ssize_t length) {
    // In blocking mode the library waits for the rest of a record that
    // came in part: the read goes in non-blocking mode.
    bool was_blocking = blocking_mode == 1;
    Blocking(false);
    ssize_t got = read_into(buffer, length, 0, false);
    if (was_blocking) {
        int error = errno;
        Blocking(true);
        errno = error;
    }
    return got;
}

ssize_t Socket::ReadAvailable() {
    if (tls || fd == -1 || closed) return 0;
    ssize_t got = read_into(nullptr, -1, 0, false);
    return got > 0 ? got : 0;
}

ssize_t Socket::read_into(char *buffer, ssize_t length, int timeout_ms, bool may_wait) {
    bool filling = length == -1;
    bool must_read = filling || inbuf_len < static_cast<size_t>(length);
    // A read that must not wait asks the library alone: it tells a record
    // that came in part (EAGAIN) from the end of the stream.
    if (tls && must_read && may_wait) {
        ssize_t waited = tls_wait_readable(timeout_ms);
        if (waited <= 0) return waited;
    }

    size_t copied = 0;
    if (!filling && inbuf_len > 0) {
        size_t wanted = static_cast<size_t>(length);
        size_t taken = std::min(wanted, inbuf_len);
        memcpy(buffer, inbuf.get(), taken);
        if (taken == wanted) {
            consume(SOCKET_INBUF, taken);
            return CallBackEvent(SOCKET_EVENT_READ, length, buffer) == -1 ? -1 : length;
        }
        copied = taken;
        Clear(SOCKET_INBUF);
    }

    // Part of the request came from the buffer: take what else is there now,
    // but never wait for more, so a caller asking for a whole block gets the
    // last bytes of a message without blocking.
    if (copied > 0 && tls && !data_waiting()) {
        if (CallBackEvent(SOCKET_EVENT_READ, copied, buffer) == -1) return -1;
        return copied;
    }

    size_t block_size = BLOCKSIZE > 0 ? static_cast<size_t>(BLOCKSIZE) : 8192;
    // A large read goes straight into the caller's buffer (bodies in
    // blocks); a small one reads a whole block and keeps the rest.
    size_t room = filling ? 0 : static_cast<size_t>(length) - copied;
    bool direct = room >= DIRECT_READ_MIN;
    char *block = direct ? buffer + copied : scratch_block();
    // What lands in the input buffer is kept small: lines are taken from its
    // front one by one, and each take moves what follows (a header read
    // with a large block of body behind it moved that block once per line).
    // A body's rest stays in the kernel for the transfer to read directly.
    block_size = std::min(block_size, direct ? room : BUFFERED_READ_MAX);
    size_t allowed = Throttle(0);
    size_t want = allowed != 0 ? std::min(block_size, allowed) : block_size;
    // Plain sockets read without waiting first: the data is usually there
    // already (the caller polled, or it came with what was read before), and
    // the descriptor's mode is never switched for a read.
    ssize_t result = raw_read(block, want);
    bool would_block = result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (!tls && would_block && copied == 0 && may_wait) {
        ssize_t waited = plain_wait_readable(timeout_ms);
        if (waited <= 0) return waited;
        result = raw_read(block, want);
        would_block = result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // A TLS record can arrive in pieces, or carry only session data (tickets)
    // and no application bytes: wait for the rest within the time-out.
    // (The clock is read only then: a plain read never needs it.)
    int64_t read_deadline = would_block && tls && timeout_ms > 0
                                ? monotonic_us() + static_cast<int64_t>(timeout_ms) * 1000
                                : 0;
    while (would_block && tls && timeout_ms > 0 && monotonic_us() < read_deadline) {
        struct pollfd watch = {fd, POLLIN, 0};
        int left_ms = static_cast<int>((read_deadline - monotonic_us()) / 1000);
        if (p_poll(&watch, 1, std::max(left_ms, 1)) <= 0) break;
        result = raw_read(block, want);
        would_block = result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    if (result < 0 && !would_block) closed = true;

    if (result > 0) {
        if (download_group) download_group->Incr(result);
        bytes_in += result;
        if (filling) {
            append(SOCKET_INBUF, block, result);
        } else if (direct) {
            copied += static_cast<size_t>(result);
        } else {
            size_t need = static_cast<size_t>(length) - copied;
            size_t take = std::min(need, static_cast<size_t>(result));
            memcpy(buffer + copied, block, take);
            copied += take;
            append(SOCKET_INBUF, block + take, result - take);
        }
    }

    if (copied == 0) {
        // Nothing could be read without waiting: an error for the caller
        // (errno EAGAIN), never an end of stream, but the socket stays usable.
        return result;
    }
    if (CallBackEvent(SOCKET_EVENT_READ, copied, buffer) == -1) return -1;
    if (result < 0 && !would_block) CallBackEvent(SOCKET_EVENT_ERROR, result, nullptr);
    return copied;
}

Socket::Readiness Socket::wait_readable(int timeout_ms, bool emptied) {
    struct pollfd watch = {fd, POLLIN, 0};
    int ready;
    do {
        ready = emptied ? p_poll_drained(&watch, 1, timeout_ms) : p_poll(&watch, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return Readiness::TimedOut;
    if (ready < 0 || (watch.revents & POLLNVAL) ||
        ((watch.revents & (POLLERR | POLLHUP)) && !(watch.revents & POLLIN))) {
        closed = true;
        return Readiness::Failed;
    }
    return Readiness::Input;
}

ssize_t Socket::plain_wait_readable(int timeout_ms) {
    switch (wait_readable(timeout_ms, true)) {
        case Readiness::Input:
            return 1;
        case Readiness::Failed:
            return -1;
        case Readiness::TimedOut:
            break;
    }
    // Nothing new. With part of a line held, that is not an end of stream.
    if (inbuf_len == 0) return 0;
    errno = EAGAIN;
    return -1;
}

ssize_t Socket::tls_wait_readable(int timeout_ms) {
    // SSL_read needs the descriptor non-blocking to honour a time-out; a
    // read without time-out waits for the data.
    Blocking(true);
    if (timeout_ms < 0 || SSL_pending(ssl) > 0) return 1;
    switch (wait_readable(timeout_ms)) {
        case Readiness::TimedOut:
            if (inbuf_len == 0) return 0;
            break;
        case Readiness::Failed:
            if (inbuf_len == 0) return -1;
            break;
        case Readiness::Input: {
            int waiting = 0;
            int unread = net_get_unread(fd, &waiting);
            if (unread <= 0 && inbuf_len == 0) return unread;
            break;
        }
    }
    Blocking(false);
    return 1;
}

ssize_t Socket::GetLine(char *buffer, ssize_t size, int seconds) {
    return GetLineWithin(buffer, size, seconds < 0 ? -1 : static_cast<int64_t>(seconds) * 1000);
}

ssize_t Socket::GetLineWithin(char *buffer, ssize_t size, int64_t timeout_ms) {
    // The whole line must come within the time: a peer that sends a byte
    // now and then does not restart it. The clock is read only once a read
    // is needed (a header in the buffer is taken line by line without it).
    constexpr int64_t NOT_YET = -2;
    int64_t deadline = timeout_ms < 0 ? -1 : NOT_YET;
    size_t searched = 0;
    for (;;) {
        char *end =
            inbuf_len > searched
                ? static_cast<char *>(memchr(inbuf.get() + searched, '\n', inbuf_len - searched))
                : nullptr;
        if (end) {
            size_t line = end - inbuf.get() + 1;
            ssize_t result = static_cast<ssize_t>(line);
            if (size != -1 && size > 0) {
                size_t limit = static_cast<size_t>(size);
                if (line < limit) {
                    memcpy(buffer, inbuf.get(), line);
                    buffer[line] = '\0';
                } else {
                    memcpy(buffer, inbuf.get(), limit);
                    buffer[limit - 1] = '\0';
                    result = size;
                }
            }
            consume(SOCKET_INBUF, line);
            return result;
        }
        searched = inbuf_len;
        if (inbuf_len >= SOCKET_LINE_MAX) return SOCKET_LINE_TOO_LONG;
        int left_ms = -1;
        if (deadline == NOT_YET) {
            deadline = monotonic_us() + timeout_ms * 1000;
            left_ms = static_cast<int>(std::min<int64_t>(timeout_ms, INT_MAX));
        } else if (deadline >= 0) {
            int64_t left_us = deadline - monotonic_us();
            // Nothing new is waited for once the time is up; what the
            // descriptor already holds is still taken.
            left_ms = static_cast<int>(std::clamp<int64_t>((left_us + 999) / 1000, 0, INT_MAX));
        }
        ssize_t result = read_into(nullptr, -1, left_ms, true);
        if (result < 1) return result;
    }
}

ssize_t Socket::Write(const char *data, ssize_t length) {
    ssize_t result = 0;
    const char *event_data = data;
    if (more_follows && !frozen && length > 0) {
        // Kept for the write that follows; counted when it leaves.
        more_follows = false;
        append(SOCKET_OUTBUF, data, length);
        return length;
    }
    if (outbuf_len == 0 && !frozen) {
        if (length <= 0) {
            CallBackEvent(SOCKET_EVENT_WRITE, 0, nullptr);
            return 0;
        }
        size_t now = WriteAllowance(static_cast<size_t>(length));
        ssize_t written = raw_write(data, now);
        if (upload_group && static_cast<size_t>(std::max<ssize_t>(written, 0)) < now)
            upload_group->Give(now - static_cast<size_t>(std::max<ssize_t>(written, 0)));
        if (written < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                Blocking(true);
            } else {
                putlog(LOG_ERRORS | LOG_NETWORK, "[socket write.2] %s", strerror(errno));
                closed = true;
            }
            append(SOCKET_OUTBUF, data, length);
            result = -1;
        } else {
            append(SOCKET_OUTBUF, data + written, length - written);
            result = written;
        }
    } else if (frozen) {
        if (length > 0) append(SOCKET_OUTBUF, data, length);
        return 0;
    } else {
        if (length > 0) append(SOCKET_OUTBUF, data, length);
        size_t now = WriteAllowance(outbuf_len);
        ssize_t written = raw_write(outbuf.get(), now);
        if (upload_group && static_cast<size_t>(std::max<ssize_t>(written, 0)) < now)
            upload_group->Give(now - static_cast<size_t>(std::max<ssize_t>(written, 0)));
        if (written < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                Blocking(true);
            } else {
                putlog(LOG_ERRORS | LOG_NETWORK, "[socket write.1] %s", strerror(errno));
                closed = true;
            }
            result = -1;
        } else {
            consume(SOCKET_OUTBUF, written);
            result = written;
        }
        event_data = nullptr;
    }
    if (result > 0) {
        // The group counted these bytes when they were claimed.
        bytes_out += result;
    }
    CallBackEvent(result == -1 ? SOCKET_EVENT_ERROR : SOCKET_EVENT_WRITE, result, event_data);
    return result;
}

ssize_t Socket::SendAfterQueued(const char *data, size_t length) {
    struct iovec parts[2] = {{outbuf.get(), outbuf_len}, {const_cast<char *>(data), length}};
    struct msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t sent = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) return -1;
    bytes_out += static_cast<size_t>(sent);
    size_t queued = std::min(static_cast<size_t>(sent), outbuf_len);
    consume(SOCKET_OUTBUF, queued);
    return sent - static_cast<ssize_t>(queued);
}

void Socket::Flush() {
    frozen = false;
    if (!closed && fd != -1 && outbuf_len > 0) {
        Blocking(true);
        set_nodelay(fd, 1);
        while (outbuf_len > 0 && Write(nullptr, -1) >= 0) {
        }
    }
    Clear(SOCKET_OUTBUF);
}

ssize_t Socket::PutSock(const char *format, ...) {
    char text[8192];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    if (length < 0) return -1;
    if (length >= static_cast<int>(sizeof(text))) length = sizeof(text) - 1;
    set_nodelay(fd, 1);
    return Write(text, length);
}

void Socket::PushFront(const char *data, size_t length) {
    if (length == 0) return;
    size_t held = inbuf_len;
    append(SOCKET_INBUF, data, length);  // grows the buffer; the bytes move below
    memmove(inbuf.get() + length, inbuf.get(), held);
    memcpy(inbuf.get(), data, length);
}

void Socket::Resize(size_t length, int which) {
    if (length == 0) {
        Clear(which);
        return;
    }
    std::unique_ptr<char[]> &buffer = which == SOCKET_INBUF ? inbuf : outbuf;
    size_t &size = which == SOCKET_INBUF ? inbuf_size : outbuf_size;
    size_t &held = which == SOCKET_INBUF ? inbuf_len : outbuf_len;
    if (!(buffer && size >= length && size < length + SOCKET_BUFFER_STEP)) {
        size_t capacity = round_up_step(length);
        std::unique_ptr<char[]> resized = buffer_new(capacity);
        if (!resized) fatal_failure(__FILE__, __LINE__, "Resize", capacity);
        if (held) memcpy(resized.get(), buffer.get(), std::min(held, length));
        buffer_free(buffer, size);
        buffer = std::move(resized);
        size = capacity;
    }
    held = length;
}

void Socket::Release() {
    if (inbuf_len == 0) buffer_free(inbuf, inbuf_size);
    if (outbuf_len == 0) buffer_free(outbuf, outbuf_size);
}

void Socket::Clear(int which) {
    std::unique_ptr<char[]> &buffer = which == SOCKET_INBUF ? inbuf : outbuf;
    size_t &size = which == SOCKET_INBUF ? inbuf_size : outbuf_size;
    size_t &held = which == SOCKET_INBUF ? inbuf_len : outbuf_len;
    if (size > SOCKET_BUFFER_STEP) buffer_free(buffer, size);
    held = 0;
}

size_t Socket::XfertoFilebuf(Filebuf &target, int which) {
    std::unique_ptr<char[]> &buffer = which == SOCKET_INBUF ? inbuf : outbuf;
    size_t held = which == SOCKET_INBUF ? inbuf_len : outbuf_len;
    if (held) target.Add(buffer.get(), held);
    Clear(which);
    return held;
}

ssize_t Socket::WriteFilebuf(const Filebuf &buffer) {
    ssize_t result = buffer.size ? Write(buffer.data, static_cast<ssize_t>(buffer.size)) : 0;
    Flush();
    return result;
}

void Socket::Blocking(bool on) {
    int wanted = on ? 1 : 0;
    if (fd == -1) return;
    int descriptor_wanted = on_event_loop() ? 0 : wanted;
    if (fd_blocking != descriptor_wanted) {
        fd_blocking = net_blocking(fd, descriptor_wanted == 1) == 0 ? descriptor_wanted : -1;
        if (fd_blocking == -1) {
            blocking_mode = -1;
            return;
        }
    }
    blocking_mode = wanted;
}

void Socket::SetRate(std::shared_ptr<LimitGroup> download, std::shared_ptr<LimitGroup> upload) {
    if (download) download_group = std::move(download);
    if (upload) upload_group = std::move(upload);
}

size_t Socket::Throttle(int upload) {
    LimitGroup *group = upload ? upload_group.get() : download_group.get();
    if (!group) return 0;
    for (;;) {
        int64_t wait_us;
        {
            std::lock_guard guard(group->mutex);
            int64_t now = monotonic_us();
            int64_t elapsed_us = now - group->window_start;
            if (group->used == 0 || elapsed_us >= 100000) {
                group->used = 0;
                group->window_start = now;
                return group->quota;
            }
            if (group->used < group->quota) return group->quota - group->used;
            wait_us = 100000 - elapsed_us;
        }
        // The window's share is spent: wait for the next one, without the
        // group's lock, so the group's other sockets wait on their own.
        p_sleep_ms(static_cast<int>((wait_us + 999) / 1000));
    }
}

size_t Socket::WriteAllowance(size_t length) {
    if (!upload_group || length == 0) return length;
    return upload_group->Claim(length);
}

int Socket::Encrypt(int client, const std::string &host, int seconds) {
    if (client != 1 || fd == -1) return 0;
    SSL_CTX *context = ssl_client_context();
    if (!context) return 0;
    SSL *session = SSL_new(context);
    if (!session) {
        SSL_CTX_free(context);
        return 0;
    }
    SSL_set_fd(session, fd);
    SSL_set_connect_state(session);
    if (!host.empty()) {
        struct in_addr ignored;
        if (inet_pton(AF_INET, host.c_str(), &ignored) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str());
        } else {
            SSL_set_tlsext_host_name(session, host.c_str());
            SSL_set1_host(session, host.c_str());
        }
    }
    // The handshake runs non-blocking so that a silent peer cannot hold the
    // thread longer than the connect time-out.
    Blocking(false);
    int64_t deadline = monotonic_us() + static_cast<int64_t>(std::max(seconds, 1)) * 1000000;
    int done = 0;
    for (;;) {
        ERR_clear_error();
        int result = SSL_connect(session);
        if (result == 1) {
            done = 1;
            break;
        }
        int error = SSL_get_error(session, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            long verify = SSL_get_verify_result(session);
            putlog(LOG_ERRORS | LOG_NETWORK, "TLS handshake with %s failed: %s%s%s",
                   host.empty() ? "peer" : host.c_str(), ssl_error_text().c_str(),
                   verify != X509_V_OK ? ", certificate: " : "",
                   verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "");
            break;
        }
        int64_t left_ms = (deadline - monotonic_us()) / 1000;
        if (left_ms <= 0) {
            putlog(LOG_ERRORS | LOG_NETWORK, "TLS handshake with %s timed out",
                   host.empty() ? "peer" : host.c_str());
            break;
        }
        struct pollfd watch = {
            fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        int ready = p_poll(&watch, 1, static_cast<int>(std::min<int64_t>(left_ms, INT32_MAX)));
        if (ready < 0 && errno != EINTR) break;
    }
    Blocking(true);
    if (!done) {
        SSL_free(session);
        SSL_CTX_free(context);
        return 0;
    }
    ssl = session;
    ssl_ctx = context;
    tls = 1;
    return 1;
}

int Socket::CallBackAdd(SocketCallback function, void *argument, int mask) {
    int id = next_callback_id++;
    callbacks.push_back({id, mask, function, argument});
    return id;
}

Socket::CallbackEntry &Socket::callback_find(int id, const char *function) {
    for (CallbackEntry &entry : callbacks)
        if (entry.id == id) return entry;
    fatal_failure(__FILE__, __LINE__, function);
}

void Socket::CallBackRemove(int id) {
    CallbackEntry *entry = &callback_find(id, "CallBackRemove");
    callbacks.erase(callbacks.begin() + (entry - callbacks.data()));
}

void Socket::CallBackMaskSet(int id, int mask) {
    callback_find(id, "CallBackMaskSet").mask = mask;
}

int Socket::CallBackMaskGet(int id) {
    return callback_find(id, "CallBackMaskGet").mask;
}

int Socket::CallBackEvent(int event, ssize_t length, const char *data) {
    for (const CallbackEntry &entry : callbacks) {
        if ((entry.mask & event) && entry.function(entry.argument, length, data) == -1) return -1;
    }
    return 0;
}

void Socket::Set_start() {
    start = wall_us();
}

long Socket::Get_delay() const {
    return static_cast<long>((wall_us() - start) / 1000);
}
