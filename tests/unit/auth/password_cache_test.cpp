/*
 * Checks the password verdict cache and the PAM calls behind it. The fixture installs a fresh
 * 97-bucket table as the global one and points the clock at a settable fake time, so tests can
 * drive expiry and ordering second by second. Tests go through the global update, check and flush
 * calls, then inspect the table's bucket chains directly. The bucket key is compared with a
 * hand-written copy of its formula. The PAM tests run only where a real account can be created,
 * and one of them runs inside an event loop to show that a waiting fiber leaves its neighbours
 * running.
 */
#include "auth/password_cache.h"

#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "main/timers.h"
#include "support/pam_fixture.h"
#include "util/clock.h"
#include "util/eventloop.h"
#include "util/settings.h"
#include "util/wait.h"

namespace {

// fake_clock returns this once SetUp installs it, and tests move time by adding to it; SetUp puts
// it back so no test inherits another's clock.
time_t fake_now = 2000000;
time_t fake_clock() {
    return fake_now;
}

class PasswordCacheTest : public ::testing::Test {
  protected:
    // The clock source is set before the table is created and filled, so entry times come from
    // fake_now; table does not own the installed global table and is valid only until TearDown
    // replaces it with nullptr.
    void SetUp() override {
        settings_reset();
        fake_now = 2000000;
        clock_set_source(fake_clock);
        password_cache_set(password_cache_create(97));
        table = password_cache_get();
    }
    // Removing the global table and the clock source keeps this test's state from reaching the
    // later tests in the file, including the ones that use no fixture.
    void TearDown() override {
        password_cache_set(nullptr);
        clock_set_source(nullptr);
        settings_reset();
    }
    PASSWORD_CACHE_TABLE *table = nullptr;
};

// The bucket formula by hand, with bytes taken as signed chars.
unsigned expected_key(int size, const std::string &text) {
    // Each byte is reinterpreted as signed, so 0xff becomes -1, and since right shifts of a
    // negative value round down it adds size - 20 - 1 - 1 = size - 22; the sum wraps in 32 bits
    // before the modulo.
    uint32_t sum = 0;
    for (unsigned char byte : text) {
        int b = byte > 127 ? byte - 256 : byte;
        sum += static_cast<uint32_t>(size + 20 * b + (b >> 2) + (b >> 4));
    }
    return sum % size;
}

TEST(PasswordCacheKey, FollowsTheFormulaForSignedBytes) {
    // An empty name adds nothing, so the sum stays 0 whatever the size.
    EXPECT_EQ(password_cache_key(8111, ""), 0u);
    // 'a' = 97: 8111 + 1940 + 24 + 6 = 10081, modulo 8111.
    EXPECT_EQ(password_cache_key(8111, "a"), 10081u % 8111);
    // Covers multibyte UTF-8, bytes above 127 that take the signed branch, and a 600-byte name
    // whose sum runs far past the modulus.
    for (const std::string &name : {std::string("alice"), std::string("J\xc3\xb6rg"),
                                    std::string("\xff\xfe\x80"), std::string(600, 'x')})
        EXPECT_EQ(password_cache_key(8111, name), expected_key(8111, name)) << name;
    // With a single bucket every name maps to 0.
    EXPECT_EQ(password_cache_key(1, "anything"), 0u);
}

TEST_F(PasswordCacheTest, ResultsArePerPairAndNeverHoldThePassword) {
    update_password_cache("alice", "secret-one", PASSWORD_ACCEPTED);
    update_password_cache("alice", "wrong", PASSWORD_REFUSED);
    EXPECT_EQ(check_password_cache("alice", "secret-one"), PASSWORD_ACCEPTED);
    EXPECT_EQ(check_password_cache("alice", "wrong"), PASSWORD_REFUSED);
    EXPECT_EQ(check_password_cache("alice", "other"), 0);
    EXPECT_EQ(check_password_cache("Alice", "secret-one"), 0);  // names are case-sensitive
    EXPECT_EQ(check_password_cache("bob", "secret-one"), 0);    // a digest is bound to its user
    // Without a password, the lookup gives the verdict of the user's first entry in its chain,
    // here the accepted one stored first.
    EXPECT_EQ(check_password_cache("alice"), PASSWORD_ACCEPTED);
    EXPECT_EQ(check_password_cache("nobody"), 0);

    // Entries hold a 32-byte digest in place of the password, and neither plaintext may appear
    // inside it.
    for (const auto &bucket : table->buckets)
        for (const PASSWORD_CACHE_ENTRY &entry : bucket) {
            EXPECT_EQ(entry.digest.find("secret-one"), std::string::npos);
            EXPECT_EQ(entry.digest.find("wrong"), std::string::npos);
            EXPECT_EQ(entry.digest.size(), 32u);
        }

    // A second table has another key: its digests differ for the same pair.
    auto other = password_cache_create(97);
    // The same user and password inserted into a separately created table give a different digest,
    // so the digest depends on the table and not only on the pair.
    password_cache_insert(other.get(), "alice", "secret-one", PASSWORD_ACCEPTED);
    EXPECT_NE(password_cache_search(other.get(), "alice")->digest,
              password_cache_search(table, "alice", "secret-one")->digest);
}

TEST_F(PasswordCacheTest, AVerdictOnAStoredHashHoldsForThatHashOnly) {
    // Checked against the hash of one rule: neither PAM's verdict nor that
    // of a rule with another hash.
    update_password_cache("dave", "pass", "$y$hash-one", PASSWORD_ACCEPTED);
    // A verdict stored with a hash is found only when that same hash is passed; a check without a
    // hash looks for PAM's verdict and misses it.
    EXPECT_EQ(check_password_cache("dave", "pass", "$y$hash-one"), PASSWORD_ACCEPTED);
    EXPECT_EQ(check_password_cache("dave", "pass", "$y$hash-two"), 0);
    EXPECT_EQ(check_password_cache("dave", "pass"), 0);
    // Storing PAM's refusal for the same pair adds a separate entry and leaves the hash-bound
    // acceptance as it was.
    update_password_cache("dave", "pass", PASSWORD_REFUSED);
    EXPECT_EQ(check_password_cache("dave", "pass", "$y$hash-one"), PASSWORD_ACCEPTED);
    // No split of the same bytes between hash and password gives the same pair.
    update_password_cache("erin", "b", "a", PASSWORD_ACCEPTED);
    // Password b with hash a must match neither password empty with hash ab nor password ab alone,
    // so the digest input keeps the boundary between its parts.
    EXPECT_EQ(check_password_cache("erin", "", "ab"), 0);
    EXPECT_EQ(check_password_cache("erin", "ab"), 0);
    // A flush of the user takes every verdict.
    EXPECT_EQ(password_cache_flush_user("dave"), 2);
    // The flush counted 2 for dave: the hash-bound entry and the PAM entry.
    EXPECT_EQ(check_password_cache("dave", "pass", "$y$hash-one"), 0);
}

TEST_F(PasswordCacheTest, ReverifiedPairKeepsOneNewestEntryAtTheEndOfItsChain) {
    // Three updates five seconds apart; the third repeats the first pair with a new verdict.
    update_password_cache("carol", "a", PASSWORD_ACCEPTED);
    fake_now += 5;
    update_password_cache("carol", "b", PASSWORD_REFUSED);
    fake_now += 5;
    update_password_cache("carol", "a", PASSWORD_REFUSED);
    // Two entries remain, so the repeated pair replaced its old entry instead of adding a third,
    // and the replacement sits at the back with the newest time and verdict; the user-only lookup
    // now meets b at the front.
    const auto &bucket = table->buckets[password_cache_key(table->size, "carol")];
    ASSERT_EQ(bucket.size(), 2u);
    EXPECT_EQ(bucket.back().time, fake_now);
    EXPECT_EQ(bucket.back().result, PASSWORD_REFUSED);
    EXPECT_EQ(check_password_cache("carol", "a"), PASSWORD_REFUSED);
    EXPECT_EQ(check_password_cache("carol"), PASSWORD_REFUSED);  // "b" is first now
}

TEST_F(PasswordCacheTest, FlushRemovesEveryEntryOfTheUserOnly) {
    // Two names that share a bucket, so the flush must compare names.
    std::string twin;
    // Tries u0, u1 and so on for a name that lands in dave's bucket out of 97, so the flush must
    // tell the two apart by name; 10000 tries bound the loop, and the assertion stops the test if
    // none is found.
    for (int i = 0; i < 10000 && twin.empty(); i++) {
        std::string candidate = "u" + std::to_string(i);
        if (candidate != "dave" &&
            password_cache_key(97, candidate) == password_cache_key(97, "dave"))
            twin = candidate;
    }
    ASSERT_FALSE(twin.empty());
    update_password_cache("dave", "p1", PASSWORD_ACCEPTED);
    update_password_cache(twin, "p1", PASSWORD_ACCEPTED);
    update_password_cache("dave", "p2", PASSWORD_REFUSED);
    update_password_cache("dave", "p3", PASSWORD_REFUSED);
    // All three of dave's entries go and the twin's stays; a second flush finds nothing and gives
    // 0.
    EXPECT_EQ(password_cache_flush_user("dave"), 3);
    EXPECT_EQ(check_password_cache("dave"), 0);
    EXPECT_EQ(check_password_cache(twin, "p1"), PASSWORD_ACCEPTED);
    EXPECT_EQ(password_cache_flush_user("dave"), 0);

    // With no global table, a flush gives -1, checks miss, and updates do nothing rather than
    // fail.
    password_cache_set(nullptr);
    EXPECT_EQ(password_cache_flush_user("dave"), -1);
    EXPECT_EQ(check_password_cache(twin, "p1"), 0);
    update_password_cache("dave", "p1", PASSWORD_ACCEPTED);  // no table: nothing happens
}

TEST_F(PasswordCacheTest, EntriesLiveBetweenOneAndTwoExpiryPeriods) {
    // The clean timer repeats at the 600 s expiry period; run_until steps fake_now one second at a
    // time and checks timers at every step, so each run happens in the second it falls due.
    password_cachexpire = 600;
    auto timers = timers_init();
    timers_add(timers.get(), password_cachexpire, TIMER_REPEAT, password_cache_clean, nullptr);
    time_t start = fake_now;
    auto run_until = [&](time_t end) {
        while (fake_now < end) {
            fake_now++;
            timers_check(timers.get());
        }
    };
    update_password_cache("old", "x", PASSWORD_ACCEPTED);  // exactly 600 s old at the first run
    fake_now++;
    update_password_cache("early", "x", PASSWORD_ACCEPTED);
    // Timeline: old, stored at start, is 600 s old at this run and goes; early, from start+1, is
    // 599 s old and stays but is 1199 s old at the second run; late, from start+601, survives the
    // second run at 599 s and goes at the third. An entry lives at least one period and less than
    // two.
    run_until(start + 600);  // first clean run
    EXPECT_EQ(check_password_cache("old", "x"), 0);
    EXPECT_EQ(check_password_cache("early", "x"), PASSWORD_ACCEPTED) << "not 600 s old yet";
    fake_now++;
    update_password_cache("late", "x", PASSWORD_ACCEPTED);  // just after it
    run_until(start + 1200);                                // second run
    EXPECT_EQ(check_password_cache("early", "x"), 0);
    EXPECT_EQ(check_password_cache("late", "x"), PASSWORD_ACCEPTED);
    run_until(start + 1800);  // third run: almost twice the period later
    EXPECT_EQ(check_password_cache("late", "x"), 0);

    // With a limit of 0, the call gives 0 on the table the timer emptied and 1 once an entry from
    // this very second exists; this is the first run's rule that an age equal to the limit is old
    // enough.
    EXPECT_EQ(password_cache_expire(table, 0), 0);
    update_password_cache("now", "x", PASSWORD_ACCEPTED);
    EXPECT_EQ(password_cache_expire(table, 0), 1);
}

TEST_F(PasswordCacheTest, ConcurrentVerificationsAndFlushesKeepTheTableSound) {
    // Four threads work through 17 users, each with a password of its own and a flush every 50
    // iterations, so updates, checks and flushes race on the one global table.
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++)
        workers.emplace_back([t] {
            for (int i = 0; i < 300; i++) {
                std::string user = "user" + std::to_string(i % 17);
                update_password_cache(user, "pw" + std::to_string(t), PASSWORD_ACCEPTED);
                check_password_cache(user, "pw" + std::to_string(t));
                if (i % 50 == 0) password_cache_flush_user(user);
            }
        });
    for (auto &worker : workers) worker.join();
    size_t entries = 0;
    for (const auto &bucket : table->buckets) entries += bucket.size();
    // A pair keeps one entry, so at most 17 users times 4 passwords can remain, whatever the
    // interleaving.
    EXPECT_LE(entries, 17u * 4u);
}

TEST(PamMessages, CodesGiveTheirTextsAndRefusalsAreKnown) {
    // The text combines the numeric code, its PAM constant name and a description; 0, negative
    // codes and codes past 32 give an empty string.
    EXPECT_EQ(pam_message(7), "[pam: 7: PAM_AUTH_ERR] Authentication failure");
    EXPECT_EQ(pam_message(26), "[pam: 26: PAM_ABORT] Critical error (?module fail now request) ");
    EXPECT_EQ(pam_message(32), "[pam: 32: _PAM_RETURN_VALUES] this is the number of return values");
    EXPECT_EQ(pam_message(0), "");
    EXPECT_EQ(pam_message(33), "");
    EXPECT_EQ(pam_message(-1), "");
    // Of codes 0 to 32, exactly 6, 7, 10, 11 and 12 count as refusals; 7 is PAM_AUTH_ERR, as the
    // message above shows.
    for (int code = 0; code <= 32; code++)
        EXPECT_EQ(pam_code_is_refusal(code),
                  code == 6 || code == 7 || code == 10 || code == 11 || code == 12)
            << code;
}

TEST(AuthPam, VerifiesThroughTheConfiguredService) {
    // PamUser sets up a real account and a PAM service for it; without the needed privileges the
    // test is skipped, not failed.
    PamUser account("pc", "right-pass");
    if (!account.available()) GTEST_SKIP() << "needs root, useradd and chpasswd";
    settings_reset();
    // auth_pam authenticates through the service that pamfile names, so pointing pamfile at the
    // fixture's service is what makes the account reachable.
    pamfile = account.service;
    EXPECT_EQ(auth_pam(account.user, "right-pass"), PAM_SUCCESS);
    EXPECT_EQ(auth_pam(account.user, "wrong-pass"), PAM_AUTH_ERR);
    EXPECT_NE(auth_pam(account.user, ""), PAM_SUCCESS);
    // An empty password and a 600-character one must both be refused, whatever code PAM returns
    // for them.
    EXPECT_NE(auth_pam(account.user, std::string(600, 'p')), PAM_SUCCESS);
    int unknown = auth_pam("qvnosuchuser", "right-pass");
    // PAM may report an unknown user either way, so both codes pass.
    EXPECT_TRUE(unknown == PAM_USER_UNKNOWN || unknown == PAM_AUTH_ERR) << unknown;
    // After the change the old password fails and the new one works, so the result follows the
    // account and not earlier calls.
    ASSERT_TRUE(account.set_password("changed-pass"));
    EXPECT_EQ(auth_pam(account.user, "right-pass"), PAM_AUTH_ERR);
    EXPECT_EQ(auth_pam(account.user, "changed-pass"), PAM_SUCCESS);
    settings_reset();
}

TEST(AuthPam, AFiberWaitingForPamLeavesItsLoopServing) {
    PamUser account("pd", "right-pass", 400000);
    if (!account.available()) GTEST_SKIP() << "needs root, useradd and chpasswd";
    settings_reset();
    pamfile = account.service;
    EventLoop loop(256 * 1024);
    int refused = -1, accepted = -1;
    bool done = false;
    int ticks_meanwhile = 0;
    // The first fiber makes a refused and then an accepted authentication. The second wakes every
    // 10 ms until the first sets done, and it counts only the wakeups that find done still false.
    loop.spawn([&] {
        refused = auth_pam(account.user, "wrong-pass");  // held back by the failure delay
        accepted = auth_pam(account.user, "right-pass");
        done = true;
    });
    loop.spawn([&] {
        while (!done) {
            p_sleep_ms(10);
            if (!done) ticks_meanwhile++;
        }
    });
    auto started = std::chrono::steady_clock::now();
    // Returns once both fibers have finished.
    loop.run_until_idle();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(refused, PAM_AUTH_ERR);
    EXPECT_EQ(accepted, PAM_SUCCESS);
    // At least 200 ms passed, so there was a delay to wait out, and at least 10 ticks ran
    // meanwhile, so auth_pam let the loop serve the other fiber instead of holding the thread.
    EXPECT_GE(took, std::chrono::milliseconds(200));  // the delay was there to wait out
    EXPECT_GE(ticks_meanwhile, 10);
    settings_reset();
}

}  // namespace
