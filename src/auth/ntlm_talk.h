// NTLM and Negotiate handshakes with clients. Each step is one request of
// the client's kept-alive connection: the client's token is tried with
// Kerberos first (auth/kerberos.h), then relayed to the outside NTLM
// authentication service ("ntlmhost", "ntlmport" of the access section).
// A step that needs the client's next token leaves the challenge in
// `auth_token`; the access step answers it with a 407 (401 for origin
// form) that keeps the connection, and the next request carries the answer
// with its own body. What a handshake holds between two requests (the
// service connection, a GSS context) stays with the client connection and
// goes with it.
#pragma once

#include <memory>
#include <string>

#include "auth/auth_t.h"
#include "auth/kerberos.h"

struct CONNECTION_T;
class Socket;

struct AuthHandshake {
    std::string ip;                   // the client, for the log line of a vanished one
    std::unique_ptr<Socket> service;  // one service connection for the whole handshake
    std::unique_ptr<GSS_AUTH> gss;    // a Kerberos context waiting for a continuation
    ~AuthHandshake();
};

// Longest user name the service may give.
constexpr size_t NTLM_USER_MAX = 510;

// The handshake the connection has waiting, or null.
AuthHandshake *handshake_find(const CONNECTION_T *connection);

// One step for `credential` (scheme, blank, Base64 token); `client` is the
// client's address as the access rules see it, told to the service.
// Returns 200 when the user is proven (`auth_state` 2, `auth_user`), else
// 407; with 407 a non-empty `auth_token` is the challenge that continues
// the handshake.
int ntlm_communicate(CONNECTION_T *connection, const std::string &credential,
                     const NtlmService &service, const std::string &client);

// One Kerberos acceptance step: 200 or 407 (a continuation when it left
// `auth_token`).
int try_kerberos_authentication(CONNECTION_T *connection, const std::string &credential);

// One exchange with the authentication service over the handshake's
// service connection: 200 (user proven), 407 (`auth_token` holds the
// service's next challenge) or 500 (the service failed or refused; logged).
int validate_auth_tracking(CONNECTION_T *connection, const std::string &credential,
                           const std::string &service_host, const std::string &client);

// Opens the handshake's service connection (10 s). Returns 0 or -1 (logged).
int make_new_httpauth_socket(CONNECTION_T *connection, const std::string &host, int port);
void close_httpauth_socket(CONNECTION_T *connection);
