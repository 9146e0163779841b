// HTTP header reader, parser and writer over the records of header.h.
// Parsing works on text so that it can be tested and fuzzed without sockets.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/header_t.h"
#include "util/variables.h"

class HeaderSlot;

struct CONNECTION_T;
class Filebuf;

// Why a request header was refused.
enum class HeaderError {
    None,
    Malformed,   // request line unreadable, bad header name, control bytes: 400
    Framing,     // ambiguous body length, obs-fold: 400 (request smuggling)
    InvalidUrl,  // control bytes in the decoded URL, bad port or host: 400
    UrlTooLong,  // request target over its limit: 414
    TooLong,     // header line or block over its limit: 400
};

// HTTP status with which a request refused for `error` is answered.
int header_error_status(HeaderError error);
// Reason text of the access-log record for `error` ("invalid headers",
// "invalid url", ...).
const char *header_error_reason(HeaderError error);

// Ways of writing a header (header_build, header_send).
enum HeaderSendMode : int {
    HEADER_TO_ORIGIN = 0,         // request line with the path only
    HEADER_TO_PROXY = 1,          // request to an upstream proxy: absolute URL
    HEADER_TO_CLIENT = 2,         // response to the client
    HEADER_TO_ICAP = 3,           // first line and lines only
    HEADER_TO_CLIENT_CACHED = 5,  // response to the client (from the cache)
};

// Connection state that the writer reads and decides on.
struct HeaderWriteContext {
    int keepalive_client = 1;                   // cleared for a response without a length
    int keepalive_server = 1;                   // "Connection:" towards upstream
    std::string proxy_authorization;            // sent to an upstream proxy (mode 1)
    int client_request_type = HEADER_ABSOLUTE;  // chooses Connection or Proxy-Connection
    // The connection the header is written for: its Cookie and Set-Cookie
    // lines go through the cookie filter. Null: they are written as they are.
    const CONNECTION_T *connection = nullptr;
    bool head_request = false;  // the response answers HEAD: it has no body
};

// Decides one Cookie or Set-Cookie line of `header` while it is written for
// `connection`: returns the value to write, or nothing when the line is
// refused (the filter logs it).
using CookieLineFilter = std::optional<std::string> (*)(const CONNECTION_T &connection,
                                                        const HEADER &header,
                                                        const HTTP_HEADER &line);
// Installs the cookie filter of the writer, once at start-up (the cookie
// section does it); null removes it.
void header_cookie_filter_install(CookieLineFilter filter);

// How the writer sends the lines of `header` named `name`: from the line
// list (neither field set), from a member it writes itself (`member`), or
// not as received at all: lines that frame the message (length, codings,
// host, connection) are the proxy's own business and no filter changes them.
struct HeaderLineOwner {
    bool framing = false;
    std::string *member = nullptr;
};
HeaderLineOwner header_line_owner(HEADER &header, std::string_view name);

// The header filter's pass over the connection's request header
// (Direction::REQUEST) or response header: afterwards the writer sends the
// lines it kept and added. Defined by the header-filtering section
// (policy/header_filter.cpp), called through http/policy_hooks.h.
void header_filter(CONNECTION_T *connection, Direction direction);

// Returns an empty record: code -1, no keep-alive given, no lines. It may be
// one given back by header_recycle on this thread, emptied.
std::unique_ptr<HEADER> header_new();
// Gives a record no one reads any more back to this thread's spares for
// header_new, which keep the room of its block and line lists (a keep-alive
// connection parses two headers per request); a large one is freed.
void header_recycle(std::unique_ptr<HEADER> header);
// Returns an independent copy of `header`.
std::unique_ptr<HEADER> http_header_dup(const HEADER &header);

// Returns the parsed request, or null when it is refused; `error` (optional)
// tells why. Requests whose body length is ambiguous are refused here.
std::unique_ptr<HEADER> http_header_parse_request(std::string_view text,
                                                  HeaderError *error = nullptr);
// Returns the parsed response, or null when its status line or framing is
// unusable. A text without a status line is an HTTP/0.9 response (code 200).
std::unique_ptr<HEADER> http_header_parse_response(std::string_view text);
// Parses the header lines after the first line into `header`. Returns
// HeaderError::None, or why the lines are refused (`request` selects the
// strict rules of requests).
HeaderError http_header_list_parse(HEADER &header, std::string_view text, bool request);

// Sets `url` to "proto://host:port/file".
void header_complete(HEADER &header);
// The absolute URL that the request line to a parent proxy carries:
// credentials (only as a user and password pair, percent-encoded), host, the
// port unless the scheme has none, and the path.
std::string header_proxy_target(const HEADER &request);
// Checks that the URL this proxy would write for `request` (an absolute-form
// request) reads back as the same scheme, host, port, path and credentials,
// so that a parent fetches what the rules checked. Returns
// HeaderError::None, UrlTooLong when the written URL would exceed the
// request-target limit, or InvalidUrl when it would read differently.
HeaderError header_target_check(const HEADER &request);
// Returns 1 (response) when the text starts with "HTTP/" in any case, else 3.
int header_type(const char *text, size_t length);
// Returns the length of the header block at `text`: up to and including the
// LF that ends the blank line, or up to a NUL or `max`.
size_t header_length(const char *text, size_t max);
// True when the text up to `position` ends with a blank line.
bool detect_end_of_headers(const char *text, size_t position);

// Returns the header as text in the form `mode` asks for; may clear
// `context.keepalive_client` (a response without a length ends the connection).
std::string header_build(HEADER &header, int mode, HeaderWriteContext &context);
// The same text written over `out` (which keeps its storage).
void header_build_into(std::string &out, HEADER &header, int mode, HeaderWriteContext &context);

// Returns an interim (1xx) response as it goes on to a client: an HTTP/1.1
// status line with the received reason (or a plain one) and the received
// fields less the hop-by-hop ones (Connection and the fields it names,
// Keep-Alive, Proxy-Connection, Transfer-Encoding, TE, Trailer, Upgrade,
// Content-Length).
std::string header_interim_build(const HEADER &interim);

// Returns the header text fit for a log: the values of Authorization,
// Proxy-Authorization, Cookie and Set-Cookie lines and a password in the
// request URL are shown as "[hidden]".
std::string header_log_text(std::string_view text);

// Adds this proxy's entry to the request's Via: its `name` (via_own_name)
// and version.
void via_header_update(HEADER &request, std::string_view name);
// Sets the response's X-Cache to record a "MISS" or "HIT" of this proxy.
void xcache_header_update(HEADER &response, bool miss);
// Sets If-Modified-Since to `modified` as an HTTP date.
void conditional_header(HEADER &header, time_t modified);
// Returns `when` as an HTTP date in GMT ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(time_t when);

// Records every line as the template variable "<prefix>[<lower-case name>]";
// a later line of the same name overwrites.
void header_variables(std::map<std::string, std::string> &variables, std::string_view prefix,
                      const std::vector<HTTP_HEADER> &lines);
// The same for the lines of the header in `slot`, done only when the
// variables are first needed (TemplateVariables::defer): the slot keeps the
// header as it is until then. `prefix` is a literal ("CLIENT", "SERVER").
void header_variables_defer(TemplateVariables &variables, std::string_view prefix,
                            HeaderSlot &slot);

// Collects a header block line by line, as read from a socket.
class HeaderAccumulator {
  public:
    enum Result { More, Done, TooLong };
    // Adds one line (with its line end). Returns Done when the block is
    // complete, TooLong when it passed HEADER_BLOCK_MAX, More otherwise.
    // Blank lines before a request are skipped.
    Result add(std::string_view line);
    const std::string &text() const { return block; }
    // The block, moved out.
    std::string take() { return std::move(block); }
    // Bytes that may still be read into the block.
    size_t room() const;

  private:
    std::string block;
};

// How header_get ended.
enum class HeaderGetResult {
    Complete,  // a whole header block was read
    Timeout,   // no complete block within the time allowed
    Closed,    // the peer went away (or the client, while reading a response)
    TooLong,   // the block or one of its lines passed its limit
};

// Reads one header block: a request from the client or a response from the
// upstream socket, watching the other socket meanwhile. `seconds` above 0
// bounds the wait from the last line that arrived. Returns the block, or
// nothing when it did not arrive whole (`result` tells why).
std::optional<std::string> header_get(CONNECTION_T *connection, Direction direction, int seconds,
                                      HeaderGetResult *result = nullptr);

// The writer's view of a connection: keep-alive decisions, upstream
// credentials and the form of the client's request.
HeaderWriteContext header_write_context(const CONNECTION_T *connection);
// Writes `header` in `mode`: a response to the client, a request upstream.
// Nothing is sent to a client that is gone. True when the text was handed
// to the socket.
bool header_send(HEADER &header, CONNECTION_T *connection, Direction direction, int mode);
// Appends the header text for `mode` to `filebuf` (a page or a body built in
// one piece); may clear the connection's `keepalive_client` as header_build.
void header_send_filebuf(Filebuf &filebuf, HEADER &header, CONNECTION_T *connection, int mode);
