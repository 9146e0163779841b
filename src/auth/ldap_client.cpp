/*
 * Wraps OpenLDAP connections for directory lookups. LdapHandle::open connects to one server with
 * protocol 3, timeouts, size and time limits, optional StartTLS and a cap on the size of incoming
 * messages, and returns nothing on any failure. bind does a simple bind and search does a subtree
 * search; each waits on ldap_result under its own deadline. Failures of the connection set
 * `broken`, while LDAP result codes go back to the caller. Entries and values pass through
 * value_usable, so only bounded text without control bytes reaches callers.
 */
#include "auth/ldap_client.h"

#include <lber.h>
#include <ldap.h>
#include <strings.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "log/log.h"
#include "util/settings.h"

namespace {

// Largest message taken from a server: an answer past it is garbage.
constexpr ber_len_t MESSAGE_MAX = 1 << 20;

void library_init() {
    static std::once_flag once;
    // The option is set on no handle, which makes it a library-wide default. call_once sets it
    // once, before the first handle is made in open.
    std::call_once(once, [] {
        // Certificates and host names are always verified, whatever an
        // ldap.conf says; the CA comes from LDAPTLS_CACERT, ldap.conf's
        // TLS_CACERT or the system store.
        int demand = LDAP_OPT_X_TLS_DEMAND;
        ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    });
}

struct timeval seconds_tv(int seconds) {
    struct timeval tv = {seconds, 0};
    return tv;
}

// The value as text, unless it is too long or holds control bytes.
bool value_usable(const struct berval &value) {
    // Bytes below 0x20 and 0x7f are refused, which covers NUL, tab, CR and LF. Bytes from 0x80 up
    // pass, so UTF-8 text is kept.
    if (value.bv_len > LDAP_VALUE_MAX) return false;
    for (ber_len_t i = 0; i < value.bv_len; i++) {
        auto c = static_cast<unsigned char>(value.bv_val[i]);
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

std::string ldap_code_text(int code) {
    const char *text = ldap_err2string(code);
    return text ? text : "unknown";
}

const std::vector<std::string> *LdapEntry::values(const std::string &attribute) const {
    // Attribute names are compared ignoring case, and the first matching attribute wins.
    for (const auto &[name, list] : attributes)
        if (strcasecmp(name.c_str(), attribute.c_str()) == 0) return &list;
    return nullptr;
}

std::unique_ptr<LdapHandle> LdapHandle::open(const LdapServer &server, int &sizelimit) {
    library_init();
    LDAP *ld = nullptr;
    // ldap_initialize only parses the URI. The connection itself is opened later by ldap_connect.
    int code = ldap_initialize(&ld, server.uri.c_str());
    if (code != LDAP_SUCCESS || !ld) {
        putlog(LOG_ERRORS | LOG_SECURITY, "ldap_init: [LDAP:%d:%s]", code,
               ldap_code_text(code).c_str());
        return nullptr;
    }
    // The handle owns `ld` from here on. Every early return destroys it, which unbinds the
    // connection.
    std::unique_ptr<LdapHandle> handle(new LdapHandle(ld, server));
    int version = LDAP_VERSION3;
    if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS) {
        putlog(LOG_ERRORS | LOG_SECURITY, "[LDAP:%d:%s] incompatible version, server %s",
               LDAP_OTHER, ldap_code_text(LDAP_OTHER).c_str(), server.shown.c_str());
        return nullptr;
    }
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    struct timeval connect = seconds_tv(LDAP_CONNECT_SECONDS);
    struct timeval operation = seconds_tv(LDAP_OPERATION_SECONDS);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation);
    int library_limit = 0;
    // `sizelimit` is both input and output. For example, with 1000 asked and a library limit of
    // 500, it becomes 500, and the caller sees 500.
    if (ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &library_limit) == LDAP_OPT_SUCCESS &&
        library_limit > 0 && library_limit < sizelimit) {
        putlog(LOG_DEBUGGING | LOG_SECURITY,
               "[LDAP: max record query limit] supported: %d, server %s", library_limit,
               server.shown.c_str());
        sizelimit = library_limit;
    }
    ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &sizelimit);
    int timelimit = CLIENT_POOL_TIMEOUT;
    if (ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &timelimit) != LDAP_OPT_SUCCESS) {
        putlog(LOG_ERRORS | LOG_SECURITY, "[LDAP:%d:%s] incompatible timelimit, server %s",
               LDAP_OTHER, ldap_code_text(LDAP_OTHER).c_str(), server.shown.c_str());
        return nullptr;
    }
    // Connecting explicitly here makes an unreachable server fail in open, before any bind or
    // search is tried.
    code = ldap_connect(ld);
    if (code != LDAP_SUCCESS) {
        putlog(LOG_ERRORS | LOG_SECURITY, "[LDAP:%d:%s] cannot connect to server %s", code,
               ldap_code_text(code).c_str(), server.shown.c_str());
        return nullptr;
    }
    if (server.starttls) {
        code = ldap_start_tls_s(ld, nullptr, nullptr);
        if (code != LDAP_SUCCESS) {
            // Never goes on in clear text.
            putlog(LOG_ERRORS | LOG_SECURITY, "[LDAP:%d:%s] StartTLS failed, server %s", code,
                   ldap_code_text(code).c_str(), server.shown.c_str());
            return nullptr;
        }
    }
    Sockbuf *socket = nullptr;
    // Caps any single incoming message at MESSAGE_MAX (1 MiB), so a huge answer is refused instead
    // of buffered.
    if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &socket) == LDAP_OPT_SUCCESS && socket) {
        ber_len_t most = MESSAGE_MAX;
        ber_sockbuf_ctrl(socket, LBER_SB_OPT_SET_MAX_INCOMING, &most);
    }
    return handle;
}

LdapHandle::~LdapHandle() {
    ldap_unbind_ext_s(ld, nullptr, nullptr);
}

int LdapHandle::bind(const std::string &dn, const std::string &password) {
    // A simple bind with an empty password is an unauthenticated bind, which a server may accept.
    // It is refused before anything is sent.
    if (dn.empty() || password.empty()) return LDAP_INAPPROPRIATE_AUTH;
    struct berval credentials;
    credentials.bv_val = const_cast<char *>(password.data());
    credentials.bv_len = password.size();
    int id = 0;
    // The bind is sent asynchronously so it can wait with its own timeout and abandon the request
    // on timeout.
    int code =
        ldap_sasl_bind(ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, &id);
    if (code != LDAP_SUCCESS) {
        broken = true;
        return -1;
    }
    struct timeval wait = seconds_tv(LDAP_OPERATION_SECONDS);
    LDAPMessage *answer = nullptr;
    // ldap_result returns 0 on timeout and -1 on error. Only a timeout leaves a request pending,
    // which is why only that case is abandoned.
    int kind = ldap_result(ld, id, LDAP_MSG_ALL, &wait, &answer);
    if (kind <= 0 || !answer) {
        if (kind == 0) ldap_abandon_ext(ld, id, nullptr, nullptr);
        if (answer) ldap_msgfree(answer);
        putlog(LOG_ERRORS | LOG_SECURITY, "[LDAP:%d:%s] bind not answered, server %s",
               kind == 0 ? LDAP_TIMEOUT : LDAP_SERVER_DOWN,
               ldap_code_text(kind == 0 ? LDAP_TIMEOUT : LDAP_SERVER_DOWN).c_str(),
               server.shown.c_str());
        broken = true;
        return -1;
    }
    int result = LDAP_OTHER;
    // The final 1 makes ldap_parse_result free `answer`. The server's result code, such as invalid
    // credentials, is returned as it is; -1 is kept for failures of the connection.
    if (ldap_parse_result(ld, answer, &result, nullptr, nullptr, nullptr, nullptr, 1) !=
        LDAP_SUCCESS) {
        broken = true;
        return -1;
    }
    return result;
}

namespace {

// One entry of a search answer with the values of `attributes` it holds.
// Nothing for an entry whose DN is unusable; values too long or holding
// control bytes are left out (both logged).
std::optional<LdapEntry> entry_read(LDAP *ld, const LdapServer &server, LDAPMessage *message,
                                    const std::vector<std::string> &attributes) {
    char *dn = ldap_get_dn(ld, message);
    std::string text = dn ? dn : "";
    if (dn) ldap_memfree(dn);
    // The DN is wrapped in a berval so value_usable can check it under the same rules as the
    // values.
    struct berval dn_value = {text.size(), text.data()};
    if (text.empty() || !value_usable(dn_value)) {
        putlog(LOG_WARNINGS | LOG_SECURITY,
               "LDAP: server %s: an entry whose DN is empty, longer than %zu or holds "
               "control bytes is skipped",
               server.shown.c_str(), LDAP_VALUE_MAX);
        return std::nullopt;
    }
    LdapEntry entry;
    entry.dn = std::move(text);
    for (const std::string &name : attributes) {
        // A null result means the entry has no such attribute. Attributes left with no usable
        // value are not added, so values() returns null for them.
        struct berval **values = ldap_get_values_len(ld, message, name.c_str());
        if (!values) continue;
        std::vector<std::string> kept;
        for (int i = 0; values[i]; i++) {
            if (value_usable(*values[i]))
                kept.emplace_back(values[i]->bv_val, values[i]->bv_len);
            else
                putlog(LOG_WARNINGS | LOG_SECURITY,
                       "LDAP: %s of %s: a value longer than %zu or holding control "
                       "bytes is skipped",
                       name.c_str(), log_escape(entry.dn).c_str(), LDAP_VALUE_MAX);
        }
        ldap_value_free_len(values);
        if (!kept.empty()) entry.attributes.emplace_back(name, std::move(kept));
    }
    return entry;
}

}  // namespace

LdapSearch LdapHandle::search(const std::string &base, const std::string &filter,
                              const std::vector<std::string> &attributes, int sizelimit,
                              int seconds) {
    LdapSearch out;
    // ldap_search_ext takes a null-terminated array of names. The pointers stay valid as long as
    // `attributes` lives.
    std::vector<char *> names;
    for (const std::string &name : attributes) names.push_back(const_cast<char *>(name.c_str()));
    names.push_back(nullptr);
    struct timeval server_limit = seconds_tv(seconds);
    int id = 0;
    out.code = ldap_search_ext(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), names.data(),
                               0, nullptr, nullptr, &server_limit, sizelimit, &id);
    if (out.code != LDAP_SUCCESS) {
        // Only a server that is down or a timeout marks the handle broken. Other codes, such as a
        // bad filter, leave it usable.
        if (out.code == LDAP_SERVER_DOWN || out.code == LDAP_TIMEOUT) broken = true;
        return out;
    }
    // One overall deadline covers the whole answer. For example, with seconds 10 and 7 already
    // spent reading entries, the next wait gets 3.
    struct timeval deadline;
    gettimeofday(&deadline, nullptr);
    deadline.tv_sec += seconds;
    for (;;) {
        struct timeval now, left;
        gettimeofday(&now, nullptr);
        timersub(&deadline, &now, &left);
        // Once the deadline has passed, the wait becomes zero, so ldap_result only polls once more
        // before giving up.
        if (left.tv_sec < 0) left = {0, 0};
        LDAPMessage *message = nullptr;
        int kind = ldap_result(ld, id, LDAP_MSG_ONE, &left, &message);
        if (kind <= 0) {
            if (message) ldap_msgfree(message);
            out.code = kind == 0 ? LDAP_TIMEOUT : LDAP_SERVER_DOWN;
            if (kind == 0) ldap_abandon_ext(ld, id, nullptr, nullptr);
            broken = true;
            return out;
        }
        if (kind == LDAP_RES_SEARCH_RESULT) {
            int result = LDAP_OTHER;
            // The final 1 frees `message`, so it is not freed again on return.
            if (ldap_parse_result(ld, message, &result, nullptr, nullptr, nullptr, nullptr, 1) !=
                LDAP_SUCCESS)
                broken = true;
            out.code = result;
            out.answered = true;
            return out;
        }
        if (kind == LDAP_RES_SEARCH_ENTRY) {
            // Entries are counted on this side too, in case a server ignores the size limit it was
            // sent.
            if (out.entries.size() >= static_cast<size_t>(sizelimit)) {
                // More than asked for: the rest is not read.
                ldap_msgfree(message);
                ldap_abandon_ext(ld, id, nullptr, nullptr);
                putlog(LOG_WARNINGS | LOG_SECURITY,
                       "LDAP: server %s sent more than %d entries; the rest is ignored",
                       server.shown.c_str(), sizelimit);
                out.code = LDAP_SIZELIMIT_EXCEEDED;
                out.answered = true;
                // The abandoned answer may still arrive on this connection.
                broken = true;
                return out;
            }
            // An entry that entry_read drops does not take one of the `sizelimit` slots.
            if (std::optional<LdapEntry> entry = entry_read(ld, server, message, attributes))
                out.entries.push_back(std::move(*entry));
        }
        // References (referrals) are not followed.
        ldap_msgfree(message);
    }
}
