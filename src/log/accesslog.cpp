#include "log/accesslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "log/log.h"
#include "util/clock.h"
#include "util/settings.h"
#include "util/url.h"

int slogfd = -1;
uint64_t slogsize = 0;
int elogfd = -1;
uint64_t elogsize = 0;
int jlogfd = -1;
uint64_t jlogsize = 0;

namespace {

std::shared_mutex slogfile_lock;  // the access log's file
std::shared_mutex elogfile_lock;  // the extended log's file
std::shared_mutex jlogfile_lock;  // the JSON-lines log's file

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
// One JSON object per line and no legend, so that every line parses.
const AppendLog json_log{&jlogfile, &jlogfile_lock, &jlogfd, &jlogsize, nullptr, &report_failure};

// Appends a text field. Each record is one line whose fields are split by
// blanks and quotes, so a value can neither end the line nor close its quotes:
// control bytes become "\xHH", a backslash "\\" and, inside quotes, a double
// quote "\"". An empty value is logged as "-" so that no field goes missing.
void append_field(std::string &out, const std::string &text, bool quoted) {
    if (text.empty()) {
        out += '-';
        return;
    }
    log_escape_append(out, text, quoted);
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
    size_t end = url_authority_end(url, authority);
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

// Appends `value` in decimal with at least `digits` digits, zeros in front
// (printf's "%.<digits>lld"): every record has a few numbers, and formatting
// them with printf cost more than the rest of the record.
void append_number(std::string &out, long long value, size_t digits = 1) {
    char text[24];
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    const char *end = std::to_chars(text, text + sizeof(text), magnitude).ptr;
    const size_t length = static_cast<size_t>(end - text);
    if (value < 0) out += '-';
    if (length < digits) out.append(digits - length, '0');
    out.append(text, length);
}

void report_failure(const AppendLog &log, const AppendResult &result) {
    bool extended = &log == &extended_log;
    const char *function = extended ? "apache_Write" : &log == &json_log ? "json_Write" : "Write";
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

namespace {

// Bytes that begin a valid UTF-8 sequence at text[i] (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF); 0 when none begins there.
size_t utf8_sequence(std::string_view text, size_t i) {
    auto byte = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; k++)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    return length;
}

// Appends `text` as a JSON string. Valid UTF-8 is kept; control bytes, DEL
// and every byte that is not part of valid UTF-8 become \u00XX, so each
// line is strict JSON whatever the client sent.
void append_json_string(std::string &out, std::string_view text) {
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        size_t plain = i;
        while (plain < text.size()) {
            unsigned char c = static_cast<unsigned char>(text[plain]);
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') break;
            plain++;
        }
        out.append(text.substr(i, plain - i));
        i = plain;
        if (i == text.size()) break;
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            i++;
            continue;
        }
        if (size_t length = c >= 0x80 ? utf8_sequence(text, i) : 0) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        char escaped[8];
        snprintf(escaped, sizeof(escaped), "\\u%04x", c);
        out += escaped;
        i++;
    }
    out += '"';
}

// `"key":` and the value: null when the record holds none ("-" or empty).
void append_json_text(std::string &out, const char *key, const std::string &value) {
    out += '"';
    out += key;
    out += "\":";
    if (value.empty() || value == "-")
        out += "null";
    else
        append_json_string(out, value);
}

void append_json_number(std::string &out, const char *key, long long value, bool present = true) {
    out += '"';
    out += key;
    out += "\":";
    out += present ? std::to_string(value) : "null";
}

// RFC 3339 local time with milliseconds: "2024-05-01T12:34:56.789+02:00".
std::string rfc3339_local(const struct timeval &time) {
    struct tm local = clock_localtime(time.tv_sec);
    char text[48];
    size_t n = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    snprintf(text + n, sizeof(text) - n, ".%03d%c%02ld:%02ld", milliseconds(time), sign,
             offset / 3600, offset / 60 % 60);
    return text;
}

}  // namespace

std::string LogEntry::json_record() const {
    std::string out;
    out.reserve(384 + url.size() + referer.size() + useragent.size());
    out += "{\"time\":\"";
    out += rfc3339_local(start);
    out += '"';
    out += ',';
    append_json_number(out, "elapsed_ms", elapsed_ms(start, end));
    out += ',';
    append_json_text(out, "client_ip", client_address);
    out += ',';
    append_json_number(out, "client_port", client_port, client_port > 0);
    out += ',';
    append_json_number(out, "client_id", client_id, client_id != 0);
    out += ',';
    append_json_text(out, "user", username);
    out += ',';
    append_json_text(out, "method", method);
    out += ',';
    append_json_text(out, "url", url_password_span(url) ? log_hide_url_password(url) : url);
    out += ',';
    append_json_number(out, "status", status);
    out += ",\"cache_code\":\"";
    out += cachecode();
    out += "\",";
    out += "\"bytes\":";
    out += std::to_string(size);
    out += ",\"peer_code\":\"";
    out += peercode();
    out += "\",";
    append_json_text(out, "peer", peer);
    out += ',';
    append_json_text(out, "mime", mime);
    out += ',';
    append_json_text(out, "referer",
                     url_password_span(referer) ? log_hide_url_password(referer) : referer);
    out += ',';
    append_json_text(out, "user_agent", useragent);
    out += ',';
    append_json_text(out, "filter", filter);
    out += ',';
    append_json_text(out, "reason", reason);
    // No profiles is an empty list, so that the field is always an array.
    out += ",\"profiles\":[";
    if (applied_profiles != "-") {
        bool first = true;
        std::string_view list = applied_profiles;
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string_view name = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            if (name.empty()) continue;
            if (!first) out += ',';
            first = false;
            append_json_string(out, name);
        }
    }
    out += "],";
    bool server_known = interface_ip != "-" && !interface_ip.empty() && interface_port != "-" &&
                        !interface_port.empty();
    append_json_text(out, "server", server_known ? interface_ip + ":" + interface_port : "-");
    out += "}\n";
    return out;
}

std::string LogEntry::access_record() const {
    std::string out;
    out.reserve(192 + url.size());
    out += '\n';
    append_number(out, start.tv_sec);
    out += '.';
    append_number(out, milliseconds(start), 3);
    out += ' ';
    append_number(out, elapsed_ms(start, end));
    out += ' ';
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

std::string LogEntry::extended_record() const {
    std::string out;
    out.reserve(256 + url.size() + referer.size() + useragent.size() + applied_profiles.size() +
                filter.size() + reason.size());
    out += "\n\"";
    append_number(out, start.tv_sec);
    out += '.';
    append_number(out, milliseconds(start), 3);
    out += '-';
    append_number(out, client_id);
    out += '-';
    append_field(out, interface_ip, true);
    out += '-';
    append_field(out, interface_port, true);
    out += "\" ";
    append_number(out, elapsed_ms(start, end));
    out += ' ';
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

std::string LogEntry::Build() {
    end = clock_now_timeval();
    return access_record();
}

std::string LogEntry::apache_Build() {
    end = clock_now_timeval();
    return extended_record();
}

std::string LogEntry::json_Build() {
    end = clock_now_timeval();
    return json_record();
}

// The paths are set before any thread starts, so an unconfigured log costs no
// formatting.
void LogEntry::Write() {
    if (recorded() && !slogfile.empty()) log_append_soon(access_log, Build());
}

void LogEntry::apache_Write() {
    if (recorded() && !elogfile.empty()) log_append_soon(extended_log, apache_Build());
}

void accesslog_write(LogEntry &entry) {
    if (!entry.recorded()) return;
    // One end for every format, so that the records of a request agree.
    entry.end = clock_now_timeval();
    if (!slogfile.empty()) log_append_soon(access_log, entry.access_record());
    if (!elogfile.empty()) log_append_soon(extended_log, entry.extended_record());
    if (!jlogfile.empty()) log_append_soon(json_log, entry.json_record());
}

void logrotate() {
    putlog_rotate();
    log_file_rotate(access_log);
    log_file_rotate(extended_log);
    log_file_rotate(json_log);
    zip_queue_drain();
}

void logs_check_removed(void *) {
    if (putlog_close_if_removed())
        putlog(LOG_ERRORS, "log file %s was removed: opening it again", logfile.c_str());
    for (const AppendLog *log : {&access_log, &extended_log, &json_log})
        if (log_file_close_if_removed(*log))
            putlog(LOG_ERRORS, "log file %s was removed: opening it again", log->path->c_str());
}

void accesslog_close() {
    log_file_close(access_log);
    log_file_close(extended_log);
    log_file_close(json_log);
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
