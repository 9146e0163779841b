// The password cache: recent results of Basic password verifications, so
// that PAM or the directory sees a user/password pair at most once per cache
// lifetime; and the PAM verification itself.
//
// An entry never holds the password: it holds a keyed hash of the user and
// password pair, with a key drawn at random when the process starts, so a
// memory dump does not reveal passwords and hashes from one run are useless
// in another. A password checked against a stored crypt(3) hash rather than
// by PAM or the directory is cached with that hash (the `verifier`) in the
// keyed text: its verdict holds for that hash only. All of a user's entries share one chain (only
// the user name chooses the bucket), which is what a flush of one user walks.
#pragma once

#include <ctime>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

// Verification results kept in the cache.
constexpr int PASSWORD_ACCEPTED = 1;
constexpr int PASSWORD_REFUSED = 2;

struct PASSWORD_CACHE_ENTRY {
    time_t time = 0;     // insertion time (clock_now)
    std::string user;    // exact, case-sensitive
    std::string digest;  // keyed hash of user and password
    int result = 0;      // PASSWORD_ACCEPTED or PASSWORD_REFUSED
};

struct PASSWORD_CACHE_TABLE {
    explicit PASSWORD_CACHE_TABLE(int size);

    const int size;  // bucket count
    // Guards `buckets`. Searches read, inserts, purges, removals and expiry
    // write. Taken after any section lock, never before one.
    mutable std::shared_mutex lock;
    std::vector<std::list<PASSWORD_CACHE_ENTRY>> buckets;
    unsigned char key[32];  // random, per process
};

// Returns a new table of `size` buckets with a fresh random key; a size below
// 1 is a broken invariant (option -P refuses it).
std::unique_ptr<PASSWORD_CACHE_TABLE> password_cache_create(int size);

// Bucket of `user` in a table of `size` buckets: each byte taken as a signed
// char adds size + 20 * b + (b >> 2) + (b >> 4) to an unsigned 32-bit sum,
// taken modulo `size`. An empty name gives bucket 0.
unsigned password_cache_key(int size, std::string_view user);

// The unlocked table operations; the caller holds the table's lock (read for
// the searches, write for the rest). A null table is a broken invariant.
//
// First entry of `user`, or null.
PASSWORD_CACHE_ENTRY *password_cache_search(PASSWORD_CACHE_TABLE *table, std::string_view user);
// First entry of the pair, or null.
PASSWORD_CACHE_ENTRY *password_cache_search(PASSWORD_CACHE_TABLE *table, std::string_view user,
                                            std::string_view password,
                                            std::string_view verifier = {});
// Appends a new entry for the pair, stamped now, at the end of its chain.
void password_cache_insert(PASSWORD_CACHE_TABLE *table, std::string_view user,
                           std::string_view password, int result, std::string_view verifier = {});
// Removes the first entry of the pair; returns 1 when one was removed, else 0.
int password_cache_purge(PASSWORD_CACHE_TABLE *table, std::string_view user,
                         std::string_view password, std::string_view verifier = {});
// Removes every entry of `user` (all the passwords tried for that name, so
// that a changed password is asked of PAM again). Returns the count removed.
int password_cache_user_remove(PASSWORD_CACHE_TABLE *table, std::string_view user);
// Removes every entry inserted at or before now - `age`; returns the count.
int password_cache_expire(PASSWORD_CACHE_TABLE *table, int age);

// The process-wide table (null until password_cache_init). Created once at
// start-up, before the listeners open, and kept for the life of the process.
PASSWORD_CACHE_TABLE *password_cache_get();
// Creates the process-wide table with `password_cachesize` buckets.
void password_cache_init();
// Replaces the process-wide table (tests); returns the previous one.
std::unique_ptr<PASSWORD_CACHE_TABLE> password_cache_set(
    std::unique_ptr<PASSWORD_CACHE_TABLE> table);

// Locked wrappers over the process-wide table.
//
// Result of the first entry of `user`, 0 when none or there is no table.
int check_password_cache(std::string_view user);
// Result cached for the pair (PASSWORD_ACCEPTED or PASSWORD_REFUSED), 0 when
// none or there is no table.
int check_password_cache(std::string_view user, std::string_view password,
                         std::string_view verifier = {});
// Records the pair's result, replacing an earlier entry of the same pair.
// Does nothing when there is no table.
void update_password_cache(std::string_view user, std::string_view password, int result);
void update_password_cache(std::string_view user, std::string_view password,
                           std::string_view verifier, int result);
// Flushes `user` from the cache; returns the count removed, -1 when there is
// no table.
int password_cache_flush_user(std::string_view user);

// Timer function: expires entries older than `password_cachexpire` seconds.
void password_cache_clean(void *unused);
// Seconds between two runs of the clean timer that start-up adds: the cache
// age, at least one second.
int password_cache_clean_interval();

// Verifies `password` for `user` with the PAM service `pamfile`
// (authentication, then account management; empty passwords are refused by
// the modules). Returns 0 when both succeed, else the first PAM error code.
// The conversation runs on the offload pool: call it without a lock held.
int auth_pam(const std::string &user, const std::string &password);

// The log text of a PAM result code ("[pam: 7: PAM_AUTH_ERR] ..."); empty for
// a code outside Linux-PAM's range.
std::string pam_message(int code);
// True for the PAM codes that say the password (or user) is wrong rather
// than that the service failed; those results are cached as refusals.
bool pam_code_is_refusal(int code);
