#include "accesslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "clock.h"
#include "log.h"
#include "settings.h"
#include "signals.h"

int slogfd = -1;
uint64_t slogsize = 0;
int elogfd = -1;
uint64_t elogsize = 0;

namespace {

std::mutex slogfile_lock;  // guards slogfd, slogsize and writes to the access log
std::mutex elogfile_lock;  // guards elogfd, elogsize and writes to the extended log

constexpr const char *ACCESS_LEGEND =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
constexpr const char *EXTENDED_LEGEND =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
    "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
    "filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

// One of the two access logs.
struct LogFile {
    bool extended;
    const std::string *path;  // slogfile / elogfile: written only at start-up
    std::mutex *lock;
    int *fd;
    uint64_t *size;
    const char *legend;
};

const LogFile access_log{false, &slogfile, &slogfile_lock, &slogfd, &slogsize, ACCESS_LEGEND};
const LogFile extended_log{true, &elogfile, &elogfile_lock, &elogfd, &elogsize, EXTENDED_LEGEND};

// Appends a text field. Each record is one line whose fields are split by
// blanks and quotes, so a value can neither end the line nor close its quotes:
// control bytes become "\xHH", a backslash "\\" and, inside quotes, a double
// quote "\"". An empty value is logged as "-" so that no field goes missing.
void append_field(std::string &out, const std::string &text, bool quoted) {
    if (text.empty()) {
        out += '-';
        return;
    }
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (quoted && c == '"') {
            out += "\\\"";
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[5];
            snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
}

void append_quoted(std::string &out, const std::string &text) {
    out += '"';
    append_field(out, text, true);
    out += '"';
}

long long elapsed_ms(const struct timeval &start, const struct timeval &end) {
    long long micro = (static_cast<long long>(end.tv_sec) - start.tv_sec) * 1000000LL +
                      (static_cast<long long>(end.tv_usec) - start.tv_usec);
    return micro / 1000;
}

int milliseconds(const struct timeval &time) {
    return static_cast<int>(time.tv_usec / 1000);
}

// Writes all of `data`, resuming after interruptions and short writes; the
// caller holds the log's mutex, so the pieces of one record stay together.
// Returns 0, or the error number when the file refuses the rest.
int write_fully(int fd, const char *data, size_t length, uint64_t *size) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        *size += static_cast<uint64_t>(n);
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

// Closes a log whose mutex is held.
void close_locked(const LogFile &log) {
    if (*log.fd == -1) return;
    fsync(*log.fd);
    close(*log.fd);
    *log.fd = -1;
}

// Appends one record, opening the file (with a legend when it is new) and
// rotating it by size. A write the file refuses closes it so that the next
// record reopens it; the file is never rotated because of a failed write.
void write_record(const LogFile &log, const std::string &record) {
    const char *function = log.extended ? "apache_Write" : "Write";
    int open_error = 0, write_error = 0;
    std::string path;
    {
        std::lock_guard guard(*log.lock);
        if (log.path->empty()) return;
        path = *log.path;
        if (*log.fd == -1) {
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
            if (fd == -1) {
                open_error = errno;
            } else {
                off_t end = lseek(fd, 0, SEEK_END);
                *log.fd = fd;
                *log.size = end > 0 ? static_cast<uint64_t>(end) : 0;
                if (*log.size == 0) {
                    write_error = write_fully(fd, log.legend, strlen(log.legend), log.size);
                    if (write_error) close_locked(log);
                }
            }
        }
        if (*log.fd != -1) {
            write_error = write_fully(*log.fd, record.data(), record.size(), log.size);
            if (write_error) {
                close_locked(log);
            } else if (LOG_SIZE_LIMIT > 0 && *log.size >= static_cast<uint64_t>(LOG_SIZE_LIMIT)) {
                close_locked(log);
                log_rotation_action(path);
            }
        }
    }
    // Reported after the log's mutex is released: putlog takes its own.
    if (open_error) {
        if (log.extended)
            putlog(LOG_ERRORS, "[system: s_open64:%d:%s], in %s, unable to open file %s",
                   open_error, strerror(open_error), function, path.c_str());
        else
            putlog(LOG_ERRORS, "[system: open64:%d:%s], in %s, unable to open logfile %s",
                   open_error, strerror(open_error), function, path.c_str());
    }
    if (write_error)
        putlog(LOG_ERRORS, "[system: write:%d:%s], in %s, unable to write to %s", write_error,
               strerror(write_error), function, path.c_str());
}

void rotate_now(const LogFile &log) {
    std::lock_guard guard(*log.lock);
    if (log.path->empty()) return;
    close_locked(log);
    struct stat st;
    if (stat(log.path->c_str(), &st) == 0) log_rotation_action(*log.path);
}

}  // namespace

void LogEntry::Reset() {
    cache_code = CACHECODE_UNSPECIFIED;
    peer_code = PEERCODE_NONE;
    start = clock_now_timeval();
    status = 0;
    size = 0;
    method = "-";
    url = "-";
    peer = "-";
    mime = "-";
    filter = "-";
    reason = "-";
    applied_profiles = "-";
}

const char *LogEntry::cachecode() const {
    switch (cache_code) {
#define QV_CODE_TEXT(name, value, text) \
    case value:                         \
        return text;
        QV_CACHE_CODES(QV_CODE_TEXT)
    }
    return "UNSPECIFIED";
}

const char *LogEntry::peercode() const {
    switch (peer_code) {
        QV_PEER_CODES(QV_CODE_TEXT)
#undef QV_CODE_TEXT
    }
    return "NONE";
}

std::string LogEntry::Build() {
    end = clock_now_timeval();
    char numbers[96];
    snprintf(numbers, sizeof(numbers), "\n%lld.%.3d %lld ", static_cast<long long>(start.tv_sec),
             milliseconds(start), elapsed_ms(start, end));
    std::string out = numbers;
    append_field(out, client_address, false);
    out += ' ';
    out += cachecode();
    out += '/';
    out += std::to_string(status);
    out += ' ';
    out += std::to_string(size);
    out += ' ';
    append_field(out, method, false);
    out += ' ';
    append_field(out, log_hide_url_password(url), false);
    out += ' ';
    append_field(out, username, false);
    out += ' ';
    out += peercode();
    out += '/';
    append_field(out, peer, false);
    out += ' ';
    append_field(out, mime, false);
    return out;
}

std::string LogEntry::apache_Build() {
    end = clock_now_timeval();
    char numbers[64];
    std::string out = "\n\"";
    snprintf(numbers, sizeof(numbers), "%lld.%.3d-%u-", static_cast<long long>(start.tv_sec),
             milliseconds(start), client_id);
    out += numbers;
    append_field(out, interface_ip, true);
    out += '-';
    append_field(out, interface_port, true);
    snprintf(numbers, sizeof(numbers), "\" %lld ", elapsed_ms(start, end));
    out += numbers;
    append_field(out, client_address, false);
    out += ' ';
    append_quoted(out, username);
    out += " \"" + std::to_string(client_id) + "\" ";

    time_t written = end.tv_sec;
    struct tm local;
    localtime_r(&written, &local);
    char date[64];
    strftime(date, sizeof(date), "[%d/%b/%Y:%H:%M:%S]", &local);
    out += date;

    out += " \"";
    append_field(out, method, true);
    out += ' ';
    append_field(out, log_hide_url_password(url), true);
    out += "\" " + std::to_string(status) + " " + std::to_string(size) + " ";
    append_quoted(out, log_hide_url_password(referer));
    out += ' ';
    append_quoted(out, useragent);
    out += ' ';
    append_field(out, mime, false);
    out += " \"";
    append_field(out, filter, true);
    out += ' ';
    append_field(out, reason, true);
    out += "\" ";
    append_quoted(out, applied_profiles);
    out += " \"";
    append_field(out, interface_ip, true);
    out += ':';
    append_field(out, interface_port, true);
    out += '"';
    return out;
}

// The paths are set before any thread starts, so an unconfigured log costs no
// formatting.
void LogEntry::Write() {
    if (status == 0 || slogfile.empty()) return;
    write_record(access_log, Build());
}

void LogEntry::apache_Write() {
    if (status == 0 || elogfile.empty()) return;
    write_record(extended_log, apache_Build());
}

void accesslog_write(LogEntry &entry) {
    entry.Write();
    entry.apache_Write();
}

void accesslog_init() {
    rotation_register(logrotate);
}

void logrotate() {
    putlog_rotate();
    rotate_now(access_log);
    rotate_now(extended_log);
    zip_queue_drain();
}

void accesslog_close() {
    for (const LogFile *log : {&access_log, &extended_log}) {
        std::lock_guard guard(*log->lock);
        close_locked(*log);
    }
}

size_t zip_queue_drain() {
    // zip_files takes the first queued name and moves a file it cannot
    // compress to the back, so one call per queued name tries each once.
    for (size_t attempts = ziplist_size(); attempts > 0 && ziplist_size() > 0; attempts--)
        zip_files();
    return ziplist_size();
}

std::string log_hide_url_password(const std::string &url) {
    size_t scheme = url.find("://");
    size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", authority);
    if (end == std::string::npos) end = url.size();
    if (end == authority) return url;
    size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < authority) return url;
    size_t colon = url.find(':', authority);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "[hidden]" + url.substr(at);
}
