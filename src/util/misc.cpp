/*
 * Holds the proxy's text, URL, path, size, time and lookup-table helpers, all free functions on
 * strings and standard C structures. url_parse splits a URL into scheme, credentials, host, port
 * and path, and checks each part raw and %-decoded for control bytes. url_create, urlcmp and the
 * encode and decode functions work on the same pieces. HTML escaping and @name@ substitution share
 * a line length held in an atomic. The other groups convert sizes, permission strings, FTP PORT
 * arguments, timevals and HTTP dates, and map codes to fixed strings.
 */
#include "util/misc.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "util/clock.h"
#include "util/filebuf.h"

namespace {

// Only ASCII A to Z change, so the result does not depend on the locale.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Sizes are compared first, so a string never equals a longer string it is a prefix of.
bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// -1 marks a non-hex character; callers test for >= 0 before using the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal value of a digit string no larger than `max`; -1 otherwise.
long parse_bounded(std::string_view s, long max) {
    // Empty text, non-digits and more than ten digits give -1 before the loop; with max 65535,
    // "65536" also gives -1.
    if (!is_digits(s) || s.size() > 10) return -1;
    long v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v <= max ? v : -1;
}

// Checks a URL component both as it stands and %-decoded: credentials, hosts
// and paths end up decoded in FTP commands, SOCKS requests and log lines.
bool component_ok(std::string_view s) {
    // Checking the decoded form as well catches "%0a", not only a raw newline.
    return !has_control_bytes(s) && !has_control_bytes(url_decode(s));
}

std::atomic<int> html_linelength{0};

// Longest variable name between two "@".
constexpr size_t VARIABLE_NAME_MAX = 62;

// With text[i] == '@' opening a variable (not "@@"): sets `name` and returns
// where scanning resumes, just after the closing "@", or one byte after an
// unterminated name (that byte is dropped).
size_t variable_at(std::string_view text, size_t i, std::string_view &name) {
    size_t window = std::min(VARIABLE_NAME_MAX + 1, text.size() - i - 1);
    std::string_view following = text.substr(i + 1, window);
    size_t close = following.find('@');
    name = close == std::string_view::npos ? following : following.substr(0, close);
    return i + name.size() + 2;
}

// Value of variable `name`, adding a missing name with an empty value.
const std::string &variable_value(VARIABLES &map, std::string_view name) {
    return map.try_emplace(std::string(name)).first->second;
}

}  // namespace

// ---- URLs -------------------------------------------------------------------

bool has_control_bytes(std::string_view s) {
    // Matches C0 controls and DEL; bytes 0x80 and above pass.
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// Compared without case; any scheme other than http or ftp has no default port and gets 0.
int protocol_port(std::string_view scheme) {
    if (equal_nocase(scheme, "http")) return 80;
    if (equal_nocase(scheme, "ftp")) return 21;
    return 0;
}

void url_strip(std::string &s) {
    // Removes every space and control byte anywhere in the string, not only at the ends.
    std::erase_if(s, [](char c) { return static_cast<unsigned char>(c) < 0x21; });
}

std::string url_path_fix(std::string_view path) {
    // The fragment is cut before stripping, so "/a b#x" becomes "/ab".
    std::string fixed(path.substr(0, path.find('#')));
    url_strip(fixed);
    return fixed;
}

const char *url_error_string(UrlError why) {
    switch (why) {
        case URL_OK:
            return "valid URL";
        case URL_MALFORMED:
            return "malformed URL";
        case URL_BAD_PORT:
            return "invalid port in URL";
        case URL_INVALID:
            return "control characters in URL";
        case URL_TOO_LONG:
            return "URL too long";
    }
    // Reached only for a value outside the enumeration.
    return "invalid URL";
}

std::optional<URL> url_parse(std::string_view text, UrlError *why) {
    UrlError dummy;
    // With a null why, the error is written to dummy, so fail never needs a null check.
    UrlError &error = why ? *why : dummy;
    error = URL_OK;
    auto fail = [&error](UrlError e) -> std::optional<URL> {
        error = e;
        return std::nullopt;
    };
    if (text.size() > URL_MAX_LENGTH) return fail(URL_TOO_LONG);

    URL url;
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(URL_MALFORMED);
    url.proto = std::string(text.substr(0, colon));
    // The scheme goes into request lines towards parent proxies: only the
    // characters a scheme may have.
    if (!std::all_of(url.proto.begin(), url.proto.end(), [](char c) {
            return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        return fail(URL_MALFORMED);
    }
    string_tolower(url.proto);
    // "scheme:" must be followed by "//": anything else would let the first
    // two bytes of a name vanish ("http:xxevil.example").
    if (text.substr(colon + 1, 2) != "//") return fail(URL_MALFORMED);
    std::string_view rest = text.substr(colon + 3);

    // The authority ends at the path, or at a query or fragment that follows
    // the host directly ("http://host?q").
    size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view path = rest.substr(authority_end);

    // The last "@" splits credentials from host, so a user or password may hold "@". A ":" and a
    // nonempty password are required, so "user@host" is malformed.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view credentials = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        size_t sep = credentials.find(':');
        if (sep == std::string_view::npos) return fail(URL_MALFORMED);
        std::string_view user = credentials.substr(0, sep);
        std::string_view password = credentials.substr(sep + 1);
        if (password.empty()) return fail(URL_MALFORMED);
        if (user.size() > URL_MAX_CREDENTIAL || password.size() > URL_MAX_CREDENTIAL)
            return fail(URL_TOO_LONG);
        if (!component_ok(user) || !component_ok(password)) return fail(URL_INVALID);
        url.user = std::string(user);
        url.password = std::string(password);
    }

    // Bytes below 0x21 never belong to a host name: they are dropped before
    // the host and port are told apart.
    std::string hostport(authority);
    url_strip(hostport);
    // A bracketed IPv6 literal keeps its colons.
    size_t port_colon = std::string::npos;
    // In "[::1]:8080" the port colon is the byte after "]", and any other byte there is malformed;
    // "[::1]" alone takes the scheme default.
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos) return fail(URL_MALFORMED);
        if (close + 1 < hostport.size()) {
            if (hostport[close + 1] != ':') return fail(URL_MALFORMED);
            port_colon = close + 1;
        }
    } else {
        port_colon = hostport.find(':');
    }
    if (port_colon != std::string::npos) {
        // Empty, non-digit and over-65535 ports give -1, and the test below also refuses 0, so
        // "host:" and "host:0" both give URL_BAD_PORT.
        long port = parse_bounded(std::string_view(hostport).substr(port_colon + 1), 65535);
        if (port < 1) return fail(URL_BAD_PORT);
        url.port = static_cast<int>(port);
    } else {
        url.port = protocol_port(url.proto);
    }

    // With no port, npos keeps the whole string; a bracketed literal keeps its brackets in host.
    url.host = hostport.substr(0, port_colon);
    string_tolower(url.host);
    if (!component_ok(url.host)) return fail(URL_INVALID);
    if (url.host.empty()) return fail(URL_MALFORMED);

    if (!path.empty()) {
        url.file = url_path_fix(path);
        // The path always starts with "/": "?q" becomes "/?q", and "#frag", which strips to
        // nothing, becomes "/".
        if (url.file.empty() || url.file[0] != '/') url.file.insert(0, "/");
        if (!component_ok(url.file)) return fail(URL_INVALID);
    }
    return url;
}

std::string url_create(const URL &url) {
    return url.proto + "://" + url.host + ":" + std::to_string(url.port) + url.file;
}

int urlcmp(const URL &a, const URL &b) {
    // Credentials count only when both URLs carry them, so a URL without a user matches one with
    // any user. Case is ignored only for scheme and host, and the path must match exactly.
    if (a.user && b.user && *a.user != *b.user) return 0;
    if (a.password && b.password && *a.password != *b.password) return 0;
    if (a.port != b.port) return 0;
    if (!equal_nocase(a.proto, b.proto) || !equal_nocase(a.host, b.host)) return 0;
    return a.file == b.file ? 1 : 0;
}

std::string url_encode(std::string_view text, size_t n) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    text = text.substr(0, std::min(n, text.size()));
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        // Encoding stops at the first NUL as well as after n bytes.
        if (b == 0) break;
        if (b == ' ') {
            out += '+';
        } else if (b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') ||
                   (b >= 'A' && b <= 'Z') || strchr(",-./", b) != nullptr) {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xf];
        }
    }
    return out;
}

namespace {

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string url_decode(std::string_view text, size_t n) {
    // "+" becomes a space here, as in form data; url_unescape keeps "+" as it is.
    return percent_decode(text.substr(0, std::min(n, text.size())), true);
}

std::string url_unescape(std::string_view text) {
    return percent_decode(text, false);
}

// ---- Strings ----------------------------------------------------------------

void s_strncpy(char *dst, const char *src, size_t n) {
    // n is the full size of dst: at most n - 1 bytes are copied and a terminator always follows; n
    // of 0 writes nothing.
    if (n == 0) return;
    size_t len = strnlen(src, n - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

void s_strncat(char *dst, const char *src, size_t n) {
    if (n == 0) return;
    // The append starts at the current end, capped at n - 1, and the room left, n - used, includes
    // the terminator.
    size_t used = strnlen(dst, n - 1);
    s_strncpy(dst + used, src, n - used);
}

size_t s_strnlen(const char *s, size_t n) {
    return strnlen(s, n);
}

void s_strip_char(std::string &s, char c, char r) {
    // A NUL replacement cuts the string at the first c instead of replacing.
    if (r == '\0') {
        size_t pos = s.find(c);
        if (pos != std::string::npos) s.resize(pos);
        return;
    }
    std::replace(s.begin(), s.end(), c, r);
}

size_t s_strcasestr(std::string_view hay, std::string_view needle) {
    // An empty hay gives npos even for an empty needle; otherwise an empty needle matches at 0.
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

std::vector<std::string> string_break(std::string_view s, char c) {
    std::vector<std::string> fields;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(c, pos);
        if (end == std::string_view::npos) end = s.size();
        // Empty fields are skipped, so "a//b/" gives "a" and "b".
        if (end > pos) fields.emplace_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    // Text with no nonempty field gives one empty string, never an empty vector.
    if (fields.empty()) fields.emplace_back();
    return fields;
}

int isip(std::string_view s) {
    // Returns 1 only for digits and dots with exactly three dots.
    if (s.empty()) return 0;
    int dots = 0;
    for (char c : s) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return 0;
    }
    return dots == 3 ? 1 : 0;
}

// 1 when no visible ASCII byte (0x21 to 0x7e) comes before the first NUL or the end of the first n
// bytes.
int isempty(std::string_view s, size_t n) {
    s = s.substr(0, std::min(n, s.size()));
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if (b == 0) break;
        if (b > 0x20 && b < 0x7f) return 0;
    }
    return 1;
}

size_t signed_to_unsigned_char(std::string_view s, unsigned char *out, size_t size) {
    // Copies at most size bytes, adds no terminator and returns the count copied.
    size_t n = std::min(s.size(), size);
    if (n > 0) memcpy(out, s.data(), n);
    return n;
}

void string_to_html_set_linelength(int linelength) {
    html_linelength.store(linelength);
}
int string_to_html_linelength() {
    return html_linelength.load();
}

std::string string_to_html(std::string_view s, int flags) {
    return string_to_html(s, flags, html_linelength.load());
}

std::string string_to_html(std::string_view s, int flags, int linelength) {
    // A length of 0 has no multiple: such a setting breaks nothing.
    long step = linelength < 0 ? -static_cast<long>(linelength) : linelength;
    // Only plain HTML_NEWLINES turns on the counter; with HTML_SPACES added, newlines still become
    // "<br>" but words are never broken.
    bool breaking = flags == HTML_NEWLINES && step > 0;
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    long counter = 0;
    for (char c : s) {
        if ((flags & HTML_JSQUOTE) && strchr("';.?/\\[]{}()+*|$", c) != nullptr && c != '\0') {
            out += '\\';
            out += c;
        } else if (c == '"') {
            out += "&quot;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            out += "&amp;";
        } else if ((flags & HTML_NEWLINES) && c == '\n') {
            out += "<br>";
        } else if ((flags & HTML_SPACES) && c == ' ') {
            out += "&nbsp;";
        } else {
            out += c;
        }
        if (breaking) {
            // The count restarts at each space, so only runs without spaces are broken.
            if (c == ' ') counter = 0;
            ++counter;
            if (counter % step == 0) out += "<br>";
        }
    }
    return out;
}

std::string variables_parse(VARIABLES &map, std::string_view text, bool html_escape) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '@') {
            out += text[i++];
            continue;
        }
        // "@@" is tested before a name is read, so "a@@b" gives "a@b".
        if (i + 1 < text.size() && text[i + 1] == '@') {
            out += '@';
            i += 2;
            continue;
        }
        std::string_view name;
        // For an unterminated name at the end of the text the returned index can be one past the
        // end, which simply ends the loop.
        i = variable_at(text, i, name);
        if (name.empty()) continue;
        const std::string &value = variable_value(map, name);
        // Values are escaped with a line length of 0, so no "<br>" ever enters a value.
        if (!value.empty()) out += html_escape ? string_to_html(value, 0, 0) : value;
    }
    return out;
}

void variables_parse(VARIABLES &map, Filebuf &buffer, bool html_escape) {
    std::string text = variables_parse(map, buffer.view(), html_escape);
    Filebuf result;
    result.Add(text);
    result.Shorten();
    buffer.Swap(result);
}

// ---- String lists -----------------------------------------------------------

void array_add(std::vector<std::string> &a, std::string_view s) {
    a.emplace_back(s);
}

void array_delete(std::vector<std::string> &a, std::string_view s) {
    // Removes every equal entry, not only the first.
    std::erase_if(a, [s](const std::string &e) { return e == s; });
}

int array_find(const std::vector<std::string> &a, std::string_view s) {
    return std::find(a.begin(), a.end(), s) != a.end() ? 1 : 0;
}

// Joins with c between entries; an empty list gives an empty string.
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
    // Example: a "b c" '' yields a, b c and an empty third argument, because the quotes open it.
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

// ---- Paths ------------------------------------------------------------------

std::string resolve_path(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    // The <= lets the loop run once after the last "/", so the final component is handled too.
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (part == "..") {
            // ".." at the root is dropped, so the result never climbs above "/".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    // An empty result becomes "/", and a trailing "/" is kept: "/a/./b/../c/" gives "/a/c/".
    if (out.empty() || (!path.empty() && path.back() == '/')) out += '/';
    return out;
}

std::string path_to_url(std::string_view path) {
    std::string out = "<a href=\"/\">/</a>";
    std::string link = "/";
    for (const auto &part : string_break(path, '/')) {
        if (part.empty()) continue;
        link += part;
        link += '/';
        out += "<a href=\"" + string_to_html(link, 0, 0) + "\">" + string_to_html(part, 0, 0) +
               "/</a>";
    }
    return out;
}

// ---- Sizes and permissions ----------------------------------------------------

namespace {
struct SizeUnit {
    char letter;
    double divisor;
};
// Each threshold is one below a power of 1024, so exactly 1024 bytes is "1.0 KB".
SizeUnit size_unit(uint64_t magnitude) {
    if (magnitude > 1073741823ULL) return {'G', 1073741824.0};
    if (magnitude > 1048575ULL) return {'M', 1048576.0};
    if (magnitude > 1023ULL) return {'K', 1024.0};
    return {'B', 1.0};
}
}  // namespace

std::string filesize(uint64_t n) {
    // filesize(1536) prints "1.5 KB".
    SizeUnit unit = size_unit(n);
    char text[64];
    snprintf(text, sizeof text, "%.1f %s", static_cast<double>(n) / unit.divisor,
             unit_to_string(unit.letter));
    return text;
}

double s_filesize(int64_t n, char &unit) {
    // The sign is removed in unsigned arithmetic, so INT64_MIN still has a defined size; the
    // result keeps the sign: -2048 gives -2.0 with unit 'K'.
    uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    SizeUnit u = size_unit(magnitude);
    unit = u.letter;
    return static_cast<double>(n) / u.divisor;
}

const char *unit_to_string(char unit) {
    switch (unit) {
        case 'G':
            return "GB";
        case 'M':
            return "MB";
        case 'K':
            return "KB";
        case 'B':
            return "B";
        default:
            // Letters that size_unit never returns map to "U".
            return "U";
    }
}

unsigned mode_parse(std::string_view text) {
    // Expects ls-style text such as "-rwxr-xr-x"; the first character is ignored and shorter text
    // gives 0.
    if (text.size() < 10) return 0;
    unsigned mode = 0;
    static const unsigned bits[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    static const char letters[9] = {'r', 'w', 'x', 'r', 'w', 'x', 'r', 'w', 'x'};
    for (int i = 0; i < 9; ++i)
        if (text[i + 1] == letters[i]) mode |= bits[i];
    // 's' at the owner execute place sets setuid and owner execute; 'S' at the group place sets
    // setgid and group execute; 't' at the last place sets sticky and other execute.
    if (text[3] == 's') mode |= 04000 | 0100;
    if (text[6] == 'S') mode |= 02000 | 010;
    if (text[9] == 't') mode |= 01000 | 01;
    return mode;
}

std::string mode_create(unsigned mode) {
    // The type character is always '-'; special bits overwrite the execute letter, so 04755 gives
    // "-rwsr-xr-x".
    std::string text = "----------";
    static const unsigned bits[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    static const char letters[9] = {'r', 'w', 'x', 'r', 'w', 'x', 'r', 'w', 'x'};
    for (int i = 0; i < 9; ++i)
        if (mode & bits[i]) text[i + 1] = letters[i];
    if (mode & 04000) text[3] = 's';
    if (mode & 02000) text[6] = 'S';
    if (mode & 01000) text[9] = 't';
    return text;
}

// ---- FTP PORT arguments -----------------------------------------------------

std::string ftpport_create(const sockaddr_in &address) {
    auto *a = reinterpret_cast<const unsigned char *>(&address.sin_addr.s_addr);
    unsigned port = ntohs(address.sin_port);
    char text[64];
    snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], port >> 8,
             port & 0xff);
    putlog(LOG_DEBUGGING | LOG_NETWORK, "ftp: ftpport_create: %s", text);
    return text;
}

std::optional<sockaddr_in> ftpport_parse(std::string_view text) {
    long v[6];
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        size_t end = text.find(',', pos);
        // The first five fields must end at a comma and the sixth must run to the end, so fewer or
        // more than six fields fail.
        if ((i < 5) == (end == std::string_view::npos)) return std::nullopt;
        if (end == std::string_view::npos) end = text.size();
        v[i] = parse_bounded(text.substr(pos, end - pos), 255);
        if (v[i] < 0) return std::nullopt;
        pos = end + 1;
    }
    // High byte times 256 plus low byte: fields "4,1" give port 1025; port 0 is refused.
    unsigned port = static_cast<unsigned>(v[4] * 256 + v[5]);
    if (port == 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    auto *a = reinterpret_cast<unsigned char *>(&address.sin_addr.s_addr);
    for (int i = 0; i < 4; ++i) a[i] = static_cast<unsigned char>(v[i]);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// ---- Time -------------------------------------------------------------------

int64_t timeval_diff_us(const timeval &a, const timeval &b) {
    // Positive when b is later than a; a negative microsecond difference is absorbed by the sum.
    return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000 +
           (static_cast<int64_t>(b.tv_usec) - a.tv_usec);
}

int64_t timeval_diff_ms(const timeval &a, const timeval &b) {
    // Integer division truncates toward zero, so -1500 microseconds gives -1 ms.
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
    // Hours are not wrapped and the fraction is hundredths: 3725 s and 500000 us give
    // "01:02:05.50".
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
    // timegm reads tm as UTC, whatever the local time zone.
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
    // m is 1-based, so 1 is January.
    return m >= 1 && m <= 12 ? kMonths[m - 1] : "Invalid";
}
const char *weekday_name(int d) {
    // d is 1-based, so 1 is Sunday.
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
    // Formats are tried in order; a match that leaves anything but spaces or tabs is rejected and
    // the next format is tried.
    for (const char *format : formats) {
        struct tm tm {};
        const char *end = strptime(copy.c_str(), format, &tm);
        if (end == nullptr) continue;
        while (*end == ' ' || *end == '\t') ++end;
        if (*end != '\0') continue;
        // The parsed fields are taken as UTC.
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
    // The modulo keeps the weekday and month indices inside their tables.
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
             tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return text;
}

uint32_t xpow(int n) {
    uint32_t v = 1;
    // Doubles n times and stops once the value wraps to 0: xpow(31) is 2147483648, 32 and above
    // give 0, and n of 0 or less gives 1.
    for (int i = 0; i < n && v != 0; ++i) v *= 2;
    return v;
}

// ---- Status and error tables --------------------------------------------------

const char *code_to_error(int code) {
    // Codes not listed give "Unknown".
    switch (code) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Document Moved";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 407:
            return "Proxy Authentication Required";
        case 500:
            return "Internal Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Service Temporarily Unavailable";
        case 503:
            return "Connection Failed";
        case 530:
            return "Login incorrect";
        default:
            return "Unknown";
    }
}

const char *error_to_template(int code) {
    // Negative error codes pick a template name; every other code gives "unknown".
    switch (code) {
        case -4:
            return "badauth";
        case -3:
            return "nodns";
        case -2:
            return "noconnect";
        default:
            return "unknown";
    }
}

const char *qvane_ldaperror(int code) {
    // Codes outside -1 to 1 give "OK".
    switch (code) {
        case -1:
            return "Authentication could not be performed";
        case 0:
            return "Authentication failed";
        case 1:
            return "Authentication successful";
        default:
            return "OK";
    }
}

// ---- Digests ----------------------------------------------------------------

std::string md5_string(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Each digest byte becomes two lowercase hex digits, so an MD5 gives 32 characters.
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}
