#include "util/times.h"

#include <cstdio>
#include <cstring>

#include "util/clock.h"

int64_t timeval_diff_us(const timeval &a, const timeval &b) {
    return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000 +
           (static_cast<int64_t>(b.tv_usec) - a.tv_usec);
}

int64_t timeval_diff_ms(const timeval &a, const timeval &b) {
    return timeval_diff_us(a, b) / 1000;
}

int timeval_cmp(const timeval &a, const timeval &b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_usec != b.tv_usec) return a.tv_usec < b.tv_usec ? -1 : 1;
    return 0;
}

std::string timeval_to_string(const timeval &tv) {
    long long seconds = tv.tv_sec;
    char text[64];
    snprintf(text, sizeof text, "%.2lld:%.2lld:%.2lld.%.2ld", seconds / 3600, seconds / 60 % 60,
             seconds % 60, static_cast<long>(tv.tv_usec / 10000));
    return text;
}

time_t utc_time(time_t *out) {
    time_t now = clock_now();
    if (out) *out = now;
    return now;
}

time_t local_mktime(struct tm *tm) {
    return timegm(tm);
}

namespace {
const char *const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};
const char *const kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
}  // namespace

const char *month_name(int m) {
    return m >= 1 && m <= 12 ? kMonths[m - 1] : "Invalid";
}
const char *weekday_name(int d) {
    return d >= 1 && d <= 7 ? kWeekdays[d - 1] : "Invalid";
}

std::optional<time_t> gmt_parse(std::string_view text) {
    // strptime needs a terminated string; an HTTP date is short.
    if (text.size() > 64) return std::nullopt;
    std::string copy(text);
    static const char *const formats[] = {
        "%a, %d %b %Y %H:%M:%S GMT",  // RFC 1123
        "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
        "%a, %d-%b-%Y %H:%M:%S GMT",  // common in Set-Cookie expiry dates
        "%a %b %d %H:%M:%S %Y",       // asctime
    };
    for (const char *format : formats) {
        struct tm tm {};
        const char *end = strptime(copy.c_str(), format, &tm);
        if (end == nullptr) continue;
        while (*end == ' ' || *end == '\t') ++end;
        if (*end != '\0') continue;
        return timegm(&tm);
    }
    return std::nullopt;
}

std::string gmt_format(time_t t) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[64];
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
             tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return text;
}
