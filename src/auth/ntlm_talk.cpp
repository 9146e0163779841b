/*
 * Carries a client's Negotiate or NTLM proxy authentication across its requests. Kerberos is tried
 * first through a GSS context. When that neither proves the user nor yields a continuation token,
 * the client's credential goes to an external HTTP authentication service, whose 407 challenge is
 * relayed back to the client. Per-connection state (the service socket and the GSS context) lives
 * in an AuthHandshake held in a table keyed by connection. handshake_of creates it on demand and
 * handshake_end removes it when the exchange concludes. Results are 200 with auth_user set, 407
 * with any challenge in auth_token, or 500 when the service failed.
 */
#include "auth/ntlm_talk.h"

#include <strings.h>

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "auth/ldap_profile.h"
#include "cache/header_t.h"
#include "http/connection_end.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "log/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "util/held_lock.h"
#include "util/log_levels.h"

namespace {

// Bounds of the service's answer: its lines, their number, a body it may
// carry beside a challenge.
constexpr size_t SERVICE_LINE_MAX = NEGOTIATE_TOKEN_MAX + 256;
// Bounds the service's answer: at most 64 header lines, and a body of at most 64 KiB read and
// discarded.
constexpr int SERVICE_LINES_MAX = 64;
constexpr size_t SERVICE_BODY_MAX = 65536;
constexpr int SERVICE_CONNECT_SECONDS = 10;

// Only AUTH_SCHEME_NTLM reads as "NTLM"; every other scheme is logged as Negotiate.
const char *scheme_name(const CONNECTION_T *connection) {
    return connection->auth_scheme == AUTH_SCHEME_NTLM ? "NTLM" : "Negotiate";
}

// Handshakes waiting for their client's next token, by client connection;
// each is used only by its connection's fiber, the table lock only for
// finding and removing them.
std::mutex handshakes_lock;
// Owns each handshake. Entries are created by handshake_of and removed by handshake_take.
std::unordered_map<const CONNECTION_T *, std::unique_ptr<AuthHandshake>> handshakes;

// Takes the connection's handshake out of the table.
std::unique_ptr<AuthHandshake> handshake_take(const CONNECTION_T *connection) {
    HeldLock guard(handshakes_lock);
    auto found = handshakes.find(connection);
    if (found == handshakes.end()) return nullptr;
    std::unique_ptr<AuthHandshake> taken = std::move(found->second);
    handshakes.erase(found);
    return taken;
}

// The connection went: so does its handshake (outside the table lock, as
// closing its service connection is no business of the table).
void handshake_forget(CONNECTION_T *connection) {
    // The taken handshake is destroyed at the end of this statement. Its destructor logs when a
    // service socket or GSS context was still open.
    handshake_take(connection);
}

// Registers handshake_forget as the connection-end hook whenever a slot is made. Stores the client
// IP for the destructor's log. The returned reference stays valid until the entry is taken out of
// the table.
AuthHandshake &handshake_of(CONNECTION_T *connection) {
    HeldLock guard(handshakes_lock);
    std::unique_ptr<AuthHandshake> &slot = handshakes[connection];
    if (!slot) {
        connection_end_hook_set(handshake_forget);
        slot = std::make_unique<AuthHandshake>();
        slot->ip = connection->ip;
    }
    return *slot;
}

// Ends the handshake: its service connection and context go quietly.
void handshake_end(CONNECTION_T *connection) {
    // Resetting both members before destruction keeps the destructor from logging "no response
    // from client".
    if (std::unique_ptr<AuthHandshake> gone = handshake_take(connection)) {
        gone->service.reset();
        gone->gss.reset();
    }
}

// Whether a text from the service is fit to be a user name or a header value.
bool service_text_ok(std::string_view text, size_t limit) {
    // Refuses empty text, text over the limit, control bytes and DEL, so no CR or LF from the
    // service reaches a header or the log.
    if (text.empty() || text.size() > limit) return false;
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

// Reads the service's answer header (and skips a small body), or nothing;
// `heard` tells whether any byte came.
std::unique_ptr<HEADER> service_answer(CONNECTION_T *connection, Socket &service, bool &reusable,
                                       bool &heard) {
    std::string text;
    std::string line(SERVICE_LINE_MAX + 1, '\0');
    // Gathers lines until the blank line that ends the header. Gives up after 64 lines or on a
    // read failure.
    for (int lines = 0;; lines++) {
        if (lines >= SERVICE_LINES_MAX) return nullptr;
        ssize_t got =
            service.GetLine(line.data(), static_cast<ssize_t>(line.size()), connection->timeout);
        if (got <= 0) return nullptr;
        heard = true;
        // Only an HTTP status line starts an answer (the parser would take
        // anything else for HTTP/0.9).
        if (lines == 0 &&
            std::string_view(line.data(), static_cast<size_t>(got)).substr(0, 5) != "HTTP/")
            return nullptr;
        std::string_view read(line.data(), static_cast<size_t>(got));
        // A line without its newline means GetLine filled the buffer, so the line was longer than
        // the bound.
        if (read.back() != '\n') return nullptr;  // cut at the bound
        text += read;
        if (read == "\r\n" || read == "\n") break;
    }
    if (putlog_wanted(LOG_DEBUGGING | LOG_SECURITY))
        putlog(LOG_DEBUGGING | LOG_SECURITY, "[IP:%s] auth service:\n%s", connection->ip.c_str(),
               header_log_text(text).c_str());
    std::unique_ptr<HEADER> answer = http_header_parse_response(text);
    if (!answer) return nullptr;
    // The service connection can be reused only if the next answer would start at a header. That
    // holds for a body of known length that is fully read and within the bound. Chunked,
    // oversized, short or unbounded bodies make it unusable.
    reusable = answer->keepalive == 1 || (answer->version == 2 && answer->keepalive != 0);
    if (answer->chunked) {
        reusable = false;
    } else if (answer->header_flags & HEADER_CONTENT_LENGTH) {
        if (answer->content_length > SERVICE_BODY_MAX) {
            reusable = false;
        } else {
            std::string body(answer->content_length, '\0');
            size_t have = 0;
            while (have < body.size()) {
                ssize_t got =
                    service.Read(body.data() + have, static_cast<ssize_t>(body.size() - have),
                                 connection->timeout);
                if (got <= 0) break;
                have += static_cast<size_t>(got);
            }
            if (have < body.size()) reusable = false;
        }
    } else {
        // A body that ends with the connection.
        reusable = false;
    }
    return answer;
}

}  // namespace

// The pointer stays valid only while the entry stays in the table.
AuthHandshake *handshake_find(const CONNECTION_T *connection) {
    HeldLock guard(handshakes_lock);
    auto found = handshakes.find(connection);
    return found == handshakes.end() ? nullptr : found->second.get();
}

AuthHandshake::~AuthHandshake() {
    // The client went away while its handshake waited for its next token.
    if (service || gss)
        putlog(LOG_ERRORS | LOG_SECURITY, "[IP:%s] no response from client", ip.c_str());
}

// Connects with a 10-second limit. A name that cannot be resolved and a failed connect are logged
// differently, and both return -1. On success the new blocking socket replaces any service socket
// the handshake had.
int make_new_httpauth_socket(CONNECTION_T *connection, const std::string &host, int port) {
    int fd = net_connect(host, port, SERVICE_CONNECT_SECONDS);
    if (fd == NET_CONNECT_NODNS) {
        putlog(LOG_WARNINGS | LOG_SECURITY, "%s attempt alternative authentication to %s",
               "CAN NOT", host.c_str());
        return -1;
    }
    putlog(LOG_DEBUGGING | LOG_SECURITY, "%s attempt alternative authentication to %s", "WILL",
           host.c_str());
    putlog(LOG_DEBUGGING | LOG_SECURITY, "creating new %s connection:%d", host.c_str(), port);
    if (fd < 0) {
        putlog(LOG_ERRORS | LOG_SECURITY, "[IP:%s] connection failed to %s:%d",
               connection->ip.c_str(), host.c_str(), port);
        return -1;
    }
    auto socket = std::make_unique<Socket>(fd, true);
    socket->Blocking(true);
    handshake_of(connection).service = std::move(socket);
    return 0;
}

// Leaves the handshake itself, including any GSS context, in place.
void close_httpauth_socket(CONNECTION_T *connection) {
    if (AuthHandshake *handshake = handshake_find(connection)) handshake->service.reset();
}

int validate_auth_tracking(CONNECTION_T *connection, const std::string &credential,
                           const std::string &service_host, const std::string &client) {
    // Precondition: the handshake already has a service socket, as ntlm_communicate makes sure.
    Socket &service = *handshake_of(connection).service;
    connection->auth_token.clear();
    // The client's credential is passed through as Proxy-Authorization, with the client named in
    // X-Forwarded-For. Keep-Alive is asked for because the next token of the handshake must go
    // over this same connection.
    std::string request =
        "GET http://" + service_host + "/authenticate HTTP/1.1\r\nHost: " + service_host +
        "\r\nX-Forwarded-For: " + client + "\r\nProxy-Authorization: " + credential +
        "\r\nConnection: Keep-Alive\r\n\r\n";
    service.Write(request.data(), static_cast<ssize_t>(request.size()));
    service.Flush();
    if (service.closed) {
        putlog(LOG_ERRORS | LOG_SECURITY, "[IP:%s] [%s:%d] %s:socket write failed",
               connection->ip.c_str(), "validate_auth_tracking", __LINE__, service_host.c_str());
        connection->auth_state = -1;
        return 500;
    }
    bool reusable = false, heard = false;
    std::unique_ptr<HEADER> answer = service_answer(connection, service, reusable, heard);
    if (!answer) {
        putlog(LOG_ERRORS | LOG_SECURITY, "[IP:%s] [%s:%d] %s:%s", connection->ip.c_str(),
               "validate_auth_tracking", __LINE__, service_host.c_str(),
               heard ? "response corrupted" : "socket read failed");
        connection->auth_state = -1;
        return 500;
    }
    const std::string &challenge = answer->proxy_authenticate;
    putlog(LOG_DEBUGGING | LOG_SECURITY, "%s:%d: %s response code:%d challenge: %s",
           "validate_auth_tracking", __LINE__, service_host.c_str(), answer->code,
           challenge.c_str());
    // On 200, the service sends the user name in Proxy-Authenticate, checked against
    // NTLM_USER_MAX.
    if (answer->code == 200) {
        if (!service_text_ok(challenge, NTLM_USER_MAX)) {
            putlog(LOG_ERRORS | LOG_SECURITY, "[IP:%s] [%s:%d] %s:response corrupted: user name",
                   connection->ip.c_str(), "validate_auth_tracking", __LINE__,
                   service_host.c_str());
            return 500;
        }
        connection->auth_user = challenge;
        connection->auth_state = AUTH_STATE_PROVEN;
        putlog(LOG_DEBUGGING | LOG_SECURITY, "[IP:%s] %s: authenticated: [user:%s] [ldapinfo:%s]",
               connection->ip.c_str(), scheme_name(connection), challenge.c_str(),
               answer->location.c_str());
        // The service named the user's directory entry: the directory is
        // asked afresh for it.
        if (!answer->location.empty()) update_dn_cache(challenge);
        return 200;
    }
    // A 407 is passed on only when the service connection stays usable for the client's next token
    // and the challenge is clean; anything else ends as 500.
    if (answer->code == 407 && reusable && service_text_ok(challenge, SERVICE_LINE_MAX)) {
        connection->auth_token = challenge;
        connection->auth_state = 0;
        return 407;
    }
    putlog(LOG_ERRORS | LOG_SECURITY, "code:%d challenge: %s", answer->code, challenge.c_str());
    return 500;
}

int try_kerberos_authentication(CONNECTION_T *connection, const std::string &credential) {
    if (putlog_wanted(LOG_DEBUGGING | LOG_SECURITY) && connection->req.request)
        putlog(LOG_DEBUGGING | LOG_SECURITY, "%s:%d: request:%d auth_header:\n%s",
               "try_kerberos_authentication", __LINE__, connection->requests,
               header_log_text(connection->req.request->raw).c_str());
    // The credential is "scheme token". Without a blank it is answered with a plain 407, and
    // blanks before the token are skipped.
    size_t blank = credential.find(' ');
    if (blank == std::string::npos) return 407;
    std::string scheme = credential.substr(0, blank);
    std::string_view token = std::string_view(credential).substr(blank + 1);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);

    AuthHandshake &handshake = handshake_of(connection);
    // A context that waits for a continuation takes this token; any other
    // token starts afresh.
    if (!handshake.gss) handshake.gss = std::make_unique<GSS_AUTH>();
    GSS_AUTH &gss = *handshake.gss;
    // An NTLMSSP token (nonzero ntlm_type) becomes 407 with no output. It then falls through with
    // an empty auth_token, which sends ntlm_communicate on to the service.
    int result = gss.base64_to_input_token(token);
    // MIT's acceptor has no NTLM: an NTLMSSP message goes to the service.
    if (result == 0 && gss.ntlm_type == 0)
        result = gss.validate_security_credentials();
    else if (result == 0)
        result = 407;
    if (result == 200) {
        connection->auth_user = gss.display_name;
        connection->auth_state = AUTH_STATE_PROVEN;
        handshake.gss.reset();
        return 200;
    }
    // A continuation keeps the context for the client's next token and sends the output back under
    // the client's own scheme name.
    if (result == 407 && !gss.output.empty()) {
        connection->auth_token = scheme + " " + gss.output;
        putlog(LOG_WARNINGS | LOG_SECURITY, "%s:%d: state:%d  challenge:[%s]",
               "try_kerberos_authentication", __LINE__, connection->auth_state,
               connection->auth_token.c_str());
        gss.output.clear();
        return 407;
    }
    if (result != 407)
        putlog(LOG_ERRORS | LOG_SECURITY, "[IP:%s] %s:%d could not validate: %s",
               connection->ip.c_str(), "try_kerberos_authentication", __LINE__,
               result == -1 ? "GSS error" : "internal failure");
    // A 407 without output is not logged as an error, and the context is dropped either way.
    handshake.gss.reset();
    return 407;
}

int ntlm_communicate(CONNECTION_T *connection, const std::string &credential,
                     const NtlmService &where, const std::string &client) {
    connection->auth_token.clear();
    int result = 407;
    // Without Kerberos, result stays 407 and auth_token stays empty, so the service path is taken.
    if (kerberos_ready) {
        result = try_kerberos_authentication(connection, credential);
    } else {
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] kerberos: not setup", connection->ip.c_str());
    }
    // A Kerberos success also ends any service connection left over from an earlier NTLM attempt.
    if (connection->auth_state == AUTH_STATE_PROVEN) {
        putlog(LOG_SECURITY, "[IP:%s] kerberos: %s:%d %s authenticated", connection->ip.c_str(),
               scheme_name(connection), connection->requests, connection->auth_user.c_str());
        handshake_end(connection);
        return 200;
    }
    // A Kerberos continuation waits for the client, not for the service.
    if (!connection->auth_token.empty()) return result;

    if (where.host.empty()) {
        putlog(LOG_WARNINGS | LOG_SECURITY, "%s attempt alternative authentication to %s",
               "CAN NOT", "(no NTLM service set)");
        handshake_end(connection);
        return 407;
    }
    AuthHandshake &handshake = handshake_of(connection);
    // An open service socket is reused so that the client's NTLM tokens all go over one service
    // connection.
    if (!handshake.service || handshake.service->closed) {
        handshake.service.reset();
        if (make_new_httpauth_socket(connection, where.host, where.port) != 0) {
            handshake_end(connection);
            return 407;
        }
    }
    result = validate_auth_tracking(connection, credential, where.host, client);
    // The handshake and its socket are kept for the client's answer to this challenge.
    if (result == 407) return 407;  // the service's challenge goes to the client
    // The handshake is over either way: its service connection goes.
    handshake_end(connection);
    // A 500 from the service reaches the client as 407.
    if (result == 200) {
        putlog(LOG_SECURITY, "[IP:%s] kerberos: %s:%d %s authenticated", connection->ip.c_str(),
               scheme_name(connection), connection->requests, connection->auth_user.c_str());
        return 200;
    }
    return 407;
}
