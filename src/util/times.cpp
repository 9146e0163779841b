/*
 * Converts between time forms: timeval differences and orderings, HTTP dates read and written in
 * GMT, and cookie dates read from loosely ordered tokens. gmt_parse tries the fixed-layout reader
 * imf_fixdate before four strptime formats. cookie_date_parse fills each field from the first
 * token that fits it. Every conversion goes through timegm and gmtime_r, so results are UTC
 * whatever TZ says.
 */
#include "util/times.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "util/clock.h"
#include "util/text.h"

// Positive when b is later; seconds are widened to 64 bits before the multiply. Example: a = 1 s
// 900000 us and b = 2 s 100000 us give 1000000 - 800000 = 200000.
int64_t timeval_diff_us(const timeval &a, const timeval &b) {
    return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000 +
           (static_cast<int64_t>(b.tv_usec) - a.tv_usec);
}

// Division truncates toward zero: -1500 us gives -1 ms.
int64_t timeval_diff_ms(const timeval &a, const timeval &b) {
    return timeval_diff_us(a, b) / 1000;
}

// Matches time order while tv_usec lies in 0 to 999999.
int timeval_cmp(const timeval &a, const timeval &b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_usec != b.tv_usec) return a.tv_usec < b.tv_usec ? -1 : 1;
    return 0;
}

std::string timeval_to_string(const timeval &tv) {
    long long seconds = tv.tv_sec;
    char text[64];
    // Hours do not wrap at 24, and tv_usec / 10000 gives hundredths: 3725 s and 420000 us give
    // "01:02:05.42".
    snprintf(text, sizeof text, "%.2lld:%.2lld:%.2lld.%.2ld", seconds / 3600, seconds / 60 % 60,
             seconds % 60, static_cast<long>(tv.tv_usec / 10000));
    return text;
}

time_t utc_time(time_t *out) {
    time_t now = clock_now();
    if (out) *out = now;
    return now;
}

// timegm reads the fields as UTC, so TZ has no effect.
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

// Both are 1-based: month_name(1) is "January" and weekday_name(1) is "Sunday". Anything outside
// the range gives "Invalid".
const char *month_name(int m) {
    return m >= 1 && m <= 12 ? kMonths[m - 1] : "Invalid";
}
const char *weekday_name(int d) {
    return d >= 1 && d <= 7 ? kWeekdays[d - 1] : "Invalid";
}

namespace {

// A date read field by field (`month` from 0), for timegm.
struct tm utc_fields(int year, int month, int day, int hour, int minute, int second) {
    // Other fields stay zero; timegm ignores tm_wday and tm_yday and normalizes out-of-range
    // values.
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return fields;
}

// The form every current server sends, "Sun, 06 Nov 1994 08:49:37 GMT",
// read without strptime (a cache reads several per hit). Anything else,
// fields out of range included, is left to strptime, which decides.
std::optional<time_t> imf_fixdate(std::string_view text) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Length of "Sun, 06 Nov 1994 08:49:37 GMT"; only blanks may follow it.
    constexpr size_t FORM_LENGTH = 29;
    if (text.size() < FORM_LENGTH) return std::nullopt;
    for (char c : text.substr(FORM_LENGTH))
        if (c != ' ' && c != '\t') return std::nullopt;
    auto digits = [&](size_t at, size_t count) -> int {
        int value = 0;
        for (size_t i = at; i < at + count; i++) {
            if (text[i] < '0' || text[i] > '9') return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    auto named = [&](size_t at, const char *const *names, int count) -> int {
        for (int i = 0; i < count; i++)
            if (strncasecmp(text.data() + at, names[i], 3) == 0) return i;
        return -1;
    };
    // Fixed offsets: day 5-6, month 8-10, year 12-15, hour 17-18, minute 20-21, second 23-24, "
    // GMT" 25-28. The length check above keeps every read in range.
    if (text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || strncasecmp(text.data() + 25, " GMT", 4) != 0)
        return std::nullopt;
    int day = digits(5, 2), year = digits(12, 4), hour = digits(17, 2), minute = digits(20, 2),
        second = digits(23, 2), month = named(8, months, 12);
    // digits gives -1 on any non-digit, which these bounds catch. The weekday only has to be a
    // known name, case ignored, and the result comes from the other fields.
    if (named(0, days, 7) < 0 || month < 0 || day < 1 || day > 31 || year < 0 || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    struct tm fields = utc_fields(year, month, day, hour, minute, second);
    return timegm(&fields);
}

}  // namespace

std::optional<time_t> gmt_parse(std::string_view text) {
    if (std::optional<time_t> fixed = imf_fixdate(text)) return fixed;
    // strptime needs a terminated string; an HTTP date is short.
    if (text.size() > 64) return std::nullopt;
    // The copy supplies the terminating NUL that strptime needs.
    std::string copy(text);
    static const char *const formats[] = {
        "%a, %d %b %Y %H:%M:%S GMT",  // RFC 1123
        "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
        "%a, %d-%b-%Y %H:%M:%S GMT",  // common in Set-Cookie expiry dates
        "%a %b %d %H:%M:%S %Y",       // asctime
    };
    // The first format that consumes the whole text, trailing blanks aside, wins; a partial match
    // moves on to the next format. %y maps 69-99 to 19xx and 00-68 to 20xx.
    for (const char *format : formats) {
        // Cleared for each format, so fields set by a failed attempt do not carry over.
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
    // % 7 and % 12 keep the indexes in range. Example: t = 0 gives "Thu, 01 Jan 1970 00:00:00
    // GMT".
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
             tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return text;
}

namespace {

const char *const kDayAbbreviations[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonthAbbreviations[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Bytes from 0x80 up stay inside a token. Example: "Wed, 09-Jun-2021 10:18:14 GMT" splits into
// Wed, 09, Jun, 2021, 10:18:14 and GMT.
bool is_date_delimiter(unsigned char c) {
    // Everything but digits, letters and ':' separates the parts of a date.
    return !(isalnum(c) || c == ':' || c >= 0x80);
}

// A run of 1 to `max_digits` digits at the start of `token`, followed by
// nothing or (when `rest` is given) by anything, which goes to `rest`.
bool leading_number(std::string_view token, size_t max_digits, int *number,
                    std::string_view *rest = nullptr) {
    size_t length = 0;
    int value = 0;
    while (length < token.size() && isdigit(static_cast<unsigned char>(token[length]))) {
        // A run longer than max_digits fails rather than stopping, so "2021" is never read as a
        // two-digit day.
        if (length == max_digits) return false;
        value = value * 10 + (token[length] - '0');
        length++;
    }
    if (length == 0) return false;
    // With rest, anything may follow the digits; without it, the token must be digits only.
    if (rest)
        *rest = token.substr(length);
    else if (length != token.size())
        return false;
    *number = value;
    return true;
}

// "hh:mm:ss" with one or two digits each.
bool time_of_day(std::string_view token, int *hour, int *minute, int *second) {
    std::string_view rest;
    int h = 0, m = 0, s = 0;
    // Each part takes one or two digits, so "1:2:3" is read; anything after the seconds is
    // ignored.
    if (!leading_number(token, 2, &h, &rest) || rest.empty() || rest[0] != ':') return false;
    token = rest.substr(1);
    if (!leading_number(token, 2, &m, &rest) || rest.empty() || rest[0] != ':') return false;
    token = rest.substr(1);
    if (!leading_number(token, 2, &s, &rest)) return false;
    *hour = h;
    *minute = m;
    *second = s;
    return true;
}

// Only the first three letters count, case ignored: "June" and "jun" both give 5.
int month_of(std::string_view token) {
    if (token.size() < 3) return -1;
    for (int month = 0; month < 12; month++)
        if (equal_nocase(token.substr(0, 3), kMonthAbbreviations[month])) return month;
    return -1;
}

}  // namespace

std::optional<struct tm> cookie_date_parse(std::string_view text) {
    // Long enough for every form with a generous amount of blanks.
    if (text.size() > 128) return std::nullopt;
    int hour = -1, minute = 0, second = 0, day = -1, month = -1, year = -1;
    size_t position = 0;
    while (position < text.size()) {
        while (position < text.size() && is_date_delimiter(text[position])) position++;
        size_t end = position;
        while (end < text.size() && !is_date_delimiter(text[end])) end++;
        std::string_view token = text.substr(position, end - position);
        position = end;
        if (token.empty()) break;
        int number = 0;
        // Each token is tried as time, day, month, then year, and each field keeps the first token
        // that fits. "09" becomes the day, while "2021" fails the day (four digits) and the month
        // and becomes the year.
        if (hour < 0 && time_of_day(token, &hour, &minute, &second)) continue;
        if (day < 0 && leading_number(token, 2, &number)) {
            day = number;
            continue;
        }
        // A failed match stores -1 again, leaving the month unset for a later token.
        if (month < 0 && (month = month_of(token)) >= 0) continue;
        if (year < 0 && token.size() >= 2 && leading_number(token, 4, &number)) {
            year = number;
            continue;
        }
        // Weekday names, "GMT" and the like say nothing the rest does not.
    }
    if (hour < 0 || day < 0 || month < 0 || year < 0) return std::nullopt;
    // Two-digit years: 69-99 become 1969-1999 and 0-68 become 2000-2068; e.g. 21 gives 2021.
    if (year >= 69 && year <= 99) year += 1900;
    if (year >= 0 && year <= 68) year += 2000;
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59 || year < 1601)
        return std::nullopt;
    struct tm when = utc_fields(year, month, day, hour, minute, second);
    // The round trip through gmtime_r also fills tm_wday and tm_yday of the returned value.
    time_t seconds = timegm(&when);
    struct tm normal {};
    gmtime_r(&seconds, &normal);
    // 31 February and the like move to another month: not a date.
    if (normal.tm_mday != day || normal.tm_mon != month) return std::nullopt;
    return normal;
}

std::string cookie_date_format(const struct tm &when) {
    char text[64];
    // Adding the modulus before the second % maps negative fields into range: tm_mon -1 gives (-1
    // + 12) % 12 = 11, "Dec".
    snprintf(text, sizeof text, "%s, %02d-%s-%04d %02d:%02d:%02d GMT",
             kDayAbbreviations[((when.tm_wday % 7) + 7) % 7], when.tm_mday,
             kMonthAbbreviations[((when.tm_mon % 12) + 12) % 12], when.tm_year + 1900, when.tm_hour,
             when.tm_min, when.tm_sec);
    return text;
}
