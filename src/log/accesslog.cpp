#include "log/accesslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "log/log.h"
#include "main/settings.h"
#include "util/clock.h"

int slogfd = -1;
uint64_t slogsize = 0;
int elogfd = -1;
uint64_t elogsize = 0;

namespace {

std::shared_mutex slogfile_lock;  // the access log's file
std::shared_mutex elogfile_lock;  // the extended log's file

constexpr const char *ACCESS_LEGEND =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
constexpr const char *EXTENDED_LEGEND =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
    "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
    "filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

// Says what writing a record could not do; called with no log lock held
// (putlog takes its own).
void report_failure(const AppendLog &log, const AppendResult &result);

const AppendLog access_log{&slogfile, &slogfile_lock, &slogfd,
                           &slogsize, ACCESS_LEGEND,  &report_failure};
const AppendLog extended_log{&elogfile, &elogfile_lock,  &elogfd,
                             &elogsize, EXTENDED_LEGEND, &report_failure};

// Appends a text field. Each record is one line whose fields are split by
// blanks and quotes, so a value can neither end the line nor close its quotes:
// control bytes become "\xHH", a backslash "\\" and, inside quotes, a double
// quote "\"". An empty value is logged as "-" so that no field goes missing.
void append_field(std::string &out, const std::string &text, bool quoted) {
    if (text.empty()) {
        out += '-';
        return;
    }
    out += log_escape(text, quoted);
}

void append_quoted(std::string &out, const std::string &text) {
    out += '"';
    append_field(out, text, true);
    out += '"';
}

// Where the password of a URL's authority lies: after the colon up to the
// "@"; nullopt when the URL carries none.
std::optional<std::pair<size_t, size_t>> url_password_span(const std::string &url) {
    size_t scheme = url.find("://");
    size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", authority);
    if (end == std::string::npos) end = url.size();
    if (end == authority) return std::nullopt;
    size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < authority) return std::nullopt;
    size_t colon = url.find(':', authority);
    if (colon == std::string::npos || colon > at) return std::nullopt;
    return std::pair{colon + 1, at};
}

// A URL as a field, its password hidden; copied only when it has one.
void append_url_field(std::string &out, const std::string &url, bool quoted) {
    if (url_password_span(url))
        append_field(out, log_hide_url_password(url), quoted);
    else
        append_field(out, url, quoted);
}

long long elapsed_ms(const struct timeval &start, const struct timeval &end) {
    long long micro = (static_cast<long long>(end.tv_sec) - start.tv_sec) * 1000000LL +
                      (static_cast<long long>(end.tv_usec) - start.tv_usec);
    return micro / 1000;
}

int milliseconds(const struct timeval &time) {
    return static_cast<int>(time.tv_usec / 1000);
}

void report_failure(const AppendLog &log, const AppendResult &result) {
    bool extended = &log == &extended_log;
    const char *function = extended ? "apache_Write" : "Write";
    if (result.open_error) {
        if (extended)
            putlog(LOG_ERRORS, "[system: s_open64:%d:%s], in %s, unable to open file %s",
                   result.open_error, strerror(result.open_error), function, log.path->c_str());
        else
            putlog(LOG_ERRORS, "[system: open64:%d:%s], in %s, unable to open logfile %s",
                   result.open_error, strerror(result.open_error), function, log.path->c_str());
    }
    if (result.write_error)
        putlog(LOG_ERRORS, "[system: write:%d:%s], in %s, unable to write to %s",
               result.write_error, strerror(result.write_error), function, log.path->c_str());
}

}  // namespace

void LogEntry::Reset() {
    cache_code = CACHECODE_UNSPECIFIED;
    peer_code = PEERCODE_NONE;
    start = clock_now_timeval();
    status = 0;
    request_stage = false;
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
    std::string out;
    out.reserve(192 + url.size());
    out += numbers;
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
    append_url_field(out, url, false);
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
    std::string out;
    out.reserve(256 + url.size() + referer.size() + useragent.size() + applied_profiles.size() +
                filter.size() + reason.size());
    out += "\n\"";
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
    out.append(" \"").append(std::to_string(client_id)).append("\" ");

    struct tm local = clock_localtime(end.tv_sec);
    char date[64];
    strftime(date, sizeof(date), "[%d/%b/%Y:%H:%M:%S]", &local);
    out += date;

    out += " \"";
    append_field(out, method, true);
    out += ' ';
    append_url_field(out, url, true);
    out.append("\" ").append(std::to_string(status)).append(" ");
    out.append(std::to_string(size)).append(" \"");
    append_url_field(out, referer, true);
    out += '"';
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
    if ((status == 0 && !request_stage) || slogfile.empty()) return;
    log_append_soon(access_log, Build());
}

void LogEntry::apache_Write() {
    if ((status == 0 && !request_stage) || elogfile.empty()) return;
    log_append_soon(extended_log, apache_Build());
}

void accesslog_write(LogEntry &entry) {
    entry.Write();
    entry.apache_Write();
}

void logrotate() {
    putlog_rotate();
    log_file_rotate(access_log);
    log_file_rotate(extended_log);
    zip_queue_drain();
}

void accesslog_close() {
    log_file_close(access_log);
    log_file_close(extended_log);
}

size_t zip_queue_drain() {
    // zip_files takes the first queued name and moves a file it cannot
    // compress to the back, so one call per queued name tries each once.
    for (size_t attempts = ziplist_size(); attempts > 0 && ziplist_size() > 0; attempts--)
        zip_files();
    return ziplist_size();
}

std::string log_hide_url_password(const std::string &url) {
    std::optional<std::pair<size_t, size_t>> password = url_password_span(url);
    if (!password) return url;
    return url.substr(0, password->first) + "[hidden]" + url.substr(password->second);
}
