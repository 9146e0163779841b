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
// Login attempts are paced per client address, across all its connections:
// one password check at a time, and after each failure but the first a wait
// that doubles (1 s, 2 s, 4 s ... at most LOGIN_DELAY_MAX) before the next
// check. An
// attempt made meanwhile is answered at once without a check, so guessing
// costs the guesser time and never fills the lane where real logins are
// checked. A success, or LOGIN_FORGET seconds without a failure, clears the
// address. IPv6 addresses count by their /64 network.
constexpr int LOGIN_DELAY_MAX = 60;
constexpr int LOGIN_FORGET = 900;
// Addresses remembered at most; beyond it the one that waits least goes.
constexpr size_t LOGIN_ADDRESSES_MAX = 4096;

// 0 when `address` may try a password now (the attempt is then its one check
// in progress: end it with login_attempt_end); otherwise the seconds it must
// still wait.
int login_attempt_begin(const std::string &address);
void login_attempt_end(const std::string &address, bool succeeded);
// Forgets every address (tests).
void login_attempts_clear();

// Compares two secrets in constant time for their length.
bool secret_equal(const std::string &a, const std::string &b);
