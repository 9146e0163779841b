// Access control and client authentication: the "access" section decides for
// every request whether the client may use the proxy, who the user is, and
// which permissions, filter bypasses, web-interface login and profiles the
// request carries; it challenges clients for credentials (407, or 401 for
// origin-form requests) and verifies Basic passwords against the rule, the
// password cache, PAM and the directory (auth/ldap_profile.h); NTLM and
// Negotiate have their place here and answer "not available" until they
// exist.
//
// The section registers one function, access_auth, at the authentication
// stage (STAGE_AUTH). That stage is driven by process_request, which runs
// it, accounts the user and sends the answer the stage left in `response`
// and `postbody`; nothing else runs STAGE_AUTH.
//
// Lock order: the access section's read lock is held across PAM, the
// password cache and the profiles update; the general section's read lock is
// taken after it, never before it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_t.h"
#include "config/rule_head.h"
#include "config/rulevalues.h"
#include "config/section.h"
#include "http/verdict.h"
#include "util/pattern_index.h"
#include "util/regexp.h"

struct CONNECTION_T;
struct HEADER;
class Filebuf;

// Longest user name or password that is verified.
constexpr size_t AUTH_CREDENTIAL_MAX = 510;

// One allow or deny entry with its compiled user-name pattern. It has no
// "profiles" list, and its "ldapprofiles" list is tested only for a user of
// authentication mode 1, so scan() tests the head itself.
class CallerStats;

struct Access : RuleHead {
    Access() = default;
    explicit Access(const Item &item);
    bool logprofiles = false;
    StringList interfaces;
    IpRangeList iprange;
    int authmode = 0;
    std::string username;
    std::string password;  // plain or a crypt(3) hash
    int permissions = -1;
    int bypass = 0;
    std::string interfaceuser;
    std::string interfacepassword;  // plain or a crypt(3) hash
    StringList addprofiles;
    // Mode 1: `username` as a pattern, case-insensitive and unanchored
    // (empty: any user). Mode 0 compares the name as it is written.
    RulePattern username_pattern;
    // The statistics of each caller the rule admitted ("/userstats"); null
    // for the record of "no rule matched".
    std::shared_ptr<CallerStats> stats;
};

// Verdicts on the stored password hashes one evaluation met. A crypt(3)
// hash takes milliseconds to check, too long for an event loop and for the
// section lock: the evaluation stops at the first hash it has no verdict
// for and names it in `pending`; the caller checks it without the lock (on
// the offload pool, the password cache in front) and evaluates again.
struct PasswordChecks {
    std::vector<std::pair<std::string, bool>> verdicts;  // stored hash, matched
    std::string pending;                                 // a hash still to check
    // The verdict on `stored`, or null when none is known yet.
    const bool *verdict(const std::string &stored) const {
        for (const auto &[hash, matched] : verdicts)
            if (hash == stored) return &matched;
        return nullptr;
    }
};

// One ordered list of entries, with the user-name patterns of all its
// entries matched in one pass.
struct AccessList {
    std::vector<Access> entries;
    PatternIndex username;
};

class AccessSection : public Section {
  public:
    // Reads the schema, registers access_auth at STAGE_AUTH and builds the
    // rules from the schema defaults.
    AccessSection();

    // Rebuilds both lists and the default record's permissions; called with
    // the write lock held.
    void update() override;
    std::unique_ptr<Prepared> prepare(const EntriesOf &entries) const override;
    void install(std::unique_ptr<Prepared> prepared) override;

    // Pure rule evaluation (the caller holds the read lock). `user` and
    // `password` may be absent. Returns the deciding allow entry, the default
    // record when the client is admitted without a matching allow entry, or
    // null when it is refused. The pointer is valid while the lock is held.
    // With `checks`, a stored hash without a verdict there stops the
    // evaluation (null, `checks->pending` names it); without, hashes are
    // checked here and now.
    const Access *check(CONNECTION_T *connection, const std::string *user,
                        const std::string *password, PasswordChecks *checks = nullptr) const;
    // Applies `access` to the connection: authentication-required bit or
    // anonymous identity, profiles, bypass bits, permissions, interface login.
    void setup(CONNECTION_T *connection, const Access &access) const;
    // Evaluation without credentials. Returns true when the client is
    // admitted (the rule has been applied); false when it is refused (logged,
    // log record filled).
    bool check_and_setup(CONNECTION_T *connection);
    // Evaluation of Basic (or NTLM-proven) credentials with password
    // verification; the outcome is the connection's AUTH_REQUIRED bit: clear
    // when the request may go on. Returns true when the admitting rule vouched
    // for the user (named or verified it): only then is the name the
    // connection's identity. A client admitted by a rule that asks for no
    // user stays anonymous, whatever name it claims.
    bool check_and_setup(CONNECTION_T *connection, const std::string &user,
                         const std::string &password);

    bool is_ntlm_enabled() const;
    NtlmService ntlm_service() const;

    // Whether the rules as they stand let the connection (its address and
    // verified user) use the web interface: empty when they do, otherwise
    // how they would not. The caller holds the section lock.
    std::string interface_refusal(CONNECTION_T *connection) const override;

    // The web interface's global settings: how long a login lives unused
    // (seconds) and the token a metrics scraper may present (empty: none).
    struct InterfaceSettings {
        int session_seconds = 3600;
        std::string metrics_token;
    };
    InterfaceSettings interface_settings() const;

    // Logs a PAM failure; refusals (wrong password, unknown user, ...) are
    // cached so that PAM is not asked again for the same pair.
    static void display_pam_msg(int code, const std::string &user, const std::string &password);

    // Gives every entry that names an interface user but no interface
    // password a generated one, stored hashed. Returns the generated
    // (user, password) pairs in clear, once; empty when none was needed.
    std::vector<std::pair<std::string, std::string>> interface_passwords_generate();

  private:
    // The steps of check_and_setup with credentials, on one Login.
    struct Login;
    // The rules, evaluated again as stored hashes are checked off the lock.
    // False when the credentials are refused outright.
    bool login_rules(Login &login);
    // Applies the rule that matched, or none, under the lock: admits, falls
    // back to anonymous, refuses, or leaves the password to verify. False
    // when the credentials are refused outright.
    bool login_decide(Login &login, const Access *access) const;
    // Verifies the password with PAM or the directory, without the lock.
    void login_verify(Login &login) const;
    void login_admit(Login &login, const Access &access) const;

    // The first entry of `list` that matches; null when none does, or when
    // the client address is unusable (logged, `malformed` set). An entry of
    // the deny list without a user name matches whatever credentials come
    // with the request: sending a name never escapes a denied range.
    const Access *scan(const AccessList &list, bool deny, CONNECTION_T *connection,
                       const std::string &address, const std::string *user,
                       const std::string *password, bool *malformed, PasswordChecks *checks) const;

    const int *allowfirst;
    const int *ntlm;
    const int *defaultpermissions;
    AccessList allow_list;  // guarded by the section lock
    AccessList deny_list;   // guarded by the section lock
    Access default_record;  // permissions guarded by the section lock
};

// The access section, created first by config(); null before.
extern AccessSection *access_section;

// The authentication stage's step. Answered when it left an answer in
// `response` (and `postbody`) that must be sent instead of serving the
// request (a challenge, a refusal, the "password" command's page).
Verdict access_auth(CONNECTION_T *connection, Filebuf *buffer);

// A challenge: status 401 with WWW-Authenticate lines when `www`, else 407
// with Proxy-Authenticate lines; "Negotiate" and "NTLM" first when `ntlm`,
// then the Basic realm. Content length 0.
std::unique_ptr<HEADER> auth_header(bool www, bool ntlm, const std::string &realm);

// Refusal bookkeeping: template variables FILTER and REASON and the
// access-log record.
void set_access_error_code(CONNECTION_T *connection, int code);
void unset_access_error_code(CONNECTION_T *connection);
// Canned answers left in `response`/`postbody`: the "noaccess" page, and the
// "password" page after a password-cache flush.
void access_block(CONNECTION_T *connection);
void report_password_change(CONNECTION_T *connection);

// The client address of the access checks and logs: the last address of the
// request's X-Forwarded-For when the connection comes from a trusted proxy
// (the general section's trusted-proxies list, empty = nobody) and that
// address parses; the connection's own address otherwise.
std::string access_client_address(const CONNECTION_T *connection);

// True when `given` is the password `stored` names: `stored` is either a
// crypt(3) hash ("$id$...") or plain text. Compares in constant time. A hash
// is checked on the calling thread: a fiber goes through
// access_password_verify.
bool access_password_match(const std::string &stored, const std::string &given);
// True when `stored` is a crypt(3) hash (slow to check), not plain text.
bool access_password_hashed(const std::string &stored);
// access_password_match for `user`'s password against a stored hash, for a
// fiber: the password cache answers when it knows the pair for this hash;
// otherwise the hash is checked on the offload pool (Auth) and the result
// cached. Call it without a lock held.
bool access_password_verify(const std::string &user, const std::string &stored,
                            const std::string &given);

// Generates interface passwords for entries that lack one (first start),
// prints them once on standard output, and saves the configuration so that
// only their hashes are kept. Run by config() after the configuration is
// loaded.
void access_interface_passwords_init();
