// Buffered TCP or TLS socket: an input buffer for line reading, look-ahead
// and push-back, an output buffer for partial writes and for holding output
// back while content is scanned, bandwidth groups, byte counters and
// callbacks. A socket is used by one thread at a time (its owner).
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Buffer capacities double from 4 KiB up to this size, then grow in steps
// of it; buffers no larger than one step are kept between requests.
constexpr size_t SOCKET_BUFFER_STEP = 65536;
// Longest line GetLine collects without finding its end.
constexpr size_t SOCKET_LINE_MAX = 65536;
// GetLine result when SOCKET_LINE_MAX bytes arrived without a line end; the
// bytes stay in the input buffer.
constexpr ssize_t SOCKET_LINE_TOO_LONG = -2;

class Filebuf;

// Seconds a blocking write waits for the peer to take any data.
constexpr int SOCKET_SEND_TIMEOUT = 60;

// Events passed to callbacks.
constexpr int SOCKET_EVENT_READ = 1;
constexpr int SOCKET_EVENT_WRITE = 2;
constexpr int SOCKET_EVENT_ERROR = 4;

// Buffer selectors of Resize, Clear and the transfer helpers.
constexpr int SOCKET_INBUF = 0;
constexpr int SOCKET_OUTBUF = 1;

// A bandwidth rule shared by every socket it applies to: at most `limit`
// bytes per second, handed out in tenths per 100 ms window. Sockets hold it
// through shared_ptr; the group goes when its last socket does.
class LimitGroup {
  public:
    explicit LimitGroup(size_t limit_per_second);

    void Lock() { mutex.lock(); }
    void Unlock() { mutex.unlock(); }
    // Adds n bytes to the current window; returns the new total.
    size_t Incr(size_t n);
    // Claims up to n bytes of the current window (a new one when it has
    // ended) and returns how many were claimed, 0 when the window is spent.
    // Claiming before writing keeps the sockets of a group that write at
    // the same moment (on different loops) within the group's rate.
    size_t Take(size_t n);
    // Claims up to n (at least 1) bytes for a writer, waiting while the
    // window is spent or other writers wait before it: waiting writers are
    // served in turn, one claim each, so that none takes window after
    // window while another gets nothing. Returns how many were claimed.
    size_t Claim(size_t n);
    // Gives back claimed bytes that were not written.
    void Give(size_t n);

    size_t limit;              // bytes per second
    size_t used = 0;           // bytes used in the current window; guarded by mutex
    size_t quota;              // bytes per 100 ms window
    int64_t window_start = 0;  // microseconds (monotonic); guarded by mutex
    // Tickets of the writers waiting for their turn, oldest first, and the
    // next ticket to hand out; guarded by mutex.
    std::deque<uint64_t> waiting;
    uint64_t next_ticket = 0;
    std::mutex mutex;
};

// Callback: gets its argument, the event's byte count and data. Returning -1
// makes the read or write report failure.
using SocketCallback = int (*)(void *argument, ssize_t length, const char *data);

class Socket {
  public:
    Socket();
    explicit Socket(int fd);
    // A descriptor whose mode is known (accepted and connected sockets are
    // blocking, or non-blocking when made on an event loop), so the first
    // Blocking call needs no system call.
    Socket(int fd, bool blocking);
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // Reads up to `length` bytes, from the input buffer first. With `seconds`
    // other than -1, waits that long for input when the buffer cannot satisfy
    // the request. `length` -1 only fills the input buffer (`buffer` may be
    // null). Returns the bytes delivered (or read while filling), 0 on time-out
    // or end of stream, -1 on error, hang-up or a callback's refusal.
    ssize_t Read(char *buffer, ssize_t length, int seconds);
    ssize_t Read(char *buffer, ssize_t length) { return Read(buffer, length, -1); }
    // Takes into the input buffer what a plain socket holds now, never
    // waiting and never asking the kernel twice: a cheap first try before a
    // wait. Returns the bytes taken; 0 when none were there, at the end of
    // the stream, on an error (a read that follows reports it) and always
    // for TLS.
    ssize_t ReadAvailable();
    // Read without any wait: the bytes delivered, 0 at the end of the
    // stream, -1 with errno (EAGAIN when nothing is there yet, TLS records
    // that came only in part included). The blocking mode is left as it was.
    ssize_t ReadNow(char *buffer, ssize_t length) {
        return tls ? tls_read_now(buffer, length) : read_into(buffer, length, 0, false);
    }
    // True when input is held where no poll of the descriptor sees it: in
    // the input buffer, or decrypted by TLS and not taken yet.
    bool HoldsInput() const { return inbuf_len > 0 || (tls && SSL_pending(ssl) > 0); }

    // Takes one line (up to and including "\n") from the input, reading as
    // needed. With `size` other than -1 copies at most `size` bytes, NUL
    // terminated (cut one byte short when the line does not fit); the whole
    // line is consumed either way. Returns the bytes copied (the line length
    // for size -1), a read result below 1, or SOCKET_LINE_TOO_LONG. The
    // whole line must arrive within `seconds` (-1: no limit): bytes
    // trickling in do not restart the time. A time-out with part of a line
    // held returns -1 with errno EAGAIN, the part staying buffered.
    ssize_t GetLine(char *buffer, ssize_t size, int seconds);
    // GetLine with the time in milliseconds.
    ssize_t GetLineWithin(char *buffer, ssize_t size, int64_t timeout_ms);
    ssize_t GetLine(char *buffer, ssize_t size) { return GetLine(buffer, size, -1); }
    // The input buffer's bytes, left in place: a reader that takes several
    // whole lines from it drops them with Consume, and what follows them
    // moves once instead of after every line. Valid until the next call
    // that reads or consumes.
    std::string_view Buffered() const { return {inbuf.get(), inbuf_len}; }
    // Drops `count` bytes (at most those held) from the front of the input.
    void Consume(size_t count) { consume(SOCKET_INBUF, count); }

    // Writes now what the bandwidth group allows and queues the rest.
    // Write(nullptr, -1) only pushes queued output. Returns the bytes written
    // now, 0, or -1 when the write failed (the data stays queued).
    ssize_t Write(const char *data, ssize_t length);
    // Sends all queued output, blocking; discards what cannot be sent.
    void Flush();
    // Formats at most 8192 bytes and writes them with TCP_NODELAY on. Returns
    // the Write result.
    ssize_t PutSock(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // Puts bytes back in front of the input buffer.
    void PushFront(const char *data, size_t length);
    // Sets the held count of one buffer to `length`, reallocating in steps.
    void Resize(size_t length, int which);
    // Empties one buffer (frees it when larger than one step).
    void Clear(int which);
    // Frees each buffer that holds nothing. For sockets parked idle in a
    // pool: their next use allocates again, and an idle client costs no
    // buffer memory meanwhile.
    void Release();
    // Moves one buffer's contents to the end of `target`; returns the count.
    size_t XfertoFilebuf(Filebuf &target, int which);
    // Writes the whole buffer, then flushes. Returns the bytes written before
    // the flush, or -1 when the write failed.
    ssize_t WriteFilebuf(const Filebuf &buffer);

    // Holds output back: writes are only queued until Flush.
    void Freeze(bool on) { frozen = on; }
    // Blocking (true) or non-blocking (false) descriptor mode. The request
    // path asks for a mode many times per request: only a change costs system
    // calls.
    void Blocking(bool on);

    // Attaches bandwidth groups (null: no limit in that direction).
    void SetRate(std::shared_ptr<LimitGroup> download, std::shared_ptr<LimitGroup> upload);
    // Bytes that may move now in that direction (0 = unlimited); may sleep
    // until the group's window ends.
    size_t Throttle(int upload);
    // Bytes of `length` that may be written now, claimed from the write
    // group's window (all of them without a group); waits for a window
    // with room. What is not written goes back with LimitGroup::Give.
    size_t WriteAllowance(size_t length);

    // Client-side TLS handshake, verifying the peer against the trusted store
    // (ssl.h) and, when `host` is given, sending it as SNI and checking the
    // certificate names it. The handshake must finish within `seconds` (the
    // connect time-out of the request; below 1: 1), whatever the socket's own
    // read time-out. Server mode (`client` not 1) is not supported.
    // Returns 1 on success, 0 on failure.
    int Encrypt(int client, const std::string &host, int seconds);

    int CallBackAdd(SocketCallback function, void *argument, int mask);
    void CallBackRemove(int id);
    void CallBackMaskSet(int id, int mask);
    int CallBackMaskGet(int id);
    // Calls, in registration order, each callback whose mask has `event`.
    // Returns -1 as soon as one returns -1, else 0. `data` is null for bytes
    // that moved between descriptors without passing through the process.
    int CallBackEvent(int event, ssize_t length, const char *data);

    // For CanSplice sockets: sends the queued output (a header held with
    // more_follows) and then `data` in one system call, without waiting.
    // Returns how many bytes of `data` left (0 while queued ones remain), or
    // -1 with errno when nothing could be sent.
    ssize_t SendAfterQueued(const char *data, size_t length);

    // Whether bytes may move between descriptors without passing through
    // this object: no TLS, no rate limit, no callbacks, nothing held back.
    bool CanSplice() const { return IsPlain() && callbacks.empty(); }
    // The same with callbacks: bytes that move past the object are told to
    // its read callbacks by count alone (no data).
    bool IsPlain() const { return !tls && !download_group && !upload_group && !frozen; }

    void Set_start();
    // Milliseconds since construction or the last Set_start.
    long Get_delay() const;
    void Set_timeout(int seconds) { timeout = seconds; }
    int Get_timeout() const { return timeout; }

    int tls = 0;  // 1 after a successful handshake
    int next_callback_id = 0;
    std::unique_ptr<char[]> inbuf;
    size_t inbuf_size = 0, inbuf_len = 0;
    std::unique_ptr<char[]> outbuf;
    size_t outbuf_size = 0, outbuf_len = 0;
    SSL *ssl = nullptr;
    SSL_CTX *ssl_ctx = nullptr;
    int64_t start = 0;  // microseconds (wall clock)
    std::shared_ptr<LimitGroup> download_group, upload_group;
    int fd = -1;
    size_t bytes_in = 0, bytes_out = 0;
    bool frozen = false;
    // The next write is followed at once by more: it is kept and goes out
    // with that, in one system call and one segment; cleared by that write.
    bool more_follows = false;
    bool closed = false;  // peer gone or a write failed; never cleared
    int timeout;          // seconds

  private:
    struct CallbackEntry {
        int id;
        int mask;
        SocketCallback function;
        void *argument;
    };
    std::vector<CallbackEntry> callbacks;
    // The mode callers asked for through Blocking (-1: not known). Every
    // change of mode on a socket's descriptor goes through Blocking.
    int blocking_mode = -1;
    // The descriptor's own mode. On an event loop it stays non-blocking in
    // either mode: a blocking read or write waits through the wait primitive
    // instead, so the loop's other fibers keep running.
    int fd_blocking = -1;

    // In blocking mode on an event loop: waits for `events` the way a
    // blocking descriptor would (up to `timeout_ms`, -1 for ever). False on
    // time-out or error.
    bool wait_as_blocking(short events, int timeout_ms);

    // One read or write on the descriptor or the TLS session. Returns the
    // count, 0 at end of stream, -1 on error with errno set (EAGAIN when
    // nothing could move without blocking).
    ssize_t raw_read(char *data, size_t length);
    // The return of a failed TLS read or write for its SSL_get_error code.
    ssize_t tls_result(int error);
    // True when a read would return at once (bytes, end of stream or error).
    bool data_waiting();
    // Waits up to `timeout_ms` (-1: no limit) for the descriptor to turn
    // readable; an error or hang-up without input marks the socket closed.
    enum class Readiness { Input, TimedOut, Failed };
    // `emptied`: a read has just found nothing, so the wait need not look
    // before parking.
    Readiness wait_readable(int timeout_ms, bool emptied = false);
    // Waits for input within `timeout_ms` (-1: no limit) after a read found
    // none. Returns 1 when there is some, or what Read returns without it.
    ssize_t plain_wait_readable(int timeout_ms);
    ssize_t read_into(char *buffer, ssize_t length, int timeout_ms, bool may_wait);
    ssize_t tls_wait_readable(int timeout_ms);
    ssize_t tls_read_now(char *buffer, ssize_t length);
    ssize_t raw_write(const char *data, size_t length);
    // Appends to one buffer, growing it in steps.
    void append(int which, const char *data, size_t length);
    // Drops `count` bytes from the front of one buffer.
    void consume(int which, size_t count);
    CallbackEntry &callback_find(int id, const char *function);
};
