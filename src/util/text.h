// Text helpers: fixed C buffers, case-insensitive search and comparison,
// splitting and lists of strings, command lines, control-byte checks and
// @name@ template variables.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class Filebuf;

// Template variables by name ("HTTP_HOST", "FILTER", ...).
using VARIABLES = std::map<std::string, std::string>;

// True when `s` holds a control byte (below 0x20, or 0x7f): such a value is
// never written into a request line, header, command or log line.
bool has_control_bytes(std::string_view s);

// True when `s` is well-formed UTF-8 holding only characters an XML document
// may carry: no overlong forms, surrogates, values above U+10FFFF, or the
// non-characters U+FFFE and U+FFFF. Control bytes are the caller's to judge.
bool utf8_valid(std::string_view s);

// True when `a` and `b` are equal ignoring ASCII case.
bool equal_nocase(std::string_view a, std::string_view b);

// `text` without the blanks (spaces and tabs) at either end.
std::string_view trim_blanks(std::string_view text);

// Decimal value of a string of at most 10 digits that is no larger than
// `max`; -1 for anything else (empty, a sign, another character).
long parse_bounded(std::string_view s, long max);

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

// True when `s` holds only digits and dots with exactly three dots.
bool isip(std::string_view s);

// True when the first `n` bytes of `s` (up to a NUL) hold no printable
// non-space character.
bool isempty(std::string_view s, size_t n = std::string_view::npos);

// Copies the bytes of `s` to `out` (at most `size`); returns their number.
size_t signed_to_unsigned_char(std::string_view s, unsigned char *out, size_t size);

// ---- String lists -----------------------------------------------------------

inline size_t array_length(const std::vector<std::string> &a) {
    return a.size();
}
void array_add(std::vector<std::string> &a, std::string_view s);
// Removes every entry equal to `s`.
void array_delete(std::vector<std::string> &a, std::string_view s);
// True when an entry equals `s` exactly.
bool array_find(const std::vector<std::string> &a, std::string_view s);
// Entries joined with `c` between them.
std::string array_merge(const std::vector<std::string> &a, char c);

// Splits a command line at runs of spaces; double- and single-quoted sections
// keep their spaces (quotes dropped); outside them a backslash takes the next
// character literally. An empty text gives no argument.
std::vector<std::string> cmdline_parse(std::string_view text);
