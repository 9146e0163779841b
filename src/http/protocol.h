// The origin side of a request: connecting to the origin or to an upstream
// proxy (HTTP parent, parent through CONNECT, SOCKS4, SOCKS5), reading the
// response header with a retry over a fresh connection, and the HTTP
// exchange itself with the decisions that other protocol handlers share
// (keep-alive on both sides, buffering, content coding).
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "http/verdict.h"
#include "util/filebuf.h"

struct CONNECTION_T;
class BodyReader;

// Result codes of protocol_start and the proxy negotiations besides a
// descriptor (protocol_start) or 1 (negotiations).
constexpr int PROTOCOL_BADARGS = -1;
constexpr int PROTOCOL_NOCONNECT = -2;
constexpr int PROTOCOL_NODNS = -3;
constexpr int PROTOCOL_BADAUTH = -4;

// Longest host name a SOCKS5 request can carry.
constexpr size_t SOCKS5_HOST_MAX = 255;

// Connects `server` as the forwarding decision asks (proxy_type, proxy_host,
// proxy_port, credentials), or takes a matching idle socket from the server
// pool. Returns the descriptor, or PROTOCOL_BADARGS, PROTOCOL_NOCONNECT or
// PROTOCOL_NODNS.
int protocol_start(CONNECTION_T *connection);
// Drops the upstream socket and opens a new connection (never a pooled
// one); protocol_start's result.
int protocol_reconnect(CONNECTION_T *connection);
// After protocol_start or protocol_reconnect failed: true when the route
// was a CARP member (left out now) not yet in `tried`, which takes it. The
// request reached no one, so the caller asks the forwarding rules again:
// the next member by hash, or this proxy. A member already tried ends the
// search, so it is bounded by the number of members.
bool carp_member_left_out(CONNECTION_T *connection, std::set<std::string> &tried);
// Negotiations over an already connected `server`. Return 1 on success,
// PROTOCOL_NODNS when the origin's name does not resolve (SOCKS4), else
// PROTOCOL_NOCONNECT.
int proxy_socks4(CONNECTION_T *connection);
int proxy_socks5(CONNECTION_T *connection);
// A CONNECT tunnel through the HTTP parent. Returns 1 when the parent
// answered 2xx; any other answer is left in `response` (to be relayed to the
// client) and gives PROTOCOL_NOCONNECT, as does no answer.
int proxy_connect(CONNECTION_T *connection);

// Returns the response header text, or nothing when no answer came (the
// client has then been sent an error page, unless it is gone). A pooled
// socket that closed before any byte of the answer is replaced once by a
// new connection and the request sent again; a time-out is not retried.
std::optional<std::string> header_get_reconnect(CONNECTION_T *connection, int seconds);

// Returns the upstream socket to the server pool when keepalive_server is
// 1, else destroys it. Either way `server` is empty afterwards.
void protocol_release_server(CONNECTION_T *connection);

// Gives a response that is about to pass its body reader (the prefetcher's,
// handed in by start-up), or none. Null: bodies are read by nobody.
using BodyReaderFactory = std::unique_ptr<BodyReader> (*)(CONNECTION_T *connection);
extern BodyReaderFactory body_reader_factory;

// One HTTP exchange with the connected upstream. Returns -1 when no response
// header could be read or parsed (an error page has been sent), else 1.
int protocol_http(CONNECTION_T *connection);

// Request side before forwarding: the authentication stage, then the
// request modifiers. Continue when the request is to be forwarded, Answered
// when an answer was produced locally and sent.
Verdict process_request(CONNECTION_T *connection, Filebuf *body);
// Response side on a buffered body. Answered when the response was blocked
// (page already sent: a check answered, or a modifier dropped the response),
// Continue otherwise.
Verdict process_response(CONNECTION_T *connection, Filebuf *body);

// Decide and store keepalive_client / keepalive_server.
void keepalive_check_client(CONNECTION_T *connection);
void keepalive_check_server(CONNECTION_T *connection);
// Returns 1 when the response body must be buffered whole.
int buffer_check(CONNECTION_T *connection);
void buffertimeout_set(CONNECTION_T *connection);
// Returns 1 when the response may be downloaded, 0 when the limit page was
// sent instead.
int transfer_limit_check(CONNECTION_T *connection);
// Returns 1 when the client takes gzip or deflate bodies.
int accepts_encoded_content(CONNECTION_T *connection);
// The Expect: 100-continue round before a request body is sent: a 100 from
// the origin is passed to the client. Returns 1 when the origin gave a final
// answer instead (left in the upstream input for the response path), else 0.
int handle_expect_and_continue(CONNECTION_T *connection);

// Content coding of a buffered response body with the connection's settings.
// Decode returns 1 when the body was decoded (Content-Encoding removed from
// the response); Encode returns 1 when it was encoded for the client
// (Content-Encoding set).
int filebuf_decode(CONNECTION_T *connection, Filebuf &body);
int filebuf_encode(CONNECTION_T *connection, Filebuf &body);
