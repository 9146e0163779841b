/*
 * Turns the "ldap" configuration section into validated directory entries, and keeps them as an
 * immutable snapshot that is swapped whole under the section lock. A periodic refresh binds to
 * each directory with its service account, searches its users and their groups, and fills the DN
 * cache with each login's DN and the relative names of its groups as profiles. At login,
 * set_connection_dn finds the user's DN in the cache, or searches the directories on a miss.
 * auth_ldap then binds as that DN with the given password. Connections are kept in a mutex-guarded
 * pool keyed by server, domain and level, and the admin pages list or look up the cache.
 */
#include "auth/ldap_profile.h"

#include <ldap.h>
#include <malloc.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "auth/ldap_names.h"
#include "auth/ldap_secret.h"
#include "config/fields/ldap.h"
#include "http/connection_t.h"
#include "http/processors.h"
#include "log/log.h"
#include "util/cgimap.h"
#include "util/clock.h"
#include "util/filebuf.h"
#include "util/held_lock.h"
#include "util/html.h"
#include "util/offload.h"
#include "util/settings.h"
#include "util/status.h"

// Null until the section is built; every entry point that others call tests it first.
LdapSection *ldap_section = nullptr;
LdapPool ldappool;

namespace {

// Size limit of a whole-directory load when the entry gives none.
constexpr int DEFAULT_SIZELIMIT = 1024;
// Longest user search filter.
constexpr size_t FILTER_MAX = 511;
// Longest group search filter (it names the users of a per-user lookup).
constexpr size_t GROUP_FILTER_MAX = 4095;
// Most attributes one search asks for.
constexpr size_t ATTRIBUTES_MAX = 10;
// Refresh period when `password_cachexpire` gives none.
constexpr int DEFAULT_REFRESH_SECONDS = 600;

// Case-insensitive equality. Equal sizes are checked before strcasecmp, so texts of different
// lengths never match.
bool same_text(const std::string &a, const std::string &b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Strips spaces and tabs at both ends: "  a b\t" gives "a b", and a text of only blanks gives "".
std::string trim(const std::string &text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// Used for log lines; each_login_value also uses "_NA_" as the domain of a login found on an entry
// without one.
const char *or_na(const std::string &text) {
    return text.empty() ? "_NA_" : text.c_str();
}

// An attribute description: letters, digits, "-", ";" and "." (so it can
// never change a filter's structure).
bool attribute_name_ok(const std::string &name) {
    // Attribute names go into filters without escaping, as "(" + name + "=", so only this
    // character set and at most 64 bytes are let through.
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ';' || c == '.';
    });
}

bool host_ok(const std::string &host) {
    if (host.empty() || host.size() > 255) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        // ":" is allowed so that an IPv6 literal whose brackets were stripped still passes.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
               c == ':';
    });
}

// `server` and `port` as a URL, or nullopt when they do not make one.
std::optional<LdapServer> server_address(const std::string &server, int port, bool ssl,
                                         bool starttls) {
    // Without a scheme, `ssl` alone (no StartTLS) means ldaps. A scheme in `server` overrides it
    // either way.
    bool tls_first = ssl && !starttls;
    std::string hostport = server;
    bool url = false;
    for (const char *scheme : {"ldap://", "ldaps://"}) {
        size_t length = strlen(scheme);
        if (server.size() >= length && strncasecmp(server.c_str(), scheme, length) == 0) {
            tls_first = length == strlen("ldaps://");
            hostport = server.substr(length);
            url = true;
        }
    }
    if (url) {
        // A trailing "/" is dropped. For a URL the `port` argument is ignored in favour of the
        // URL's port or the scheme default (636 or 389).
        if (!hostport.empty() && hostport.back() == '/') hostport.pop_back();
        std::string host = hostport;
        int url_port = tls_first ? 636 : 389;
        size_t colon = hostport.rfind(':');
        size_t bracket = hostport.rfind(']');
        if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
            host = hostport.substr(0, colon);
            std::string digits = hostport.substr(colon + 1);
            // At most 5 digits, so stoi cannot overflow; "99999" parses but fails the range check
            // below.
            if (digits.empty() || digits.size() > 5 ||
                !std::all_of(digits.begin(), digits.end(),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                return std::nullopt;
            url_port = std::stoi(digits);
        }
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        hostport = host;
        port = url_port;
    }
    if (!host_ok(hostport) || port <= 0 || port > 65535) return std::nullopt;
    std::string host = hostport.find(':') != std::string::npos ? "[" + hostport + "]" : hostport;
    LdapServer address;
    address.uri =
        std::string(tls_first ? "ldaps://" : "ldap://") + host + ":" + std::to_string(port);
    // StartTLS is dropped when the connection already starts with TLS.
    address.starttls = starttls && !tls_first;
    address.shown = host + ":" + std::to_string(port);
    return address;
}

// A filter term in parentheses.
std::string parenthesized(const std::string &term) {
    // "objectClass=group" gives "(objectClass=group)"; a term already starting with "(" is kept as
    // given.
    return !term.empty() && term.front() == '(' ? term : "(" + term + ")";
}

}  // namespace

// ---- entries -------------------------------------------------------------------

LdapAuth::LdapAuth(const Item &item)
    : enabled(item.flag(LDAP_DIRECTORY_ENABLED)),
      proxyname(item.text(LDAP_DIRECTORY_PROXYNAME)),
      server(item.text(LDAP_DIRECTORY_SERVER)),
      port(item.number(LDAP_DIRECTORY_PORT)),
      ssl(item.flag(LDAP_DIRECTORY_SSL)),
      sizelimit(item.number(LDAP_DIRECTORY_SIZELIMIT)),
      userfilter(item.text(LDAP_DIRECTORY_USERFILTER)),
      groupfilter(item.text(LDAP_DIRECTORY_GROUPFILTER)),
      binddn(item.text(LDAP_DIRECTORY_BINDDN)),
      basedn(item.text(LDAP_DIRECTORY_BASEDN)),
      domain(item.text(LDAP_DIRECTORY_DOMAIN)),
      loginattributes(item.list(LDAP_DIRECTORY_LOGINATTRIBUTES)),
      groupattributes(item.list(LDAP_DIRECTORY_GROUPATTRIBUTES)),
      starttls(item.flag(LDAP_DIRECTORY_STARTTLS)) {
    // A zero or negative limit means 1024 entries per whole-directory search.
    if (sizelimit < 1) sizelimit = DEFAULT_SIZELIMIT;
    const std::string &stored = item.text(LDAP_DIRECTORY_BINDPASSWORD);
    std::string why;
    // When decryption fails, password_usable stays false and validate() refuses the entry later,
    // so the failure is logged once here.
    if (std::optional<std::string> clear = ldap_secret_decrypt(stored, why)) {
        bind_password = std::move(*clear);
    } else {
        password_usable = false;
        putlog(LOG_ERRORS | LOG_SECURITY, "LDAP: directory %s: service password: %s",
               log_escape(server).c_str(), why.c_str());
    }
}

// `valid` is cleared first, so a refused entry never keeps an earlier approval.
bool LdapAuth::validate() {
    valid = false;
    if (!enabled) return false;
    auto refuse = [this](const char *why) {
        putlog(LOG_WARNINGS | LOG_SECURITY, "LDAP: directory entry %s (%s) not used: %s",
               log_escape(server).c_str(), log_escape(domain).c_str(), why);
        return false;
    };
    if (port <= 0) return refuse("the port must be above 0");
    if (basedn.empty() || server.empty() || domain.empty())
        return refuse("server, base DN and domain are required");
    if (loginattributes.empty()) return refuse("at least one login attribute is required");
    // For example, 6 login and 5 group attributes make 11, which is over ATTRIBUTES_MAX.
    if (loginattributes.size() + groupattributes.size() > ATTRIBUTES_MAX)
        return refuse("more than 10 login and group attributes");
    for (const StringList *list : {&loginattributes, &groupattributes})
        for (const std::string &name : *list)
            if (!attribute_name_ok(name)) return refuse("an attribute name is not valid");
    // An entry whose proxyname equals proxyhost, ignoring case, is dropped without a log line.
    if (!proxyname.empty() && same_text(proxyname, proxyhost)) return false;
    std::optional<LdapServer> where = server_address(server, port, ssl, starttls);
    if (!where) return refuse("the server is not a host name or an ldap:// or ldaps:// URL");
    if (!password_usable) return refuse("the service password cannot be decrypted");
    // An empty bind DN means anonymous service searches; a bind DN without a password is refused.
    if (!binddn.empty() && bind_password.empty())
        return refuse("the service account has no password");
    // `address` is set only for a valid entry; pool matching and connections use it.
    address = std::move(*where);
    valid = true;
    return true;
}

// ---- connection pool -------------------------------------------------------------

namespace {

// An empty domain on either side matches any domain.
bool domains_match(const std::string &a, const std::string &b) {
    return a.empty() || b.empty() || same_text(a, b);
}

}  // namespace

// The matching handle is taken out of the pool, so its caller uses it alone until it hands it back
// with Add. Handles pooled at a level below `level`, for another domain, or for another server URI
// are passed over.
std::unique_ptr<LdapHandle> LdapPool::Find(const LdapAuth &entry, int level) {
    HeldLock guard(mutex);
    putlog(LOG_DEBUGGING, "ldap: pool size: %zu", pooled.size());
    for (auto it = pooled.begin(); it != pooled.end(); ++it) {
        if (it->level < level || !domains_match(it->domain, entry.domain) ||
            it->handle->server.uri != entry.address.uri)
            continue;
        std::unique_ptr<LdapHandle> found = std::move(it->handle);
        pooled.erase(it);
        return found;
    }
    return nullptr;
}

void LdapPool::Add(std::unique_ptr<LdapHandle> handle, const LdapAuth &entry, int level) {
    if (!handle || handle->broken) return;  // closed here, outside the mutex
    std::unique_ptr<LdapHandle> dropped;
    {
        HeldLock guard(mutex);
        // The pool holds at most MAXTHREADS/20 handles; with 200 threads that is 10. The oldest
        // one is evicted, and it is closed when `dropped` goes out of scope after the mutex is
        // released. A cap of 0 (under 20 threads) means no cap.
        size_t cap = static_cast<size_t>(MAXTHREADS / 20);
        if (cap != 0 && pooled.size() >= cap) {
            dropped = std::move(pooled.front().handle);
            pooled.pop_front();
        }
        pooled.push_back({std::move(handle), clock_now(), entry.domain, level});
    }
}

// Handles are moved into `dropped` so that their disconnects run after the mutex is released.
// `all` empties the pool; otherwise only handles pooled for CLIENT_POOL_TIMEOUT seconds or more
// go.
void LdapPool::Clean(bool all) {
    std::vector<std::unique_ptr<LdapHandle>> dropped;
    size_t before;
    {
        HeldLock guard(mutex);
        before = pooled.size();
        time_t now = clock_now();
        for (auto it = pooled.begin(); it != pooled.end();) {
            if (all || now - it->added >= CLIENT_POOL_TIMEOUT) {
                dropped.push_back(std::move(it->handle));
                it = pooled.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!dropped.empty())
        putlog(LOG_SECURITY, "ldap: deleted %zu out of %zu connections", dropped.size(), before);
}

size_t LdapPool::size() {
    HeldLock guard(mutex);
    return pooled.size();
}

// ---- collecting users and groups ----------------------------------------------

void LdapGroupPool::user_insert(const std::string &login, const std::string &dn,
                                const std::string &domain) {
    // The lowered DN, login and domain joined by newlines, so one user found twice (say by two
    // login attributes with the same value) is stored once.
    std::string key = lower(dn) + '\n' + lower(login) + '\n' + lower(domain);
    if (!added.insert(key).second) {
        putlog(LOG_DEBUGGING | LOG_SECURITY,
               "%s: already added Loginattribute: [%s] UDN: [%s] domain: [%s]", "user_insert",
               login.c_str(), dn.c_str(), domain.c_str());
        return;
    }
    std::optional<std::vector<std::string>> components = ldap_dn_components(dn);
    if (!components) {
        putlog(LOG_WARNINGS | LOG_SECURITY, "LDAP: %s is not a DN; user %s skipped",
               log_escape(dn).c_str(), log_escape(login).c_str());
        return;
    }
    putlog(LOG_DEBUGGING | LOG_SECURITY, "%s: adding Loginattribute: [%s] UDN: [%s] domain: [%s]",
           "user_insert", login.c_str(), dn.c_str(), domain.c_str());
    // `by_name` keeps the user's index under the lowered DN and, when it differs, the lowered
    // login. group_insert can then match a group member given either way.
    size_t index = users.size();
    users.push_back({login, dn, domain, std::move(*components)});
    by_name.emplace(lower(dn), index);
    if (!same_text(login, dn)) by_name.emplace(lower(login), index);
}

void LdapGroupPool::group_insert(const std::string &member, const std::string &group,
                                 const std::string &domain) {
    // Only users already inserted can gain profiles, so users are always collected before any
    // group is inserted.
    auto [first, last] = by_name.equal_range(lower(member));
    if (first == last) return;
    std::optional<std::vector<std::string>> components = ldap_dn_components(group);
    if (!components) {
        putlog(LOG_WARNINGS | LOG_SECURITY, "LDAP: group %s is not a DN; skipped",
               log_escape(group).c_str());
        return;
    }
    for (auto it = first; it != last; ++it) {
        groupinfo_t &user = users[it->second];
        // A group found under another domain is not applied; an empty domain applies to all users.
        if (!domain.empty() && !same_text(user.domain, domain)) continue;
        // Each relative name of the group's DN becomes a profile once. "cn=Sales,ou=Groups,dc=ex"
        // adds "cn=Sales", "ou=Groups" and "dc=ex" unless they are already present.
        for (const std::string &component : *components) {
            if (std::find(user.profiles.begin(), user.profiles.end(), component) !=
                user.profiles.end())
                continue;
            putlog(LOG_DEBUGGING | LOG_SECURITY,
                   "%s: adding LDAP profile: [%s] to Loginattribute: [%s] domain: [%s]",
                   "group_insert", component.c_str(), user.login.c_str(), user.domain.c_str());
            user.profiles.push_back(component);
        }
    }
}

// ---- the section -----------------------------------------------------------------

LdapSection::LdapSection() : Section("ldap") {
    // The first snapshot is built under the write lock before the configure hook can call refresh.
    SectionWriteLock lock(*this);
    update();
    hooks.Add(ldap_configure, HOOK_CONFIGURE);
}

void LdapSection::update() {
    // A fresh snapshot replaces the old one whole; readers that already hold the old shared_ptr
    // keep using it until they let go.
    auto next = std::make_shared<LdapDirectories>();
    next->enabled = field_get(LDAP_ENABLED).value != 0;
    if (const Subsection *subsection = subsection_get("directory"))
        for (const Item &item : subsection->items) {
            LdapAuth entry(item);
            if (entry.validate()) next->entries.push_back(std::move(entry));
        }
    current = std::move(next);
    // Cached DNs may come from directories that are now gone or changed, so they are dropped at
    // once.
    if (dn_cache) dn_cache->clear();
    last_refresh = clock_now();
    // The directories are asked without this lock, by the refresh.
    reload_wanted = current->enabled;
}

bool LdapSection::is_ldap_enabled() const {
    return directories()->enabled;
}

// Only the pointer copy happens under the read lock; callers then work on the snapshot without it.
std::shared_ptr<const LdapDirectories> LdapSection::directories() const {
    SectionReadLock lock(*this);
    return current;
}

// `limit` may come back lowered to the library's own size limit.
std::unique_ptr<LdapHandle> LdapSection::get_simple_ld(const LdapAuth &entry, int &limit) {
    return LdapHandle::open(entry.address, limit);
}

namespace {

// A new connection bound as the entry's service account (none: anonymous).
std::unique_ptr<LdapHandle> service_handle(const LdapAuth &entry, int &limit) {
    std::unique_ptr<LdapHandle> handle = LdapSection::get_simple_ld(entry, limit);
    // Without a bind DN the unbound handle is used as is, for anonymous searches.
    if (!handle || entry.binddn.empty()) return handle;
    putlog(LOG_DEBUGGING | LOG_SECURITY, "LDAP: bind user:%s pwd:%s", entry.binddn.c_str(),
           "[hidden]");
    int code = handle->bind(entry.binddn, entry.bind_password);
    if (code != LDAP_SUCCESS) {
        putlog(LOG_ERRORS | LOG_SECURITY, "[LDAP:%d:%s] service bind as %s failed, server %s", code,
               ldap_code_text(code).c_str(), entry.binddn.c_str(), entry.address.shown.c_str());
        // A handle whose service bind failed is destroyed here and never pooled.
        return nullptr;
    }
    return handle;
}

// One search of `entry` into the cache through a service connection (a
// pooled one, or a new one when there is none or the pooled one has died).
// Returns the user search's entry count, -11 on a search error, -1 when no
// connection could be had.
int load_entry(const LdapAuth &entry, int limit, const std::vector<std::string> &names) {
    std::unique_ptr<LdapHandle> handle = ldappool.Find(entry, LDAP_LEVEL_SERVICE);
    bool pooled = handle != nullptr;
    if (!handle) handle = service_handle(entry, limit);
    if (!handle) return -1;
    int found = LdapSection::qvane_ldap_to_cache(*handle, entry, limit, names);
    // Only a pooled handle is retried, once, on a new connection, since it may have died while
    // idle. A new handle that breaks is not retried.
    if (handle->broken && pooled) {
        handle = service_handle(entry, limit);
        if (!handle) return -1;
        found = LdapSection::qvane_ldap_to_cache(*handle, entry, limit, names);
    }
    ldappool.Add(std::move(handle), entry, LDAP_LEVEL_SERVICE);
    return found;
}

// The split name's domain when a directory entry has it; empty otherwise
// (the whole name is then a plain login).
std::string known_domain(const LdapDirectories &directories, const LdapName &split) {
    // "alice@CORP" with an entry for domain "corp" gives "CORP". An unknown domain gives "", so
    // the whole name is then looked up.
    if (split.domain.empty()) return {};
    for (const LdapAuth &entry : directories.entries)
        if (same_text(entry.domain, split.domain)) return split.domain;
    return {};
}

std::optional<DnRecord> cache_lookup(const LdapDirectories &directories, const std::string &name) {
    LdapName split = ldap_name_split(name);
    std::string domain = known_domain(directories, split);
    // With a known domain, the record is found by its user part and that domain; otherwise by the
    // whole name with no domain.
    if (!domain.empty()) return dn_cache->find(split.user, &domain);
    return dn_cache->find(name, nullptr);
}

// The values of `attribute` in `entry`, "user@domain" values kept only for
// the entry's domain (and given as user and domain).
template <class Visit>
void each_login_value(const LdapEntry &found, const std::string &attribute, const LdapAuth &entry,
                      Visit visit) {
    const std::vector<std::string> *values = found.values(attribute);
    if (!values) return;
    for (const std::string &value : *values) {
        size_t at = value.find('@');
        if (at == std::string::npos) {
            // A value without "@" gets the entry's domain, or "_NA_" when the entry has none.
            visit(value, entry.domain.empty() ? std::string("_NA_") : entry.domain);
            continue;
        }
        std::string domain = value.substr(at + 1);
        // "bob@corp" on an entry for "CORP" is visited as ("bob", "corp"); on an entry for "other"
        // it is skipped.
        if (entry.domain.empty() || same_text(entry.domain, domain))
            visit(value.substr(0, at), domain);
    }
}

}  // namespace

namespace {

// The user search's filter: any of the login attributes naming one of
// `names` (every user for a bulk load), within the rule's user filter.
// Nothing when it is too long to send (logged).
std::optional<std::string> user_search_filter(const LdapAuth &entry,
                                              const std::vector<std::string> &names) {
    // Logins {uid, mail} and names {"a*"} give "(|(uid=a\2a)(mail=a\2a))". A bulk load instead
    // asks "(uid=*)" for each attribute.
    std::string alternatives;
    for (const std::string &attribute : entry.loginattributes) {
        if (names.empty()) alternatives += "(" + attribute + "=*)";
        for (const std::string &name : names)
            alternatives += "(" + attribute + "=" + ldap_filter_escape(name) + ")";
    }
    std::string filter = "(|" + alternatives + ")";
    // "(objectClass=person)" is ANDed as "(&(objectClass=person)(|...))". A filter not starting
    // with "(", such as "&(objectClass=person)", is wrapped as "(" + filter + alternatives + ")",
    // which gives the same result.
    if (!entry.userfilter.empty())
        filter = entry.userfilter.front() == '(' ? "(&" + entry.userfilter + filter + ")"
                                                 : "(" + entry.userfilter + filter + ")";
    if (filter.size() > FILTER_MAX) {
        putlog(LOG_WARNINGS | LOG_SECURITY,
               "LDAP: user search filter of %zu characters (more than %zu) not sent, server %s",
               filter.size(), FILTER_MAX, entry.address.shown.c_str());
        return std::nullopt;
    }
    putlog(LOG_DEBUGGING | LOG_SECURITY, "bind_filter: [%s]", log_escape(filter).c_str());
    return filter;
}

// Takes the users found, with the groups their own attributes name (unless
// the rule searches groups with a filter of their own).
void users_collect(const LdapSearch &users, const LdapAuth &entry, LdapGroupPool &collected) {
    for (const LdapEntry &found : users.entries) {
        for (const std::string &attribute : entry.loginattributes) {
            each_login_value(found, attribute, entry,
                             [&](const std::string &login, const std::string &domain) {
                                 putlog(LOG_DEBUGGING | LOG_SECURITY,
                                        "UserDN: %s found value for Login attribute: %s",
                                        found.dn.c_str(), attribute.c_str());
                                 collected.user_insert(login, found.dn, domain);
                             });
        }
        // With a group filter, groups come from groups_search. Otherwise the user's own group
        // attributes are read as group DNs, and each user is keyed by its DN in group_insert.
        if (!entry.groupfilter.empty()) continue;
        for (const std::string &attribute : entry.groupattributes) {
            const std::vector<std::string> *groups = found.values(attribute);
            if (!groups) continue;
            for (const std::string &group : *groups) {
                putlog(LOG_DEBUGGING | LOG_SECURITY, "searching for group info: %s", group.c_str());
                collected.group_insert(found.dn, group, entry.domain);
            }
        }
    }
}

// Searches the groups with the rule's group filter (for a user lookup, only
// those of the users found) and adds their members' groups.
void groups_search(LdapHandle &handle, const LdapAuth &entry, bool bulk,
                   const std::vector<std::string> &attributes, int seconds,
                   LdapGroupPool &collected) {
    std::string group_filter = parenthesized(entry.groupfilter);
    // A per-user lookup narrows the search to groups whose group attributes name a collected user
    // by DN or by login. For member and one user this is
    // "(&(grp)(|(member=uid=a,dc=ex)(member=a)))".
    if (!bulk) {
        std::string members;
        for (const std::string &attribute : entry.groupattributes)
            for (const groupinfo_t &user : collected.users) {
                members += "(" + attribute + "=" + ldap_filter_escape(user.dn) + ")";
                members += "(" + attribute + "=" + ldap_filter_escape(user.login) + ")";
            }
        group_filter = "(&" + group_filter + "(|" + members + "))";
    }
    putlog(LOG_DEBUGGING | LOG_SECURITY, "GROUP FILTER: %s", log_escape(group_filter).c_str());
    // When the filter grows past 4095 bytes, no groups are asked; the users are still cached,
    // without profiles.
    if (group_filter.size() > GROUP_FILTER_MAX) {
        putlog(LOG_WARNINGS | LOG_SECURITY,
               "LDAP: group search filter of %zu characters not sent, server %s",
               group_filter.size(), entry.address.shown.c_str());
        return;
    }
    LdapSearch groups =
        handle.search(entry.basedn, group_filter, attributes, entry.sizelimit, seconds);
    // An error is only logged; whatever entries came back are still used.
    if (groups.code != LDAP_SUCCESS)
        putlog(LOG_ERRORS | LOG_SECURITY, "%d: %s", groups.code,
               ldap_code_text(groups.code).c_str());
    putlog(LOG_DEBUGGING | LOG_SECURITY, "group num_entries_returned: %zu", groups.entries.size());
    // Member values go through each_login_value, so "user@domain" members of other domains are
    // skipped before they are matched against the users.
    for (const LdapEntry &group : groups.entries)
        for (const std::string &attribute : entry.groupattributes)
            each_login_value(group, attribute, entry,
                             [&](const std::string &member, const std::string &domain) {
                                 collected.group_insert(member, group.dn, domain);
                             });
}

}  // namespace

int LdapSection::qvane_ldap_to_cache(LdapHandle &handle, const LdapAuth &entry, int limit,
                                     const std::vector<std::string> &names) {
    if (entry.loginattributes.empty()) {
        putlog(LOG_ERRORS | LOG_SECURITY, "Error %s ",
               "in Ldap Rule atleast 1 Login attribute required");
        return 0;
    }
    // No names means a whole-directory load, which has a 60-second deadline instead of 5 seconds.
    bool bulk = names.empty();
    std::optional<std::string> filter = user_search_filter(entry, names);
    if (!filter) return 0;
    std::vector<std::string> attributes;
    for (const StringList *list : {&entry.loginattributes, &entry.groupattributes})
        for (const std::string &name : *list) {
            attributes.push_back(name);
            putlog(LOG_DEBUGGING | LOG_SECURITY, "user search Requested Attributes: %zu# %s",
                   attributes.size(), name.c_str());
        }
    int seconds = bulk ? LDAP_LOAD_SECONDS : LDAP_OPERATION_SECONDS;
    LdapSearch users = handle.search(entry.basedn, *filter, attributes, limit, seconds);
    // The count of entries, or -11 on any result code other than LDAP_SUCCESS. The entries that
    // did arrive, such as those before a size limit was hit, are still collected and cached.
    int result = static_cast<int>(users.entries.size());
    if (users.code != LDAP_SUCCESS) {
        putlog(LOG_ERRORS | LOG_SECURITY, "[LDAP:%d:%s] user search [%s] under [%s] pMsg is %s",
               users.code, ldap_code_text(users.code).c_str(), log_escape(*filter).c_str(),
               entry.basedn.c_str(), users.entries.empty() ? "NULL" : "Not NULL");
        result = -11;
    }
    putlog(LOG_DEBUGGING | LOG_SECURITY, "user search returned %zu matching entries",
           users.entries.size());

    LdapGroupPool collected;
    users_collect(users, entry, collected);
    putlog(LOG_SECURITY, "ldap: entries returned [%zu] refreshed [%zu]", users.entries.size(),
           collected.users.size());
    // Groups are searched only with a group filter, group attributes and at least one user, and on
    // a connection that is still working.
    if (!entry.groupfilter.empty() && !entry.groupattributes.empty() && !collected.users.empty() &&
        !handle.broken)
        groups_search(handle, entry, bulk, attributes, seconds, collected);

    time_t now = clock_now();
    // Every record of one search gets the same timestamp, which purge_older later compares
    // against.
    for (groupinfo_t &user : collected.users)
        dn_cache->store({now, std::move(user.login), std::move(user.dn), std::move(user.domain),
                         std::move(user.profiles)});
    return result;
}

void LdapSection::ldap_init_routine() {
    std::shared_ptr<const LdapDirectories> snapshot = directories();
    if (!snapshot->enabled || snapshot->entries.empty()) return;
    auto started = std::chrono::steady_clock::now();
    // The change in uordblks (bytes held in allocated blocks) from before to after the loads is
    // logged as the memory they cost.
    long long held_before = static_cast<long long>(mallinfo2().uordblks);
    for (const LdapAuth &entry : snapshot->entries)
        offload_or_skip(OffloadKind::Auth, [&entry] { load_entry(entry, entry.sizelimit, {}); });
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    // What a load costs, for the operator and the benchmark.
    putlog(LOG_SECURITY,
           "ldap: %zu directories loaded in %.3f s: %zu users in the DN cache, memory in use "
           "changed by %lld bytes",
           snapshot->entries.size(), took.count(), dn_cache->size(),
           static_cast<long long>(mallinfo2().uordblks) - held_before);
}

namespace {

time_t refresh_period() {
    // password_cachexpire when it is positive, else 600 seconds.
    return password_cachexpire > 0 ? password_cachexpire : DEFAULT_REFRESH_SECONDS;
}

// Seconds between two agings of the pooled connections.
constexpr time_t POOL_CLEAN_SECONDS = 10;

}  // namespace

bool LdapSection::refresh_due() {
    time_t now = clock_now();
    bool due;
    // While disabled, a refresh is due only to empty what is left in the pool and the cache.
    if (!is_ldap_enabled())
        due = ldappool.size() > 0 || dn_cache->size() > 0;
    else
        due = reload_wanted || now - last_refresh >= refresh_period() ||
              (now - last_pool_clean >= POOL_CLEAN_SECONDS && ldappool.size() > 0);
    bool idle = false;
    // A true answer leaves `refreshing` set, so a second caller gets false until refresh() returns
    // and Done clears the flag.
    return due && refreshing.compare_exchange_strong(idle, true);
}

void LdapSection::refresh() {
    struct Done {
        std::atomic<bool> &flag;
        ~Done() { flag = false; }
    } done{refreshing};
    // Set here too, so that a refresh started without refresh_due also blocks overlapping ones.
    refreshing = true;
    if (!is_ldap_enabled()) {
        if (ldappool.size() > 0) ldappool.Clean(true);
        if (dn_cache->size() > 0) dn_cache->clear();
        return;
    }
    time_t now = clock_now();
    last_pool_clean = now;
    ldappool.Clean(false);
    time_t period = refresh_period();
    // Reads and clears the flag in one step; an update() during this load sets it again for the
    // next round.
    bool edited = reload_wanted.exchange(false);
    // Before the period has passed, only the pooled connections are aged.
    if (!edited && now - last_refresh < period) return;
    last_refresh = now;
    if (edited)
        ldappool.Clean(true);  // the entries may name other servers or accounts now
    else
        dn_cache->purge_older(now - period);
    ldap_init_routine();
}

bool LdapSection::re_check_dn_cache(const LdapDirectories &directories, const std::string &name) {
    LdapName split = ldap_name_split(name);
    std::string domain = known_domain(directories, split);
    // "alice@corp" with a known domain "corp" searches both "alice@corp" and "alice".
    std::vector<std::string> names{name};
    if (!domain.empty()) names.push_back(split.user);
    for (const LdapAuth &entry : directories.entries) {
        putlog(LOG_DEBUGGING | LOG_SECURITY, "LDAP: entry domain:[%s] entry basedn:[%s]",
               or_na(entry.domain), or_na(entry.basedn));
        // Entries of another domain are skipped; without a known domain every entry is tried.
        if (!domain.empty() && !entry.domain.empty() && !same_text(entry.domain, domain)) continue;
        // With a size limit of 1, a search matching two entries ends with LDAP_SIZELIMIT_EXCEEDED.
        // load_entry then returns -11 and the next entry is tried, although the entry that arrived
        // was cached.
        if (load_entry(entry, 1, names) > 0) return true;
    }
    return false;
}

std::optional<DnRecord> LdapSection::check_dn_cache(const std::string &name) {
    std::shared_ptr<const LdapDirectories> snapshot = directories();
    if (!snapshot->enabled) return std::nullopt;
    if (std::optional<DnRecord> found = cache_lookup(*snapshot, name)) return found;
    // The lambda's boolean is not used; the answer is read back from the cache. When the offload
    // does not run, the result is nullopt.
    bool asked = offload_or_skip(OffloadKind::Auth,
                                 [&snapshot, &name] { re_check_dn_cache(*snapshot, name); });
    if (!asked) return std::nullopt;
    return cache_lookup(*snapshot, name);
}

namespace {

// True when `dn` lies under `base` (ignoring case).
bool dn_under(const std::string &dn, const std::string &base) {
    // A DN equal to `base` is under it. "uid=a,x=dc=ex" is not under "dc=ex", because the match
    // must start right after a comma.
    if (base.empty() || dn.size() < base.size()) return false;
    size_t start = dn.size() - base.size();
    return strcasecmp(dn.c_str() + start, base.c_str()) == 0 &&
           (start == 0 || dn[start - 1] == ',');
}

}  // namespace

int LdapSection::do_ldap_auth(const LdapDirectories &directories, const std::string &name,
                              const std::string &dn, const std::string &password) {
    // Neither an anonymous nor an unauthenticated bind proves anything.
    if (dn.empty() || password.empty()) return 0;
    // The domain comes from the login name, not from the DN.
    std::string domain = known_domain(directories, ldap_name_split(name));
    // The directories the DN belongs to; every one of the domain when its
    // base names none of them.
    bool any_under = std::any_of(directories.entries.begin(), directories.entries.end(),
                                 [&](const LdapAuth &entry) { return dn_under(dn, entry.basedn); });
    // `result` ends as the outcome of the last directory tried: -1 for no connection or answer, 0
    // for a refusal. Any acceptance returns 1 at once.
    int result = -1;
    for (const LdapAuth &entry : directories.entries) {
        putlog(LOG_DEBUGGING | LOG_SECURITY,
               "user domain:[%s] entry domain:[%s]  user basedn:[%s] entry basedn:[%s]",
               or_na(domain), or_na(entry.domain), or_na(get_user_domain(dn)), or_na(entry.basedn));
        if (!domain.empty() && !same_text(entry.domain, domain)) continue;
        if (any_under && !dn_under(dn, entry.basedn)) continue;
        std::unique_ptr<LdapHandle> handle = ldappool.Find(entry, LDAP_LEVEL_USER);
        bool pooled = handle != nullptr;
        // One entry is enough for a connection that only binds.
        int limit = 1;
        if (!handle) handle = get_simple_ld(entry, limit);
        if (!handle) {
            result = -1;
            continue;
        }
        putlog(LOG_DEBUGGING | LOG_SECURITY, "LDAP: bind user:%s pwd:%s", dn.c_str(), "[hidden]");
        int code = handle->bind(dn, password);
        // A negative code means no answer. A pooled handle gets one retry on a new connection; a
        // new one does not.
        if (code < 0 && pooled) {
            handle = get_simple_ld(entry, limit);
            if (!handle) {
                result = -1;
                continue;
            }
            code = handle->bind(dn, password);
        }
        if (code < 0) {
            result = -1;
            continue;
        }
        bool accepted = code == LDAP_SUCCESS;
        putlog(accepted ? LOG_SECURITY : LOG_WARNINGS | LOG_SECURITY,
               "LDAP: authentication %s: user[%s]", accepted ? "succeeded" : "failed", dn.c_str());
        // Bound as the user now: it serves only further user binds.
        ldappool.Add(std::move(handle), entry, LDAP_LEVEL_USER);
        if (accepted) return 1;
        result = 0;
    }
    return result;
}

int LdapSection::check_password(const std::string &name, const std::string &dn,
                                const std::string &password) {
    std::shared_ptr<const LdapDirectories> snapshot = directories();
    // -1 also stays when the offload does not run the lambda.
    if (!snapshot->enabled || snapshot->entries.empty()) return -1;
    int result = -1;
    offload_or_skip(OffloadKind::Auth,
                    [&] { result = do_ldap_auth(*snapshot, name, dn, password); });
    return result;
}

// ---- what the other sections call -------------------------------------------------

int set_connection_dn(const std::string &user, CONNECTION_T *connection) {
    // Cleared first, so a failed lookup leaves no DN or profiles from an earlier request.
    connection->ldap_dn.clear();
    connection->req.ldap_profiles.clear();
    if (!ldap_section || user.empty() || !ldap_section->is_ldap_enabled()) return -1;
    std::optional<DnRecord> record = ldap_section->check_dn_cache(user);
    if (!record || record->dn.empty()) {
        putlog(LOG_WARNINGS | LOG_SECURITY, "LDAP: [IP:%s] DN not found for user %s",
               connection->ip.c_str(), user.c_str());
        return -1;
    }
    connection->ldap_dn = record->dn;
    for (const std::string &profile : record->profiles)
        connection->req.ldap_profiles.push_back(profile);
    // The number of commas plus one: "uid=a,dc=ex,dc=com" gives 3.
    return static_cast<int>(std::count(record->dn.begin(), record->dn.end(), ',')) + 1;
}

int auth_ldap(const std::string &user, const std::string &password, CONNECTION_T *connection) {
    int result = -1;
    // connection->ldap_dn comes from set_connection_dn. When it is empty, do_ldap_auth returns 0
    // without binding, so the DN must be set first.
    if (ldap_section) result = ldap_section->check_password(user, connection->ldap_dn, password);
    putlog(result == 1 ? LOG_SECURITY : LOG_WARNINGS | LOG_SECURITY, "LDAP: %s",
           qvane_ldaperror(result));
    return result;
}

void update_dn_cache(const std::string &user) {
    // The next set_connection_dn for this user misses the cache and asks the directories again.
    if (dn_cache) dn_cache->remove(user);
}

int ldap_configure(void *, void *) {
    if (ldap_section && ldap_section->load_wanted()) ldap_section->refresh();
    return 0;
}

// ---- pages ---------------------------------------------------------------------

namespace {

// Directory text is HTML-escaped before it is put on a page.
std::string page_text(const std::string &text) {
    return string_to_html(text, 0);
}

void cache_row(Filebuf &out, bool even, const std::string &login, const std::string &domain,
               const std::vector<std::string> &profiles) {
    const char *row = even ? "listeven" : "listodd";
    // The profile cells use the class of the opposite parity to their row.
    const char *field = even ? "entryfieldodd" : "entryfieldeven";
    out.Add(std::string("<tr class=\"") + row + "\"><td>" + page_text(login) + "</td><td>" +
            page_text(domain) + "</td><td>");
    for (const std::string &profile : profiles)
        out.Add(std::string("<span class=\"") + field + "\"> <b>" + page_text(profile) +
                "</b> </span><span class=\"" + row + "\">&nbsp; </span>");
    out.Add("</td></tr>\n");
}

const char *const LIST_HEAD =
    "<tr class=\"listhead\"><td>Login Attribute</td><td>LDAP Domain</td><td>LDAP "
    "Profiles</td></tr>\n";

}  // namespace

void interface_page_ldap(Filebuf &out, const CGIMap &form, const std::string &form_open) {
    out.Add(
        "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\"><tr><td "
        "align=\"center\">\n");
    const std::string &upn = form.get("upn");
    if (upn.empty()) {
        out.Add(form_open + "\n<table class=\"bigdialog\">\n");
        out.Add("<tr class=\"dialoghead\"><td colspan=\"2\">Ldap</td></tr>\n");
        out.Add(
            "<tr><td><b>Enter the Login Attributes to identify DN</b><br></td><td><input "
            "type=\"text\" name=\"upn\" value=\"\" size=\"125\"><input type=\"hidden\" "
            "name=\"show\" value=\"yes\"></td></tr>\n");
        out.Add(
            "<tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\"><input "
            "type=\"submit\" value=\"Submit\"></td></tr>\n");
        out.Add("</table></form>\n");
        // The hidden "show" field lists the whole cache once the form has been sent with an empty
        // upn.
        if (form.get("show") == "yes") {
            // The rows first, so that the head can give their number.
            Filebuf rows;
            size_t count = 0;
            if (dn_cache)
                dn_cache->each([&](const DnRecord &record) {
                    cache_row(rows, count % 2 == 0, record.login, record.domain, record.profiles);
                    count++;
                });
            out.Add("<br><table class=\"list\" id=\"ldapentries\">\n");
            out.Addf(
                "<tr class=\"dialoghead\"><td colspan=\"3\" align=\"center\"><b>Total "
                "Entries Discovered: %zu</b></td></tr>\n",
                count);
            out.Add(LIST_HEAD);
            out.Add(rows.view());
            out.Add("</table>\n");
        }
    } else {
        out.Add("<table class=\"list\" id=\"ldaplookup\">\n");
        out.Add(LIST_HEAD);
        std::shared_ptr<const LdapDirectories> snapshot =
            ldap_section ? ldap_section->directories() : std::make_shared<LdapDirectories>();
        for (const std::string &given : StringList(upn)) {
            std::string name = trim(given);
            if (name.empty()) continue;
            std::optional<DnRecord> record;
            // Only the cache is consulted; this page never asks a directory.
            if (dn_cache) record = cache_lookup(*snapshot, name);
            if (record)
                cache_row(out, true, name, record->domain, record->profiles);
            else
                out.Add("<tr class=\"listeven\"><td>" + page_text(name) +
                        "</td><td>No matching Domain</td><td>No matching groups</td></tr>\n");
        }
        out.Add("</table>\n");
    }
    out.Add("</td></tr></table>\n");
}

void interface_page_sendldap(Filebuf &out) {
    if (!dn_cache) return;
    dn_cache->each([&out](const DnRecord &record) {
        // One line per record: login, a tab, the DN, then a tab and the profiles joined by commas
        // when there are any, as "bob\tuid=bob,dc=ex\tcn=Sales,dc=ex".
        std::string line = record.login + "\t" + record.dn;
        if (!record.profiles.empty()) {
            line += "\t";
            for (size_t i = 0; i < record.profiles.size(); i++)
                line += (i ? "," : "") + record.profiles[i];
        }
        line += "\n";
        out.Add(line);
    });
}
