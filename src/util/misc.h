// Shared utility layer: URL parsing and printing, percent-encoding, string
// and list helpers, HTML escaping, template variables, command-line
// splitting, size/permission/FTP PORT formats, time helpers (GMT dates are
// parsed and printed here and nowhere else), status and error tables, MD5.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/url.h"

class Filebuf;

// Template variables by name ("HTTP_HOST", "FILTER", ...).
using VARIABLES = std::map<std::string, std::string>;

// ---- URLs -------------------------------------------------------------------

// Parses "scheme://[user:password@]host[:port][/path]". Returns the URL, or
// nullopt with the reason in `*why` (when given) for a malformed text (also a
// scheme with characters other than letters, digits, "+", "-", "."), a bad
// port, control bytes in the host, user, password or path (raw or
// %-encoded; raw ones in host and path are dropped as url_path_fix does), or
// a text over URL_MAX_LENGTH. Scheme and host are lower-cased; a missing
// path is "/"; a missing port is protocol_port(scheme).
std::optional<URL> url_parse(std::string_view text, UrlError *why = nullptr);

// Text of a refusal reason for log lines ("URL too long", ...).
const char *url_error_string(UrlError why);

// Path without its fragment and without any byte below 0x21.
std::string url_path_fix(std::string_view path);

// Removes every byte below 0x21 from `s`.
void url_strip(std::string &s);

// "proto://host:port/file", always with the port, never cut.
std::string url_create(const URL &url);

// 1 when `a` and `b` name the same resource: users and passwords compared only
// when both sides have one; ports equal; proto and host equal ignoring case;
// file equal exactly. Otherwise 0.
int urlcmp(const URL &a, const URL &b);

// Percent-encodes at most `n` characters of `text` (stopping at a NUL): space
// becomes "+", ",-./", digits, letters and bytes >= 0x80 stay, every other
// byte becomes "%xx" (lower-case hex). "+" itself is escaped, since the
// decoder reads "+" as a space.
std::string url_encode(std::string_view text, size_t n = std::string_view::npos);

// Decodes at most `n` characters: "+" is a space, "%xx" a byte. A "%" not
// followed by two hex digits is kept as it stands. Never reads past the text.
std::string url_decode(std::string_view text, size_t n = std::string_view::npos);
// The same for a part of a URL where "+" stands for itself (a host name).
std::string url_unescape(std::string_view text);

// 80 for "http", 21 for "ftp" (any case), 0 otherwise.
int protocol_port(std::string_view scheme);

// True when `s` holds a control byte (below 0x20, or 0x7f): such a value is
// never written into a request line, header, command or log line.
bool has_control_bytes(std::string_view s);

// ---- Strings ----------------------------------------------------------------

// C-buffer helpers for fixed areas: copy at most n-1 characters / append
// within an area of n bytes, always NUL-terminated; length of s, at most n.
void s_strncpy(char *dst, const char *src, size_t n);
void s_strncat(char *dst, const char *src, size_t n);
size_t s_strnlen(const char *s, size_t n);

// Replaces every `c` by `r`; with r == '\0' the string ends at the first `c`.
void s_strip_char(std::string &s, char c, char r);

// Position of `needle` in `hay` ignoring case; npos when absent or when `hay`
// is empty.
size_t s_strcasestr(std::string_view hay, std::string_view needle);

// Lower-cases in place (ASCII); returns `s` for chaining.
std::string &string_tolower(std::string &s);

// Appends `t` to `s`.
void string_append(std::string &s, std::string_view t);

// Splits at every `c`; runs of `c` count as one separator and empty fields are
// dropped. A text with no field at all gives one empty field.
std::vector<std::string> string_break(std::string_view s, char c);

// 1 when `s` holds only digits and dots with exactly three dots.
int isip(std::string_view s);

// 1 when the first `n` bytes of `s` (up to a NUL) hold no printable
// non-space character.
int isempty(std::string_view s, size_t n = std::string_view::npos);

// Copies the bytes of `s` to `out` (at most `size`); returns their number.
size_t signed_to_unsigned_char(std::string_view s, unsigned char *out, size_t size);

// string_to_html flags.
constexpr int HTML_NEWLINES = 1;  // newline -> "<br>", and long words broken
constexpr int HTML_SPACES = 2;    // space -> "&nbsp;"
constexpr int HTML_JSQUOTE = 4;   // backslash before ';.?/\[]{}()+*|$ instead

// HTML-escapes `s`: ", <, >, & become entities; with HTML_JSQUOTE the
// characters ';.?/\[]{}()+*|$ get a backslash before them instead. When
// `flags` is exactly HTML_NEWLINES, "<br>" is added after every
// `linelength` characters of a word (spaces reset the count; 0 breaks nothing;
// a negative length counts as its absolute value).
std::string string_to_html(std::string_view s, int flags, int linelength);
// Same, with the line length set by string_to_html_set_linelength.
std::string string_to_html(std::string_view s, int flags);
// Line length of the General settings for the overload above (default 0).
void string_to_html_set_linelength(int linelength);
int string_to_html_linelength();

// Substitutes @name@ variables in `buffer` from `map`: "@@" gives "@", a
// name is at most 62 characters (looked for among the 63 bytes after the
// "@"), a missing name is added to the map with an empty value. With
// `html_escape` the values are HTML-escaped (pages); without, inserted as
// they are (proxy auto-configuration and other non-HTML templates). Values
// are inserted literally, never scanned again.
void variables_parse(VARIABLES &map, Filebuf &buffer, bool html_escape = false);
std::string variables_parse(VARIABLES &map, std::string_view text, bool html_escape = false);

// ---- String lists -----------------------------------------------------------

inline size_t array_length(const std::vector<std::string> &a) {
    return a.size();
}
void array_add(std::vector<std::string> &a, std::string_view s);
// Removes every entry equal to `s`.
void array_delete(std::vector<std::string> &a, std::string_view s);
// 1 when an entry equals `s` exactly.
int array_find(const std::vector<std::string> &a, std::string_view s);
// Entries joined with `c` between them.
std::string array_merge(const std::vector<std::string> &a, char c);

// Splits a command line at runs of spaces; double- and single-quoted sections
// keep their spaces (quotes dropped); outside them a backslash takes the next
// character literally. An empty text gives no argument.
std::vector<std::string> cmdline_parse(std::string_view text);

// ---- Paths ------------------------------------------------------------------

// Drops "." components, lets ".." remove the component before it, joins with
// a leading "/" and keeps a trailing "/".
std::string resolve_path(std::string_view path);

// HTML breadcrumb of a directory path: a link to "/" and one link per
// component (names and links HTML-escaped).
std::string path_to_url(std::string_view path);

// ---- Sizes and permissions ----------------------------------------------------

// "%.1f GB" / "MB" / "KB" / "B".
std::string filesize(uint64_t n);
// `n` in the unit chosen by the same thresholds, with its sign; `unit` gets
// 'G', 'M', 'K' or 'B'.
double s_filesize(int64_t n, char &unit);
// "GB", "MB", "KB", "B"; "U" for any other letter.
const char *unit_to_string(char unit);

// Permission bits of an ls-style text ("-rwsr-xr-t"); 0 for text shorter than
// 10 characters.
unsigned mode_parse(std::string_view text);
// Inverse of mode_parse, always 10 characters beginning with "-".
std::string mode_create(unsigned mode);

// ---- FTP PORT arguments -----------------------------------------------------

// "h1,h2,h3,h4,p1,p2" for an IPv4 socket address.
std::string ftpport_create(const sockaddr_in &address);
// Inverse: exactly six decimal numbers, each 0..255, port not 0; nullopt
// otherwise.
std::optional<sockaddr_in> ftpport_parse(std::string_view text);

// ---- Time -------------------------------------------------------------------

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

// "January".."December" for 1..12, "Sunday".."Saturday" for 1..7, else
// "Invalid".
const char *month_name(int m);
const char *weekday_name(int d);

// 2 to the power n in 32-bit arithmetic; 1 for n <= 0.
uint32_t xpow(int n);

// ---- Status and error tables --------------------------------------------------

// Reason phrase for generated responses ("OK", "Not Found", ...; "Unknown").
const char *code_to_error(int code);
// Template page for an outbound failure code: -4 "badauth", -3 "nodns",
// -2 "noconnect", else "unknown".
const char *error_to_template(int code);
// Text of a directory-authentication result.
const char *qvane_ldaperror(int code);

// ---- Digests ----------------------------------------------------------------

// MD5 of `text` as 32 lower-case hexadecimal digits.
std::string md5_string(std::string_view text);
