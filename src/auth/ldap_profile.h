// The "ldap" section: directory users. Each valid directory entry is loaded
// into the DN cache (auth/dn_cache.h) when the configuration is read and
// every `password_cachexpire` seconds, and one user at a time on a cache
// miss; the cache gives a request's user its DN and LDAP profiles (the
// relative names of the user's DN and of the DNs of its groups), which every
// section's `ldapprofiles` matches. Basic passwords of directory users are
// verified by a bind as the user's DN.
//
// Directory calls block: they run on the offload pool (kind Auth) or on a
// thread of their own (loads), never on an event loop, and without the
// section lock, which is held only to copy the entries (a snapshot).
// Connections are kept in `ldappool`: a connection bound as the service
// account serves searches; one last bound as a user serves only further
// user binds; a connection that failed is closed, never kept.
#pragma once

#include <atomic>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "auth/dn_cache.h"
#include "auth/ldap_client.h"
#include "config/rulevalues.h"
#include "config/section.h"

struct CONNECTION_T;
class Filebuf;
class CGIMap;

// One entry of "directory".
struct LdapAuth {
    LdapAuth() = default;
    explicit LdapAuth(const Item &item);
    // True when the entry takes part (see the definition); logs why not.
    bool validate();

    bool enabled = false;
    std::string proxyname;
    std::string server;  // a host, or an ldap:// or ldaps:// URL
    int port = 0;
    bool ssl = false;
    int sizelimit = 0;
    std::string userfilter;
    std::string groupfilter;
    std::string binddn;
    std::string basedn;
    std::string domain;
    StringList loginattributes;
    StringList groupattributes;
    bool starttls = false;

    std::string bind_password;  // the service account's password, decrypted
    bool password_usable = true;
    LdapServer address;  // where the entry's server is and how to reach it
    bool valid = false;
};

// The section's entries as one configuration saw them; lookups keep a copy
// while they talk to directories.
struct LdapDirectories {
    bool enabled = false;
    std::vector<LdapAuth> entries;  // valid ones only, in order
};

// Connection levels in the pool.
constexpr int LDAP_LEVEL_USER = 0;     // last bound as a user: user binds only
constexpr int LDAP_LEVEL_SERVICE = 2;  // bound as the service account: searches

// Open directory connections, oldest first.
class LdapPool {
  public:
    // The first connection to the entry's server whose level is at least
    // `level` and whose domain matches the entry's (ignoring case; an empty
    // domain matches any), taken out of the pool; null when none.
    std::unique_ptr<LdapHandle> Find(const LdapAuth &entry, int level);
    // Keeps a connection; a broken one is closed instead. With MAXTHREADS/20
    // or more kept (that quotient not 0), the oldest is closed first.
    void Add(std::unique_ptr<LdapHandle> handle, const LdapAuth &entry, int level);
    // Closes every connection (`all`) or those kept CLIENT_POOL_TIMEOUT
    // seconds or longer.
    void Clean(bool all);
    size_t size();

  private:
    struct Pooled {
        std::unique_ptr<LdapHandle> handle;
        time_t added;
        std::string domain;
        int level;
    };
    std::mutex mutex;
    std::deque<Pooled> pooled;  // guarded by mutex
};

// A user as one directory load found it (groupinfo_t).
struct groupinfo_t {
    std::string login;
    std::string dn;
    std::string domain;
    std::vector<std::string> profiles;
};

// The users one load collects before they go into the DN cache.
class LdapGroupPool {
  public:
    // Adds the user unless the same DN, login and domain (ignoring case) was
    // added already; its profiles are the relative names of its DN.
    void user_insert(const std::string &login, const std::string &dn, const std::string &domain);
    // Adds the relative names of `group` to every collected user of
    // `domain` (any, when empty) whose DN or login is `member` (ignoring
    // case).
    void group_insert(const std::string &member, const std::string &group,
                      const std::string &domain);
    std::vector<groupinfo_t> users;

  private:
    std::unordered_set<std::string> added;                 // dn, login, domain
    std::unordered_multimap<std::string, size_t> by_name;  // lower-case DN and login
};

class LdapSection : public Section {
  public:
    LdapSection();
    // Rebuilds the entries (decrypting the service passwords) and empties the
    // DN cache; the directories are loaded again by the refresh (at once).
    void update() override;

    bool is_ldap_enabled() const;
    // The entries as they stand.
    std::shared_ptr<const LdapDirectories> directories() const;

    // Loads every directory into the DN cache. Blocks: plain threads only.
    void ldap_init_routine();
    // True when refresh() has work (an edit to load, a period passed,
    // connections to age, or a disabled section's cache and connections to
    // drop) and no refresh is running; the caller then runs refresh() on a
    // thread of its own. Checked every second.
    bool refresh_due();
    // The refresh refresh_due() claimed could not be started.
    void refresh_abandoned() { refreshing = false; }
    // Closes aged connections, and loads all directories again after an
    // edit or when a period has passed; empties everything while the section
    // is disabled. Blocks: a thread of its own.
    void refresh();
    // Whether the first load is still to be made (start-up makes it).
    bool load_wanted() const { return reload_wanted.load(); }

    // The cache's record for `name`: "user@domain" and "domain\user" look in
    // that domain when a directory entry has it, any other name as a plain
    // login. A miss asks the directories for the user at once (on the
    // offload pool) and looks again.
    std::optional<DnRecord> check_dn_cache(const std::string &name);
    // Verifies `password` with a bind as `dn`: 1 accepted, 0 refused, -1 not
    // performed. Runs the binds on the offload pool.
    int check_password(const std::string &name, const std::string &dn, const std::string &password);

    // The blocking steps, public for the tests. `names` empty loads the
    // whole directory, else the users whose login is one of them.
    static int qvane_ldap_to_cache(LdapHandle &handle, const LdapAuth &entry, int limit,
                                   const std::vector<std::string> &names);
    static std::unique_ptr<LdapHandle> get_simple_ld(const LdapAuth &entry, int &limit);
    static bool re_check_dn_cache(const LdapDirectories &directories, const std::string &name);
    static int do_ldap_auth(const LdapDirectories &directories, const std::string &name,
                            const std::string &dn, const std::string &password);

  private:
    std::shared_ptr<const LdapDirectories> current;  // guarded by the section lock
    std::atomic<bool> reload_wanted{false};
    std::atomic<bool> refreshing{false};
    std::atomic<time_t> last_refresh{0};
    std::atomic<time_t> last_pool_clean{0};
};

// Fills the connection's `ldap_dn` and `ldap_profiles` for `user` from the
// DN cache (looked up in the directory on a miss). Returns the number of
// relative names of the DN, or -1 when the user has none (directory
// disabled or user unknown: both left empty).
int set_connection_dn(const std::string &user, CONNECTION_T *connection);

// Verifies the password with a bind as the connection's `ldap_dn`. Returns
// 1 when the directory accepted it, 0 when it refused it (an empty DN
// verifies nobody), -1 when no verification was performed (directory
// disabled or unreachable).
int auth_ldap(const std::string &user, const std::string &password, CONNECTION_T *connection);

// Drops the user's DN-cache records so that the directory is asked afresh.
void update_dn_cache(const std::string &user);

// Configuration hook: the first load of every directory.
int ldap_configure(void *, void *);

// The "/ldap" page body, its form opened by `form_open`, and the
// "/ldapcache" text.
void interface_page_ldap(Filebuf &out, const CGIMap &form, const std::string &form_open);
void interface_page_sendldap(Filebuf &out);

extern LdapSection *ldap_section;
extern LdapPool ldappool;
