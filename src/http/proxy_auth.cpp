#include "http/proxy_auth.h"

#include <ntlm.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/transfer.h"
#include "log/log.h"
#include "net/socket.h"
#include "util/base64.h"

namespace {

// libntlm is not known to be safe to enter from several threads at once.
std::mutex ntlm_lock;

constexpr size_t CREDENTIALS_MAX = 4095;

// The challenge the upstream offers for `scheme` ("NTLM" or "Basic"), among
// all its Proxy-Authenticate lines; nullopt when it offers none. NTLM is
// matched as written, Basic ignoring case.
std::optional<std::string> offered(const HEADER &response, const char *scheme) {
    auto fits = [scheme](const std::string &value) {
        size_t length = strlen(scheme);
        if (strcmp(scheme, "NTLM") == 0) return value.compare(0, length, scheme) == 0;
        return strncasecmp(value.c_str(), scheme, length) == 0;
    };
    if (fits(response.proxy_authenticate)) return response.proxy_authenticate;
    for (const HTTP_HEADER &line : response.lines)
        if (strcasecmp(line.name.c_str(), "Proxy-Authenticate") == 0 && fits(line.value))
            return line.value;
    return std::nullopt;
}

// Sends `sent` to the parent with `authorization` as Proxy-Authorization,
// asking to keep the connection.
bool send_with(CONNECTION_T *connection, HEADER &sent, const std::string &authorization) {
    std::string saved = connection->req.proxy_authorization;
    int keepalive = connection->keepalive_server;
    connection->req.proxy_authorization = authorization.substr(0, CREDENTIALS_MAX);
    connection->keepalive_server = 1;
    bool ok = header_send(sent, connection, Direction::REQUEST, HEADER_TO_PROXY);
    connection->keepalive_server = keepalive;
    connection->req.proxy_authorization = saved;
    return ok && connection->server && !connection->server->closed;
}

int send_basic_response(CONNECTION_T *connection, HEADER &sent) {
    std::string credentials =
        basic_credentials(connection->req.proxy_user, connection->req.proxy_password);
    // The parent refused these very credentials already: asking again
    // would only bring the same 407.
    if (connection->req.proxy_authorization == credentials) return 0;
    http_transfer_discard(connection, Direction::RESPONSE);
    if (!connection->server || connection->server->closed) return 0;
    if (!send_with(connection, sent, credentials)) return 0;
    // Kept for a resend of this request on a fresh connection; forward_do
    // clears it before another upstream is chosen.
    connection->req.proxy_authorization = credentials;
    return 1;
}

std::string ntlm_negotiate(const CONNECTION_T *connection) {
    tSmbNtlmAuthRequest request;
    std::lock_guard guard(ntlm_lock);
    buildSmbNtlmAuthRequest(&request, connection->req.proxy_user.c_str(),
                            connection->req.proxy_domain.c_str());
    return base64_encode(
        std::string_view(reinterpret_cast<const char *>(&request), SmbLength(&request)));
}

std::optional<std::string> ntlm_authenticate(const CONNECTION_T *connection,
                                             const std::string &challenge_text) {
    std::optional<std::string> decoded =
        base64_decode(challenge_text, sizeof(tSmbNtlmAuthChallenge));
    // The smallest challenge message has its fixed part whole.
    if (!decoded || decoded->size() < 32) return std::nullopt;
    tSmbNtlmAuthChallenge challenge{};
    memcpy(&challenge, decoded->data(), std::min(decoded->size(), sizeof(challenge)));
    tSmbNtlmAuthResponse response;
    std::lock_guard guard(ntlm_lock);
    buildSmbNtlmAuthResponse(&challenge, &response, connection->req.proxy_user.c_str(),
                             connection->req.proxy_password.c_str());
    return base64_encode(
        std::string_view(reinterpret_cast<const char *>(&response), SmbLength(&response)));
}

// How long a parent gets to answer the NTLM negotiation on the connection
// that carried its 407 before it is asked again on a new one.
constexpr int NTLM_ANSWER_WAIT = 1;

// A 407 whose body was read away goes to the client without one when the
// exchange fails after that: its body is no longer on the connection.
void body_gone(CONNECTION_T *connection) {
    HEADER *response = connection->req.response.get();
    if (!response) return;
    response->header_flags |= HEADER_CONTENT_LENGTH;
    response->content_length = 0;
    response->chunked = 0;
    connection->keepalive_server = 0;
}

// Sends the negotiate message (`sent` already without its body) and reads
// the answer. A parent that answered a request with a body early may read
// no more on that connection (it is still taking in, or has dropped, the
// body): with `reconnect`, after a short wait, or at once when it said it
// would close, the negotiation starts again on a new connection to the
// parent. Without it (tunnel parents: a CONNECT has no body) the one
// connection is asked with the usual time-out.
std::optional<std::string> ntlm_negotiate_answer(CONNECTION_T *connection, HEADER &sent,
                                                 const std::string &negotiate,
                                                 ParentReconnect reconnect) {
    bool usable = connection->server && !connection->server->closed &&
                  (connection->keepalive_server == 1 || !reconnect);
    std::optional<std::string> text;
    if (usable && send_with(connection, sent, negotiate))
        text = header_get(connection, Direction::RESPONSE,
                          reconnect ? NTLM_ANSWER_WAIT : connection->timeout);
    if (text || !reconnect) return text;
    putlog(LOG_WARNINGS | LOG_FORWARD,
           "[IP:%s] parent proxy %s did not answer the NTLM negotiation: asking on a new "
           "connection",
           connection->ip.c_str(), connection->req.proxy_host.c_str());
    if (reconnect(connection) < 0 || !send_with(connection, sent, negotiate)) return std::nullopt;
    return header_get(connection, Direction::RESPONSE, connection->timeout);
}

// The three NTLM messages on one upstream connection: the negotiation goes
// without a body (a plain request as GET; a CONNECT stays CONNECT), the
// real request goes with the authenticate message.
int send_ntlm_response(CONNECTION_T *connection, HEADER &sent, ParentReconnect reconnect) {
    http_transfer_discard(connection, Direction::RESPONSE);
    // Whether the body of the answer in connection->req.response was read.
    bool read_away = true;
    std::string method = sent.method;
    int flags = sent.header_flags;
    size_t length = sent.content_length;
    bool chunked = sent.chunked;
    auto restore = [&] {
        sent.method = method;
        sent.header_flags = flags;
        sent.content_length = length;
        sent.chunked = chunked;
    };
    if (sent.type != HEADER_CONNECT) sent.method = "GET";
    sent.header_flags &= ~HEADER_CONTENT_LENGTH;
    sent.content_length = 0;
    sent.chunked = false;
    std::optional<std::string> text =
        ntlm_negotiate_answer(connection, sent, "NTLM " + ntlm_negotiate(connection), reconnect);
    std::unique_ptr<HEADER> answer = text ? http_header_parse_response(*text) : nullptr;
    if (text && !answer)
        putlog(LOG_ERRORS, "[IP:%s] failed to parse header received from upstream proxy server",
               connection->ip.c_str());
    std::optional<std::string> challenge;
    if (answer) {
        connection->req.response = std::move(answer);
        read_away = false;
        if (std::optional<std::string> value = offered(*connection->req.response, "NTLM");
            value && value->size() > 5 && (*value)[4] == ' ')
            challenge = value->substr(5);
    }
    std::optional<std::string> authenticate;
    if (challenge) {
        http_transfer_discard(connection, Direction::RESPONSE);
        read_away = true;
        if (connection->server && !connection->server->closed)
            authenticate = ntlm_authenticate(connection, *challenge);
    }
    restore();
    if (!authenticate) {
        putlog(0, "error in NTLM forwarding");
        if (read_away) body_gone(connection);
        return 0;
    }
    if (!send_with(connection, sent, "NTLM " + *authenticate)) {
        body_gone(connection);
        return 0;
    }
    // The parent now knows this connection as our user: it serves this
    // client only.
    connection->req.pool_owner = static_cast<int>(connection->client_id);
    return 1;
}

}  // namespace

std::string basic_credentials(const std::string &user, const std::string &password) {
    std::string pair = (user + ":" + password).substr(0, CREDENTIALS_MAX);
    return "Basic " + base64_encode(pair);
}

int proxy_authenticate(CONNECTION_T *connection, HEADER &sent, ParentReconnect reconnect) {
    if (!connection->req.response || !connection->server) return 0;
    if (connection->req.proxy_user.empty()) return 0;
    const HEADER &response = *connection->req.response;
    if (offered(response, "NTLM")) {
        putlog(0, "[IP:%s] got NTLM header", connection->ip.c_str());
        return send_ntlm_response(connection, sent, reconnect);
    }
    if (offered(response, "Basic")) return send_basic_response(connection, sent);
    return 0;
}

int proxy_authenticate(CONNECTION_T *connection, ParentReconnect reconnect) {
    if (!connection->req.request) return 0;
    return proxy_authenticate(connection, *connection->req.request, reconnect);
}
