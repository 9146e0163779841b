#include "web/session.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "util/clock.h"

namespace {

time_t fake_now = 1700000000;
time_t fake_clock() {
    return fake_now;
}

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_now = 1700000000;
        clock_set_source(fake_clock);
        session_clear();
    }
    void TearDown() override {
        session_clear();
        clock_set_source(nullptr);
    }
};

TEST_F(SessionTest, TokensAreRandomAndTheSessionIsKeptByTheProxy) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        InterfaceSession session = session_create("admin", "hash", true, 60);
        EXPECT_EQ(session.token.size(), 64u);
        EXPECT_NE(session.token, session.form_token);
        EXPECT_TRUE(seen.insert(session.token).second);
        EXPECT_TRUE(seen.insert(session.form_token).second);
    }
    InterfaceSession session = session_create("admin", "hash", true, 60);
    auto found = session_find(session.token, 60);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->user, "admin");
    EXPECT_EQ(found->form_token, session.form_token);
    EXPECT_TRUE(found->authenticated);
    // Tokens the proxy did not make find nothing.
    EXPECT_FALSE(session_find("", 60));
    EXPECT_FALSE(session_find(session.token + "0", 60));
    EXPECT_FALSE(session_find(session.form_token, 60));
}

TEST_F(SessionTest, ASessionExpiresUnusedAndEachUseStartsItsTimeAgain) {
    InterfaceSession session = session_create("admin", "hash", true, 60);
    fake_now += 59;
    EXPECT_TRUE(session_find(session.token, 60));
    fake_now += 59;  // 118 s after the start, 59 after the last use
    EXPECT_TRUE(session_find(session.token, 60));
    fake_now += 60;
    EXPECT_FALSE(session_find(session.token, 60));
    // Once gone it stays gone.
    fake_now -= 30;
    EXPECT_FALSE(session_find(session.token, 60));
}

TEST_F(SessionTest, LogoutEndsTheSession) {
    InterfaceSession one = session_create("admin", "hash", true, 60);
    InterfaceSession two = session_create("admin", "hash", true, 60);
    session_end(one.token);
    EXPECT_FALSE(session_find(one.token, 60));
    EXPECT_TRUE(session_find(two.token, 60));
}

TEST_F(SessionTest, TheNumberOfSessionsIsBounded) {
    InterfaceSession first = session_create("admin", "hash", true, 60);
    fake_now++;
    InterfaceSession last;
    for (size_t i = 0; i < INTERFACE_SESSIONS_MAX; i++) last = session_create("a", "h", true, 60);
    // The one closest to expiry made room.
    EXPECT_FALSE(session_find(first.token, 60));
    EXPECT_TRUE(session_find(last.token, 60));
}

TEST_F(SessionTest, SessionsWithoutALoginMakeRoomFirst) {
    InterfaceSession admin = session_create("admin", "hash", true, 60);
    fake_now++;
    for (size_t i = 0; i < 2 * INTERFACE_SESSIONS_MAX; i++) session_create("", "", false, 60);
    EXPECT_TRUE(session_find(admin.token, 60));
}

// Login attempts from one address: one check at a time, a free first slip,
// then waits that double up to their cap, shared by every connection.
TEST_F(SessionTest, LoginAttemptsArePacedPerAddress) {
    login_attempts_clear();
    const std::string guesser = "192.0.2.7";
    std::vector<int> waits;
    ASSERT_EQ(login_attempt_begin(guesser), 0);
    for (int failure = 1; failure <= 9; failure++) {
        EXPECT_EQ(login_attempt_begin(guesser), 1);  // one check at a time
        login_attempt_end(guesser, false);
        int wait = login_attempt_begin(guesser);  // 0: this is the next check
        waits.push_back(wait);
        if (wait == 0) continue;
        fake_now += wait;
        ASSERT_EQ(login_attempt_begin(guesser), 0) << failure;
    }
    EXPECT_EQ(waits, (std::vector<int>{0, 1, 2, 4, 8, 16, 32, 60, 60}));
    login_attempt_end(guesser, true);
    // Another address is not held up; an IPv6 client counts by its /64.
    EXPECT_EQ(login_attempt_begin("192.0.2.8"), 0);
    login_attempt_end("192.0.2.8", true);
    ASSERT_EQ(login_attempt_begin("2001:db8:1:2::10"), 0);
    login_attempt_end("2001:db8:1:2::10", false);
    ASSERT_EQ(login_attempt_begin("2001:db8:1:2::11"), 0);
    login_attempt_end("2001:db8:1:2::11", false);
    EXPECT_EQ(login_attempt_begin("2001:db8:1:2:ffff::1"), 1);
    EXPECT_EQ(login_attempt_begin("2001:db8:1:3::1"), 0);
    // The success cleared the address; a long quiet time forgets it too.
    ASSERT_EQ(login_attempt_begin(guesser), 0);
    login_attempt_end(guesser, false);
    ASSERT_EQ(login_attempt_begin(guesser), 0);
    login_attempt_end(guesser, false);
    EXPECT_EQ(login_attempt_begin(guesser), 1);
    fake_now += LOGIN_FORGET + 1;
    ASSERT_EQ(login_attempt_begin(guesser), 0);
    login_attempt_end(guesser, false);
    EXPECT_EQ(login_attempt_begin(guesser), 0);  // a first slip again
    login_attempts_clear();
}

TEST(SecretEqualTest, ComparesWholeSecrets) {
    EXPECT_TRUE(secret_equal("abc", "abc"));
    EXPECT_FALSE(secret_equal("abc", "abd"));
    EXPECT_FALSE(secret_equal("abc", "ab"));
    EXPECT_FALSE(secret_equal("", "a"));
    EXPECT_TRUE(secret_equal("", ""));
}

}  // namespace
