#include "auth/access.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "auth/ldap_profile.h"
#include "auth/ntlm_talk.h"
#include "auth/password_cache.h"
#include "config/allow_deny.h"
#include "config/config_store.h"
#include "config/fields/access.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/processors.h"
#include "http/refusal.h"
#include "http/urlcommand.h"
#include "log/log.h"
#include "log/logentry.h"
#include "log/stats.h"
#include "policy/general.h"
#include "policy/profiles.h"
#include "policy/templates.h"
#include "util/base64.h"
#include "util/fatal.h"
#include "util/filebuf.h"
#include "util/offload.h"
#include "util/settings.h"

AccessSection *access_section = nullptr;

namespace {

constexpr size_t IDENTITY_MAX = 511;  // "user@address"
constexpr size_t REALM_MAX = 255;
// Evaluations of one request's credentials that may each stop at a stored
// password hash not checked yet (one per rule naming the user).
constexpr int PASSWORD_CHECK_ROUNDS = 16;
// Decoded Basic credentials: two names of the longest verified length, the
// colon, and room to recognise an over-long one as such.
constexpr size_t BASIC_DECODED_MAX = 4096;

// "user@address", cut at IDENTITY_MAX, written over `out` (which keeps its
// room: every request without a login sets the connection's anew).
void identity_write(std::string &out, std::string_view user, std::string_view address) {
    out.assign(user).append("@").append(address);
    if (out.size() > IDENTITY_MAX) out.resize(IDENTITY_MAX);
}

std::string identity(const std::string &user, const std::string &address) {
    std::string text;
    identity_write(text, user, address);
    return text;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

// True when a pattern of `interfaces` names the listener the client reached.
bool interface_matches(const StringList &interfaces, const CONNECTION_T *connection) {
    if (interfaces.empty()) return true;
    for (const std::string &pattern : interfaces) {
        if (pattern == "*:*") return true;
        size_t colon = pattern.rfind(':');
        if (colon == std::string::npos) continue;
        std::string host = pattern.substr(0, colon);
        std::string port = pattern.substr(colon + 1);
        if (port != "*") {
            char *end = nullptr;
            long number = strtol(port.c_str(), &end, 10);
            if (port.empty() || *end != '\0' || number != connection->port) continue;
        }
        if (host == "*" || host == connection->interface) return true;
    }
    return false;
}

bool has_control_bytes(const std::string &text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

void challenge_body_clear(CONNECTION_T *connection) {
    // A challenge never echoes what the client sent.
    connection->req.postbody.reset();
}

std::string realm_get() {
    std::string realm = !proxyhost.empty() ? proxyhost
                        : general_section  ? general_section->hostname_get()
                                           : std::string();
    if (realm.size() > REALM_MAX) realm.resize(REALM_MAX);
    return realm;
}

// Leaves the template page `name` as the answer: the template's status (200
// when it names none) and its page. Without such a template the answer is
// `fallback_status` with `fallback` as a plain text.
void page_response(CONNECTION_T *connection, const char *name, int fallback_status,
                   const std::string &fallback) {
    std::unique_ptr<HEADER> response = header_new();
    response->type = HEADER_RESPONSE;
    int status = 200;
    std::unique_ptr<Filebuf> body =
        template_section ? template_section->get(connection, name, &status) : nullptr;
    if (body) {
        response->content_type = body->content_type;
    } else {
        status = fallback_status;
        body = std::make_unique<Filebuf>();
        if (!fallback.empty()) {
            response->content_type = "text/plain";
            body->Add(fallback);
        }
    }
    response->code = status;
    response->content_length = body->size;
    response->header_flags |= HEADER_CONTENT_LENGTH;
    connection->req.response = std::move(response);
    connection->req.postbody = std::move(body);
}

}  // namespace

// ---- the section -------------------------------------------------------------

AccessSection::AccessSection() : Section("access") {
    allowfirst = &field_get(ACCESS_ALLOWFIRST).value;
    ntlm = &field_get(ACCESS_NTLM).value;
    defaultpermissions = &field_get(ACCESS_DEFAULTPERMISSIONS).value;
    // Passwords are only ever verified: the forms store new ones hashed.
    for (auto &[name, fields] : templates) {
        if (fields.size() != ACCESS_ENTRY_FIELD_COUNT) continue;
        fields[ACCESS_ENTRY_PASSWORD].hashed = true;
        fields[ACCESS_ENTRY_INTERFACEPASSWORD].hashed = true;
    }
    for (Subsection &subsection : subsections) {
        if (subsection.fields.size() != ACCESS_ENTRY_FIELD_COUNT) continue;
        subsection.fields[ACCESS_ENTRY_PASSWORD].hashed = true;
        subsection.fields[ACCESS_ENTRY_INTERFACEPASSWORD].hashed = true;
    }
    processors.Add(stage_function<access_auth>, STAGE_AUTH);
    SectionWriteLock lock(*this);
    update();
}

Access::Access(const Item &item)
    : RuleHead(item, {.enabled = ACCESS_ENTRY_ENABLED,
                      .comment = ACCESS_ENTRY_COMMENT,
                      .ldapprofiles = ACCESS_ENTRY_LDAPPROFILES}),
      logprofiles(item.flag(ACCESS_ENTRY_LOGPROFILES)),
      interfaces(item.list(ACCESS_ENTRY_INTERFACES)),
      iprange(item.ip_ranges(ACCESS_ENTRY_IPRANGE)),
      authmode(item.number(ACCESS_ENTRY_AUTHMODE)),
      username(item.text(ACCESS_ENTRY_USERNAME)),
      password(item.text(ACCESS_ENTRY_PASSWORD)),
      permissions(item.number(ACCESS_ENTRY_PERMISSIONS)),
      bypass(item.number(ACCESS_ENTRY_BYPASS)),
      interfaceuser(item.text(ACCESS_ENTRY_INTERFACEUSER)),
      interfacepassword(item.text(ACCESS_ENTRY_INTERFACEPASSWORD)),
      // A STRING field (not a list), split here.
      addprofiles(item.text(ACCESS_ENTRY_ADDPROFILES), ','),
      stats(std::make_shared<CallerStats>()) {
    if (authmode == 1) username_pattern = RulePattern(username, list_on_limit(item));
}

namespace {

bool address_usable(const std::string &address) {
    try {
        address_to_int(address);
        return true;
    } catch (const ConfigError &) {
        return false;
    }
}

AccessList access_list(const std::list<Item> *items) {
    AccessList list;
    if (items)
        for (const Item &item : *items) list.entries.emplace_back(item);
    list.username = PatternIndex::of(list.entries, &Access::username_pattern);
    return list;
}

}  // namespace

void AccessSection::update() {
    install(prepare(installed_entries()));
}

std::unique_ptr<Section::Prepared> AccessSection::prepare(const EntriesOf &entries) const {
    return std::make_unique<AllowDenyLists<AccessList>>(entries, access_list);
}

void AccessSection::install(std::unique_ptr<Prepared> prepared) {
    AllowDenyLists<AccessList>::install(*prepared, allow_list, deny_list);
    default_record = Access{};
    default_record.permissions = *defaultpermissions;
}

AccessSection::InterfaceSettings AccessSection::interface_settings() const {
    SectionReadLock lock(*this);
    InterfaceSettings settings;
    settings.session_seconds = global[ACCESS_INTERFACESESSION].value;
    settings.metrics_token = global[ACCESS_METRICSTOKEN].text;
    return settings;
}

std::string AccessSection::interface_refusal(CONNECTION_T *connection) const {
    const std::string *user =
        connection->req.verified_user.empty() ? nullptr : &connection->req.verified_user;
    const Access *access = check(connection, user, nullptr);
    if (access && (access->permissions & ACCESS_INTERFACE)) return {};
    std::string address = access_client_address(connection);
    return access ? "The access rules would leave " + address +
                        ", the address you use, without the web interface permission"
                  : "The access rules would refuse " + address + ", the address you use";
}

bool AccessSection::is_ntlm_enabled() const {
    return atomic_read(ntlm) != 0;
}

NtlmService AccessSection::ntlm_service() const {
    SectionReadLock lock(*this);
    NtlmService service;
    service.host = global[ACCESS_NTLMHOST].text;
    if (global[ACCESS_NTLMPORT].value > 0) service.port = global[ACCESS_NTLMPORT].value;
    return service;
}

const Access *AccessSection::scan(const AccessList &list, bool deny, CONNECTION_T *connection,
                                  const std::string &address, const std::string *user,
                                  const std::string *password, bool *malformed,
                                  PasswordChecks *checks) const {
    // With a user name, only the entries whose name pattern may match it
    // are tested, in entry order. Not when the address is unusable: the
    // first entry with an address range says so, whatever its name.
    const std::string *name = !connection->auth_user.empty() ? &connection->auth_user : user;
    EntrySet candidates(list.entries.size(), true);
    if (name && address_usable(address)) candidates = list.username.candidates(*name);
    for (size_t i : candidates) {
        const Access &access = list.entries[i];
        if (!access.enabled) continue;
        if (!interface_matches(access.interfaces, connection)) continue;
        if (!access.iprange.ranges.empty()) {
            bool inside = false;
            try {
                inside = access.iprange.has(address);
            } catch (const ConfigError &) {
                putlog(LOG_ERRORS | LOG_SECURITY, "%s malformatted: %s", "connection ip",
                       address.c_str());
                *malformed = true;
                return nullptr;
            }
            if (!inside) continue;
        }
        if (access.authmode == 1) {
            if (access.username_pattern && name && !access.username_pattern.matches(*name))
                continue;
            if ((user || !connection->auth_user.empty()) &&
                !profile_find(connection->req.ldap_profiles, access.ldapprofiles))
                continue;
        } else {
            if (access.username.empty()) {
                // An allow entry without a name admits only clients that give
                // none; a deny entry without one denies them all.
                if (user && !deny) continue;
            } else if (user && *user != access.username) {
                continue;
            }
            if (access.authmode == 0 && !access.password.empty() && password) {
                bool matched;
                if (checks && access_password_hashed(access.password)) {
                    const bool *verdict = checks->verdict(access.password);
                    if (!verdict) {
                        // Checked by the caller without the lock; this
                        // evaluation is void.
                        checks->pending = access.password;
                        return nullptr;
                    }
                    matched = *verdict;
                } else {
                    matched = access_password_match(access.password, *password);
                }
                if (!matched) continue;
            }
        }
        return &access;
    }
    return nullptr;
}

const Access *AccessSection::check(CONNECTION_T *connection, const std::string *user,
                                   const std::string *password, PasswordChecks *checks) const {
    std::string address = access_client_address(connection);
    bool malformed = false;
    auto undecided = [checks] { return checks && !checks->pending.empty(); };
    if (!*allowfirst) {
        const Access *denied =
            scan(deny_list, true, connection, address, user, password, &malformed, checks);
        if (undecided()) return nullptr;
        // An address that cannot be tested against a deny entry is not let
        // through as if no deny entry applied.
        if (!denied && !malformed) return &default_record;
        malformed = false;
        return scan(allow_list, false, connection, address, user, password, &malformed, checks);
    }
    const Access *allowed =
        scan(allow_list, false, connection, address, user, password, &malformed, checks);
    if (!allowed) return nullptr;
    if (scan(deny_list, true, connection, address, user, password, &malformed, checks) ||
        malformed || undecided())
        return nullptr;
    return allowed;
}

void AccessSection::setup(CONNECTION_T *connection, const Access &access) const {
    if (access.authmode == 1 || (!access.username.empty() && !access.password.empty()))
        connection->auth_flags |= AUTH_REQUIRED;
    else
        identity_write(connection->username, "anonymous", access_client_address(connection));

    connection->req.profiles.clear();
    for (const std::string &profile : access.addprofiles) {
        if (profile.empty()) continue;
        if (connection->req.profiles.has(profile)) continue;
        connection->req.profiles.push_back(profile);
        if (access.logprofiles) StringList::show_p("Added", profile);
    }
    connection->req.bypass |= access.bypass;
    connection->req.access_flags = access.permissions;
    connection->interface_username = access.interfaceuser;
    connection->interface_password = access.interfacepassword;
    std::string address = access_client_address(connection);
    if (access.stats)
        access.stats->hold(address, connection->user_stats);
    else
        connection->user_stats = nullptr;
    statincr_ipaddresses(address);
}

bool AccessSection::check_and_setup(CONNECTION_T *connection) {
    {
        SectionReadLock lock(*this);
        if (const Access *access = check(connection, nullptr, nullptr)) {
            setup(connection, *access);
            return true;
        }
    }
    putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] access policy has refused connection on port %d",
           connection->ip.c_str(), connection->port);
    refuse(connection, Refusal::AccessPolicy);
    return false;
}

// One evaluation of a client's credentials: what the rules said so far.
struct AccessSection::Login {
    CONNECTION_T *connection;
    const std::string &user;
    const std::string &password;
    // Credentials no rule matched left the client anonymous.
    bool fallback = false;
    // Only a rule that names or verifies the user makes the name an identity.
    bool vouched = false;
    // The rule that asks for a password check: the check talks to PAM or the
    // directory, which may take seconds, so it works on this copy without
    // the section lock.
    std::optional<Access> to_verify{};

    void fail() { connection->auth_flags |= AUTH_REQUIRED; }
    void fail_logged() {
        fail();
        const char *ip = connection->ip.c_str();
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] authentication failed for %s@%s", ip,
               user.c_str(), ip);
    }
};

void AccessSection::login_admit(Login &login, const Access &access) const {
    CONNECTION_T *connection = login.connection;
    setup(connection, access);
    bypass_check(connection);
    if (profile_section) profile_section->profiles_update(connection);
    connection->auth_flags &= ~AUTH_REQUIRED;
}

bool AccessSection::login_decide(Login &login, const Access *access) const {
    CONNECTION_T *connection = login.connection;
    const char *ip = connection->ip.c_str();
    const std::string &user = login.user, &password = login.password;
    bool success = false;
    if (!access) {
        const Access *anonymous = nullptr;
        if (connection->req.request && !connection->req.request->proxy_authorization.empty())
            anonymous = check(connection, nullptr, nullptr);
        if (anonymous) {
            // Credentials that match no rule leave the client anonymous:
            // nothing of the claimed identity is kept.
            connection->ldap_dn.clear();
            connection->req.ldap_profiles.clear();
            setup(connection, *anonymous);
            login.fallback = true;
        } else {
            login.fail_logged();
        }
    } else if (access->authmode != 1) {
        putlog(LOG_DEBUGGING | LOG_SECURITY, "[IP:%s] authentication succeeded for %s", ip,
               user.c_str());
        success = true;
        login.vouched = !access->username.empty();
    } else if (user.empty() || password.empty() || user.size() > AUTH_CREDENTIAL_MAX ||
               password.size() > AUTH_CREDENTIAL_MAX) {
        login.fail();
        putlog(LOG_WARNINGS | LOG_SECURITY,
               "[IP:%s] authentication failed either username or password is more than 510 "
               "characters",
               ip);
        return false;
    } else if (connection->auth_state == AUTH_STATE_PROVEN) {
        success = login.vouched = true;
    } else {
        int cached = authflag ? 0 : check_password_cache(user, password);
        if (cached == PASSWORD_ACCEPTED) {
            success = login.vouched = true;
        } else if (cached == PASSWORD_REFUSED) {
            putlog(LOG_WARNINGS | LOG_SECURITY,
                   "[IP:%s] password cache: authentication failed for %s", ip, user.c_str());
            login.fail();
        } else {
            login.to_verify = *access;
        }
    }
    if (success) login_admit(login, *access);
    return true;
}

bool AccessSection::login_rules(Login &login) {
    // Stored password hashes are checked without the lock, each once, and
    // the rules evaluated again with the verdicts; a configuration that
    // keeps changing meanwhile ends the attempts (refused).
    PasswordChecks checks;
    for (int round = 0;; round++) {
        std::string stored;
        {
            SectionReadLock lock(*this);
            const Access *access = check(login.connection, &login.user, &login.password, &checks);
            stored = std::move(checks.pending);
            checks.pending.clear();
            if (stored.empty()) return login_decide(login, access);
        }
        if (round == PASSWORD_CHECK_ROUNDS) {
            login.fail_logged();
            return false;
        }
        checks.verdicts.emplace_back(stored,
                                     access_password_verify(login.user, stored, login.password));
    }
}

void AccessSection::login_verify(Login &login) const {
    CONNECTION_T *connection = login.connection;
    const char *ip = connection->ip.c_str();
    const std::string &user = login.user, &password = login.password;
    bool success = false;
    if (connection->req.ldap_profiles.size() < 2) {
        int code = auth_pam(user, password);
        if (code == 0) {
            putlog(LOG_SECURITY, "[IP:%s] PAM: authentication succeeded for %s", ip, user.c_str());
            update_password_cache(user, password, PASSWORD_ACCEPTED);
            success = true;
        } else {
            display_pam_msg(code, user, password);
        }
    } else {
        int result = auth_ldap(user, password, connection);
        if (result == 1) {
            putlog(LOG_SECURITY, "[IP:%s] LDAP: authentication %s for %s", ip, "successful",
                   user.c_str());
            update_password_cache(user, password, PASSWORD_ACCEPTED);
            success = true;
        } else if (result == 0) {
            update_password_cache(user, password, PASSWORD_REFUSED);
        }
    }
    if (success)
        login_admit(login, *login.to_verify);
    else
        login.fail();
    login.vouched = success;
}

bool AccessSection::check_and_setup(CONNECTION_T *connection, const std::string &user,
                                    const std::string &password) {
    Login login{.connection = connection, .user = user, .password = password};
    if (!login_rules(login)) return false;
    if (login.to_verify) login_verify(login);
    if (login.fallback || (connection->auth_flags & AUTH_REQUIRED)) return false;
    // A claimed name no rule vouched for is not kept: the identity setup()
    // gave stays (anonymous).
    if (!login.vouched) return false;
    connection->username = identity(user, access_client_address(connection));
    connection->req.verified_user = user;
    statincr_users(user);
    return true;
}

void AccessSection::display_pam_msg(int code, const std::string &user,
                                    const std::string &password) {
    if (pam_code_is_refusal(code)) update_password_cache(user, password, PASSWORD_REFUSED);
    putlog(LOG_ERRORS | LOG_SECURITY, "%s", pam_message(code).c_str());
}

std::vector<std::pair<std::string, std::string>> AccessSection::interface_passwords_generate() {
    std::vector<std::pair<std::string, std::string>> generated;
    SectionWriteLock lock(*this);
    for (Subsection &subsection : subsections) {
        for (Item &item : subsection.items) {
            Field &user = item.fields.at(ACCESS_ENTRY_INTERFACEUSER);
            Field &password = item.fields.at(ACCESS_ENTRY_INTERFACEPASSWORD);
            if (user.text.empty() || !password.text.empty()) continue;
            unsigned char random[12];
            if (RAND_bytes(random, sizeof(random)) != 1) QV_FATAL();
            std::string clear = to64frombits(
                std::string_view(reinterpret_cast<const char *>(random), sizeof(random)));
            for (char &c : clear) {
                if (c == '+') c = '-';
                if (c == '/') c = '_';
            }
            char salt[CRYPT_GENSALT_OUTPUT_SIZE];
            auto data = std::make_unique<struct crypt_data>();
            const char *hash = nullptr;
            if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof(salt)))
                hash = crypt_r(clear.c_str(), salt, data.get());
            if (!hash || hash[0] == '*') {
                putlog(LOG_ERRORS, "no password hash could be made for web interface user %s",
                       user.text.c_str());
                continue;
            }
            password.text = hash;
            generated.emplace_back(user.text, clear);
        }
    }
    if (!generated.empty()) update();
    return generated;
}

// ---- helpers of the request path ---------------------------------------------

std::string access_client_address(const CONNECTION_T *connection) {
    // The general section decides which downstream proxies are believed.
    return general_section ? general_section->client_address(connection) : connection->ip;
}

bool access_password_hashed(const std::string &stored) {
    return stored.size() > 3 && stored[0] == '$';
}

bool access_password_verify(const std::string &user, const std::string &stored,
                            const std::string &given) {
    int cached = authflag ? 0 : check_password_cache(user, given, stored);
    if (cached != 0) return cached == PASSWORD_ACCEPTED;
    bool matched = false;
    bool ran =
        offload_or_skip(OffloadKind::Auth, [&] { matched = access_password_match(stored, given); });
    // A check that could not run says nothing about the password.
    if (ran)
        update_password_cache(user, given, stored, matched ? PASSWORD_ACCEPTED : PASSWORD_REFUSED);
    return matched;
}

bool access_password_match(const std::string &stored, const std::string &given) {
    if (access_password_hashed(stored)) {
        auto data = std::make_unique<struct crypt_data>();
        const char *hash = crypt_r(given.c_str(), stored.c_str(), data.get());
        if (!hash || hash[0] == '*') return false;
        size_t length = strlen(hash);
        return length == stored.size() && CRYPTO_memcmp(hash, stored.data(), length) == 0;
    }
    // Plain text from an older file: compare without an early exit.
    if (given.size() != stored.size()) return false;
    return CRYPTO_memcmp(given.data(), stored.data(), stored.size()) == 0;
}

std::unique_ptr<HEADER> auth_header(bool www, bool ntlm, const std::string &realm) {
    std::unique_ptr<HEADER> header = header_new();
    header->type = HEADER_RESPONSE;
    header->code = www ? 401 : 407;
    header->content_length = 0;
    header->header_flags |= HEADER_CONTENT_LENGTH | HEADER_AUTH;
    const char *name = www ? "WWW-Authenticate" : "Proxy-Authenticate";
    if (ntlm) {
        header->lines.push_back({1, name, "Negotiate"});
        header->lines.push_back({1, name, "NTLM"});
    }
    std::string text = "Basic realm=\"" + realm + "\"";
    if (text.size() > 8191) text.resize(8191);
    header->lines.push_back({1, name, text});
    return header;
}

void set_access_error_code(CONNECTION_T *connection, int code) {
    // Codes 1..8 in Refusal order after AccessUnspecified; any other code
    // is unspecified.
    bool known = code >= 1 && code <= 8;
    int row = static_cast<int>(Refusal::AccessUnspecified) + (known ? code : 0);
    refuse(connection, static_cast<Refusal>(row));
}

void unset_access_error_code(CONNECTION_T *connection) {
    connection->req.variables.erase("FILTER");
    connection->req.variables.erase("REASON");
    LogEntry &log = connection->log;
    log.cache_code = CACHECODE_UNSPECIFIED;
    log.peer_code = PEERCODE_NONE;
    log.peer = "-";
    log.size = 0;
    log.status = 200;
    log.filter = "-";
    log.reason = "-";
}

void access_block(CONNECTION_T *connection) {
    putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] Access Denied by Access Restrictions",
           connection->ip.c_str());
    page_response(connection, "noaccess", 403, "");
    // A success answer to CONNECT reads as an open tunnel: a refused one
    // gets an error status, and the connection ends after the page.
    HEADER *request = connection->req.request.get();
    if (request && request->type == HEADER_CONNECT) {
        if (connection->req.response->code < 400) connection->req.response->code = 403;
        connection->keepalive_client = 0;
    }
}

void report_password_change(CONNECTION_T *connection) {
    page_response(connection, "password", 200,
                  connection->req.variables["PASSCOUNT"] + " records for user " +
                      connection->req.variables["USERNAME"] + " flushed from cache\n");
}

// ---- the stage-7 processor ---------------------------------------------------

namespace {

// Answers the "password" URL command once the request has been admitted: the
// cache is flushed for the named user when the connection speaks for that
// user or for an administrator. Answered when the answer is ready.
Verdict password_command(CONNECTION_T *connection) {
    const URL_COMMAND *command = nullptr;
    for (const URL_COMMAND &candidate : connection->req.url_commands)
        if (candidate.name == "password" && !candidate.value.empty()) command = &candidate;
    if (!command) return Verdict::Continue;
    const std::string &user = command->value;
    bool own = !(connection->auth_flags & AUTH_REQUIRED) && connection->req.verified_user == user;
    bool administrator = (connection->req.access_flags & ACCESS_INTERFACE) != 0;
    if (!own && !administrator) {
        putlog(LOG_WARNINGS | LOG_SECURITY,
               "[IP:%s] password cache flush for user %s refused: not that user",
               connection->ip.c_str(), user.c_str());
        return Verdict::Continue;
    }
    int count = password_cache_flush_user(user);
    putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] %d records for user: %s flushed from cache",
           connection->ip.c_str(), count, user.c_str());
    connection->req.variables["USERNAME"] = user;
    connection->req.variables["PASSCOUNT"] = std::to_string(count);
    report_password_change(connection);
    return Verdict::Answered;
}

// The request may go on: no refusal stays in the record, and only the
// "password" command can still answer it.
Verdict admitted(CONNECTION_T *connection) {
    unset_access_error_code(connection);
    return password_command(connection);
}

// Leaves a challenge as the answer.
Verdict challenge(CONNECTION_T *connection, bool www, bool ntlm, const std::string &realm,
                  int code) {
    set_access_error_code(connection, code);
    connection->req.response = auth_header(www, ntlm, realm);
    challenge_body_clear(connection);
    return Verdict::Answered;
}

// Leaves the challenge that continues an NTLM or Negotiate handshake: the
// one line the service or Kerberos gave, on a connection that stays open for
// the client's answer (unless the client asked to close, or a body too long
// to buffer is still coming).
Verdict handshake_challenge(CONNECTION_T *connection, bool www) {
    set_access_error_code(connection, www ? 3 : 2);
    std::unique_ptr<HEADER> header = header_new();
    header->type = HEADER_RESPONSE;
    header->code = www ? 401 : 407;
    header->content_length = 0;
    header->header_flags |= HEADER_CONTENT_LENGTH | HEADER_AUTH;
    header->lines.push_back(
        {1, www ? "WWW-Authenticate" : "Proxy-Authenticate", connection->auth_token});
    connection->req.response = std::move(header);
    challenge_body_clear(connection);
    if (connection->req.request->header_flags & HEADER_BODY_UNREAD)
        connection->keepalive_client = 0;
    return Verdict::Answered;
}

// One request before the access rules: what it asks of this proxy and what
// the access step has decided about its credentials so far.
struct Attempt {
    CONNECTION_T *connection;
    AccessSection &section;
    HEADER &request;
    std::string realm;
    bool www;   // origin form: this proxy is the server (401, WWW-Authenticate)
    bool ntlm;  // NTLM and Negotiate are offered
    // Credentials this proxy asked for or verified never travel further
    // upstream; any others are for a parent proxy, which may be asking for
    // them itself.
    bool credentials_used = false;

    Verdict challenge_with(int code) const { return challenge(connection, www, ntlm, realm, code); }
};

// The credential the client offers this proxy: Proxy-Authorization, or in
// origin form Authorization when the request names this proxy's host.
std::string offered_credential(const Attempt &attempt) {
    const HEADER &request = attempt.request;
    if (!attempt.www) return request.proxy_authorization;
    const char *realm = attempt.realm.c_str();
    bool host_ok =
        request.host_header.empty() || strcasecmp(request.host_header.c_str(), realm) == 0;
    bool url_ok = request.host.empty() || strcasecmp(request.host.c_str(), realm) == 0;
    return host_ok && url_ok ? request.authorization : std::string();
}

int credential_kind(const std::string &scheme) {
    if (strcasecmp(scheme.c_str(), "Basic") == 0) return AUTH_SCHEME_BASIC;
    if (strcasecmp(scheme.c_str(), "NTLM") == 0) return AUTH_SCHEME_NTLM;
    if (strcasecmp(scheme.c_str(), "Negotiate") == 0) return AUTH_SCHEME_NEGOTIATE;
    return -1;
}

// Verifies Basic credentials against the rules (AUTH_REQUIRED stays set when
// they do not admit the client). False when they are unusable (bad Base64,
// no colon, too short) and count as none.
bool basic_evaluate(Attempt &attempt, const std::string &data) {
    CONNECTION_T *connection = attempt.connection;
    std::optional<std::string> decoded = from64tobits(data, BASIC_DECODED_MAX);
    size_t colon = decoded ? decoded->find(':') : std::string::npos;
    if (!decoded || decoded->size() < 4 || colon == std::string::npos) return false;
    std::string user = decoded->substr(0, colon);
    std::string password = decoded->substr(colon + 1);
    OPENSSL_cleanse(decoded->data(), decoded->size());
    if (has_control_bytes(user) || has_control_bytes(password)) {
        connection->auth_flags |= AUTH_REQUIRED;
        putlog(LOG_WARNINGS | LOG_SECURITY,
               "[IP:%s] authentication failed: control bytes in credentials",
               connection->ip.c_str());
    } else if (connection->auth_state == AUTH_STATE_PROVEN && connection->auth_user != user) {
        // After NTLM or Negotiate the connection speaks for that user only;
        // Basic alone is verified per request.
        connection->auth_flags |= AUTH_REQUIRED;
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] authentication failed for %s@%s",
               connection->ip.c_str(), user.c_str(), connection->ip.c_str());
    } else {
        set_connection_dn(user, connection);
        attempt.credentials_used = attempt.section.check_and_setup(connection, user, password);
    }
    OPENSSL_cleanse(password.data(), password.size());
    return true;
}

// Takes the connection's proven NTLM or Negotiate user through the rules.
// True when they admit that user.
bool proven_user_admitted(Attempt &attempt) {
    CONNECTION_T *connection = attempt.connection;
    set_connection_dn(connection->auth_user, connection);
    attempt.section.check_and_setup(connection, connection->auth_user, connection->auth_user);
    return !(connection->auth_flags & AUTH_REQUIRED);
}

// One step of an NTLM or Negotiate handshake, then the rules for the user it
// proved. Answered when the client must send its next token (the challenge
// is left as the answer).
Verdict handshake_evaluate(Attempt &attempt, const std::string &credential) {
    CONNECTION_T *connection = attempt.connection;
    attempt.credentials_used = true;
    if (connection->auth_state != AUTH_STATE_PROVEN) {
        ntlm_communicate(connection, credential, attempt.section.ntlm_service(),
                         access_client_address(connection));
        connection->auth_flags |= AUTH_REQUIRED;
        if (connection->auth_state != AUTH_STATE_PROVEN && !connection->auth_token.empty())
            return handshake_challenge(connection, attempt.www);
    }
    if (connection->auth_state == AUTH_STATE_PROVEN && !proven_user_admitted(attempt))
        putlog(LOG_WARNINGS | LOG_SECURITY, "IP:%s] NTLM user [%s] denied by access restrictions",
               connection->ip.c_str(), connection->auth_user.c_str());
    return Verdict::Continue;
}

// Decides a request by the credential it offers. Nothing when the credential
// is unusable: it counts as none and the rules decide.
std::optional<Verdict> credential_decide(Attempt &attempt, const std::string &credential) {
    CONNECTION_T *connection = attempt.connection;
    size_t blank = credential.find(' ');
    if (blank == std::string::npos) {
        putlog(LOG_ERRORS | LOG_SECURITY, "[IP:%s] invalid authorization header",
               connection->ip.c_str());
        return std::nullopt;
    }
    int kind = credential_kind(credential.substr(0, blank));
    if (kind >= 0) connection->auth_scheme = kind;
    bool handshake = kind == AUTH_SCHEME_NTLM || kind == AUTH_SCHEME_NEGOTIATE;
    if (kind == AUTH_SCHEME_BASIC) {
        std::string data = trim(std::string_view(credential).substr(blank + 1));
        if (!basic_evaluate(attempt, data)) return std::nullopt;
    } else if (handshake && attempt.ntlm) {
        if (handshake_evaluate(attempt, credential) == Verdict::Answered) return Verdict::Answered;
    } else {
        return std::nullopt;
    }
    if (!(connection->auth_flags & AUTH_REQUIRED)) return admitted(connection);
    attempt.credentials_used = true;
    connection->keepalive_client = 0;
    return attempt.challenge_with(attempt.ntlm ? 8 : (attempt.www ? 3 : 2));
}

// Decides a request without usable credentials: the rules refuse it, admit
// it, admit the user the connection proved earlier, or ask for credentials.
Verdict rules_decide(Attempt &attempt) {
    CONNECTION_T *connection = attempt.connection;
    if (!attempt.section.check_and_setup(connection)) {
        access_block(connection);
        return Verdict::Answered;
    }
    if (!(connection->auth_flags & AUTH_REQUIRED)) return admitted(connection);
    if (attempt.ntlm && connection->auth_state == AUTH_STATE_PROVEN) {
        if (proven_user_admitted(attempt)) return admitted(connection);
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] access restrictions: blocked user[%s]",
               connection->ip.c_str(), connection->auth_user.c_str());
    }
    connection->keepalive_client = (attempt.request.header_flags & HEADER_AUTH) ? 1 : 0;
    return attempt.challenge_with(attempt.www ? 3 : 2);
}

}  // namespace

Verdict access_auth(CONNECTION_T *connection, Filebuf *) {
    AccessSection *section = access_section;
    if (!section || !connection->req.request) return Verdict::Continue;
    HEADER &request = *connection->req.request;
    Attempt attempt{.connection = connection,
                    .section = *section,
                    .request = request,
                    .realm = realm_get(),
                    .www = request.type == HEADER_ORIGIN,
                    .ntlm = section->is_ntlm_enabled()};
    // The client the logs name is the one the access rules see.
    connection->log.set_client_address(access_client_address(connection), connection->ip);

    std::optional<Verdict> verdict;
    std::string credential = offered_credential(attempt);
    if (!credential.empty()) verdict = credential_decide(attempt, credential);
    if (!verdict) verdict = rules_decide(attempt);
    if (attempt.credentials_used) request.proxy_authorization.clear();
    return *verdict;
}

// ---- first start -------------------------------------------------------------

void access_interface_passwords_init() {
    if (!access_section) return;
    auto generated = access_section->interface_passwords_generate();
    if (generated.empty()) return;
    for (const auto &[user, password] : generated) {
        printf("web interface password for user %s: %s\n", user.c_str(), password.c_str());
        putlog(LOG_WARNINGS | LOG_SECURITY,
               "a web interface password was generated for user %s and printed on standard "
               "output; only its hash is kept",
               user.c_str());
    }
    fflush(stdout);
    if (daemonize) {
        // A daemon's standard output is gone: the password goes to a file
        // beside the configuration that only the proxy's user can read.
        std::string path = configfile + ".password";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            std::string text;
            for (const auto &[user, password] : generated) text += user + " " + password + "\n";
            bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            close(fd);
            putlog(LOG_WARNINGS | LOG_SECURITY, "web interface password %s in %s: delete the file",
                   written ? "written" : "NOT written", path.c_str());
        } else {
            putlog(LOG_ERRORS, "cannot create %s: the generated password is lost", path.c_str());
        }
    }
    if (configfile.empty() || configfile.find(':') != std::string::npos || !config_save(configfile))
        putlog(LOG_ERRORS,
               "the generated web interface password could not be stored in %s: it holds only "
               "until the proxy stops",
               configfile.c_str());
}
