#include "web/session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <ctime>
#include <map>
#include <mutex>

#include "util/clock.h"
#include "util/fatal.h"
#include "util/held_lock.h"

namespace {

struct Stored {
    InterfaceSession session;
    time_t expires = 0;
};

std::mutex sessions_lock;
std::map<std::string, Stored> sessions;  // by token; guarded by sessions_lock

// 32 random bytes as hexadecimal text.
std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) QV_FATAL();
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Drops expired sessions and, when still full, the one closest to expiry;
// sessions without a login go first, so that clients of a rule without one
// cannot push a logged-in administrator out.
void sessions_trim(time_t now) {
    for (auto it = sessions.begin(); it != sessions.end();)
        it = it->second.expires <= now ? sessions.erase(it) : std::next(it);
    if (sessions.size() < INTERFACE_SESSIONS_MAX) return;
    auto first = sessions.begin();
    auto sooner = [](const Stored &a, const Stored &b) {
        if (a.session.authenticated != b.session.authenticated) return !a.session.authenticated;
        return a.expires < b.expires;
    };
    for (auto it = sessions.begin(); it != sessions.end(); ++it)
        if (sooner(it->second, first->second)) first = it;
    sessions.erase(first);
}

}  // namespace

bool secret_equal(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

InterfaceSession session_create(const std::string &user, const std::string &credential,
                                bool authenticated, int lifetime) {
    InterfaceSession session{random_token(), random_token(), user, credential, authenticated};
    time_t now = clock_now();
    HeldLock guard(sessions_lock);
    sessions_trim(now);
    sessions[session.token] = Stored{session, now + lifetime};
    return session;
}

std::optional<InterfaceSession> session_find(const std::string &token, int lifetime) {
    if (token.empty()) return std::nullopt;
    time_t now = clock_now();
    HeldLock guard(sessions_lock);
    auto found = sessions.find(token);
    if (found == sessions.end()) return std::nullopt;
    if (found->second.expires <= now) {
        sessions.erase(found);
        return std::nullopt;
    }
    found->second.expires = now + lifetime;
    return found->second.session;
}

void session_end(const std::string &token) {
    HeldLock guard(sessions_lock);
    sessions.erase(token);
}

void session_clear() {
    HeldLock guard(sessions_lock);
    sessions.clear();
}
