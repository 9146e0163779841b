#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "util/clock.h"
#include "util/eventloop.h"
#include "util/fatal.h"
#include "util/fiber_local.h"
#include "util/held_lock.h"
#include "util/log_hook.h"
#include "util/settings.h"

int logfd = -1;
uint64_t logsize = 0;

namespace {

constexpr size_t LINE_BUFFER = 8192;

std::mutex ziplist_lock;      // guards zip_list
std::mutex zip_running_lock;  // one compression at a time; taken before ziplist_lock
std::deque<std::string> zip_list;
std::atomic<LOGBUFFER *> ring{nullptr};
std::atomic<bool> errors_to_stderr{false};

const char *level_word(int category) {
    switch (category) {
        case 0:
            return "advice: ";
#define QV_LOG_WORD(name, bit, help, word) \
    case bit:                              \
        return word;
            QV_LOG_LEVELS(QV_LOG_WORD)
#undef QV_LOG_WORD
    }
    return "";
}

// Appends `text` to `line` at `*length`, keeping the line within `limit`.
void append(char *line, size_t *length, size_t limit, const char *text) {
    size_t room = limit - *length;
    size_t n = strnlen(text, room);
    memcpy(line + *length, text, n);
    *length += n;
}

// Formats as vsnprintf does into `out` (`room` bytes, NUL included) when
// every conversion of `format` is %s, %c, %d, %i or %u (an l, ll or z size
// allowed) or %%, which covers the lines of every request, and returns the
// length of the whole text as vsnprintf would. Any other format returns -1
// with `args` untouched, for vsnprintf to do.
int format_plain(char *out, size_t room, const char *format, va_list args) {
    for (const char *p = format; *p; p++) {
        if (*p != '%') continue;
        p++;
        if (*p == 'z' || *p == 'l') p += p[0] == 'l' && p[1] == 'l' ? 2 : 1;
        bool sized = p[-1] == 'z' || p[-1] == 'l';
        if (*p == 'd' || *p == 'i' || *p == 'u' ||
            (!sized && (*p == 's' || *p == 'c' || *p == '%')))
            continue;
        return -1;
    }
    size_t length = 0;
    auto put = [&](const char *text, size_t n) {
        if (length < room) memcpy(out + length, text, std::min(n, room - 1 - length));
        length += n;
        if (room > 0) out[std::min(length, room - 1)] = '\0';
    };
    if (room > 0) out[0] = '\0';
    for (const char *p = format; *p; p++) {
        const char *literal = p;
        while (*p && *p != '%') p++;
        if (p > literal) put(literal, static_cast<size_t>(p - literal));
        if (!*p) break;
        p++;
        int longs = 0;
        bool size_t_arg = false;
        if (*p == 'z') {
            size_t_arg = true;
            p++;
        }
        while (*p == 'l') {
            longs++;
            p++;
        }
        char number[24];
        std::to_chars_result done{number, std::errc()};
        switch (*p) {
            case '%':
                put("%", 1);
                continue;
            case 'c': {
                char c = static_cast<char>(va_arg(args, int));
                put(&c, 1);
                continue;
            }
            case 's': {
                const char *text = va_arg(args, const char *);
                if (!text) text = "(null)";
                put(text, strlen(text));
                continue;
            }
            case 'u':
                if (size_t_arg)
                    done = std::to_chars(number, number + sizeof number, va_arg(args, size_t));
                else if (longs == 2)
                    done = std::to_chars(number, number + sizeof number,
                                         va_arg(args, unsigned long long));
                else if (longs == 1)
                    done =
                        std::to_chars(number, number + sizeof number, va_arg(args, unsigned long));
                else
                    done = std::to_chars(number, number + sizeof number, va_arg(args, unsigned));
                break;
            default:  // d, i
                if (size_t_arg)
                    done = std::to_chars(number, number + sizeof number, va_arg(args, ssize_t));
                else if (longs == 2)
                    done = std::to_chars(number, number + sizeof number, va_arg(args, long long));
                else if (longs == 1)
                    done = std::to_chars(number, number + sizeof number, va_arg(args, long));
                else
                    done = std::to_chars(number, number + sizeof number, va_arg(args, int));
                break;
        }
        put(number, static_cast<size_t>(done.ptr - number));
    }
    return static_cast<int>(length);
}

void write_all(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// Appends all of `data` to a log, counting the bytes into `size`. Returns 0,
// or the error number when the file refuses the rest.
int append_fully(int fd, const char *data, size_t length, uint64_t *size) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        std::atomic_ref(*size).fetch_add(static_cast<uint64_t>(n));
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

bool over_size_limit(const AppendLog &log) {
    return !log.kept_at_rotation && LOG_SIZE_LIMIT > 0 &&
           std::atomic_ref(*log.size).load() >= static_cast<uint64_t>(LOG_SIZE_LIMIT);
}

// Closes a log whose lock is held alone. The size is counted anew when the
// file is opened again, so threads that saw the old file over its limit do
// not rotate the new one.
void close_log_locked(const AppendLog &log) {
    if (*log.fd == -1) return;
    fsync(*log.fd);
    close(*log.fd);
    *log.fd = -1;
    std::atomic_ref(*log.size).store(0);
}

std::shared_mutex logfile_lock;  // logfd, logsize and the native log's file
const AppendLog native_log{&logfile, &logfile_lock, &logfd, &logsize, nullptr};

std::atomic<bool> batching{false};

// Diagnostic lines a loop thread's fibers made while other fibers of the
// same round were still to run. They leave in one write when the round's
// last fiber logs, when the round ends (before the loop waits), with the
// thread's next error line, and at shutdown; a crash handler writes them
// too, so the buffer is a fixed one whose filled length is published.
// Per thread, not per fiber: they are whole lines of the loop's round,
// whichever fiber made them, and wait for its end, never for a fiber.
class HeldLines {
  public:
    HeldLines();
    ~HeldLines();
    HeldLines(const HeldLines &) = delete;
    HeldLines &operator=(const HeldLines &) = delete;

    // Adds `line`; with `now`, writes every held line at once.
    void add(std::string_view line, bool now);
    void flush();
    // Async-signal-safe: writes what is held to `fd`, without locks.
    void write_at_crash(int fd) const;

  private:
    // Whole lines of one round; a line is at most LINE_BUFFER + 1 bytes.
    static constexpr size_t CAPACITY = 8 * LINE_BUFFER;
    void flush_locked();

    // Taken by the owning thread and by log_flush_all (shutdown).
    std::mutex lock_;
    std::atomic<size_t> length_{0};
    const std::unique_ptr<char[]> data_;
};

// Every loop thread's held lines, for the shutdown and the crash handler: a
// fixed table of slots, which the handler reads without a lock. The lock
// keeps an entry alive while log_flush_all writes it.
constexpr size_t HELD_SLOTS = 256;
std::array<std::atomic<HeldLines *>, HELD_SLOTS> held_slots{};
std::mutex held_slots_lock;

HeldLines::HeldLines() : data_(new char[CAPACITY]) {
    std::lock_guard<std::mutex> guard(held_slots_lock);
    for (std::atomic<HeldLines *> &slot : held_slots) {
        if (slot.load(std::memory_order_relaxed)) continue;
        slot.store(this, std::memory_order_release);
        return;
    }
}

HeldLines::~HeldLines() {
    {
        std::lock_guard<std::mutex> guard(held_slots_lock);
        for (std::atomic<HeldLines *> &slot : held_slots)
            if (slot.load(std::memory_order_relaxed) == this) slot.store(nullptr);
    }
    flush();
}

void HeldLines::add(std::string_view line, bool now) {
    std::lock_guard<std::mutex> guard(lock_);
    size_t length = length_.load(std::memory_order_relaxed);
    if (length + line.size() > CAPACITY) {
        flush_locked();
        length = 0;
    }
    memcpy(data_.get() + length, line.data(), line.size());
    length_.store(length + line.size(), std::memory_order_release);
    if (now) flush_locked();
}

void HeldLines::flush() {
    std::lock_guard<std::mutex> guard(lock_);
    flush_locked();
}

void HeldLines::flush_locked() {
    size_t length = length_.load(std::memory_order_relaxed);
    if (length == 0) return;
    log_append(native_log, std::string_view(data_.get(), length));
    length_.store(0, std::memory_order_release);
}

void HeldLines::write_at_crash(int fd) const {
    size_t length = std::min(length_.load(std::memory_order_acquire), CAPACITY);
    write_all(fd, data_.get(), length);
}

HeldLines &held_lines() {
    thread_local HeldLines lines;
    return lines;
}

}  // namespace

LOGBUFFER *log_ring() {
    return ring.load(std::memory_order_acquire);
}

void log_ring_set(LOGBUFFER *buffer) {
    ring.store(buffer, std::memory_order_release);
}

namespace {
// The lowest floor reports through its own hook (util/log_hook.h); any
// program that links the log has its lines written here.
const bool util_log_installed = (log_hook_install(vputlog), true);
}  // namespace

bool putlog_wanted(int level) {
    if (level & LOG_DEBUGGING)
        return (loglevel & LOG_DEBUGGING) && (loglevel & level & ~LOG_DEBUGGING);
    return true;  // every other line reaches at least the ring
}

namespace {
// Per fiber: a worker keeps its client across every wait, while other
// workers of the same loop thread log for theirs.
fiber_local<unsigned int> current_clientid;
}  // namespace

unsigned int log_clientid() {
    return *current_clientid;
}

void log_set_clientid(unsigned int id) {
    *current_clientid = id;
}

void log_errors_to_stderr(bool on) {
    errors_to_stderr.store(on, std::memory_order_relaxed);
}

std::string log_escape(std::string_view text, bool quoted) {
    std::string out;
    log_escape_append(out, text, quoted);
    return out;
}

void log_escape_append(std::string &out, std::string_view text, bool quoted) {
    // Bytes kept as they are, by table: every record escapes its fields.
    // Bit 0: kept in an unquoted field, bit 1: kept in a quoted one.
    static constexpr std::array<uint8_t, 256> kept = [] {
        std::array<uint8_t, 256> table{};
        for (int c = 0x20; c < 0x100; c++)
            if (c != 0x7f && c != '\\') table[static_cast<size_t>(c)] = c == '"' ? 1 : 3;
        return table;
    }();
    const uint8_t bit = quoted ? 2 : 1;
    auto plain = [bit](unsigned char c) { return (kept[c] & bit) != 0; };
    out.reserve(out.size() + text.size());
    size_t start = 0;
    while (start < text.size()) {
        // Runs of plain bytes are copied whole.
        size_t end = start;
        while (end < text.size() && plain(static_cast<unsigned char>(text[end]))) end++;
        out.append(text, start, end - start);
        if (end == text.size()) break;
        unsigned char c = static_cast<unsigned char>(text[end]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            char escaped[5];
            snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        }
        start = end + 1;
    }
}

void putlog(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vputlog(level, format, args);
    va_end(args);
}

void vputlog(int level, const char *format, va_list args) {
    if (!putlog_wanted(level)) return;

    // The text (stamp, words and message) is at most LINE_BUFFER - 1 bytes;
    // one more byte holds the newline.
    char line[LINE_BUFFER + 1];
    size_t length = 0;
    const size_t limit = LINE_BUFFER - 1;

    // Many lines share a second: its stamp is formatted once per thread
    // (thread_local: filled and used with no wait in between).
    thread_local time_t stamp_second = -1;
    thread_local long stamp_offset = 0;  // a change of time zone redoes it
    thread_local char stamp[32];
    thread_local size_t stamp_length = 0;
    time_t now = time(nullptr);
    struct tm local = clock_localtime(now);
    if (now != stamp_second || local.tm_gmtoff != stamp_offset) {
        stamp_length = strftime(stamp, sizeof(stamp), "%Y %m %d %H:%M:%S", &local);
        stamp_second = now;
        stamp_offset = local.tm_gmtoff;
    }
    memcpy(line, stamp, stamp_length);
    length = stamp_length;
    line[length++] = ' ';
    line[length++] = '[';
    length =
        static_cast<size_t>(std::to_chars(line + length, line + limit, log_clientid()).ptr - line);
    line[length++] = ']';
    line[length++] = ' ';

    int rest = level;
    if (rest & LOG_DEBUGGING) append(line, &length, limit, "debug: ");
    if (rest & LOG_ERRORS) append(line, &length, limit, "error: ");
    if (rest & LOG_WARNINGS) append(line, &length, limit, "warn: ");
    rest &= ~LOG_MARKERS;
    append(line, &length, limit, level_word(rest));

    int n = format_plain(line + length, limit - length + 1, format, args);
    if (n < 0) n = vsnprintf(line + length, limit - length + 1, format, args);
    if (n > 0) length += std::min(static_cast<size_t>(n), limit - length);
    line[length] = '\0';

    if (!(level & LOG_DEBUGGING)) {
        if (LOGBUFFER *buffer = log_ring()) logbuffer_add(buffer, line);
    }

    if (length == 0 || line[length - 1] != '\n') line[length++] = '\n';

    bool enabled = level == 0 || (level & loglevel);
    // During start-up an error goes to standard error; echoed on standard
    // output as well, a run in the foreground showed it twice.
    bool to_stderr = (level & LOG_ERRORS) && errors_to_stderr.load(std::memory_order_relaxed);
    if (to_stderr)
        write_all(STDERR_FILENO, line, length);
    else if (enabled && !daemonize)
        write_all(STDOUT_FILENO, line, length);

    if (logfile.empty() || !enabled) return;
    // On a loop, a line made while other fibers of the round are still to
    // run waits for the round's last one (which writes every line held with
    // its own) or for the round's end, before the loop waits: a busy loop
    // writes its lines once per round, and a client served alone still
    // finds the lines made while answering it in the file. Error lines, and
    // lines made outside a round, are written now, after those held.
    std::string_view record(line, length);
    EventLoop *loop = batching.load(std::memory_order_relaxed) ? EventLoop::current() : nullptr;
    if (!loop) {
        log_append(native_log, record);
        return;
    }
    held_lines().add(record, (level & LOG_ERRORS) || !loop->round_goes_on());
}

void log_write_held_at_crash(int fd) {
    for (const std::atomic<HeldLines *> &slot : held_slots)
        if (const HeldLines *lines = slot.load(std::memory_order_acquire))
            lines->write_at_crash(fd);
}

void putlog_rotate() {
    log_file_rotate(native_log);
}

bool putlog_close_if_removed() {
    return log_file_close_if_removed(native_log);
}

AppendResult log_append(const AppendLog &log, std::string_view record) {
    AppendResult result;
    bool written = false;
    {
        HeldSharedLock guard(*log.lock);
        if (log.path->empty()) return result;
        int fd = *log.fd;
        if (fd != -1) {
            result.write_error = append_fully(fd, record.data(), record.size(), log.size);
            written = result.write_error == 0;
            if (written && !over_size_limit(log)) return result;
        }
    }
    HeldLock guard(*log.lock);
    if (!written && result.write_error == 0 && *log.fd == -1) {
        if (log.path->empty()) return result;
        int fd = open(log.path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd == -1) {
            result.open_error = errno;
            return result;
        }
        struct stat st;
        *log.fd = fd;
        std::atomic_ref(*log.size).store(fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size)
                                                             : 0);
        if (*log.size == 0 && log.legend)
            result.write_error = append_fully(fd, log.legend, strlen(log.legend), log.size);
    }
    if (!written && result.write_error == 0)
        result.write_error = append_fully(*log.fd, record.data(), record.size(), log.size);
    if (result.write_error != 0) {
        close_log_locked(log);
        return result;
    }
    if (over_size_limit(log)) {
        close_log_locked(log);
        log_rotation_action(*log.path);
    }
    return result;
}

namespace {

// Records kept for the end of a loop round are written once this much waits
// for one log: a long round still writes in reasonable pieces.
constexpr size_t ROUND_RECORDS_MAX = 32 * 1024;

// The records a thread's fibers appended during the current round of its
// event loop, per log. Per thread, not per fiber: they wait for the end of
// the loop's round whichever fiber made them, and no fiber holds them (or
// their lock) across a wait. Registered process-wide so that log_flush_all
// can write them before the process ends.
class RoundRecords {
  public:
    RoundRecords();
    ~RoundRecords();
    RoundRecords(const RoundRecords &) = delete;
    RoundRecords &operator=(const RoundRecords &) = delete;

    void add(const AppendLog &log, std::string_view record);
    void flush();

  private:
    struct Waiting {
        const AppendLog *log;
        std::string records;
    };
    // Taken by the owning thread and by log_flush_all; never held while
    // writing, so a failure report (putlog) can add again.
    std::mutex lock_;
    std::vector<Waiting> waiting_;  // one per log, a handful at most
};

// Guards all_round_records; held by log_flush_all while it writes, so that
// no thread's records end meanwhile. Recursive: a failure reported during
// that writing may register the reporting thread's records.
std::recursive_mutex round_records_lock;
std::vector<RoundRecords *> all_round_records;

RoundRecords::RoundRecords() {
    std::lock_guard<std::recursive_mutex> guard(round_records_lock);
    all_round_records.push_back(this);
}

RoundRecords::~RoundRecords() {
    {
        std::lock_guard<std::recursive_mutex> guard(round_records_lock);
        std::erase(all_round_records, this);
    }
    flush();
}

void RoundRecords::add(const AppendLog &log, std::string_view record) {
    bool full = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                    [&](const Waiting &w) { return w.log == &log; });
        if (waiting == waiting_.end()) waiting = waiting_.insert(waiting_.end(), Waiting{&log, {}});
        waiting->records.append(record);
        full = waiting->records.size() >= ROUND_RECORDS_MAX;
    }
    if (full) flush();
}

void RoundRecords::flush() {
    // Each log's records are taken out under the lock and written after it;
    // reports may add new records, written by the next pass.
    for (;;) {
        const AppendLog *log = nullptr;
        std::string records;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (Waiting &waiting : waiting_) {
                if (waiting.records.empty()) continue;
                log = waiting.log;
                records.swap(waiting.records);
                // Room for a round like the last one, so that the next
                // round's appends do not grow it step by step.
                waiting.records.reserve(records.capacity());
                break;
            }
        }
        if (!log) return;
        AppendResult result = log_append(*log, records);
        if ((result.open_error || result.write_error) && log->report) log->report(*log, result);
    }
}

RoundRecords &round_records() {
    thread_local RoundRecords records;
    return records;
}

void flush_round_records() {
    held_lines().flush();
    round_records().flush();
}

}  // namespace

void log_append_soon(const AppendLog &log, std::string_view record) {
    if (batching.load(std::memory_order_relaxed) && EventLoop::current()) {
        round_records().add(log, record);
        return;
    }
    AppendResult result = log_append(log, record);
    if ((result.open_error || result.write_error) && log.report) log.report(log, result);
}

void log_batch_rounds(bool on) {
    if (on) EventLoop::set_round_end(&flush_round_records);
    batching.store(on, std::memory_order_relaxed);
    if (!on) {
        log_flush_all();
        EventLoop::set_round_end(nullptr);
    }
}

void log_flush_all() {
    {
        std::lock_guard<std::mutex> slots(held_slots_lock);
        for (const std::atomic<HeldLines *> &slot : held_slots)
            if (HeldLines *lines = slot.load(std::memory_order_acquire)) lines->flush();
    }
    std::lock_guard<std::recursive_mutex> guard(round_records_lock);
    std::vector<RoundRecords *> threads = all_round_records;
    for (RoundRecords *records : threads) records->flush();
}

void log_file_close(const AppendLog &log) {
    HeldLock guard(*log.lock);
    close_log_locked(log);
}

namespace {

// Whether `path` names the file open on `fd`: false once an outside tool
// has renamed or removed it.
bool path_names_open_file(const std::string &path, int fd) {
    struct stat at_path, open_file;
    if (stat(path.c_str(), &at_path) != 0 || fstat(fd, &open_file) != 0) return false;
    return at_path.st_dev == open_file.st_dev && at_path.st_ino == open_file.st_ino;
}

}  // namespace

void log_file_rotate(const AppendLog &log) {
    HeldLock guard(*log.lock);
    if (log.path->empty()) return;
    // Rotated already by an outside tool (logrotate, then this signal from
    // its postrotate script): a second rename would move a file it just
    // created, or one the next records have begun.
    bool moved_away = *log.fd != -1 && !path_names_open_file(*log.path, *log.fd);
    close_log_locked(log);
    if (moved_away) return;
    struct stat st;
    if (stat(log.path->c_str(), &st) != 0) return;
    if (!log.kept_at_rotation) {
        log_rotation_action(*log.path);
    } else if (S_ISREG(st.st_mode) && time_stamped_rename(*log.path).empty()) {
        // Kept where it is rather than lost: records go on at its end.
        putlog(LOG_ERRORS, "unable to move %s to a time-stamped name: %s", log.path->c_str(),
               log.path->find('/') == std::string::npos ? "no directory part" : strerror(errno));
    }
}

bool log_file_close_if_removed(const AppendLog &log) {
    {
        HeldSharedLock guard(*log.lock);
        struct stat st;
        if (*log.fd == -1 || fstat(*log.fd, &st) != 0 || st.st_nlink > 0) return false;
    }
    HeldLock guard(*log.lock);
    struct stat st;
    if (*log.fd == -1 || fstat(*log.fd, &st) != 0 || st.st_nlink > 0) return false;
    close_log_locked(log);
    return true;
}

bool log_file_is_open(const AppendLog &log) {
    HeldSharedLock guard(*log.lock);
    return *log.fd != -1;
}

void log_rotation_action(const std::string &path) {
    // Only a log file turns: a log pointed at a device (/dev/null) is never
    // deleted or moved, whoever runs the proxy.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (PROCESS_OLD_LOGS == 0) {
        unlink(path.c_str());
        return;
    }
    std::string moved = time_stamped_rename(path);
    // A path without a directory part cannot be renamed in place; it is kept
    // as it is rather than deleted.
    if (moved.empty()) return;
    if (PROCESS_OLD_LOGS == 1) add_to_ziplist(moved);
}

std::string time_stamped_rename(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    std::string directory = path.substr(0, slash);
    std::string name = path.substr(slash + 1);

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);

    // Two rotations within one second must not overwrite each other.
    for (int attempt = 0; attempt < 1000; attempt++) {
        std::string target = directory + "/" + stamp;
        if (attempt > 0) target += "." + std::to_string(attempt);
        target += "-" + name;
        struct stat st;
        if (lstat(target.c_str(), &st) == 0) continue;
        if (access((target + ".gz").c_str(), F_OK) == 0) continue;
        if (rename(path.c_str(), target.c_str()) != 0) return {};
        return target;
    }
    return {};
}

size_t add_to_ziplist(const std::string &name) {
    HeldLock guard(ziplist_lock);
    zip_list.push_back(name);
    return zip_list.size();
}

size_t ziplist_size() {
    HeldLock guard(ziplist_lock);
    return zip_list.size();
}

void zip_files(void *) {
    // The timer and the rotation signal both compress. Two runs on the same
    // name would write one ".gz" through two descriptors, and the one that
    // fails would remove the copy the other completed after it had deleted
    // the original.
    HeldLock running(zip_running_lock);
    std::string name;
    {
        HeldLock guard(ziplist_lock);
        if (zip_list.empty()) return;
        name = zip_list.front();
    }
    auto forget = [&name] {
        HeldLock guard(ziplist_lock);
        std::erase(zip_list, name);
    };
    // A file that cannot be compressed now waits behind the others.
    auto retry_later = [&name] {
        HeldLock guard(ziplist_lock);
        if (!zip_list.empty() && zip_list.front() == name) {
            zip_list.pop_front();
            zip_list.push_back(name);
        }
    };

    int in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (in == -1) {
        int open_error = errno;
        printf("fopen failed to get infile[%s] pointer\n", name.c_str());
        // A file that is gone can never be compressed: drop it from the queue
        // so that draining the queue ends.
        if (open_error == ENOENT)
            forget();
        else
            retry_later();
        return;
    }
    std::string target = name + ".gz";
    gzFile out = gzopen(target.c_str(), "wbe");
    if (!out) {
        printf("fopen failed to get outfile[%s] pointer\n", target.c_str());
        close(in);
        retry_later();
        return;
    }
    char block[65536];
    uint64_t total = 0;
    bool failed = false;
    for (;;) {
        ssize_t n = read(in, block, sizeof(block));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        if (gzwrite(out, block, static_cast<unsigned>(n)) != n) {
            failed = true;
            break;
        }
        total += static_cast<uint64_t>(n);
    }
    close(in);
    if (gzclose(out) != Z_OK) failed = true;
    // The original goes only once its compressed copy is complete.
    if (failed) {
        unlink(target.c_str());
        retry_later();
        return;
    }
    if (total > 0) unlink(name.c_str());
    forget();
}

LOGBUFFER::LOGBUFFER(int capacity_) : capacity(capacity_ < 0 ? 0 : capacity_) {
    pthread_rwlock_init(&lock, nullptr);
}

LOGBUFFER::~LOGBUFFER() {
    logbuffer_clear(this);
    pthread_rwlock_destroy(&lock);
}

void logbuffer_add(LOGBUFFER *buffer, const char *text) {
    pthread_rwlock_wrlock(&buffer->lock);
    if (buffer->capacity > 0) {
        LOGBUFFER_LINE *line;
        if (buffer->count == buffer->capacity) {
            // A full ring takes its oldest line for the new one, text storage
            // included: a busy proxy logs without allocating here.
            line = buffer->oldest;
            buffer->oldest = line->newer;
            if (buffer->oldest)
                buffer->oldest->older = nullptr;
            else
                buffer->newest = nullptr;
            line->newer = nullptr;
        } else {
            line = new LOGBUFFER_LINE;
            buffer->count++;
        }
        line->text = text;
        line->older = buffer->newest;
        if (buffer->newest) buffer->newest->newer = line;
        buffer->newest = line;
        if (!buffer->oldest) buffer->oldest = line;
    }
    pthread_rwlock_unlock(&buffer->lock);
}

void logbuffer_resize(LOGBUFFER *buffer, int capacity) {
    if (capacity < 0) return;
    pthread_rwlock_wrlock(&buffer->lock);
    if (buffer->count > capacity) {
        LOGBUFFER_LINE *keep = nullptr;  // the last line kept
        LOGBUFFER_LINE *line = buffer->newest;
        for (int i = 0; i < capacity; i++) {
            keep = line;
            line = line->older;
        }
        while (line) {
            LOGBUFFER_LINE *older = line->older;
            delete line;
            line = older;
        }
        if (keep) {
            keep->older = nullptr;
            buffer->oldest = keep;
        } else {
            buffer->newest = buffer->oldest = nullptr;
        }
        buffer->count = capacity;
    }
    buffer->capacity = capacity;
    pthread_rwlock_unlock(&buffer->lock);
}

void logbuffer_clear(LOGBUFFER *buffer) {
    pthread_rwlock_wrlock(&buffer->lock);
    LOGBUFFER_LINE *line = buffer->newest;
    while (line) {
        LOGBUFFER_LINE *older = line->older;
        delete line;
        line = older;
    }
    buffer->newest = buffer->oldest = nullptr;
    buffer->count = 0;
    pthread_rwlock_unlock(&buffer->lock);
}
