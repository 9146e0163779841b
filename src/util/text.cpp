/*
 * Byte-level text helpers on std::string and std::string_view that hold no state of their own.
 * Case folding is ASCII-only through ascii_lower, which equal_nocase, s_strcasestr and
 * string_tolower share, and is_digits guards parse_bounded. Bytes above 0x7f pass through every
 * fold unchanged.
 */
#include "util/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/filebuf.h"

namespace {

// Adds 32 only for 'A' to 'Z', so the locale never matters and bytes above 0x7f are kept as they
// are.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool has_control_bytes(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        // Tab (0x09), CR and LF count as control bytes too.
        return b < 0x20 || b == 0x7f;
    });
}

bool utf8_valid(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto byte = static_cast<unsigned char>(s[i]);
        if (byte < 0x80) {
            i++;
            continue;
        }
        // The lead byte gives the sequence length: 0xc0-0xdf two, 0xe0-0xef three, 0xf0 and up
        // four. A continuation byte 0x80-0xbf in lead position gives 0 and fails.
        int length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 0;
        if (length == 0 || byte > 0xf4 || i + length > s.size()) return false;
        // 0x7f >> length keeps the lead's payload bits: five for two bytes (0x1f), four for three
        // (0x0f), three for four (0x07).
        uint32_t code = byte & (0x7f >> length);
        for (int k = 1; k < length; k++) {
            auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        // Indexed by length. Example: C0 80 decodes to 0, below 0x80, so the overlong form fails;
        // F4 90 80 80 decodes to 0x110000 and fails the upper bound.
        static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10ffff) return false;
        if ((code >= 0xd800 && code <= 0xdfff) || code == 0xfffe || code == 0xffff) return false;
        i += length;
    }
    return true;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Leading zeros are accepted ("007" gives 7); the ten-digit cap rejects longer texts before any
// arithmetic.
long parse_bounded(std::string_view s, long max) {
    if (!is_digits(s) || s.size() > 10) return -1;
    long v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v <= max ? v : -1;
}

// With n == 0 nothing is written, not even a NUL. Example: n = 4 and src "hello" leave "hel" and a
// NUL.
void s_strncpy(char *dst, const char *src, size_t n) {
    if (n == 0) return;
    size_t len = strnlen(src, n - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// Example: n = 8 and dst "abc" give used 3, so at most 4 bytes of src follow. A dst with no NUL in
// its first n-1 bytes just gets one at dst[n-1].
void s_strncat(char *dst, const char *src, size_t n) {
    if (n == 0) return;
    size_t used = strnlen(dst, n - 1);
    s_strncpy(dst + used, src, n - used);
}

size_t s_strnlen(const char *s, size_t n) {
    return strnlen(s, n);
}

void s_strip_char(std::string &s, char c, char r) {
    if (r == '\0') {
        size_t pos = s.find(c);
        if (pos != std::string::npos) s.resize(pos);
        return;
    }
    std::replace(s.begin(), s.end(), c, r);
}

// A non-empty hay with an empty needle gives 0.
size_t s_strcasestr(std::string_view hay, std::string_view needle) {
    if (hay.empty() || needle.size() > hay.size()) return std::string_view::npos;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (equal_nocase(hay.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

std::string &string_tolower(std::string &s) {
    for (char &c : s) c = ascii_lower(c);
    return s;
}

void string_append(std::string &s, std::string_view t) {
    s.append(t);
}

// Example: "a,,b," with ',' gives "a" and "b"; "" and ",," give one empty field, so a caller can
// always read the first.
std::vector<std::string> string_break(std::string_view s, char c) {
    std::vector<std::string> fields;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(c, pos);
        if (end == std::string_view::npos) end = s.size();
        if (end > pos) fields.emplace_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    if (fields.empty()) fields.emplace_back();
    return fields;
}

bool isip(std::string_view s) {
    if (s.empty()) return false;
    int dots = 0;
    for (char c : s) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

// Bytes 0x20 and below, and 0x7f and above, count as blank, so a text of only high bytes is empty.
bool isempty(std::string_view s, size_t n) {
    s = s.substr(0, std::min(n, s.size()));
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if (b == 0) break;
        if (b > 0x20 && b < 0x7f) return false;
    }
    return true;
}

// No terminator is added; bytes past `size` are dropped.
size_t signed_to_unsigned_char(std::string_view s, unsigned char *out, size_t size) {
    size_t n = std::min(s.size(), size);
    if (n > 0) memcpy(out, s.data(), n);
    return n;
}

void array_add(std::vector<std::string> &a, std::string_view s) {
    a.emplace_back(s);
}

void array_delete(std::vector<std::string> &a, std::string_view s) {
    std::erase_if(a, [s](const std::string &e) { return e == s; });
}

bool array_find(const std::vector<std::string> &a, std::string_view s) {
    return std::find(a.begin(), a.end(), s) != a.end();
}

std::string array_merge(const std::vector<std::string> &a, char c) {
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += c;
        out += a[i];
    }
    return out;
}

std::vector<std::string> cmdline_parse(std::string_view text) {
    std::vector<std::string> args;
    std::string current;
    bool have = false;  // an argument is open (quotes alone open an empty one)
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else
                current += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            have = true;
        } else if (c == '\\' && i + 1 < text.size()) {
            current += text[++i];
            have = true;
        } else if (c == ' ') {
            if (have) args.push_back(std::move(current));
            current.clear();
            have = false;
        } else {
            current += c;
            have = true;
        }
    }
    if (have) args.push_back(std::move(current));
    return args;
}
