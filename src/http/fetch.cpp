// Internal HTTP fetch.
#include "http/fetch.h"

#include <memory>

#include "config/config_store.h"
#include "http/connection.h"
#include "http/connection_t.h"
#include "http/forward.h"
#include "http/http_header.h"
#include "http/protocol.h"
#include "http/transfer.h"
#include "log/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "util/base64.h"
#include "util/url.h"

namespace {

// Sent as User-Agent only when the caller gives no header lines of its own.
constexpr const char *FETCH_USER_AGENT =
    "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

// Lets connection_free release the record on every return path below, early failures included.
struct ConnectionDeleter {
    void operator()(CONNECTION_T *connection) const { connection_free(connection); }
};

}  // namespace

// Every other option keeps its FetchOptions default.
std::unique_ptr<HTTPRESPONSE> http_fetch(const std::string &url,
                                         const std::vector<std::string> &lines) {
    FetchOptions options;
    options.lines = lines;
    return http_fetch(url, options);
}

// Builds a one-off connection record with no client, sends an absolute-form GET and returns the
// parsed response with its whole body, or null on any failure along the way.
std::unique_ptr<HTTPRESPONSE> http_fetch(const std::string &url, const FetchOptions &options) {
    const std::vector<std::string> &lines = options.lines;
    std::optional<URL> parsed = url_parse(url);
    // Only the "http" scheme is fetched; any other scheme, or a URL that does not parse, gives
    // null.
    if (!parsed || parsed->proto != "http") {
        putlog(LOG_ERRORS | LOG_NETWORK, "http_fetch: unusable URL");
        return nullptr;
    }
    std::unique_ptr<CONNECTION_T, ConnectionDeleter> connection(connection_new());
    // Nothing is sent to a client, and the record is closed at the end.
    connection->req.flags = FLAG_CLIENT_GONE | FLAG_NO_CLIENT;
    connection->ip = "127.0.0.1";
    connection->interface = "127.0.0.1";
    // No later request can follow on the record, so the client side is never kept alive.
    connection->keepalive_client = 0;
    connection->connect_timeout = connection->timeout = options.timeout;

    auto request = std::make_unique<HEADER>();
    request->type = HEADER_ABSOLUTE;
    request->version = 2;
    request->method = "GET";
    request->proto = parsed->proto;
    request->host = parsed->host;
    request->file = parsed->file;
    request->port = parsed->port;
    if (parsed->user) request->user = *parsed->user;
    if (parsed->password) request->password = *parsed->password;
    header_complete(*request);
    // Caller lines replace the default User-Agent; they are not added to it.
    if (lines.empty()) {
        request->user_agent = FETCH_USER_AGENT;
    } else {
        for (const std::string &text : lines) {
            // A line without a colon is skipped; blanks after the colon are dropped, so "Accept:
            // text/html" gives name "Accept" and value "text/html".
            size_t colon = text.find(':');
            if (colon == std::string::npos) continue;
            HTTP_HEADER line;
            line.name = text.substr(0, colon);
            line.value = text.substr(text.find_first_not_of(" \t", colon + 1) == std::string::npos
                                         ? text.size()
                                         : text.find_first_not_of(" \t", colon + 1));
            request->lines.push_back(std::move(line));
        }
    }
    // Credentials from the URL become Basic authorization, but an explicit options.authorization
    // overrides them.
    if (!request->user.empty() || !request->password.empty())
        request->authorization = "Basic " + base64_encode(request->user + ":" + request->password);
    if (!options.authorization.empty()) request->authorization = options.authorization;
    connection->req.request = std::move(request);

    // The forwarding rules choose the upstream of the proxy's own fetches
    // too, unless the caller names the proxy; a parent learns that the
    // request comes from here.
    if (!options.parent_host.empty()) {
        // A named parent is always treated as an HTTP proxy.
        connection->req.proxy_type = PROXY_HTTP;
        connection->req.proxy_host = options.parent_host;
        connection->req.proxy_port = options.parent_port;
    } else if (forward_section) {
        forward_section->forward_do(connection.get());
    }
    bool to_parent = connection->req.proxy_type == PROXY_HTTP;
    // The Via header goes only to an HTTP parent, not to an origin or a SOCKS upstream.
    if (to_parent) via_header_update(*connection->req.request, via_own_name());
    if (protocol_start(connection.get()) < 0) return nullptr;
    connection->keepalive_server = 1;
    // A failed send on a socket taken from the pool does not end the fetch; it goes on to
    // header_get_reconnect.
    if (!header_send(*connection->req.request, connection.get(), Direction::REQUEST,
                     to_parent ? HEADER_TO_PROXY : HEADER_TO_ORIGIN) &&
        !(connection->req.flags & FLAG_FROM_POOL)) {
        connection->server.reset();
        return nullptr;
    }
    std::optional<std::string> text = header_get_reconnect(connection.get(), options.timeout);
    if (!text) {
        connection->server.reset();
        return nullptr;
    }
    std::unique_ptr<HEADER> header = http_header_parse_response(*text);
    // A version of 0 counts as a bad response.
    if (!header || header->version == 0) {
        putlog(LOG_ERRORS | LOG_NETWORK, "http_fetch: bad response from %s",
               connection->req.request->host.c_str());
        connection->server.reset();
        return nullptr;
    }
    connection->req.response = std::move(header);
    std::unique_ptr<Filebuf> body;
    // 204 and 304 responses carry no body, so nothing is read and an empty buffer is used.
    if (connection->req.response->code == 204 || connection->req.response->code == 304)
        body = std::make_unique<Filebuf>();
    else
        body = http_transfer_filebuf(connection.get(), Direction::RESPONSE);
    keepalive_check_server(connection.get());
    // The failure flag is read before the server socket is released; keepalive_check_server runs
    // first so that the release pools or destroys the socket as decided.
    bool failed = connection->req.flags & FLAG_TRANSFER_FAILED;
    protocol_release_server(connection.get());
    if (failed) {
        putlog(LOG_ERRORS | LOG_NETWORK, "http_fetch: incomplete body from %s",
               connection->req.request->host.c_str());
        return nullptr;
    }
    auto response = std::make_unique<HTTPRESPONSE>();
    // take() returns a copy when template variables pinned the header.
    response->header = connection->req.response.take();
    response->body.Swap(*body);
    return response;
}

void httpresponse_free(std::unique_ptr<HTTPRESPONSE> response) {
    response.reset();
}
