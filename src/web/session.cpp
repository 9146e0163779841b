#include "web/session.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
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

struct Attempts {
    int failures = 0;
    time_t next = 0;  // no check before this time
    time_t last = 0;  // the last failure
    bool checking = false;
};

std::mutex attempts_lock;
std::map<std::string, Attempts> attempts;  // by address; guarded by attempts_lock

// The key of an address: an IPv6 address by its /64 network, since one
// client commonly holds a whole one.
std::string attempt_key(const std::string &address) {
    in6_addr six;
    if (inet_pton(AF_INET6, address.c_str(), &six) != 1) return address;
    for (int i = 8; i < 16; i++) six.s6_addr[i] = 0;
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &six, text, sizeof(text)) ? std::string(text) + "/64" : address;
}

// Forgets addresses whose last failure is old and, when still full, the one
// whose wait ends first. The caller holds attempts_lock.
void attempts_trim(time_t now) {
    for (auto it = attempts.begin(); it != attempts.end();) {
        bool stale = !it->second.checking && it->second.last + LOGIN_FORGET <= now;
        it = stale ? attempts.erase(it) : std::next(it);
    }
    if (attempts.size() < LOGIN_ADDRESSES_MAX) return;
    auto first = attempts.end();
    for (auto it = attempts.begin(); it != attempts.end(); ++it)
        if (!it->second.checking &&
            (first == attempts.end() || it->second.next < first->second.next))
            first = it;
    if (first != attempts.end()) attempts.erase(first);
}

}  // namespace

int login_attempt_begin(const std::string &address) {
    time_t now = clock_now();
    HeldLock guard(attempts_lock);
    auto found = attempts.find(attempt_key(address));
    if (found == attempts.end()) {
        attempts_trim(now);
        found = attempts.emplace(attempt_key(address), Attempts{}).first;
    }
    Attempts &entry = found->second;
    if (entry.checking) return 1;
    if (entry.failures > 0 && entry.last + LOGIN_FORGET <= now) entry = Attempts{};
    if (entry.next > now) return static_cast<int>(entry.next - now);
    entry.checking = true;
    return 0;
}

void login_attempt_end(const std::string &address, bool succeeded) {
    time_t now = clock_now();
    HeldLock guard(attempts_lock);
    auto found = attempts.find(attempt_key(address));
    if (found == attempts.end()) return;
    if (succeeded) {
        attempts.erase(found);
        return;
    }
    Attempts &entry = found->second;
    entry.checking = false;
    entry.failures++;
    entry.last = now;
    // One slip of the fingers costs nothing; then 1 s, 2 s, 4 s ...
    int delay = LOGIN_DELAY_MAX;
    if (entry.failures <= 7) delay = std::min(LOGIN_DELAY_MAX, (1 << (entry.failures - 1)) / 2);
    entry.next = now + delay;
}

void login_attempts_clear() {
    HeldLock guard(attempts_lock);
    attempts.clear();
}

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
