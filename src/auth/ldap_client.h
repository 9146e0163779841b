// One connection to a directory server through the OpenLDAP client library:
// opened with time-outs, TLS from the start (ldaps://) or switched on with
// StartTLS, certificates verified, referrals not followed; simple binds and
// subtree searches with a deadline and an entry limit of their own, so a
// silent or flooding server costs seconds and bounded memory.
//
// Every call blocks: it runs only on the offload pool (kind Auth) or on a
// plain thread, never on an event loop, and never with a lock held.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct ldap LDAP;

// Where a directory is and how to talk to it.
struct LdapServer {
    std::string uri;        // "ldap://host:port" or "ldaps://host:port"
    bool starttls = false;  // switch to TLS before anything else is said
    std::string shown;      // host:port, for log lines
};

// An entry of a search answer with the values the caller asked for. Values
// over LDAP_VALUE_MAX bytes or holding control bytes were left out (logged).
struct LdapEntry {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
    // The values of `attribute` (its name compared ignoring case).
    const std::vector<std::string> *values(const std::string &attribute) const;
};

struct LdapSearch {
    int code = 0;  // the library's result code (LDAP_SUCCESS, ...)
    std::vector<LdapEntry> entries;
    bool answered = false;  // the server's final answer arrived (or the limit was hit)
};

// Longest DN and attribute value taken from a directory.
constexpr size_t LDAP_VALUE_MAX = 511;
// Seconds to connect (TLS handshake included), and for one bind or per-user
// search to be answered.
constexpr int LDAP_CONNECT_SECONDS = 3;
constexpr int LDAP_OPERATION_SECONDS = 5;
// Seconds a whole-directory search may take.
constexpr int LDAP_LOAD_SECONDS = 60;

class LdapHandle {
  public:
    // Connects (StartTLS included) with the protocol version 3 and the size
    // and time limits set; null when that fails (logged). `sizelimit` may be
    // lowered to the library's own limit (logged).
    static std::unique_ptr<LdapHandle> open(const LdapServer &server, int &sizelimit);
    ~LdapHandle();
    LdapHandle(const LdapHandle &) = delete;
    LdapHandle &operator=(const LdapHandle &) = delete;

    // A simple bind; the result code, or -1 when no answer came (the handle
    // is then broken). Never called with an empty DN or password.
    int bind(const std::string &dn, const std::string &password);
    // A subtree search under `base`, at most `sizelimit` entries taken (more
    // end the search with LDAP_SIZELIMIT_EXCEEDED), answered within
    // `seconds`.
    LdapSearch search(const std::string &base, const std::string &filter,
                      const std::vector<std::string> &attributes, int sizelimit, int seconds);

    // The connection failed (no answer, garbage, closed): never pooled.
    bool broken = false;
    const LdapServer server;

  private:
    LdapHandle(LDAP *ld, LdapServer server) : server(std::move(server)), ld(ld) {}
    LDAP *ld;
};

// The library's text for a result code.
std::string ldap_code_text(int code);
