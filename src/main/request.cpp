#include "main/request.h"

#include "http/protocol.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "categories/vexmarks.h"
#include "http/cache_exchange.h"
#include "http/connection_t.h"
#include "http/forward.h"
#include "http/http_header.h"
#include "http/processors.h"
#include "http/refusal.h"
#include "http/response_filters.h"
#include "http/tunnel.h"
#include "http/urlcommand.h"
#include "log/accesslog.h"
#include "log/log.h"
#include "log/stats.h"
#include "main/threads.h"
#include "net/global_t.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "policy/general.h"
#include "policy/limits.h"
#include "policy/profiles.h"
#include "policy/urlfilter.h"
#include "policy/views.h"
#include "prefetch/prefetch.h"
#include "util/clock.h"
#include "util/interface_host.h"
#include "util/settings.h"
#include "util/spares.h"
#include "util/status.h"
#include "util/wait.h"
#include "web/interface.h"

namespace {

// A request the proxy could not read: the stream can no longer be split into
// requests, so the connection ends after the answer.
void refuse_unreadable(CONNECTION_T *connection, HeaderError error) {
    refuse(connection, error == HeaderError::UrlTooLong ? Refusal::UrlTooLong : Refusal::BadRequest,
           header_error_reason(error));
}

void log_from_request(CONNECTION_T *connection) {
    const HEADER &request = *connection->req.request;
    LogEntry &log = connection->log;
    log.method = request.method;
    if (request.type == HEADER_CONNECT)
        log.url = request.host + ":" + std::to_string(request.port);
    else
        log.url = request.url.empty() ? request.file : request.url;
    if (!request.user_agent.empty()) log.useragent = request.user_agent;
    if (!request.referer.empty()) log.referer = request.referer;
}

void request_variables(CONNECTION_T *connection, bool with_url) {
    const HEADER &request = *connection->req.request;
    auto &variables = connection->req.variables;
    if (!request.host.empty()) variables["HTTP_HOST"] = request.host;
    variables["HTTP_FILE"] = request.file;
    variables["HTTP_METHOD"] = request.method;
    variables["HTTP_PROTO"] = request.proto;
    variables["HTTP_PORT"] = std::to_string(request.port);
    if (with_url) variables["URL"] = request.url;
}

// True when the request names this proxy itself: its own listening port on
// the address it was reached at, or a Via entry this proxy wrote (whatever
// address it came back on).
bool request_loops(CONNECTION_T *connection) {
    const HEADER &request = *connection->req.request;
    if (via_names_this_proxy(request.via)) return true;
    if (request.type == HEADER_ORIGIN) return request.port == connection->port;
    if (request.port != connection->port) return false;
    return request.host == connection->interface ||
           (request.host == "localhost" && connection->interface == "127.0.0.1");
}

// Takes host and port of an origin-form request from its Host header.
// Returns false when Host is missing or unusable.
bool host_from_header(HEADER &request) {
    // Host names a host and a port, nothing else.
    if (request.host_header.empty() ||
        request.host_header.find_first_of("@/?#\\ \t") != std::string::npos)
        return false;
    auto parsed =
        http_header_parse_request("GET http://" + request.host_header + "/ HTTP/1.0\r\n\r\n");
    if (!parsed) return false;
    request.host = parsed->host;
    request.port = (parsed->header_flags & HEADER_NO_PORT) ? 80 : parsed->port;
    return true;
}

// Reads a request body whose length is announced into `postbody`, or keeps
// it for streaming. Answered when the request ended here.
Verdict request_body(CONNECTION_T *connection) {
    HEADER &request = *connection->req.request;
    connection->req.postbody = std::make_unique<Filebuf>();
    if (!(request.header_flags & HEADER_CONTENT_LENGTH) || request.content_length == 0) {
        if (!request.chunked) request.header_flags &= ~HEADER_BODY_UNREAD;
        if (!request.chunked) return Verdict::Continue;
    }
    size_t length = request.content_length;
    connection->req.bytes_uploaded = length;
    // The general rule's upload buffer bounds every buffered body, also one
    // that credentials would rather have buffered (to send it twice): a
    // longer body is streamed.
    size_t buffer = connection->general.maxubuffer;
    bool buffer_it = (request.header_flags & HEADER_CONTENT_LENGTH) && length <= buffer;
    if (buffer_it) {
        std::string body;
        char chunk[16384];
        while (body.size() < length) {
            ssize_t n = connection->client->Read(
                chunk, static_cast<ssize_t>(std::min(sizeof(chunk), length - body.size())),
                connection->timeout);
            if (n <= 0) break;
            body.append(chunk, static_cast<size_t>(n));
        }
        if (body.size() < length) {
            // A body that did not arrive whole is never passed on as complete.
            connection->req.flags |= FLAG_TRANSFER_FAILED;
            refuse(connection, Refusal::IncompleteBody);
            return Verdict::Answered;
        }
        connection->req.postbody->Add(body);
        request.header_flags &= ~HEADER_BODY_UNREAD;
        putlog(LOG_DEBUGGING | LOG_REQUESTS, "%s:%d  buffered %zu bytes of POSTDATA",
               "handle_request", __LINE__, length);
    } else {
        connection->req.flags |= FLAG_STREAM_UPLOAD;
        if (request.header_flags & HEADER_CONTENT_LENGTH)
            putlog(LOG_WARNINGS | LOG_REQUESTS,
                   "content (%zu) exceeds maximum upload buffer size (%u)", length,
                   static_cast<unsigned>(buffer));
    }
    return Verdict::Continue;
}

// Runs the request-header stage on the raw header and parses its result.
// Answered when the request was refused.
Verdict request_header_stage(CONNECTION_T *connection) {
    // Without a processor the header would only be parsed again unchanged.
    if (!processors.Has(STAGE_REQHEADER)) return Verdict::Continue;
    Spare<Filebuf> buffer;
    const std::string &raw = connection->req.request->raw;
    buffer->Reserve(raw.size() + 1);
    buffer->Add(raw.c_str(), raw.size() + 1);  // the stage sees the terminating NUL
    processors.Execute(STAGE_REQHEADER, connection, &*buffer);
    std::string_view result =
        buffer->size > 0 ? std::string_view(buffer->data, strnlen(buffer->data, buffer->size))
                         : std::string_view();
    if (result == raw) return Verdict::Continue;  // left as it was: nothing to parse again
    std::string text(result);
    bool first = connection->requests == 0;
    if (text.empty()) {
        if (first)
            putlog(LOG_WARNINGS | LOG_REQUESTS, "[IP:%s] processors: headers: invalid results",
                   connection->ip.c_str());
        refuse(connection, Refusal::InvalidHeaders);
        return Verdict::Answered;
    }
    HeaderError error;
    auto again = http_header_parse_request(text, &error);
    if (!again) {
        if (first)
            putlog(LOG_WARNINGS | LOG_REQUESTS, "invalid header received from %s",
                   connection->ip.c_str());
        refuse_unreadable(connection, error);
        return Verdict::Answered;
    }
    // The body on the connection is framed as the client announced it: a
    // rewritten Content-Length or Transfer-Encoding must not change how much
    // of the stream is read as this request's body.
    const HEADER &sent = *connection->req.request;
    constexpr int framing = HEADER_CONTENT_LENGTH | HEADER_BODY_UNREAD;
    again->header_flags = (again->header_flags & ~framing) | (sent.header_flags & framing);
    again->content_length = sent.content_length;
    again->chunked = sent.chunked;
    connection->req.request = std::move(again);
    return Verdict::Continue;
}

// Ends a request whose body is still on the client connection: it cannot be
// read as the next request, so the connection closes.
struct UnreadBodyGuard {
    CONNECTION_T *connection;
    ~UnreadBodyGuard() {
        if (connection->req.request && (connection->req.request->header_flags & HEADER_BODY_UNREAD))
            connection->keepalive_client = 0;
    }
};

// The transfer limits give the request its allowances and rate. Answered
// when a limit refused it (the page has been sent). Requests for the
// web interface are never limited.
Verdict limits_refuse(CONNECTION_T *connection) {
    if (!limit_section || interface_named(*connection->req.request)) {
        // No allowance of an earlier request on the connection holds.
        connection->download_limit = static_cast<size_t>(-1);
        connection->upload_limit = static_cast<size_t>(-1);
        return Verdict::Continue;
    }
    return limit_section->check_and_block(connection);
}

// Refuses a body announced with a length past the upload allowance, once the
// allowance is final (the access rule and the steps after it have given the
// request all its profiles) and before any byte of it goes upstream. A body
// left unread ends the connection. Answered when refused (the page has
// been sent). A chunked body is counted against the allowance as it passes.
Verdict upload_refused(CONNECTION_T *connection) {
    const HEADER &request = *connection->req.request;
    if (!(request.header_flags & HEADER_CONTENT_LENGTH) ||
        request.content_length <= connection->upload_limit)
        return Verdict::Continue;
    size_t length = request.content_length;
    auto &variables = connection->req.variables;
    std::string limit = std::to_string(connection->upload_limit);
    variables["LIMIT_TYPE"] = "Upload Limit";
    variables["UPLOADLIMIT"] = limit;
    refuse(connection, Refusal::UploadLimit, limit);
    connection->log.size = length;
    // Nothing went upstream: the limits count no upload.
    connection->req.bytes_uploaded = 0;
    putlog(LOG_WARNINGS | LOG_LIMITS, "blocked: upload size: %zu limit: %zu", length,
           connection->upload_limit);
    return Verdict::Answered;
}

}  // namespace

bool isthis_interface_request(CONNECTION_T *connection) {
    return interface_request(connection);
}

namespace {

// The steps of handle_request, in order. Each returns Answered when the
// request ended in it (answered, refused or the client gone); the record
// then holds every decision for the worker.

// Reads and parses the request header, so that nothing is decided on a
// request whose framing cannot be trusted.
Verdict read_request(CONNECTION_T *connection) {
    Socket *client = connection->client.get();
    LogEntry &log = connection->log;

    // The thread slot shows the request; the first one is logged.
    connection->req.profiles.clear();
    thread_request_start(connection);
    if (connection->requests == 0)
        putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ", client->fd,
               connection->ip.c_str(), connection->port);

    // Variables every page may show.
    auto &variables = connection->req.variables;
    variables["IP"] = connection->ip;
    variables["PORT"] = std::to_string(connection->port);
    variables["TIME"] = std::to_string(static_cast<unsigned>(clock_now()));
    variables["INTERFACE"] = connection->interface;
    variables["VERSION"] = VERSION_TEXT;
    variables["CLIENTID"] = std::to_string(connection->client_id);
    if (log.client_address == "-") log.client_address = connection->ip;
    log.interface_ip = connection->interface;
    log.interface_port = std::to_string(connection->port);
    log.client_port = connection->client_port;
    log.client_id = connection->client_id;
    client->Set_timeout(CLIENT_POOL_TIMEOUT);

    HeaderGetResult got;
    std::optional<std::string> text =
        header_get(connection, Direction::REQUEST, connection->timeout, &got);
    log.Reset();
    if (got == HeaderGetResult::TooLong) {
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] request header too long",
               connection->ip.c_str());
        refuse_unreadable(connection, HeaderError::TooLong);
        return Verdict::Answered;
    }
    if (!text) {
        // A client that says nothing within the time-out is closed.
        putlog(LOG_WARNINGS | LOG_REQUESTS, "timeout waiting for request #%d header from %s",
               connection->requests, connection->ip.c_str());
        refuse(connection, Refusal::HeaderTimeout,
               connection->requests == 0 ? "keepalive timeout" : "header timeout");
        return Verdict::Answered;
    }

    if (putlog_wanted(LOG_DEBUGGING | LOG_HEADERFILTER))
        putlog(LOG_DEBUGGING | LOG_HEADERFILTER, "[IP:%s] client [request:%d] headers:\n%s",
               connection->ip.c_str(), connection->requests, header_log_text(*text).c_str());
    // From here on the request gets its record, whatever the client gets.
    log.request_stage = true;
    request_stage_enter(connection);
    HeaderError error;
    connection->req.request = http_header_parse_request(*text, &error);
    if (!connection->req.request) {
        if (connection->requests == 0)
            putlog(LOG_WARNINGS | LOG_REQUESTS, "invalid header recieved from %s",
                   connection->ip.c_str());
        refuse_unreadable(connection, error);
        return Verdict::Answered;
    }
    return Verdict::Continue;
}

// Gives the request what the first checks test: keep-alive, URL commands,
// site categories and the profiles they give.
Verdict categorise_request(CONNECTION_T *connection) {
    // X-Forwarded-For replaces the logged client address only when it comes
    // from a trusted proxy.
    connection->log.set_client_address(general_section->client_address(connection), connection->ip);

    keepalive_check_client(connection);
    // A proxy that is stopping answers this request and closes.
    if (threads_draining()) connection->keepalive_client = 0;
    if (url_command_extract(connection) == 0) {
        refuse(connection, Refusal::InvalidUrlCommand);
        return Verdict::Answered;
    }
    // Site categories give profiles that the profile rules (and the rules
    // that rewrite the header next) may test.
    vexmarks_first(connection);
    profile_section->profiles_update(connection);
    return Verdict::Continue;
}

// Lets modules rewrite the raw request header (a request parsed again from
// it has its URL commands read again), then gives the request as it now
// stands its profiles and general rule, its allowances and its body or the
// decision to stream it.
Verdict rewrite_request_header(CONNECTION_T *connection) {
    const HEADER *before = connection->req.request.get();
    if (request_header_stage(connection) == Verdict::Answered) return Verdict::Answered;
    log_from_request(connection);
    if (connection->req.request.get() != before && url_command_extract(connection) == 0) {
        refuse(connection, Refusal::InvalidUrlCommand);
        return Verdict::Answered;
    }
    url_command_log(connection->req.url_commands);

    header_variables_defer(connection->req.variables, "CLIENT", connection->req.request);
    if (strcasecmp(connection->req.request->method.c_str(), "HEAD") == 0)
        connection->req.flags |= FLAG_HEAD;
    putlog(LOG_DEBUGGING | LOG_REQUESTS, "%s:%d", "handle_request", __LINE__);
    profile_section->profiles_update(connection);
    if (limits_refuse(connection) == Verdict::Answered) return Verdict::Answered;

    if (request_body(connection) == Verdict::Answered) return Verdict::Answered;
    request_variables(connection, false);
    return Verdict::Continue;
}

// Lets the access rules say who the client is and what it may do (and the
// request modifiers change the request) before anything depends on it.
// Only authentication: what the answer allows is applied by the steps after.
Verdict authenticate(CONNECTION_T *connection) {
    // Without an access rule that matches, the permissions the proxy grants
    // to everyone.
    connection->req.access_flags = ACCESS_DEFAULT_FLAGS;
    return process_request(connection, connection->req.postbody.get());
}

// The profiles the access rule and the request modifiers gave, and the
// allowances that follow from them: a request past them is refused before
// any byte goes upstream.
Verdict profiles_after_access(CONNECTION_T *connection) {
    profile_section->profiles_update(connection);
    if (limits_refuse(connection) == Verdict::Answered) return Verdict::Answered;
    return upload_refused(connection);
}

// The URL commands as the access rule allows them: "bypass", those the rule
// does not allow dropped, a Referer's commands carried by a redirection,
// and the "limits" view.
Verdict apply_url_commands(CONNECTION_T *connection) {
    bypass_check(connection);
    url_command_drop_forbidden(connection);
    if (url_command_referer_redirect(connection)) return Verdict::Answered;
    if (url_command_find(connection, "limits")) {
        limits_show(connection);
        return Verdict::Answered;
    }
    return Verdict::Continue;
}

// The redirect rules on the request URL: a 302, or the request re-addressed.
Verdict redirect_request(CONNECTION_T *connection) {
    return redirect_do(connection, Direction::REQUEST);
}

// "https": talk TLS to the origin.
Verdict https_command(CONNECTION_T *connection) {
    if (url_command_find(connection, "https")) {
        if (connection->req.request->header_flags & HEADER_NO_PORT)
            connection->req.request->port = 443;
        connection->req.flags |= FLAG_HTTPS | FLAG_HTTPS_CONNECT;
    }
    return Verdict::Continue;
}

// The request header filter: what goes upstream of the client's lines.
Verdict request_header_filter(CONNECTION_T *connection) {
    thread_request_set(connection->req.request->method, connection->req.request->url);
    header_filter(connection, Direction::REQUEST);
    return Verdict::Continue;
}

// Admits the request by its form (CONNECT, absolute, origin) as the access
// rule permits, so that only a well-formed request for another host goes on.
Verdict admit_by_form(CONNECTION_T *connection) {
    HEADER &request = *connection->req.request;
    if (request.type == HEADER_CONNECT) {
        if (!(connection->req.access_flags & ACCESS_CONNECT)) {
            putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request",
                   connection->ip.c_str());
            refuse(connection, Refusal::ConnectMethod);
            return Verdict::Answered;
        }
        if (!general_section->cportrange_check(connection, request.port)) {
            putlog(LOG_SECURITY, "[IP:%s] Breach: general section: denied: method: CONNECT:%d",
                   connection->ip.c_str(), request.port);
            refuse(connection, Refusal::ConnectPort, "CONNECT:" + std::to_string(request.port));
            return Verdict::Answered;
        }
        return Verdict::Continue;
    }
    if (isthis_interface_request(connection)) {
        putlog(LOG_REQUESTS, "[IP: %s]request for web interface %s", connection->ip.c_str(),
               request.url.c_str());
        interface_handle_request(connection);
        return Verdict::Answered;
    }
    int needed = request.type == HEADER_ORIGIN ? ACCESS_TRANSPARENT : ACCESS_ABSOLUTE;
    if (!(connection->req.access_flags & needed)) {
        putlog(LOG_SECURITY, "Blocked: Security Breach: %s attempted an unacceptable protocol",
               connection->ip.c_str());
        refuse(connection, Refusal::FormNotAllowed,
               request.type == HEADER_ORIGIN ? "Transparent" : "Proxy");
        return Verdict::Answered;
    }
    if (request.type == HEADER_ORIGIN) {
        if (!(connection->req.access_flags & ACCESS_HOST_HEADER) || !host_from_header(request)) {
            putlog(LOG_SECURITY, "[IP:%s] Breach: malformatted request header",
                   connection->ip.c_str());
            putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", connection->ip.c_str(),
                   request.host.c_str(), request.file.c_str());
            refuse(connection, Refusal::MalformedRequest);
            return Verdict::Answered;
        }
        // The host is known now: the profiles and the redirect rules that
        // test it.
        profile_section->profiles_update(connection);
        if (redirect_request(connection) == Verdict::Answered) return Verdict::Answered;
    }
    header_complete(request);
    // The URL goes on as this proxy writes it (to a parent proxy in full):
    // one that would read back differently could fetch another host than
    // the one the rules check.
    if (HeaderError unwritable = header_target_check(request); unwritable != HeaderError::None) {
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] URL cannot be passed on unchanged: %s",
               connection->ip.c_str(), header_error_reason(unwritable));
        refuse_unreadable(connection, unwritable);
        return Verdict::Answered;
    }
    // A request for this proxy itself would come back to it for ever.
    if (request_loops(connection)) {
        putlog(LOG_SECURITY, "[IP:%s] Breach: denied: transparent:%d", connection->ip.c_str(),
               request.port);
        refuse(connection, Refusal::RequestLoops, "request to " + std::to_string(request.port));
        return Verdict::Answered;
    }
    request.type = HEADER_ABSOLUTE;
    return Verdict::Continue;
}

// Answers the URL commands that replace the request with a page of their
// own; notes "offline". Answered when the request was answered.
Verdict url_command_answered(CONNECTION_T *connection) {
    // "prefetch" queues the URL and answers with the "template" command's
    // page.
    if (url_command_find(connection, "prefetch")) {
        prefetch_url_command(connection);
        return Verdict::Answered;
    }
    if (url_command_find(connection, "template")) {
        template_command_send(connection);
        return Verdict::Answered;
    }
    if (url_command_find(connection, "profiles")) {
        show_profiles(connection);
        return Verdict::Answered;
    }
    if (url_command_find(connection, "offline")) connection->req.flags |= FLAG_OFFLINE;
    if (url_command_find(connection, "cache")) {
        cache_show(connection);
        return Verdict::Answered;
    }
    if (url_command_find(connection, "filter") && filter_section) {
        filter_section->check_show(connection);
        return Verdict::Answered;
    }
    return Verdict::Continue;
}

// "offline" without a cached copy: nothing may be fetched, so the client
// is told that the page is not in the cache.
Verdict offline_without_copy(CONNECTION_T *connection) {
    if (!(connection->req.flags & FLAG_OFFLINE) || connection->req.cache_object)
        return Verdict::Continue;
    putlog(LOG_CACHE, "[IP:%s] offline: %s is not in the cache", connection->ip.c_str(),
           connection->req.request->url.c_str());
    template_send("nocache", connection, 404);
    return Verdict::Answered;
}

// Runs the request checks (URL filter, blacklists) on the final URL and
// chooses compression towards the origin, before any upstream is contacted.
Verdict check_request(CONNECTION_T *connection) {
    HEADER &request = *connection->req.request;
    LogEntry &log = connection->log;
    request_variables(connection, true);
    log_from_request(connection);

    if (url_command_answered(connection) == Verdict::Answered) return Verdict::Answered;

    if (processors.Check(STAGE_REQCHECK, connection, nullptr) == Verdict::Answered) {
        log.cache_code = CACHECODE_TCP_DENIED;
        return Verdict::Answered;
    }

    // A miss unless the cache answers next.
    log.cache_code = CACHECODE_TCP_MISS;

    switch (connection->general.compressin) {
        case 0:
            putlog(LOG_DEBUGGING | LOG_REQUESTS, "disabled request for encoded content");
            request.accept_encoding.clear();
            break;
        case 1:
            if (request.accept_encoding.find("gzip") == std::string::npos &&
                request.accept_encoding.find("deflate") == std::string::npos) {
                connection->req.flags |= FLAG_PROXY_COMPRESSED;
                request.accept_encoding = "gzip, deflate";
                putlog(LOG_DEBUGGING | LOG_REQUESTS, "forced request for encoded content");
            }
            break;
        default:
            putlog(LOG_DEBUGGING | LOG_REQUESTS, "auto request for encoded content");
    }
    return Verdict::Continue;
}

// Refuses a request for a scheme nothing here serves.
void refuse_scheme(CONNECTION_T *connection) {
    const HEADER &request = *connection->req.request;
    putlog(LOG_SECURITY, "[IP:%s] Breach: protocol: %s", connection->ip.c_str(),
           request.proto.c_str());
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", connection->ip.c_str(), request.host.c_str(),
           request.file.c_str());
    refuse(connection, Refusal::BadProtocol);
}

// True when the request can be served on the route chosen for it: an HTTP
// parent takes any scheme; otherwise HTTP, or a scheme a handler registered
// (the FTP gateway registers "ftp").
bool scheme_served(const CONNECTION_T *connection) {
    const HEADER &request = *connection->req.request;
    if (request.type == HEADER_CONNECT || connection->req.proxy_type == PROXY_HTTP) return true;
    return request.proto == "http" || protocols.Has(request.proto);
}

// Chooses the upstream by the forwarding rules and connects to it (or takes
// a pooled socket); a failure is answered here.
Verdict connect_upstream(CONNECTION_T *connection) {
    HEADER &request = *connection->req.request;
    // CARP members that did not take the connection: the request goes to
    // the next one by hash (each is tried once).
    std::set<std::string> members_tried;
    while (!connection->server) {
        connection->req.flags &= ~FLAG_FROM_POOL;
        connection->req.proxy_type = PROXY_DIRECT;
        if (forward_section) forward_section->forward_do(connection);
        // Nothing is connected for a request that cannot be served.
        if (!scheme_served(connection)) {
            refuse_scheme(connection);
            return Verdict::Answered;
        }
        int result = protocol_start(connection);
        if (result >= 0) break;
        if (carp_member_left_out(connection, members_tried)) continue;
        putlog(LOG_ERRORS | LOG_NETWORK, "[IP:%s] connection failed host: %s",
               connection->ip.c_str(), request.host.c_str());
        if ((request.type == HEADER_CONNECT || connection->req.proxy_type == PROXY_HTTP_CONNECT) &&
            connection->req.response) {
            // A parent proxy used through CONNECT refused the tunnel.
            tunnel_refusal_relay(connection);
            return Verdict::Answered;
        }
        refuse(connection, Refusal::ConnectFailed, error_to_template(result));
        return Verdict::Answered;
    }
    return Verdict::Continue;
}

// Hands the request to the protocol that serves its scheme.
void protocol_dispatch(CONNECTION_T *connection) {
    HEADER &request = *connection->req.request;
    if (request.type == HEADER_CONNECT) {
        protocol_connect(connection);
        return;
    }
    if (url_command_find(connection, "proxytest")) {
        show_proxytest(connection);
        return;
    }
    connection->req.flags |= FLAG_PROCESS;
    if (connection->req.proxy_type == PROXY_HTTP) {
        protocol_http(connection);
        return;
    }
    int handled = protocols.Execute(request.proto, connection);
    if (handled != -1) return;
    if (request.proto == "http") {
        protocol_http(connection);
    } else {
        refuse_scheme(connection);
    }
}

// Answers from the cache when it may ("fresh": the cache is not asked);
// "offline" without a copy is answered here too.
Verdict cache_lookup(CONNECTION_T *connection) {
    if (!url_command_find(connection, "fresh") && cache_answer(connection))
        return Verdict::Answered;
    return offline_without_copy(connection);
}

// The exchange with the origin through the protocol of the request's
// scheme: the response filters, the scanners and the delivery to the
// client run inside it; a copy the origin confirmed answers afterwards.
Verdict dispatch(CONNECTION_T *connection) {
    protocol_dispatch(connection);
    cache_answer_revalidated(connection);
    return Verdict::Answered;
}

// Where a step of the road stands in the road's order.
enum class RoadStage {
    Identify,
    Authenticate,
    Profiles,
    RequestFilters,
    Cache,
    Origin,  // then, inside the exchange: response filters, scanners, deliver
};

struct RoadStep {
    RoadStage stage;
    Verdict (*run)(CONNECTION_T *connection);
};

// The request road, in the order its steps run: identify, authenticate,
// profiles, request filters, cache, origin; inside the exchange with the
// origin (protocol_http) the response filters, the scanners and the
// delivery to the client; then the worker's request_finish() logs it. A
// step that answered ends the request.
constexpr RoadStep REQUEST_ROAD[] = {
    {RoadStage::Identify, read_request},
    {RoadStage::Identify, categorise_request},
    {RoadStage::Identify, rewrite_request_header},
    {RoadStage::Authenticate, authenticate},
    {RoadStage::Profiles, profiles_after_access},
    {RoadStage::RequestFilters, apply_url_commands},
    {RoadStage::RequestFilters, redirect_request},
    {RoadStage::RequestFilters, https_command},
    {RoadStage::RequestFilters, request_header_filter},
    {RoadStage::RequestFilters, admit_by_form},
    {RoadStage::RequestFilters, check_request},
    {RoadStage::Cache, cache_lookup},
    {RoadStage::Origin, connect_upstream},
    {RoadStage::Origin, dispatch},
};

constexpr bool road_in_order() {
    for (size_t i = 1; i < std::size(REQUEST_ROAD); i++)
        if (REQUEST_ROAD[i].stage < REQUEST_ROAD[i - 1].stage) return false;
    return true;
}
static_assert(road_in_order(), "the request road runs its stages in order");

}  // namespace

void handle_request(CONNECTION_T *connection) {
    // A request that ends with its body unread ends the connection too.
    UnreadBodyGuard unread{connection};
    for (const RoadStep &step : REQUEST_ROAD)
        if (step.run(connection) == Verdict::Answered) return;
}

namespace {

// Bytes of a client that is about to be closed that are drained at most, and
// how long the draining may take in all: a client that trickles its bytes
// does not hold the worker longer.
constexpr size_t LINGER_DRAIN_MAX = 262144;
constexpr auto LINGER_DEADLINE = std::chrono::seconds(2);

// A client that is closed with input still unread would be sent a reset,
// which can destroy the answer it has not read yet: finish the answer, stop
// sending, and read what the client still sends for a short while.
void client_linger(CONNECTION_T *connection) {
    Socket *client = connection->client.get();
    if (!client || client->closed || client->fd < 0) return;
    int unread = 0;
    if (client->inbuf_len == 0 && (net_get_unread(client->fd, &unread) < 0 || unread == 0)) return;
    client->Flush();
    shutdown(client->fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + LINGER_DEADLINE;
    char sink[16384];
    size_t drained = 0;
    while (drained < LINGER_DRAIN_MAX) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (client->inbuf_len == 0) {
            struct pollfd watch = {client->fd, POLLIN, 0};
            if (p_poll(&watch, 1, static_cast<int>(left.count())) != 1) break;
        }
        ssize_t n = client->Read(sink, sizeof(sink), 1);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
}

}  // namespace

void request_finish(CONNECTION_T *connection) {
    // Every request counts against the limits that apply to it, refused
    // ones included (counted before its record is written).
    if (limit_section) limit_section->update(connection);
    const HEADER *request = connection->req.request.get();
    static const std::string none;
    stats_request_done(connection->user_stats.get(), connection->log,
                       request ? request->method : none, request ? request->host : none);
    accesslog_write(connection->log);
    if (connection->log.request_stage) request_stage_leave();
    if (connection->req.bytes_downloaded != 0 && connection->download_limit == 0)
        putlog(LOG_LIMITS,
               "[IP:%s] process: transfer prematurely terminated due to transfer limit "
               "restrictions",
               connection->ip.c_str());
    if (connection->req.flags & FLAG_TRANSFER_FAILED) {
        putlog(LOG_WARNINGS, "[IP:%s] process: transfer failed", connection->ip.c_str());
        connection->keepalive_server = 0;
        connection->keepalive_client = 0;
    }
    protocol_release_server(connection);
    // Nothing of one request reaches the next one: upstream credentials,
    // bypass bits, the pool owner, variables, flags. The template variables
    // are emptied in place, so the next request's keep their storage.
    TemplateVariables variables = std::move(connection->req.variables);
    variables.clear();
    // The headers keep their room for the next request's (the variables
    // that could read them are cleared).
    for (HeaderSlot *slot : {&connection->req.request, &connection->req.response}) {
        header_recycle(slot->take_at_end());
        header_recycle(slot->take_given_way_at_end());
    }
    // Made anew where it stands: no second record built to be moved over it.
    static_assert(std::is_nothrow_default_constructible_v<RequestState>);
    std::destroy_at(&connection->req);
    std::construct_at(&connection->req);
    connection->req.variables = std::move(variables);
    if (connection->keepalive_client != 1) client_linger(connection);
}
