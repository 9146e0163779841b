/*
 * Keeps recent password verdicts in buckets of singly keyed entries and runs PAM verification on
 * the offload pool. A table holds a vector of chains, chosen by the user name alone, and a random
 * HMAC key; each entry stores only a keyed digest of user, verifier and password. The unlocked
 * operations work on any table the caller has locked, while the check/update/flush/clean wrappers
 * take the process-wide table's shared or exclusive lock themselves. The process-wide table must
 * be created by password_cache_init before any wrapper can find anything; until then they report
 * an empty cache.
 */
#include "auth/password_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <security/pam_appl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "util/clock.h"
#include "util/fatal.h"
#include "util/held_lock.h"
#include "util/offload.h"
#include "util/settings.h"

namespace {

// Owner of the process-wide table; null until init, and swapped out only by password_cache_set.
std::unique_ptr<PASSWORD_CACHE_TABLE> process_table;

// Keyed hash of the pair (and the stored hash it was checked against). The
// user name is part of the hashed text so that one user's digest never
// stands for another's; each part goes with its length, so that no split of
// the same bytes gives the same text.
std::string password_digest(const PASSWORD_CACHE_TABLE *table, std::string_view user,
                            std::string_view password, std::string_view verifier) {
    // Each part is written as its length, a colon, then its bytes, in the order user, verifier,
    // password: user "ab", no verifier, password "c" gives "2:ab0:1:c", while "a" with "bc" gives
    // "1:a0:2:bc", so no two splits of the same bytes collide.
    std::string text;
    text.reserve(user.size() + verifier.size() + password.size() + 48);
    for (std::string_view part : {user, verifier, password}) {
        text.append(std::to_string(part.size()));
        text.push_back(':');
        text.append(part);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed HMAC leaves no usable digest, so it is treated as fatal rather than cached under a
    // wrong key.
    if (!HMAC(EVP_sha256(), table->key, sizeof(table->key),
              reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest, &length))
        QV_FATAL();
    // The text holds the plain password, so it is wiped before the string frees its buffer.
    OPENSSL_cleanse(text.data(), text.size());
    return std::string(reinterpret_cast<const char *>(digest), length);
}

// The size check comes first because CRYPTO_memcmp compares a fixed length; the byte comparison
// then takes the same time wherever the digests differ.
bool digest_equal(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Only the user name picks the bucket, so every pair of one user lands in the same chain.
std::list<PASSWORD_CACHE_ENTRY> &chain(PASSWORD_CACHE_TABLE *table, std::string_view user) {
    return table->buckets[password_cache_key(table->size, user)];
}

}  // namespace

PASSWORD_CACHE_TABLE::PASSWORD_CACHE_TABLE(int size) : size(size) {
    QV_ASSERT(size > 0);
    buckets.resize(size);
    // Without random bytes the key would be predictable and digests could be recomputed outside
    // the process, so this is fatal.
    if (RAND_bytes(key, sizeof(key)) != 1) QV_FATAL();
}

std::unique_ptr<PASSWORD_CACHE_TABLE> password_cache_create(int size) {
    QV_ASSERT(size > 0);
    return std::make_unique<PASSWORD_CACHE_TABLE>(size);
}

// Worked case: size 7, user "a" (b = 97) adds 7 + 1940 + 24 + 6 = 1977, and 1977 % 7 = 3. The
// unsigned sum wraps modulo 2^32 on long names rather than overflowing.
unsigned password_cache_key(int size, std::string_view user) {
    QV_ASSERT(size > 0);
    uint32_t sum = 0;
    for (char c : user) {
        int b = static_cast<signed char>(c);
        sum += static_cast<uint32_t>(size + 20 * b + (b >> 2) + (b >> 4));
    }
    return sum % static_cast<uint32_t>(size);
}

// Returns the oldest surviving entry of the user, since inserts append to the chain; any
// password's verdict counts.
PASSWORD_CACHE_ENTRY *password_cache_search(PASSWORD_CACHE_TABLE *table, std::string_view user) {
    QV_ASSERT(table);
    for (PASSWORD_CACHE_ENTRY &entry : chain(table, user))
        if (entry.user == user) return &entry;
    return nullptr;
}

PASSWORD_CACHE_ENTRY *password_cache_search(PASSWORD_CACHE_TABLE *table, std::string_view user,
                                            std::string_view password, std::string_view verifier) {
    QV_ASSERT(table);
    // The digest is computed once and compared against each entry; the user name is compared too,
    // because other users may share the bucket.
    std::string digest = password_digest(table, user, password, verifier);
    for (PASSWORD_CACHE_ENTRY &entry : chain(table, user))
        if (entry.user == user && digest_equal(entry.digest, digest)) return &entry;
    return nullptr;
}

// No duplicate check: a second insert of the same pair adds a second entry, which the searches
// never reach because they stop at the first.
void password_cache_insert(PASSWORD_CACHE_TABLE *table, std::string_view user,
                           std::string_view password, int result, std::string_view verifier) {
    QV_ASSERT(table);
    PASSWORD_CACHE_ENTRY entry;
    entry.time = clock_now();
    entry.user = user;
    entry.digest = password_digest(table, user, password, verifier);
    entry.result = result;
    chain(table, user).push_back(std::move(entry));
}

int password_cache_purge(PASSWORD_CACHE_TABLE *table, std::string_view user,
                         std::string_view password, std::string_view verifier) {
    QV_ASSERT(table);
    std::string digest = password_digest(table, user, password, verifier);
    auto &entries = chain(table, user);
    // Returning right after erase means the invalidated iterator is never advanced.
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->user == user && digest_equal(it->digest, digest)) {
            entries.erase(it);
            return 1;
        }
    }
    return 0;
}

int password_cache_user_remove(PASSWORD_CACHE_TABLE *table, std::string_view user) {
    QV_ASSERT(table);
    auto &entries = chain(table, user);
    size_t before = entries.size();
    entries.remove_if([&](const PASSWORD_CACHE_ENTRY &entry) { return entry.user == user; });
    return static_cast<int>(before - entries.size());
}

// Example: now 1000 and age 300 give limit 700; an entry stamped 700 goes, one stamped 701 stays.
// An age of 0 removes everything inserted up to now.
int password_cache_expire(PASSWORD_CACHE_TABLE *table, int age) {
    QV_ASSERT(table);
    time_t limit = clock_now() - age;
    int removed = 0;
    for (auto &entries : table->buckets) {
        size_t before = entries.size();
        entries.remove_if([&](const PASSWORD_CACHE_ENTRY &entry) { return entry.time <= limit; });
        removed += static_cast<int>(before - entries.size());
    }
    return removed;
}

PASSWORD_CACHE_TABLE *password_cache_get() {
    return process_table.get();
}

void password_cache_init() {
    process_table = password_cache_create(password_cachesize);
}

// The swap hands back the old table; pointers taken from password_cache_get before the swap still
// point into it.
std::unique_ptr<PASSWORD_CACHE_TABLE> password_cache_set(
    std::unique_ptr<PASSWORD_CACHE_TABLE> table) {
    process_table.swap(table);
    return table;
}

// Readers share the lock, so lookups run in parallel and block only while a writer holds it.
int check_password_cache(std::string_view user) {
    PASSWORD_CACHE_TABLE *table = password_cache_get();
    if (!table) return 0;
    HeldSharedLock guard(table->lock);
    PASSWORD_CACHE_ENTRY *entry = password_cache_search(table, user);
    return entry ? entry->result : 0;
}

int check_password_cache(std::string_view user, std::string_view password,
                         std::string_view verifier) {
    PASSWORD_CACHE_TABLE *table = password_cache_get();
    if (!table) return 0;
    HeldSharedLock guard(table->lock);
    PASSWORD_CACHE_ENTRY *entry = password_cache_search(table, user, password, verifier);
    return entry ? entry->result : 0;
}

void update_password_cache(std::string_view user, std::string_view password, int result) {
    update_password_cache(user, password, {}, result);
}

// Purge and insert run under one exclusive lock, so no reader sees the pair missing between them,
// and updates made only through here keep at most one entry per pair.
void update_password_cache(std::string_view user, std::string_view password,
                           std::string_view verifier, int result) {
    PASSWORD_CACHE_TABLE *table = password_cache_get();
    if (!table) return;
    HeldLock guard(table->lock);
    password_cache_purge(table, user, password, verifier);
    password_cache_insert(table, user, password, result, verifier);
}

// -1 tells "no table" apart from 0, a table with no entries for the user.
int password_cache_flush_user(std::string_view user) {
    PASSWORD_CACHE_TABLE *table = password_cache_get();
    if (!table) return -1;
    HeldLock guard(table->lock);
    return password_cache_user_remove(table, user);
}

// The timer argument is ignored; the table must already exist when the timer fires.
void password_cache_clean(void *) {
    PASSWORD_CACHE_TABLE *table = password_cache_get();
    QV_ASSERT(table);
    HeldLock guard(table->lock);
    password_cache_expire(table, password_cachexpire);
}

int password_cache_clean_interval() {
    // An age of 0 (-P 0:0) would expire every second; once a second is enough.
    return password_cachexpire > 0 ? password_cachexpire : 1;
}

// ---- PAM --------------------------------------------------------------------

namespace {

// Borrowed pointers to auth_pam's strings; they stay valid only while the conversation runs inside
// auth_pam.
struct PamCredentials {
    const std::string *user;
    const std::string *password;
};

// Answers the service's prompts: hidden prompts get the password, visible
// ones the user name; informational and error texts need no answer. The
// answer array is allocated here for the library to free.
int auth_pam_talker(int count, const struct pam_message **messages, struct pam_response **responses,
                    void *data) {
    // A non-positive count, or one above the library's limit, is refused before anything is
    // allocated.
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    const auto *credentials = static_cast<const PamCredentials *>(data);
    // calloc zeroes the array, so every prompt left unanswered has a null response and a zero
    // return code.
    auto *answers = static_cast<struct pam_response *>(calloc(count, sizeof(struct pam_response)));
    if (!answers) return PAM_BUF_ERR;
    for (int i = 0; i < count; i++) {
        const std::string *text = nullptr;
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                text = credentials->password;
                break;
            case PAM_PROMPT_ECHO_ON:
                text = credentials->user;
                break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                break;
            // Unknown prompt styles get no answer, and the conversation still reports success.
            default:
                text = nullptr;
                break;
        }
        if (!text) continue;
        answers[i].resp = strdup(text->c_str());
        if (!answers[i].resp) {
            // On allocation failure the earlier answers, which may hold the password, are wiped
            // and freed before the whole array is released.
            for (int j = 0; j < i; j++) {
                if (answers[j].resp) {
                    OPENSSL_cleanse(answers[j].resp, strlen(answers[j].resp));
                    free(answers[j].resp);
                }
            }
            free(answers);
            return PAM_BUF_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

}  // namespace

int auth_pam(const std::string &user, const std::string &password) {
    // The service's modules may block for seconds (a remote directory, a
    // failure delay): the whole conversation runs on the offload pool, with
    // its own copy of the service name.
    std::string service = pamfile;
    // The lambda captures locals by reference and writes `result`, so it has to have finished
    // before `result` is returned below.
    int result = PAM_SYSTEM_ERR;  // also when no offload thread could start
    offload_or_skip(OffloadKind::Auth, [&service, &user, &password, &result] {
        PamCredentials credentials{&user, &password};
        struct pam_conv conversation = {auth_pam_talker, &credentials};
        pam_handle_t *handle = nullptr;
        int code = pam_start(service.c_str(), user.c_str(), &conversation, &handle);
        if (code != PAM_SUCCESS) {
            // pam_start may leave a handle even when it fails; it is ended with the failing code.
            if (handle) pam_end(handle, code);
            result = code;
            return;
        }
        code = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
        // Account management runs only after authentication succeeds, so the result is the first
        // failing step's code, or PAM_SUCCESS when both pass.
        if (code == PAM_SUCCESS) code = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
        // pam_end gets the last code, so modules see how the conversation ended.
        pam_end(handle, code);
        result = code;
    });
    return result;
}

std::string pam_message(int code) {
    static const char *const formats[] = {
        nullptr,
        "[pam: %d: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module",
        "[pam: %d: PAM_SYMBOL_ERR] Symbol not found",
        "[pam: %d: PAM_SERVICE_ERR] Error in service module",
        "[pam: %d: PAM_SYSTEM_ERR] System error",
        "[pam: %d: PAM_BUF_ERR] Memory buffer error",
        "[pam: %d: PAM_PERM_DENIED] Permission denied",
        "[pam: %d: PAM_AUTH_ERR] Authentication failure",
        "[pam: %d: PAM_CRED_INSUFFICIENT] Can not access authentication data due to "
        "insufficient credentials",
        "[pam: %d: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve "
        "authentication information",
        "[pam: %d: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module",
        "[pam: %d: PAM_MAXTRIES] An authentication service has maintained a retry count which "
        "has been reached. No further retries should be attempted",
        "[pam: %d: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally "
        "returned if the machine security policies require that the password should be changed "
        "beccause the password is NULL or it has aged",
        "[pam: %d: PAM_ACCT_EXPIRED] User account has expired",
        "[pam: %d: PAM_SESSION_ERR] Can not make/remove an entry for the specified session",
        "[pam: %d: PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user "
        "credentials unavailable",
        "[pam: %d: PAM_CRED_EXPIRED] User credentials expired",
        "[pam: %d: PAM_CRED_ERR] Failure setting user credentials",
        "[pam: %d: PAM_NO_MODULE_DATA] No module specific data is present",
        "[pam: %d: PAM_CONV_ERR] Conversation error",
        "[pam: %d: PAM_AUTHTOK_ERR] Authentication token manipulation error",
        "[pam: %d: PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered",
        "[pam: %d: PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy",
        "[pam: %d: PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled",
        "[pam: %d: PAM_TRY_AGAIN] Preliminary check by password service",
        "[pam: %d: PAM_IGNORE] Ignore underlying account module regardless of whether the "
        "control flag is required, optional, or sufficient",
        "[pam: %d: PAM_ABORT] Critical error (?module fail now request) ",
        "[pam: %d: PAM_AUTHTOK_EXPIRED] user's authentication token has expired",
        "[pam: %d: PAM_MODULE_UNKNOWN] module is not known",
        "[pam: %d: PAM_BAD_ITEM] Bad item passed to pam_*_item()",
        "[pam: %d: PAM_CONV_AGAIN] conversation function is event driven and data is not "
        "available yet",
        "[pam: %d: PAM_INCOMPLETE] please call this function again to complete authentication "
        "stack. Before calling again, verify that conversation is completed",
        "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values",
    };
    constexpr int count = sizeof(formats) / sizeof(formats[0]);
    // The array index is the code itself: slot 0 is unused, so a code of 0 (success), a negative
    // code or one past the table's end gives an empty string.
    if (code < 1 || code >= count) return {};
    char text[2048];
    // Each format carries exactly one %d, filled with the code; snprintf truncates anything past
    // the buffer.
    snprintf(text, sizeof(text), formats[code], code);
    return text;
}

// These five codes say the user or password is wrong; every other code, including PAM_SUCCESS, is
// not a refusal.
bool pam_code_is_refusal(int code) {
    return code == PAM_PERM_DENIED || code == PAM_AUTH_ERR || code == PAM_USER_UNKNOWN ||
           code == PAM_MAXTRIES || code == PAM_NEW_AUTHTOK_REQD;
}
