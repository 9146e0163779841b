// The parsed URL record shared by the request path, the FTP gateway, the
// cache and the filters. Functions that work on it are in misc.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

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
