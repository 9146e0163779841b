// HASH_TABLE: keys, insert/replace semantics and expiry by age stamps.
#include "util/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The time returned by fake_clock; tests move it forward to age entries.
time_t fake_now = 1000000;
time_t fake_clock() {
    return fake_now;
}

// Every test of this fixture runs on the fake clock, and the real source is restored afterwards.
// Each test gets a fresh table of 7 buckets.
class HashTest : public ::testing::Test {
  protected:
    void SetUp() override { clock_set_source(fake_clock); }
    void TearDown() override { clock_set_source(nullptr); }
    std::unique_ptr<HASH_TABLE<std::string>> table = hash_create<std::string>(7);
    static std::unique_ptr<std::string> value(const char *v) {
        return std::make_unique<std::string>(v);
    }
};

TEST(HashKey, SignedBytesAndWrapAround) {
    // Sum of c*20 + (c>>2) + (c>>4) + 8111 per byte.
    EXPECT_EQ(hash_key(1000000, "a"), 97u * 20 + 24 + 6 + 8111);
    EXPECT_EQ(hash_key(1000000, "ab"), (97u * 20 + 24 + 6 + 8111) + (98u * 20 + 24 + 6 + 8111));
    // A byte above 0x7f counts as negative, with arithmetic shifts:
    // -23*20 + (-6) + (-2) + 8111 = 7643.
    EXPECT_EQ(hash_key(1000000, "\xe9"), 7643u);
    // An empty key sums to 0.
    EXPECT_EQ(hash_key(8111, ""), 0u);
    // Long keys wrap around in 32 bits and still land inside the table.
    std::string longkey(1000000, '\x7f');
    EXPECT_LT(hash_key(8111, longkey), 8111u);
    // Each byte adds 127 * 20 + 31 + 7 + 8111 = 10689. A million bytes sum to 10689000000, which
    // is cut to 32 bits before the modulo by 8111.
    EXPECT_EQ(hash_key(8111, longkey),
              static_cast<uint32_t>(1000000u * (127 * 20 + 31 + 7 + 8111)) % 8111);
}

// Keys compare without regard to case. hash_insert with an existing key returns the present entry
// and keeps its value, while hash_replace stores the new value and the new spelling of the name. A
// new entry starts with time 0.
TEST_F(HashTest, InsertKeepsTheOldValueReplaceDoesNot) {
    auto *first = hash_insert(table.get(), "Host.Example", value("old"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->time, 0);
    auto *again = hash_insert(table.get(), "host.example", value("new"));
    EXPECT_EQ(again, first);
    EXPECT_EQ(*again->data, "old");
    EXPECT_EQ(hash_count(table.get()), 1u);

    auto *replaced = hash_replace(table.get(), "HOST.EXAMPLE", value("new"));
    EXPECT_EQ(*replaced->data, "new");
    EXPECT_EQ(replaced->name, "HOST.EXAMPLE");
    EXPECT_EQ(hash_count(table.get()), 1u);
    EXPECT_EQ(hash_search(table.get(), "host.example"), replaced);
}

TEST_F(HashTest, SearchAndPurgeAcrossCollidingKeys) {
    // Seven buckets and twenty keys: chains are walked past other keys.
    for (int i = 0; i < 20; ++i)
        hash_insert(table.get(), "k" + std::to_string(i), value(std::to_string(i).c_str()));
    EXPECT_EQ(hash_count(table.get()), 20u);
    for (int i = 0; i < 20; ++i) {
        auto *e = hash_search(table.get(), "K" + std::to_string(i));
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(*e->data, std::to_string(i));
    }
    // The keys run from k0 to k19, so k20 is absent. Purging an absent key changes nothing, and
    // purging k7 leaves the other keys, such as k14, reachable.
    EXPECT_EQ(hash_search(table.get(), "k20"), nullptr);
    hash_purge(table.get(), "absent");
    EXPECT_EQ(hash_count(table.get()), 20u);
    hash_purge(table.get(), "k7");
    EXPECT_EQ(hash_search(table.get(), "k7"), nullptr);
    EXPECT_NE(hash_search(table.get(), "k14"), nullptr);
    EXPECT_EQ(hash_count(table.get()), 19u);
}

// hash_expire(table, 360) removes entries stamped 360 or more seconds ago, plus unstamped ones
// with time 0, and returns how many went. Here that is exactly, older and unstamped, so 3. After
// one more second, younger is 360 seconds old and goes. After 359 more seconds, fresh goes too.
TEST_F(HashTest, ExpiryByAge) {
    struct {
        const char *key;
        time_t age;  // seconds before now; -1: never stamped
        bool kept;
    } cases[] = {
        {"exactly", 360, false}, {"older", 1000, false},   {"younger", 359, true},
        {"fresh", 0, true},      {"unstamped", -1, false},
    };
    for (const auto &c : cases) {
        auto *e = hash_insert(table.get(), c.key, value(c.key));
        if (c.age >= 0) e->time = fake_now - c.age;
    }
    EXPECT_EQ(hash_expire(table.get(), 360), 3u);
    for (const auto &c : cases)
        EXPECT_EQ(hash_search(table.get(), c.key) != nullptr, c.kept) << c.key;

    // Time moves on: the survivors go once they are old enough.
    fake_now += 1;
    EXPECT_EQ(hash_expire(table.get(), 360), 1u);
    EXPECT_NE(hash_search(table.get(), "fresh"), nullptr);
    fake_now += 359;
    EXPECT_EQ(hash_expire(table.get(), 360), 1u);
    EXPECT_EQ(hash_count(table.get()), 0u);
}

// A null table, a null value or a table of 0 buckets each end the process with exit code 1.
TEST(HashDeath, BrokenInvariantsAreFatal) {
    EXPECT_EXIT(hash_search<int>(nullptr, "x"), ::testing::ExitedWithCode(1), "");
    auto table = hash_create<int>(3);
    EXPECT_EXIT(hash_insert<int>(table.get(), "x", nullptr), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(hash_create<int>(0), ::testing::ExitedWithCode(1), "");
}

}  // namespace
