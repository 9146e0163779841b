// Origin connection set-up and the HTTP exchange with the origin.
#include "http/protocol.h"

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "config/config_store.h"
#include "http/answer.h"
#include "http/cache_fill.h"
#include "http/connection_t.h"
#include "http/forward.h"
#include "http/http_header.h"
#include "http/processors.h"
#include "http/proxy_auth.h"
#include "http/refusal.h"
#include "http/response_filters.h"
#include "http/transfer.h"
#include "http/urlcommand.h"
#include "log/log.h"
#include "log/stats.h"
#include "net/global_t.h"
#include "net/network.h"
#include "net/network_section.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/eventloop.h"
#include "util/regexp.h"
#include "util/settings.h"
#include "util/spares.h"
#include "util/status.h"
#include "util/wait.h"
#include "util/wait_queue.h"

BodyReaderFactory body_reader_factory = nullptr;

namespace {

// Interim answers skipped before a final one; more is a broken origin.
constexpr int INTERIM_MAX = 16;
// Seconds the origin is given to answer an Expect: 100-continue before the
// body is sent anyway.
constexpr int EXPECT_WAIT = 3;

bool contains_nocase(const std::string &haystack, const char *needle) {
    return strcasestr(haystack.c_str(), needle) != nullptr;
}

// Passes an interim answer of the origin on to the client: only to an
// HTTP/1.1 client (an HTTP/1.0 one knows none), and a 100 only when the
// client asked for it with Expect: 100-continue.
void interim_forward(CONNECTION_T *connection, const HEADER &interim) {
    const HEADER &request = *connection->req.request;
    if (request.version != 2 || !connection->client ||
        (connection->req.flags & (FLAG_PREFETCH | FLAG_NO_CLIENT | FLAG_CLIENT_GONE)))
        return;
    if (interim.code == 100) {
        bool asked = false;
        for (const HTTP_HEADER &line : request.lines)
            if (strcasecmp(line.name.c_str(), "Expect") == 0 &&
                contains_nocase(line.value, "100-continue"))
                asked = true;
        if (!asked) return;
    }
    std::string text = header_interim_build(interim);
    putlog(LOG_DEBUGGING | LOG_HEADERFILTER, "[IP:%s] interim answer %d passed on",
           connection->ip.c_str(), interim.code);
    if (connection->client->Write(text.data(), static_cast<ssize_t>(text.size())) < 0)
        connection->req.flags |= FLAG_CLIENT_GONE;
}

bool via_parent(int proxy_type) {
    return proxy_type == PROXY_HTTP || proxy_type == PROXY_SOCKS4 || proxy_type == PROXY_SOCKS5 ||
           proxy_type == PROXY_HTTP_CONNECT;
}

// The host and port under which the upstream socket of this request is
// pooled: the parent's for an HTTP parent, else the origin's.
std::string pool_host(const CONNECTION_T *connection) {
    if (connection->req.proxy_type == PROXY_HTTP && !connection->req.proxy_host.empty())
        return connection->req.proxy_host;
    return connection->req.request->host;
}

int pool_port(const CONNECTION_T *connection) {
    return connection->req.proxy_type == PROXY_HTTP ? connection->req.proxy_port
                                                    : connection->req.request->port;
}

// The way this request's upstream socket takes, part of its pool key.
PoolRoute pool_route(const CONNECTION_T *connection) {
    PoolRoute route;
    if (via_parent(connection->req.proxy_type)) {
        route.type = connection->req.proxy_type;
        route.host = connection->req.proxy_host;
        route.port = connection->req.proxy_port;
        route.user = connection->req.proxy_user;
        route.password = connection->req.proxy_password;
    }
    route.tls = (connection->req.flags & FLAG_HTTPS_CONNECT) != 0;
    return route;
}

bool request_has_body(const HEADER &request) {
    return request.chunked ||
           ((request.header_flags & HEADER_CONTENT_LENGTH) && request.content_length > 0);
}

// Credentials for an HTTP parent: Basic from the forwarding rule's user and
// password, unless a Proxy-Authorization value is set already.
void parent_credentials(CONNECTION_T *connection) {
    if (connection->req.proxy_type != PROXY_HTTP &&
        connection->req.proxy_type != PROXY_HTTP_CONNECT)
        return;
    if (!connection->req.proxy_authorization.empty() || connection->req.proxy_user.empty()) return;
    connection->req.proxy_authorization =
        basic_credentials(connection->req.proxy_user, connection->req.proxy_password);
}

// Takes an idle matching socket from the server pool: the client's private
// one first, then a common one. Returns its descriptor or -1.
int pool_take(CONNECTION_T *connection) {
    if (!global || !global->serverpool) return -1;
    HEADER &request = *connection->req.request;
    std::optional<std::string> user, password;
    if (!request.user.empty() || !request.password.empty()) {
        user = request.user;
        password = request.password;
    }
    int owners[2] = {static_cast<int>(connection->client_id), POOL_COMMON};
    for (int owner : owners) {
        if (owner == POOL_COMMON && connection->req.pool_owner != POOL_COMMON &&
            connection->req.pool_owner != owner)
            continue;
        std::unique_ptr<Socket> socket =
            global->serverpool->Find(request.proto, pool_host(connection), pool_port(connection),
                                     user, password, owner, pool_route(connection));
        // The pool hands out only sockets it found idle (no input, no error).
        if (!socket) continue;
        connection->server = std::move(socket);
        connection->req.flags |= FLAG_FROM_POOL;
        connection->keepalive_server = 1;
        putlog(LOG_DEBUGGING | LOG_NETWORK, "reusing a %s socket from connection pool%s",
               owner == static_cast<int>(connection->client_id) ? "private" : "common", "");
        return connection->server->fd;
    }
    return -1;
}

// Reads exactly `length` bytes from the upstream socket. Returns false on a
// short read.
bool read_exact(CONNECTION_T *connection, unsigned char *buffer, size_t length) {
    Socket *server = connection->server.get();
    size_t got = 0;
    int seconds = loading ? 60 : connection->connect_timeout;
    while (got < length) {
        ssize_t n = server->Read(reinterpret_cast<char *>(buffer + got),
                                 static_cast<ssize_t>(length - got), seconds);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool write_exact(CONNECTION_T *connection, const std::string &bytes) {
    Filebuf out;
    out.Add(bytes);
    return net_filebuf_send(out, connection, Direction::REQUEST) ==
           static_cast<ssize_t>(bytes.size());
}

// Stage 6 over a response header text (the buffer counts a NUL), then the
// edited text parsed again. The body on the upstream connection is framed as
// the origin announced it: an edited Content-Length, Transfer-Encoding,
// version or body-less status must not change how much of the stream is
// read as this response. Returns null when the edited header is unusable.
std::unique_ptr<HEADER> response_header_stage(CONNECTION_T *connection, std::string &text,
                                              std::unique_ptr<HEADER> received) {
    if (!processors.Has(STAGE_RESPHEADER)) return received;
    Spare<Filebuf> buffer;
    buffer->Reserve(text.size() + 1);
    buffer->Add(text);
    buffer->Add("", 1);
    processors.Execute(STAGE_RESPHEADER, connection, &*buffer);
    std::string_view edited = buffer->view();
    if (!edited.empty() && edited.back() == '\0') edited.remove_suffix(1);
    if (edited == text) return received;
    text.assign(edited);
    std::unique_ptr<HEADER> again = http_header_parse_response(text);
    if (!again) return nullptr;
    auto bodyless = [](int code) {
        return (code >= 100 && code < 200) || code == 204 || code == 304;
    };
    if (bodyless(again->code) != bodyless(received->code)) again->code = received->code;
    again->header_flags = (again->header_flags & ~HEADER_CONTENT_LENGTH) |
                          (received->header_flags & HEADER_CONTENT_LENGTH);
    again->content_length = received->content_length;
    again->chunked = received->chunked;
    again->version = received->version;
    return again;
}

// Sends the request header upstream, asking for keep-alive. From here the
// socket owes an answer: it becomes reusable only when keepalive_check_server
// has read the answer's header (and stays so only when the body then arrives
// whole), so a time-out or error before that never pools it.
bool request_header_send(CONNECTION_T *connection) {
    int mode = connection->req.proxy_type == PROXY_HTTP ? HEADER_TO_PROXY : HEADER_TO_ORIGIN;
    connection->keepalive_server = 1;
    bool sent = header_send(*connection->req.request, connection, Direction::REQUEST, mode);
    connection->keepalive_server = 0;
    return sent;
}

// True when the upstream socket holds or has input waiting (an answer that
// came while the request body was still being sent).
bool upstream_has_input(CONNECTION_T *connection) {
    Socket *server = connection->server.get();
    if (!server) return false;
    if (server->inbuf_len > 0) return true;
    struct pollfd watch = {server->fd, POLLIN, 0};
    return p_poll(&watch, 1, 0) == 1 && (watch.revents & POLLIN);
}

// Whether bodies of this MIME type are compressed for the client: by the
// General section's rule, else text types.
int compressible(CONNECTION_T *connection, const std::string &mime) {
    const GeneralSnapshot &general = connection->general;
    if (!general.from_section) return strncasecmp(mime.c_str(), "text/", 5) == 0 ? 1 : 0;
    return general.encodemime && reg_exec(general.encodemime.get(), mime) == 0 ? 1 : 0;
}

void fill_log(CONNECTION_T *connection) {
    HEADER *response = connection->req.response.get();
    if (!response) return;
    connection->log.status = response->code;
    connection->log.size = connection->req.bytes_downloaded;
    if (!response->content_type.empty()) connection->log.mime = response->content_type;
}

// A body that did not arrive whole is never delivered as complete: the
// client gets an error page when nothing was sent yet, else the connection
// is closed under it.
void failed_body_answer(CONNECTION_T *connection) {
    connection->keepalive_client = 0;
    connection->keepalive_server = 0;
    putlog(LOG_ERRORS | LOG_NETWORK, "[IP:%s] incomplete response body from %s",
           connection->ip.c_str(), connection->req.request->host.c_str());
    refuse(connection, Refusal::IncompleteResponse);
}

}  // namespace

namespace {

// Opens a new upstream connection (with the SOCKS or CONNECT negotiation
// and TLS when asked), never a pooled one. Returns protocol_start's result.
int connect_fresh(CONNECTION_T *connection) {
    HEADER *request = connection->req.request.get();
    int type = connection->req.proxy_type;
    // While the configuration loads, connects use a fixed time-out and, to
    // the origin, no chosen local address.
    int seconds = loading ? 60 : connection->connect_timeout;
    in_addr_t local = 0;
    if (network_section && !(loading && !via_parent(type)))
        local = network_section->interface_select(connection->req.ldap_profiles,
                                                  connection->req.profiles);
    int fd;
    if (via_parent(type))
        fd = net_connect(connection->req.proxy_host, connection->req.proxy_port, local, seconds);
    else
        fd = net_connect(request->host, request->port, local, seconds);
    if (fd < 0) {
        if (type == PROXY_HTTP)
            putlog(LOG_ERRORS | LOG_NETWORK, "[IP:%s]connection to proxy server failed",
                   connection->ip.c_str());
        if (via_parent(type) && (connection->req.flags & FLAG_UPSTREAM_SELECTED) && forward_section)
            forward_section->member_failed(connection->req.proxy_host, connection->req.proxy_port);
        return fd;
    }
    connection->server = std::make_unique<Socket>(fd, true);

    int negotiated = 1;
    const char *failure = nullptr;
    if (type == PROXY_SOCKS4) {
        negotiated = proxy_socks4(connection);
        failure = "[IP:%s] connection to socks4 server failed";
    } else if (type == PROXY_SOCKS5) {
        negotiated = proxy_socks5(connection);
        failure = "[IP:%s] connection to socks5 server failed";
    } else if (type == PROXY_HTTP_CONNECT) {
        negotiated = proxy_connect(connection);
        failure = "[IP:%s] connection to proxy failed";
    }
    if (negotiated != 1) {
        putlog(LOG_ERRORS | LOG_NETWORK, failure, connection->ip.c_str());
        connection->server.reset();
        return negotiated < 0 ? negotiated : PROTOCOL_NOCONNECT;
    }

    if (connection->req.flags & FLAG_HTTPS_CONNECT) {
        if (!connection->server->Encrypt(1, request->host, seconds)) {
            connection->server.reset();
            return PROTOCOL_NOCONNECT;
        }
    }
    return connection->server->fd;
}

}  // namespace

int protocol_start(CONNECTION_T *connection) {
    connection->keepalive_server = 0;
    HEADER *request = connection->req.request.get();
    if (!request || request->host.empty()) return PROTOCOL_BADARGS;
    int type = connection->req.proxy_type;
    if (via_parent(type) && connection->req.proxy_host.empty()) return PROTOCOL_BADARGS;
    if (via_parent(type)) {
        connection->log.peer = connection->req.proxy_host;
    } else {
        connection->log.set_peercode(PEERCODE_DIRECT);
        connection->log.peer = request->host;
    }
    parent_credentials(connection);

    if (request->type != HEADER_CONNECT && !request_has_body(*request)) {
        int fd = pool_take(connection);
        if (fd >= 0) return fd;
    }
    return connect_fresh(connection);
}

int protocol_reconnect(CONNECTION_T *connection) {
    connection->server.reset();
    connection->req.flags &= ~FLAG_FROM_POOL;
    if (connection->client && !(connection->req.flags & FLAG_CLIENT_GONE))
        connection->client->Flush();
    return connect_fresh(connection);
}

bool carp_member_left_out(CONNECTION_T *connection, std::set<std::string> &tried) {
    const RequestState &state = connection->req;
    if (state.proxy_type != PROXY_HTTP || !(state.flags & FLAG_UPSTREAM_SELECTED) ||
        !forward_section)
        return false;
    if (!tried.insert(state.proxy_host + ":" + std::to_string(state.proxy_port)).second)
        return false;
    putlog(LOG_WARNINGS | LOG_FORWARD, "[IP:%s] CARP member %s:%d not reached: asking the next",
           connection->ip.c_str(), state.proxy_host.c_str(), state.proxy_port);
    return true;
}

int proxy_connect(CONNECTION_T *connection) {
    HEADER &request = *connection->req.request;
    HEADER tunnel;
    tunnel.type = HEADER_CONNECT;
    tunnel.version = 2;
    tunnel.method = "CONNECT";
    tunnel.proto = "connect";
    tunnel.host = request.host;
    tunnel.port = request.port;
    tunnel.via = request.via;
    via_header_update(tunnel, via_own_name());
    if (!header_send(tunnel, connection, Direction::REQUEST, HEADER_TO_PROXY))
        return PROTOCOL_NOCONNECT;
    std::unique_ptr<HEADER> answer;
    for (;;) {
        std::optional<std::string> text =
            header_get(connection, Direction::RESPONSE, connection->timeout);
        if (!text) return PROTOCOL_NOCONNECT;
        answer = http_header_parse_response(*text);
        if (!answer) return PROTOCOL_NOCONNECT;
        if (answer->code != 407 || (connection->req.flags & FLAG_PROXY_AUTH_TRIED)) break;
        // The parent asks for credentials: answered once with the
        // forwarding rule's, else its 407 goes to the client.
        connection->req.flags |= FLAG_PROXY_AUTH_TRIED;
        connection->req.response = std::move(answer);
        bool resent = proxy_authenticate(connection, tunnel) == 1;
        answer = connection->req.response.take();
        if (!resent) break;
        putlog(LOG_DEBUGGING | LOG_REQUESTS,
               "[IP:%s]authentication required by proxy server for CONNECT to %s:%d",
               connection->ip.c_str(), request.host.c_str(), request.port);
    }
    if (answer->code >= 200 && answer->code < 300) return 1;
    putlog(LOG_WARNINGS | LOG_NETWORK, "[IP:%s] parent proxy answered %d to CONNECT %s:%d",
           connection->ip.c_str(), answer->code, request.host.c_str(), request.port);
    connection->req.response = std::move(answer);
    return PROTOCOL_NOCONNECT;
}

int proxy_socks4(CONNECTION_T *connection) {
    HEADER &request = *connection->req.request;
    std::unique_ptr<HOSTENT> address = net_dns(request.host);
    if (!address) return PROTOCOL_NODNS;
    std::string message;
    message += static_cast<char>(4);
    message += static_cast<char>(1);
    message += static_cast<char>((request.port >> 8) & 0xff);
    message += static_cast<char>(request.port & 0xff);
    message.append(reinterpret_cast<const char *>(&address->address.s_addr), 4);
    message += ::username;
    message += '\0';
    if (!write_exact(connection, message)) return PROTOCOL_NOCONNECT;
    unsigned char reply[8];
    if (!read_exact(connection, reply, sizeof(reply))) return PROTOCOL_NOCONNECT;
    if (reply[1] != 90) {
        putlog(LOG_WARNINGS | LOG_NETWORK, "[IP:%s] socks4 server refused %s:%d with code %d",
               connection->ip.c_str(), request.host.c_str(), request.port, reply[1]);
        return PROTOCOL_NOCONNECT;
    }
    return 1;
}

int proxy_socks5(CONNECTION_T *connection) {
    HEADER &request = *connection->req.request;
    if (request.host.size() > SOCKS5_HOST_MAX) {
        putlog(LOG_WARNINGS | LOG_NETWORK, "[IP:%s] host name too long for socks5",
               connection->ip.c_str());
        return PROTOCOL_NOCONNECT;
    }
    if (!write_exact(connection, std::string("\x05\x02\x00\x02", 4))) return PROTOCOL_NOCONNECT;
    unsigned char reply[4];
    if (!read_exact(connection, reply, 2)) return PROTOCOL_NOCONNECT;
    if (reply[1] == 2) {
        if (connection->req.proxy_user.empty() || connection->req.proxy_password.empty() ||
            connection->req.proxy_user.size() > 255 || connection->req.proxy_password.size() > 255)
            return PROTOCOL_NOCONNECT;
        std::string login;
        login += static_cast<char>(1);
        login += static_cast<char>(connection->req.proxy_user.size());
        login += connection->req.proxy_user;
        login += static_cast<char>(connection->req.proxy_password.size());
        login += connection->req.proxy_password;
        if (!write_exact(connection, login)) return PROTOCOL_NOCONNECT;
        if (!read_exact(connection, reply, 2) || reply[1] != 0) return PROTOCOL_NOCONNECT;
    } else if (reply[1] != 0) {
        return PROTOCOL_NOCONNECT;
    }
    std::string connect("\x05\x01\x00\x03", 4);
    connect += static_cast<char>(request.host.size());
    connect += request.host;
    connect += static_cast<char>((request.port >> 8) & 0xff);
    connect += static_cast<char>(request.port & 0xff);
    if (!write_exact(connection, connect)) return PROTOCOL_NOCONNECT;
    if (!read_exact(connection, reply, 4) || reply[1] != 0) return PROTOCOL_NOCONNECT;
    size_t rest;
    unsigned char bound[260];
    if (reply[3] == 3) {
        if (!read_exact(connection, bound, 1)) return PROTOCOL_NOCONNECT;
        rest = static_cast<size_t>(bound[0]) + 2;
    } else if (reply[3] == 4) {
        rest = 18;
    } else if (reply[3] == 1) {
        rest = 6;
    } else {
        // Without a known address type the reply's length is unknown: what
        // follows could not be told apart from the origin's answer.
        putlog(LOG_WARNINGS | LOG_NETWORK, "[IP:%s] socks5 server answered with address type %d",
               connection->ip.c_str(), reply[3]);
        return PROTOCOL_NOCONNECT;
    }
    if (!read_exact(connection, bound, rest)) return PROTOCOL_NOCONNECT;
    return 1;
}

std::optional<std::string> header_get_reconnect(CONNECTION_T *connection, int seconds) {
    HEADER &request = *connection->req.request;
    putlog(LOG_DEBUGGING | LOG_HEADERFILTER, "%s:%d getting headers from server %s timeout: %d",
           "header_get_reconnect", __LINE__, request.host.c_str(), seconds);
    HeaderGetResult result;
    std::optional<std::string> text = header_get(connection, Direction::RESPONSE, seconds, &result);
    // An origin may close an idle pooled connection just as the request
    // goes out; the request never reached it, so it is sent once more on a
    // new connection. A silent origin is not asked twice, and a streamed
    // body cannot be sent again.
    bool client_gone = (connection->req.flags & FLAG_CLIENT_GONE) ||
                       (connection->client && connection->client->closed);
    if (!text && result == HeaderGetResult::Closed && (connection->req.flags & FLAG_FROM_POOL) &&
        !(connection->req.flags & FLAG_STREAM_UPLOAD) && !client_gone) {
        putlog(LOG_WARNINGS | LOG_REQUESTS,
               "[IP:%s] pooled connection to %s closed, sending the request again",
               connection->ip.c_str(), request.host.c_str());
        int reconnected = protocol_reconnect(connection);
        // A CARP member that stopped closes its pooled connections and
        // refuses new ones: the request goes to the next member by hash, or
        // is fetched here when it is an HTTP request.
        std::set<std::string> tried;
        while (reconnected < 0 && carp_member_left_out(connection, tried)) {
            connection->req.proxy_type = PROXY_DIRECT;
            forward_section->forward_do(connection);
            if (connection->req.proxy_type != PROXY_HTTP && request.proto != "http") break;
            reconnected = protocol_start(connection);
        }
        if (reconnected < 0) {
            refuse(connection, Refusal::RetryFailed, error_to_template(reconnected));
            putlog(LOG_WARNINGS | LOG_REQUESTS,
                   "[IP:%s] retrying failed to get response headers from %s ",
                   connection->ip.c_str(), request.host.c_str());
            return std::nullopt;
        }
        request_header_send(connection);
        if (request_has_body(request) && connection->req.postbody &&
            connection->req.postbody->size > 0)
            net_filebuf_send(*connection->req.postbody, connection, Direction::REQUEST);
        text = header_get(connection, Direction::RESPONSE, seconds, &result);
    }
    if (text) {
        if (putlog_wanted(LOG_DEBUGGING | LOG_REQUESTS))
            putlog(LOG_DEBUGGING | LOG_REQUESTS, "[IP:%s] response headers from %s:\n%s",
                   connection->ip.c_str(), request.host.c_str(), header_log_text(*text).c_str());
        return text;
    }
    bool pooled = connection->req.flags & FLAG_FROM_POOL;
    if (pooled && (connection->req.flags & FLAG_STREAM_UPLOAD)) {
        putlog(LOG_WARNINGS | LOG_REQUESTS, "[IP:%s] %s dropped connection during direct POST",
               connection->ip.c_str(), request.host.c_str());
        connection->keepalive_client = 0;
        return std::nullopt;
    }
    refuse(connection, Refusal::NoAnswer);
    if (!pooled) net_dns_purge(request.host);
    putlog(LOG_WARNINGS | LOG_REQUESTS, "[IP:%s] failed to get response headers from %s ",
           connection->ip.c_str(), request.host.c_str());
    return std::nullopt;
}

void protocol_release_server(CONNECTION_T *connection) {
    if (!connection->server) return;
    if (connection->keepalive_server == 1 && !connection->server->closed &&
        !(connection->req.flags & FLAG_TRANSFER_FAILED) && connection->req.request && global &&
        global->serverpool && !loading) {
        HEADER &request = *connection->req.request;
        std::optional<std::string> user, password;
        if (!request.user.empty() || !request.password.empty()) {
            user = request.user;
            password = request.password;
        }
        global->serverpool->Add(std::move(connection->server), request.proto, pool_host(connection),
                                pool_port(connection), user, password, connection->req.pool_owner,
                                pool_route(connection));
    }
    connection->server.reset();
}

int accepts_encoded_content(CONNECTION_T *connection) {
    HEADER *request = connection->req.request.get();
    if (!(connection->req.flags & FLAG_PROXY_COMPRESSED) && request &&
        (contains_nocase(request->accept_encoding, "gzip") ||
         contains_nocase(request->accept_encoding, "deflate")))
        return 1;
    putlog(LOG_DEBUGGING | LOG_REQUESTS, "[IP:%s] client doesn't support encoded content",
           connection->ip.c_str());
    return 0;
}

void keepalive_check_client(CONNECTION_T *connection) {
    HEADER *request = connection->req.request.get();
    HEADER *response = connection->req.response.get();
    if (connection->req.flags & FLAG_TRANSFER_FAILED) {
        connection->keepalive_client = 0;
        connection->keepalive_server = 0;
        return;
    }
    if (!request || request->type == HEADER_CONNECT) {
        connection->keepalive_client = 0;
        return;
    }
    if (request->keepalive == 0 || request->proxy_keepalive == 0) {
        connection->keepalive_client = 0;
        return;
    }
    if (request->keepalive == 1 || request->proxy_keepalive == 1) {
        connection->keepalive_client = 1;
        return;
    }
    // Neither given: HTTP/1.1 connections persist unless the response
    // that is known already says otherwise.
    connection->keepalive_client =
        request->version == 2 && (!response || response->keepalive != 0) ? 1 : 0;
}

void keepalive_check_server(CONNECTION_T *connection) {
    HEADER *response = connection->req.response.get();
    int decision = 0;
    if (!connection->server || connection->server->closed || !response) {
        decision = 0;
    } else if (response->code == 400 || (response->code >= 403 && response->code <= 406) ||
               (response->code >= 408 && response->code <= 416) ||
               (response->code >= 500 && response->code <= 505)) {
        decision = 0;
    } else if (response->keepalive == 0 || response->proxy_keepalive == 0) {
        decision = 0;
    } else if ((connection->req.flags & FLAG_TRANSFER_FAILED) ||
               (!(response->header_flags & HEADER_CONTENT_LENGTH) && !response->chunked &&
                !(connection->req.flags & FLAG_HEAD) && response->code != 204 &&
                response->code != 304 && !(response->code >= 100 && response->code < 200))) {
        connection->keepalive_client = 0;
        decision = 0;
    } else if (response->keepalive == 1 || response->proxy_keepalive == 1) {
        decision = 1;
    } else {
        decision = response->version == 2 ? 1 : 0;
    }
    connection->keepalive_server = decision;
}

int buffer_check(CONNECTION_T *connection) {
    const GeneralSnapshot &settings = connection->general;
    HEADER &response = *connection->req.response;
    HEADER &request = *connection->req.request;
    if ((response.header_flags & HEADER_CONTENT_LENGTH) &&
        response.content_length > settings.maxdbuffer) {
        // Not even the "process" URL command buffers past the general rule's
        // download buffer: a body is never buffered beyond it.
        putlog(LOG_DEBUGGING | LOG_REQUESTS,
               "warn: [IP:%s] response exceeds maximum download buffer size",
               connection->ip.c_str());
        keyword_unscored(connection, "the body is larger than the download buffer");
        return 0;
    }
    if (connection->req.flags & FLAG_PREFETCH) return 0;
    if (!response.content_encoding.empty() && !accepts_encoded_content(connection)) return 1;
    if (url_command_wants_body(connection)) return 1;
    if ((response.chunked && request.version < 2) ||
        processors.Execute(STAGE_BUFFCHECK, connection, nullptr) == 1)
        return 1;
    connection->req.flags &= ~FLAG_PROCESS;
    if (settings.compressout != 1 || request.accept_encoding.empty()) return 0;
    if (response.content_type.empty() || !response.content_encoding.empty() ||
        !accepts_encoded_content(connection))
        return 0;
    return compressible(connection, response.mime_type);
}

void buffertimeout_set(CONNECTION_T *connection) {
    int seconds = connection->general.bufferwait;
    connection->req.buffer_deadline = seconds > 0 ? clock_now() + seconds : 0;
    putlog(LOG_DEBUGGING | LOG_REQUESTS, "[IP:%s] buffer timeout: %u", connection->ip.c_str(),
           static_cast<unsigned>(seconds));
}

int transfer_limit_check(CONNECTION_T *connection) {
    const HEADER &response = *connection->req.response;
    if (!(response.header_flags & HEADER_CONTENT_LENGTH) ||
        connection->download_limit >= response.content_length)
        return 1;
    // The limit page may come from a program template, which replaces the
    // response record: what is logged is read before.
    uint64_t announced = response.content_length;
    putlog(LOG_WARNINGS | LOG_LIMITS, "[IP:%s] transfer would exceed transfer limit",
           connection->ip.c_str());
    std::string limit = std::to_string(connection->download_limit);
    connection->req.variables["DOWNLOADLIMIT"] = limit;
    connection->req.variables["LIMIT_TYPE"] = "Download Limit";
    refuse(connection, Refusal::DownloadLimit, limit);
    connection->log.size = announced;
    return 0;
}

int handle_expect_and_continue(CONNECTION_T *connection) {
    HEADER &request = *connection->req.request;
    const HTTP_HEADER *expect = nullptr;
    for (const HTTP_HEADER &line : request.lines)
        if (strcasecmp(line.name.c_str(), "Expect") == 0) expect = &line;
    if (!expect || !contains_nocase(expect->value, "100-continue")) return 0;
    putlog(LOG_DEBUGGING | LOG_HEADERFILTER, "request: %s %s checking for Continue response",
           expect->name.c_str(), expect->value.c_str());
    Socket *server = connection->server.get();
    struct pollfd watch = {server->fd, POLLIN, 0};
    if (server->inbuf_len == 0 && p_poll(&watch, 1, EXPECT_WAIT * 1000) != 1) return 0;
    std::optional<std::string> text =
        header_get(connection, Direction::RESPONSE, connection->connect_timeout);
    if (!text) {
        putlog(LOG_ERRORS | LOG_HEADERFILTER,
               "the server did not respond to the Expect: 100-continue in request headers");
        return 0;
    }
    std::unique_ptr<HEADER> answer = http_header_parse_response(*text);
    if (answer && answer->code == 100) {
        putlog(LOG_REQUESTS, "got response to the 100 continue request");
        Filebuf out;
        out.Add(*text);
        net_filebuf_send(out, connection, Direction::RESPONSE);
        return 0;
    }
    // A final answer: it goes through the normal response path.
    server->PushFront(text->data(), text->size());
    return 1;
}

int filebuf_decode(CONNECTION_T *connection, Filebuf &body) {
    HEADER &response = *connection->req.response;
    if (response.content_encoding.empty()) return 0;
    if (!body.Decode(response.content_encoding, body_buffer_limit(connection, Direction::RESPONSE)))
        return 0;
    response.content_encoding.clear();
    return 1;
}

int filebuf_encode(CONNECTION_T *connection, Filebuf &body) {
    HEADER &response = *connection->req.response;
    if (connection->general.compressout != 1 || !response.content_encoding.empty() ||
        !compressible(connection, response.mime_type) || !accepts_encoded_content(connection))
        return 0;
    std::string coding;
    if (!body.Encode(connection->req.request->accept_encoding,
                     body_buffer_limit(connection, Direction::RESPONSE), coding))
        return 0;
    response.content_encoding = coding;
    return 1;
}

Verdict process_request(CONNECTION_T *connection, Filebuf *body) {
    processors.Execute(STAGE_AUTH, connection, body);
    if (!connection->username.empty()) {
        connection->log.username = connection->username;
        connection->req.variables["USERNAME"] = connection->username;
    }
    if (!connection->req.response) processors.Execute(STAGE_REQMOD, connection, body);
    HEADER &request = *connection->req.request;
    if (!connection->req.response) {
        if (connection->req.postbody && connection->req.postbody->size > 0) {
            // A buffered body goes upstream with its length.
            request.chunked = 0;
            request.content_length = connection->req.postbody->size;
            request.header_flags |= HEADER_CONTENT_LENGTH;
        }
        return Verdict::Continue;
    }
    if (request.header_flags & HEADER_BODY_UNREAD) {
        putlog(LOG_WARNINGS | LOG_REQUESTS, "%s:%d must recieve the POSTDATA and discard it",
               "process_request", __LINE__);
        http_transfer_discard(connection, Direction::REQUEST);
    }
    // A refusal page (access denied) is logged with what it sent; a challenge
    // has no body and stays at 0.
    std::string_view page = connection->req.postbody ? connection->req.postbody->view() : "";
    answer_send(connection, {.body = page, .shape = AnswerShape::Stage});
    connection->req.response.reset();
    return Verdict::Answered;
}

Verdict process_response(CONNECTION_T *connection, Filebuf *body) {
    if (processors.Check(STAGE_RESPCHECK, connection, body) == Verdict::Answered) {
        connection->log.set_cachecode(CACHECODE_TCP_DENIED);
        connection->log.status = 403;
        return Verdict::Answered;
    }
    processors.Execute(STAGE_RESPMOD, connection, body);
    // A modifier that answered the client itself (a block page) dropped the
    // response; its page filled the record.
    return connection->req.response ? Verdict::Continue : Verdict::Answered;
}

namespace {

// The steps of protocol_http, in order.

// What sending the request left for reading the answer.
struct SentRequest {
    time_t sent_at = 0;  // when the request went out
    bool body_sent = false;
    // The origin answered before the body: the body is not sent, and neither
    // connection can be trusted to be at a request boundary afterwards.
    bool answered_early = false;
};

// Sends the request header, as the general rule wants it (Via,
// X-Forwarded-For), and its body upstream, so that the origin can answer.
// Returns false when the exchange ended here.
bool send_request(CONNECTION_T *connection, SentRequest &sent) {
    sent.sent_at = clock_now();
    HEADER &request = *connection->req.request;
    const GeneralSnapshot &settings = connection->general;
    if (settings.xforwardedfor == 1) request.x_forwarded_for = connection->ip;
    // A parent always learns that the request passed here, so that a loop
    // through other proxies ends where it started.
    if (settings.via == 1 || connection->req.proxy_type == PROXY_HTTP)
        via_header_update(request, via_own_name());
    request_header_send(connection);
    if (!request_has_body(request) || !connection->req.postbody) return true;
    if (connection->server && handle_expect_and_continue(connection) == 1) {
        sent.answered_early = true;
        putlog(LOG_REQUESTS, "[IP:%s] %s answered before the request body", connection->ip.c_str(),
               request.host.c_str());
    } else if (!(connection->req.flags & FLAG_STREAM_UPLOAD)) {
        putlog(LOG_DEBUGGING | LOG_NETWORK,
               "%s:%d sending buffered POST body from client to server", "protocol_http", __LINE__);
        ssize_t bytes = net_filebuf_send(*connection->req.postbody, connection, Direction::REQUEST);
        sent.body_sent = bytes > 0;
        putlog(LOG_DEBUGGING | LOG_NETWORK,
               "%s:%d sent buffered POST body %d bytes from client to server", "protocol_http",
               __LINE__, static_cast<int>(bytes));
    } else {
        putlog(LOG_DEBUGGING | LOG_NETWORK,
               "%s:%d starting unbuffered transfer of POST body from client to server",
               "protocol_http", __LINE__);
        http_transfer(connection, Direction::REQUEST);
        sent.body_sent = true;
        putlog(LOG_DEBUGGING | LOG_NETWORK,
               "%s:%d completed unbuffered transfer of POST body from client to server",
               "protocol_http", __LINE__);
        if (connection->req.flags & FLAG_UPLOAD_LIMIT) {
            // The origin got part of the body: that connection ends with it.
            std::string limit = std::to_string(connection->upload_limit);
            connection->req.variables["LIMIT_TYPE"] = "Upload Limit";
            connection->req.variables["UPLOADLIMIT"] = limit;
            refuse(connection, Refusal::UploadLimit, limit);
            connection->log.size = connection->req.bytes_uploaded;
            connection->keepalive_server = 0;
            return false;
        }
        if ((connection->req.flags & FLAG_TRANSFER_FAILED) && !upstream_has_input(connection)) {
            // The client did not send its whole body: nothing to wait for.
            refuse(connection, Refusal::IncompleteUpload);
            connection->keepalive_server = 0;
            return false;
        }
        if (connection->req.flags & FLAG_TRANSFER_FAILED) {
            // The origin answered while the body was on its way (and
            // stopped reading it): its answer is relayed, then both
            // connections end.
            connection->req.flags &= ~FLAG_TRANSFER_FAILED;
            sent.answered_early = true;
        }
    }
    return true;
}

// Reads the final response header (a dead pooled socket is replaced, interim
// answers dropped) and decides keep-alive towards the origin, so that the
// body can be framed. Returns false when no usable answer came.
bool read_response_header(CONNECTION_T *connection, const SentRequest &sent) {
    HEADER &request = *connection->req.request;
    // After a body the origin may take long to answer; a bounded wait still.
    int seconds = sent.body_sent ? connection->timeout : connection->connect_timeout;
    std::optional<std::string> text = header_get_reconnect(connection, seconds);
    if (!text) return false;

    for (int interim = 0;; interim++) {
        std::unique_ptr<HEADER> response = http_header_parse_response(*text);
        if (response && header_type(text->data(), text->size()) == HEADER_RESPONSE)
            response = response_header_stage(connection, *text, std::move(response));
        if (!response || interim > INTERIM_MAX) {
            putlog(LOG_ERRORS, "[IP:%s] Bad response from server", connection->ip.c_str());
            refuse(connection, Refusal::BadResponse);
            connection->keepalive_server = 0;
            return false;
        }
        if (response->version == 0) {
            connection->server->PushFront(text->data(), text->size());
            putlog(LOG_WARNINGS | LOG_NETWORK,
                   "non standard possibly HTTP/0.9 response from %s: %s", request.host.c_str(),
                   log_escape(*text).c_str());
            connection->req.pool_owner = static_cast<int>(connection->client_id);
        }
        int code = response->code;
        if (code >= 100 && code < 200 && code != 101) {
            // Interim answer: never the answer of record, never stored; its
            // lines stay readable as SERVER variables unless the final
            // answer has them too.
            interim_forward(connection, *response);
            connection->req.response = std::move(response);
            header_variables_defer(connection->req.variables, "SERVER", connection->req.response);
            text = header_get(connection, Direction::RESPONSE, seconds);
            if (!text) {
                refuse(connection, Refusal::NoAnswer);
                connection->keepalive_server = 0;
                return false;
            }
            continue;
        }
        connection->log.status = code;
        if (code == 401) connection->req.pool_owner = static_cast<int>(connection->client_id);
        response->host = request.host;
        response->url = request.url;
        connection->req.response = std::move(response);
        header_variables_defer(connection->req.variables, "SERVER", connection->req.response);
        keepalive_check_server(connection);
        break;
    }
    // Profile rules on the MIME type or the response headers apply from here;
    // a prefetch keeps the profiles of the page that asked for it.
    if (!(connection->req.flags & FLAG_PREFETCH)) profiles_update_response(connection);
    HEADER &response = *connection->req.response;
    if (response.code == 407 && connection->req.proxy_type == PROXY_HTTP &&
        !connection->req.proxy_user.empty()) {
        // A streamed body went to the parent already and cannot go again.
        bool body_gone = request_has_body(request) && (connection->req.flags & FLAG_STREAM_UPLOAD);
        if (!(connection->req.flags & FLAG_PROXY_AUTH_TRIED) && !sent.answered_early &&
            !body_gone) {
            // The parent asks for the forwarding rule's credentials (or
            // another scheme than the Basic sent with the request): answer
            // once, then read the answer to that.
            connection->req.flags |= FLAG_PROXY_AUTH_TRIED;
            if (proxy_authenticate(connection, protocol_reconnect) == 1) {
                putlog(LOG_DEBUGGING | LOG_REQUESTS,
                       "[IP:%s] authentication required by proxy server for %s",
                       connection->ip.c_str(), request.url.c_str());
                connection->req.response.reset();
                SentRequest again;
                if (request_has_body(request) && connection->req.postbody &&
                    !(connection->req.flags & FLAG_STREAM_UPLOAD))
                    again.body_sent = net_filebuf_send(*connection->req.postbody, connection,
                                                       Direction::REQUEST) > 0;
                return read_response_header(connection, again);
            }
            // The negotiation moved to a new connection that could not be
            // made: there is no answer to pass on.
            if (!connection->server) {
                refuse(connection, Refusal::NoAnswer);
                return false;
            }
        }
        // The parent refused the forwarding rule's own credentials: the
        // client cannot answer that challenge, so it does not see it.
        putlog(LOG_WARNINGS | LOG_REQUESTS, "[IP:%s] parent proxy %s refused the credentials",
               connection->ip.c_str(), connection->req.proxy_host.c_str());
        connection->req.flags |= FLAG_PROXY_AUTH_TRIED;
        // The SERVER[...] variables still show the challenge as received.
        connection->req.variables.settle();
        response.proxy_authenticate.clear();
        std::erase_if(response.lines, [](const HTTP_HEADER &line) {
            return strcasecmp(line.name.c_str(), "Proxy-Authenticate") == 0;
        });
    }
    if (sent.answered_early) {
        connection->keepalive_server = 0;
        if (connection->req.flags & FLAG_STREAM_UPLOAD) connection->keepalive_client = 0;
    }
    return true;
}

// Ends the exchange when no body is to be passed on: the upstream is gone,
// the download limit refuses it, or the answer has no body by its method or
// status. Returns true when the exchange ended here.
bool answer_without_body(CONNECTION_T *connection) {
    HEADER &response = *connection->req.response;
    if (!connection->server || !transfer_limit_check(connection)) {
        connection->keepalive_server = 0;
        connection->req.response.reset();
        return true;
    }
    xcache_header_update(response, true);

    int code = response.code;
    if (code_template_send(connection, code)) {
        // The page replaced the origin's answer, whose body is left unread.
        connection->keepalive_server = 0;
        connection->req.response.reset();
        return true;
    }
    if ((connection->req.flags & FLAG_HEAD) || (code >= 100 && code < 200) || code == 204 ||
        code == 304) {
        header_send(response, connection, Direction::RESPONSE, HEADER_TO_CLIENT);
        // A 204 to a GET is whole as it stands: it may be kept.
        if (code == 204 && !(connection->req.flags & FLAG_HEAD)) {
            cache_store_begin(connection);
            cache_store_end(connection);
        }
        putlog(LOG_WARNINGS | LOG_REQUESTS, "%s:%d no content body expected", "protocol_http",
               __LINE__);
        fill_log(connection);
        connection->keepalive_server = 0;
        connection->req.response.reset();
        return true;
    }
    return false;
}

// Reads the body whole, decodes it and lets the response stages check and
// modify it before it goes to the client with a Content-Length: for
// processing, or a coding or framing the client cannot take. Returns false
// when the exchange ended inside (the record is complete).
bool buffer_and_process(CONNECTION_T *connection) {
    buffertimeout_set(connection);
    // A body that may be kept is stored once processed; past the buffer
    // time-out the client gets the status page and the cache the result.
    if (cache_section && cache_storable(*connection->req.request, *connection->req.response))
        connection->req.flags |= FLAG_CACHE_STORE;
    std::unique_ptr<Filebuf> body = http_transfer_filebuf(connection, Direction::RESPONSE);
    bool for_cache = connection->req.cache_object.writer();
    if ((connection->req.flags & FLAG_CLIENT_GONE) && !for_cache) {
        fill_log(connection);
        connection->keepalive_server = 0;
        connection->req.response.reset();
        return false;
    }
    if (connection->req.flags & FLAG_TRANSFER_FAILED) {
        failed_body_answer(connection);
        connection->req.response.reset();
        return false;
    }
    bool answered = false;
    bool scanned_clean = false;
    if (body->size > 0) {
        filebuf_decode(connection, *body);
        // What the scanners see, to tell whether processing changed it: only
        // a copy they passed unchanged is kept marked scanned clean.
        std::optional<Filebuf> seen;
        if ((connection->req.flags & FLAG_CACHE_STORE) && cache_needs_scan) seen = body->Dup();
        if (hooks.Execute(HOOK_PRERESPMOD, connection, body.get()) == 1) {
            answered = true;
        } else if (process_response(connection, body.get()) == Verdict::Answered) {
            // A stage blocked the body and answered: the record keeps the
            // refusal, not the origin's status, size and type.
            connection->keepalive_server = 0;
            connection->req.response.reset();
            return false;
        } else if (hooks.Execute(HOOK_POSTRESPMOD, connection, body.get()) != 0 ||
                   url_command_body_view(connection, *body)) {
            answered = true;
        } else {
            scanned_clean = seen && (connection->req.flags & FLAG_SCANNED_CLEAN) &&
                            seen->view() == body->view();
            filebuf_encode(connection, *body);
        }
    }
    if (!answered) {
        keepalive_check_client(connection);
        HEADER &final_response = *connection->req.response;
        final_response.content_length = body->size;
        final_response.header_flags |= HEADER_CONTENT_LENGTH;
        final_response.chunked = 0;
        header_send(final_response, connection, Direction::RESPONSE, HEADER_TO_CLIENT);
        if (body->size > 0) http_send_body(connection, *body);
        // The one place a processed body enters the cache.
        if (connection->req.flags & FLAG_CACHE_STORE)
            cache_store_processed(connection, *body, scanned_clean);
    } else {
        // A hook or a response stage sent the answer and filled the record
        // (a refusal is logged with 403, not with the origin's status).
        connection->keepalive_server = 0;
        connection->req.response.reset();
        return false;
    }
    return true;
}

// Ends a body sent in chunks, with the trailer lines given (each ending
// in its line end). False when the client is gone.
bool send_last_chunk(CONNECTION_T *connection, const std::string &trailers = {}) {
    Filebuf last;
    last.Add("0\r\n");
    if (!trailers.empty()) last.Add(trailers.data(), trailers.size());
    last.Add("\r\n");
    return !(connection->req.flags & FLAG_CLIENT_GONE) &&
           net_filebuf_send(last, connection, Direction::RESPONSE) ==
               static_cast<ssize_t>(last.size);
}

// The length of the whole chunked body (its last chunk and trailer lines
// included) at the start of `data`; 0 when it does not end there.
size_t chunked_length(std::string_view data) {
    size_t at = 0;
    for (;;) {
        size_t end = data.find('\n', at);
        if (end == std::string_view::npos) return 0;
        size_t size = 0, digits = 0;
        for (; at + digits < end && isxdigit(static_cast<unsigned char>(data[at + digits]));
             digits++) {
            char digit = static_cast<char>(tolower(static_cast<unsigned char>(data[at + digits])));
            size = size * 16 + static_cast<size_t>(digit <= '9' ? digit - '0' : digit - 'a' + 10);
        }
        if (digits == 0 || digits > 8) return 0;
        at = end + 1;
        if (size == 0) break;
        if (data.size() - at < size + 1) return 0;
        at += size;
        if (data[at] == '\r') at++;
        if (at >= data.size() || data[at] != '\n') return 0;
        at++;
    }
    for (;;) {
        size_t end = data.find('\n', at);
        if (end == std::string_view::npos) return 0;
        bool empty = end == at || (end == at + 1 && data[at] == '\r');
        at = end + 1;
        if (empty) return at;
    }
}

// True when the whole body came with the header and fits one transfer
// block: it is passed on as it stands (chunks and trailer lines as the
// origin framed them) and is in the copy at once; the client's socket takes
// it without waiting, so nobody waits for the client, and no fiber is
// needed.
bool body_came_whole(const CONNECTION_T *connection) {
    const Socket *server = connection->server.get();
    const HEADER &response = *connection->req.response;
    if (!server || !server->inbuf) return false;
    size_t have = std::min(server->inbuf_len, transfer_block_size());
    if (response.chunked) return chunked_length({server->inbuf.get(), have}) > 0;
    return (response.header_flags & HEADER_CONTENT_LENGTH) && response.content_length <= have;
}

// True when this request is storing the body in the cache: the client then
// follows the copy like the other requests that found it, and the body
// reaches the cache at the origin's pace, whatever the client's. Only a copy
// whose stored header frames the body as the transfer reads it (a header
// rewritten to another length would end the copy elsewhere).
bool follows_own_copy(CONNECTION_T *connection) {
    const HEADER &response = *connection->req.response;
    const CacheRef &copy = connection->req.cache_object;
    bool length_stated = !response.chunked && (response.header_flags & HEADER_CONTENT_LENGTH);
    if (!copy || !copy.writer() || !(connection->req.flags & FLAG_CACHE_STORE) ||
        (connection->req.flags & (FLAG_HEAD | FLAG_NO_CLIENT | FLAG_CLIENT_GONE)) ||
        (length_stated && response.content_length == 0) ||
        connection->download_limit != static_cast<size_t>(-1) || !EventLoop::current())
        return false;
    if (body_came_whole(connection)) return false;
    std::unique_ptr<HEADER> stored = cache_section->header_copy(copy.get());
    if (!stored) return false;
    bool stored_stated = stored->header_flags & HEADER_CONTENT_LENGTH;
    return stored_stated == length_stated &&
           (!length_stated || stored->content_length == response.content_length);
}

// The body goes into the copy on a fiber of its own, at the origin's pace,
// and the client is sent the copy as it grows (CacheSection::send), like
// the clients that asked for the same object meanwhile: one that reads
// slowly holds back neither the download nor them. A copy dropped on the
// way hands the client back to the transfer (CopyFollow). `to_close`: the
// body ends with the origin's close (the client gets it in chunks when its
// header said so). Returns once both are done; false when the fiber could
// not be started (nothing was read).
bool fill_and_follow(CONNECTION_T *connection, bool to_close) {
    HEADER &response = *connection->req.response;
    auto follow = std::make_shared<CopyFollow>();
    follow->client_chunked = response.chunked;
    // The origin's framing, which the transfer follows.
    if (to_close) response.chunked = 0;
    CacheRef follower(cache_section->share(connection->req.cache_object.get()), false);
    // The transfer writes nothing to the client: its bytes come from the copy.
    connection->req.flags |= FLAG_CLIENT_GONE;
    connection->req.copy_follow = follow.get();
    bool started = EventLoop::current()->spawn([connection, follow] {
        http_transfer(connection, Direction::RESPONSE);
        connection->req.copy_follow = nullptr;
        // A failed body kills the copy at once, which ends the follower.
        cache_store_end(connection);
        follow->finished = true;
        follow->changed.notify_all();
    });
    if (!started) {
        connection->req.copy_follow = nullptr;
        connection->req.flags &= ~FLAG_CLIENT_GONE;
        if (to_close) response.chunked = follow->client_chunked;
        return false;
    }
    size_t written = 0;
    // The last chunk goes after the copy, with the origin's trailer lines.
    ssize_t sent = cache_section->send(follower.get(), connection->client.get(),
                                       follow->client_chunked, &written, false);
    // Cut short with the client still there: the copy ended without its
    // body (dropped, or not kept once whole) after the client had all of it.
    if (sent < 0 && written == cache_section->get_cachemap_size(follower.get()) &&
        !(cache_section->flag_get(follower.get()) & CACHE_WRITING))
        follow->follower_caught_up = written;
    follow->follower_done = true;
    follow->changed.notify_all();
    while (!follow->finished) {
        uint64_t ticket = follow->changed.ticket();
        if (follow->finished) break;
        follow->changed.wait(ticket, -1);
    }
    if (to_close) response.chunked = follow->client_chunked;
    int &flags = connection->req.flags;
    bool body_whole = !(flags & FLAG_TRANSFER_FAILED);
    if (sent >= 0) {
        flags &= ~FLAG_CLIENT_GONE;
        connection->req.bytes_sent = static_cast<size_t>(sent);
        if (follow->client_chunked && !send_last_chunk(connection, follow->trailers))
            connection->keepalive_client = 0;
    } else if (follow->handed_back) {
        // The transfer wrote the rest (a chunked origin body with its last
        // chunk; one the close ended without it).
        if (!body_whole || (flags & FLAG_CLIENT_GONE) ||
            (to_close && follow->client_chunked && !send_last_chunk(connection)))
            connection->keepalive_client = 0;
    } else if (body_whole && follow->follower_caught_up &&
               *follow->follower_caught_up == follow->filled) {
        // The copy was not kept once the whole body was in: the client has
        // it all.
        flags &= ~FLAG_CLIENT_GONE;
        connection->req.bytes_sent = written;
        if (follow->client_chunked && !send_last_chunk(connection, follow->trailers))
            connection->keepalive_client = 0;
    } else {
        connection->keepalive_client = 0;
    }
    return true;
}

// Passes the body on chunk by chunk as it arrives, so that nothing waits for
// the whole body.
void stream_body(CONNECTION_T *connection) {
    HEADER &response = *connection->req.response;
    // A body that arrived whole with the header leaves in the same segment
    // as the header: the transfer writes it at once.
    Socket *server = connection->server.get();
    // A fetch without a client (the prefetcher's) only reads the body.
    Socket *client =
        (connection->req.flags & FLAG_CLIENT_GONE) ? nullptr : connection->client.get();
    if (client && server && !response.chunked && (response.header_flags & HEADER_CONTENT_LENGTH) &&
        response.content_length > 0 && server->inbuf_len >= response.content_length &&
        connection->req.request->method != "HEAD")
        client->more_follows = true;
    // A body that only the close ends would look whole to the client however
    // it ended: an HTTP/1.1 client gets it in chunks, the last one only when
    // it ended properly. An HTTP/1.0 client can only be closed on. Either way
    // the client connection ends with it, as the origin's does.
    bool to_close = !response.chunked && !(response.header_flags & HEADER_CONTENT_LENGTH);
    if (to_close) connection->keepalive_client = 0;
    if (to_close && connection->req.request->version >= 2) {
        connection->req.flags |= FLAG_CHUNKS_TO_CLIENT;
        response.chunked = 1;
    }
    if (client) {
        header_send(response, connection, Direction::RESPONSE, HEADER_TO_CLIENT);
        client->more_follows = false;
    }
    if (client && follows_own_copy(connection) && fill_and_follow(connection, to_close)) return;
    // The origin's framing again, which the transfer follows.
    if (to_close) response.chunked = 0;
    http_transfer(connection, Direction::RESPONSE);
    if ((connection->req.flags & FLAG_CHUNKS_TO_CLIENT) &&
        !(connection->req.flags & FLAG_TRANSFER_FAILED))
        send_last_chunk(connection);
}

}  // namespace

int protocol_http(CONNECTION_T *connection) {
    statincr_httprequests(connection->user_stats.get());
    SentRequest sent;
    if (!send_request(connection, sent)) return -1;
    if (!read_response_header(connection, sent)) return -1;
    cache_age_on_arrival(connection, clock_now() - sent.sent_at);
    // A server error where the copy's stale-if-error allows the copy.
    if (int code = connection->req.response->code;
        (code == 500 || code == 502 || code == 503 || code == 504) &&
        cache_answer_stale(connection, CacheSection::StaleUse::ErrorAnswer)) {
        // The error's body stays unread: the upstream socket cannot be reused.
        connection->keepalive_server = 0;
        return 1;
    }
    cache_invalidate_after(connection);
    // The origin confirmed the cached copy (a 304, or a HEAD's 200 that
    // describes it): the pipeline answers from it.
    if (cache_revalidated(connection) || cache_head_update(connection)) return 1;
    if (url_command_response_view(connection)) {
        // The body stays unread: the upstream socket cannot be reused.
        connection->keepalive_server = 0;
        connection->req.response.reset();
        return 1;
    }
    if (HEADER &response = *connection->req.response;
        !response.location.empty() && (response.code == 301 || response.code == 302)) {
        redirect_do(connection, Direction::RESPONSE);  // never answers a response
        // The commands follow the redirection.
        if (!connection->req.url_commands.empty())
            response.location = url_command_add(connection, response.location);
    }
    header_filter(connection, Direction::RESPONSE);
    if (answer_without_body(connection)) return 1;
    if (url_command_header_view(connection) ||
        mime_filter_response(connection) == Verdict::Answered) {
        // The body stays unread: the upstream socket cannot be reused.
        connection->keepalive_server = 0;
        connection->req.response.reset();
        return 1;
    }

    HEADER &request = *connection->req.request;
    HEADER &response = *connection->req.response;
    if (response.chunked || response.content_length > 0)
        putlog(LOG_DEBUGGING | LOG_REQUESTS, "%s:%d %s content body expected", "protocol_http",
               __LINE__, response.chunked ? "chunked" : "standard");
    else
        putlog(LOG_WARNINGS | LOG_REQUESTS, "%s:%d no content body expected", "protocol_http",
               __LINE__);
    putlog(LOG_REQUESTS, "%s %s", request.method.c_str(), request.url.c_str());
    if ((connection->req.flags & (FLAG_PREFETCH | FLAG_PROCESS)) && buffer_check(connection))
        connection->req.flags |= FLAG_BUFFERED;
    putlog(LOG_DEBUGGING | LOG_REQUESTS, "[IP:%s] buffering: %s processing: %s",
           connection->ip.c_str(), (connection->req.flags & FLAG_BUFFERED) ? "TRUE" : "FALSE",
           (connection->req.flags & FLAG_PROCESS) ? "TRUE" : "FALSE");

    if (body_reader_factory) connection->req.body_reader = body_reader_factory(connection);
    if (connection->req.flags & FLAG_BUFFERED) {
        if (!buffer_and_process(connection)) return 1;
    } else {
        cache_store_begin(connection);
        stream_body(connection);
        cache_store_end(connection);
    }
    if (connection->req.body_reader) {
        connection->req.body_reader->end();
        connection->req.body_reader.reset();
    }
    fill_log(connection);
    // What the client was sent: the whole body, or as much as went out
    // before the transfer failed.
    if (!(connection->req.flags & FLAG_BUFFERED)) connection->log.size = connection->req.bytes_sent;
    connection->req.response.reset();
    return 1;
}
