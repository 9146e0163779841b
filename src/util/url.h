// URLs: the parsed record shared by the request path, the FTP gateway, the
// cache and the filters; parsing and printing it; percent-encoding; the
// default port of a scheme; and path normalisation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct URL {
    std::optional<std::string> user;      // from a user:password@ prefix
    std::optional<std::string> password;  // present whenever user is
    std::string proto;                    // scheme, lower case
    std::string host;                     // lower case, no bytes below 0x21
    std::string file = "/";               // path and query; never a fragment
    int port = 0;                         // explicit port, else the scheme's default, else 0
};

// Why url_parse refused a text. URL_MALFORMED, URL_BAD_PORT and URL_INVALID
// become 400 "invalid url" on the request path, URL_TOO_LONG becomes 414.
enum UrlError {
    URL_OK = 0,
    URL_MALFORMED,  // no scheme, no authority, bad user:password prefix
    URL_BAD_PORT,   // port not a number in 1..65535 followed by "/" or the end
    URL_INVALID,    // host, user, password or path holds control bytes (raw or %-encoded)
    URL_TOO_LONG,   // longer than URL_MAX_LENGTH, or a user or password over 128
};

// Longest URL text that is parsed; longer ones are refused, never cut.
constexpr size_t URL_MAX_LENGTH = 8192;
// Longest user name and password in a URL.
constexpr size_t URL_MAX_CREDENTIAL = 128;

// Parses "scheme://[user:password@]host[:port][/path]". Returns the URL, or
// nullopt with the reason in `*why` (when given) for a malformed text (also a
// scheme with characters other than letters, digits, "+", "-", "."), a bad
// port, control bytes in the host, user, password or path (raw or
// %-encoded; raw ones in host and path are dropped as url_path_fix does), or
// a text over URL_MAX_LENGTH. Scheme and host are lower-cased; a missing
// path is "/"; a missing port is protocol_port(scheme).
std::optional<URL> url_parse(std::string_view text, UrlError *why = nullptr);

// Where the authority of `text` (a URL from the end of its "//") ends: the
// first '/', '?' or '#' at or after `from`, npos when there is none. As
// find_first_of("/?#"), without a library search for every byte.
size_t url_authority_end(std::string_view text, size_t from = 0);

// Path without its fragment and without any byte below 0x21.
std::string url_path_fix(std::string_view path);

// Removes every byte below 0x21 from `s`.
void url_strip(std::string &s);

// "proto://host:port/file", always with the port, never cut.
std::string url_create(const URL &url);

// True when `a` and `b` name the same resource: users and passwords compared only
// when both sides have one; ports equal; proto and host equal ignoring case;
// file equal exactly.
bool urlcmp(const URL &a, const URL &b);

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

// Drops "." components, lets ".." remove the component before it, joins with
// a leading "/" and keeps a trailing "/".
std::string resolve_path(std::string_view path);
