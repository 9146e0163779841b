#include "web/session.h"

#include <gtest/gtest.h>

#include <set>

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

TEST(SecretEqualTest, ComparesWholeSecrets) {
    EXPECT_TRUE(secret_equal("abc", "abc"));
    EXPECT_FALSE(secret_equal("abc", "abd"));
    EXPECT_FALSE(secret_equal("abc", "ab"));
    EXPECT_FALSE(secret_equal("", "a"));
    EXPECT_TRUE(secret_equal("", ""));
}

}  // namespace
