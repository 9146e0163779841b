// Records of a parsed HTTP (or ICAP) header: HEADER and its lines
// HTTP_HEADER, with their type, flag and limit constants. Functions that
// parse, read and write them are declared in http/http_header.h.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The message that bytes on a connection belong to: a request goes from the
// client upstream, a response from upstream to the client. Reading a request
// reads the client; sending one writes to the upstream server.
enum class Direction { REQUEST, RESPONSE };

// `HEADER::type`.
enum HeaderType : int {
    HEADER_CONNECT = 0,        // CONNECT request
    HEADER_RESPONSE = 1,       // HTTP response
    HEADER_ABSOLUTE = 2,       // request in absolute form (to a proxy)
    HEADER_ORIGIN = 3,         // request in origin form (transparent, path only)
    HEADER_ICAP_REQUEST = 4,   // ICAP request
    HEADER_ICAP_RESPONSE = 5,  // ICAP responses
    HEADER_ICAP_RESPONSE2 = 6,
};

// `HEADER::header_flags`.
constexpr int HEADER_FILTERED = 0x1;          // write filtered_lines instead of lines
constexpr int HEADER_CONTENT_LENGTH = 0x2;    // Content-Length present
constexpr int HEADER_NO_PORT = 0x4;           // the request URL named no port
constexpr int HEADER_AUTH = 0x8;              // authentication involved
constexpr int HEADER_BODY_UNREAD = 0x100000;  // request body not yet read

// Size limits of header text.
constexpr size_t HEADER_BLOCK_MAX = 81920;     // a header block read from a socket
constexpr size_t HEADER_LINE_MAX = 16385;      // one header line when parsed
constexpr size_t HEADER_METHOD_MAX = 24;       // request method
constexpr size_t HEADER_TARGET_MAX = 2048;     // request target
constexpr size_t HEADER_PROTOCOL_MAX = 10;     // protocol word of a request line
constexpr size_t HEADER_STATUS_MAX = 255;      // status line of a response
constexpr size_t HEADER_CREDENTIAL_MAX = 128;  // user name or password in a URL

// One header line.
struct HTTP_HEADER {
    // 1: written out from the list unchanged; 0: the proxy writes this header
    // itself from a HEADER member, or drops it.
    int flag = 1;
    std::string name;   // as received
    std::string value;  // leading blanks removed

    bool operator==(const HTTP_HEADER &) const = default;
};

// A parsed request or response header. Texts are empty when absent.
struct HEADER {
    std::string raw;  // the header block as received, with its blank line
    std::string url;  // "proto://host:port/file", built by header_complete
    int type = HEADER_ORIGIN;
    int version = 1;  // 0 HTTP/0.9 (responses), 1 HTTP/1.0 or other, 2 HTTP/1.1
    int port = 0;
    int code = -1;  // response status
    size_t content_length = 0;
    int chunked = 0;
    int keepalive = -1;        // Connection: 1 keep-alive, 0 close, -1 not given
    int proxy_keepalive = -1;  // Proxy-Connection, same values

    std::string user, password;  // credentials from the request URL, decoded
    std::string method;
    std::string proto;  // lower case scheme; "connect" for CONNECT
    std::string host;   // decoded, lower case
    std::string file;   // path and query

    std::string referer, user_agent, location, content_type, content_encoding, accept_encoding,
        www_authenticate, authorization, range, proxy_authenticate, proxy_authorization,
        host_header, cache_control, expires, if_modified_since, last_modified, x_cache,
        x_forwarded_for, via, encapsulated;
    std::string mime_type;     // Content-Type up to the first ";"
    std::string warning, age;  // written as Warning and Age (set by the cache)

    std::vector<HTTP_HEADER> lines;           // every line received, in order
    std::vector<HTTP_HEADER> filtered_lines;  // output of the header filter
    int header_flags = 0;

    bool operator==(const HEADER &) const = default;
};
