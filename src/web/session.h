// Web interface logins: random session tokens kept by the proxy. The
// browser holds only the token (cookie "login", HttpOnly, SameSite=Strict);
// the session holds who logged in, the token that state-changing forms must
// carry, and when it expires. A session unused for its lifetime is gone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Sessions kept at most; beyond it the one closest to expiry goes.
constexpr size_t INTERFACE_SESSIONS_MAX = 1024;

struct InterfaceSession {
    std::string token;       // the cookie's value
    std::string form_token;  // carried by every state-changing form
    std::string user;        // interface user; empty when no login is configured
    std::string credential;  // the stored password the login was checked against
    bool authenticated = false;
};

// Starts a session for `user` (authenticated when a password was checked)
// that lives `lifetime` seconds from its last use. Returns it.
InterfaceSession session_create(const std::string &user, const std::string &credential,
                                bool authenticated, int lifetime);
// The session of `token` when it exists and has not expired; its time
// starts again (`lifetime` seconds from now).
std::optional<InterfaceSession> session_find(const std::string &token, int lifetime);
// Ends the session of `token` (logout).
void session_end(const std::string &token);
// Ends every session (tests).
void session_clear();
// Compares two secrets in constant time for their length.
bool secret_equal(const std::string &a, const std::string &b);
