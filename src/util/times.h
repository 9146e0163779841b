// Time helpers: timeval arithmetic and printing, the current time, and HTTP
// dates (GMT dates are parsed and printed here and nowhere else).
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

int64_t timeval_diff_us(const timeval &a, const timeval &b);  // b - a
int64_t timeval_diff_ms(const timeval &a, const timeval &b);  // b - a, truncated
int timeval_cmp(const timeval &a, const timeval &b);          // -1, 0, 1
// Duration as "HH:MM:SS.hh".
std::string timeval_to_string(const timeval &tv);

// Current time (seconds since the epoch, from clock_now); also stored in
// `*out` when given.
time_t utc_time(time_t *out = nullptr);
// Seconds since the epoch of a broken-down GMT time (timegm).
time_t local_mktime(struct tm *tm);

// Parses an HTTP date (RFC 1123 "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850
// "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994")
// as GMT, whatever the process's time zone. nullopt for anything else.
std::optional<time_t> gmt_parse(std::string_view text);
// The RFC 1123 form of `t` in GMT.
std::string gmt_format(time_t t);

// Parses a cookie expiry date in any of its usual forms ("Sun, 06 Nov 1994
// 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06-Nov-1994 ...",
// asctime) as GMT, with English names whatever the locale. A two-digit year
// 69-99 is 1969-1999, 00-68 is 2000-2068. Returns the broken-down time with
// its weekday computed from the date, or nullopt for anything else.
std::optional<struct tm> cookie_date_parse(std::string_view text);
// `when` as a cookie expiry date: "Sun, 06-Nov-1994 08:49:37 GMT".
std::string cookie_date_format(const struct tm &when);

// "January".."December" for 1..12, "Sunday".."Saturday" for 1..7, else
// "Invalid".
const char *month_name(int m);
const char *weekday_name(int d);
