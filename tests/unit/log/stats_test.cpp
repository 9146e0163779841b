/*
 * Checks Stats, which keeps named groups of counters. AddGroup and AddCounter declare groups and
 * counters. Increment bumps only counters that already exist, while Count also creates them,
 * within any Limit and pruning rule set on the group. view() exposes the rows, and Display renders
 * them as escaped HTML. A fake clock installed in SetUp makes pruning by age repeatable. Later
 * tests cover the process-wide set from globalstats_init, the per-rule set from userstats_init,
 * the statincr helpers that feed both, handles, and CallerStats, which keeps one bounded Stats per
 * caller address.
 */
#include "log/stats.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/filebuf.h"
#include "util/formats.h"

namespace {

// A clock the tests move: pruning drops the least recently updated counter.
timeval fake_now{1700000000, 0};
// Returns the global fake_now, which tick() moves forward one second at a time.
timeval fake_clock() {
    return fake_now;
}

class StatsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // fake_now is global, so each test starts it again from the same instant.
        fake_now = {1700000000, 0};
        clock_set_timeval_source(fake_clock);
    }
    void TearDown() override { clock_set_timeval_source(nullptr); }
    void tick() { fake_now.tv_sec++; }

    // Renders through Display into a Filebuf and copies its view, giving the tests an HTML string
    // to search.
    std::string shown(const Stats &stats) {
        Filebuf out;
        stats.Display(&out);
        return std::string(out.view());
    }
};

TEST_F(StatsTest, CountersThatDoNotExistAreNeverCreatedByIncrement) {
    Stats stats;
    stats.AddGroup("cache", STAT_PERCENT);
    stats.AddCounter("cache", "hit", STAT_NUMBER);
    // Increment returns the counter's new value, or 0 when the group or the counter is missing; it
    // creates nothing, so the row count stays 1 and the total stays 0.
    EXPECT_EQ(stats.Increment("cache", "nothing"), 0u);
    EXPECT_EQ(stats.Increment("nothing", "hit"), 0u);
    EXPECT_EQ(stats.view()[0].rows.size(), 1u);
    EXPECT_EQ(stats.group("cache")->total(), 0u);
    // Adding twice keeps one counter.
    EXPECT_EQ(stats.AddCounter("cache", "hit", STAT_NUMBER), 0);
    EXPECT_EQ(stats.AddCounter("nothing", "hit", STAT_NUMBER), 0);
}

TEST_F(StatsTest, PercentGroupsShowValueAndShareOfTheTotal) {
    Stats stats;
    stats.AddGroup("cache", STAT_PERCENT);
    stats.AddCounter("cache", "hit", STAT_NUMBER);
    stats.AddCounter("cache", "miss", STAT_NUMBER);
    std::string empty = shown(stats);
    // A group with a total of 0 shows each counter as 0 (0%).
    EXPECT_NE(empty.find("<td width=\"40%\">hit</td><td>0 (0%)</td>"), std::string::npos);

    stats.Increment("cache", "hit");
    stats.Increment("cache", "hit");
    stats.Increment("cache", "miss");
    // The return value is the count after the increment: the second miss makes 2.
    EXPECT_EQ(stats.Increment("cache", "miss"), 2u);
    std::string text = shown(stats);
    // Each counter is 2 of a total of 4, so 50%; rows alternate listeven and listodd, starting
    // with listeven.
    EXPECT_NE(text.find("<tr class=\"listeven\"><td width=\"40%\">hit</td><td>2 (50%)</td></tr>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<tr class=\"listodd\"><td width=\"40%\">miss</td><td>2 (50%)</td></tr>"),
              std::string::npos);
    EXPECT_NE(text.find("<td class=\"listhead\" align=\"center\" colspan=\"2\">cache</td>"),
              std::string::npos);
}

TEST_F(StatsTest, PlainCountersShowNumbersSizesAndTexts) {
    Stats stats;
    stats.AddGroup("network", STAT_PLAIN);
    stats.AddCounter("network", "bytes in", STAT_SIZE);
    stats.AddCounter("network", "requests", STAT_NUMBER);
    // This counter's value comes from a callback instead of increments; the text counter below
    // takes a string callback, and its text is HTML-escaped, so a<b shows as a&lt;b.
    stats.AddCounter("network", "answer", STAT_NUMBER, [] { return uint64_t{42}; });
    stats.AddCounter("network", "label", [] { return std::string("a<b"); });
    stats.Increment("network", "bytes in", 1536);
    stats.Increment("network", "requests", 7);
    std::string text = shown(stats);
    EXPECT_NE(text.find(">bytes in</td><td>" + filesize(1536) + "</td>"), std::string::npos)
        << text;
    EXPECT_NE(text.find(">requests</td><td>7</td>"), std::string::npos);
    EXPECT_NE(text.find(">answer</td><td>42</td>"), std::string::npos);
    EXPECT_NE(text.find(">label</td><td>a&lt;b</td>"), std::string::npos);
}

// Whether the clock moves between counts or not (a busy proxy counts many
// hosts within one clock tick), the least recently counted one goes.
TEST_F(StatsTest, OpenGroupsDropTheLeastRecentlyUpdatedCounterWhenFull) {
    for (bool clock_moves : {true, false}) {
        SCOPED_TRACE(clock_moves ? "clock moving" : "clock standing");
        auto step = [&] {
            if (clock_moves) tick();
        };
        Stats stats;
        stats.AddGroup("hosts", STAT_PERCENT);
        // A limited group holds one counter fewer than its limit (limit 4 keeps three in the
        // smallest-value test); here 99 counters fill it, and a new name drops one.
        stats.Limit("hosts", STAT_LIMIT, STAT_PRUNE_OLDEST);
        for (int i = 0; i < 99; i++) {
            step();
            stats.Count("hosts", "host" + std::to_string(i));
        }
        // host0 is counted again: host1 is now the least recently counted.
        step();
        // With the clock standing, all counts share one timestamp, so the least recently counted
        // counter still has to be found in count order.
        stats.Count("hosts", "host0");
        step();
        EXPECT_EQ(stats.Count("hosts", "newcomer"), 1u);
        std::vector<StatGroupView> view = stats.view();
        ASSERT_EQ(view[0].rows.size(), 99u);
        bool host0 = false, host1 = false, newcomer = false;
        for (const auto &row : view[0].rows) {
            host0 |= row.name == "host0";
            host1 |= row.name == "host1";
            newcomer |= row.name == "newcomer" && row.value == 1;
        }
        EXPECT_TRUE(host0);
        EXPECT_FALSE(host1);
        EXPECT_TRUE(newcomer);
        // The dropped counter's count left the total with it.
        EXPECT_EQ(view[0].total, 99u + 1u);
    }
}

TEST_F(StatsTest, PruneBySmallestValueDropsTheFirstOfEqualSmallest) {
    Stats stats;
    stats.AddGroup("g", STAT_PLAIN);
    stats.Limit("g", 4, STAT_PRUNE_SMALLEST);
    stats.Count("g", "a");
    stats.Count("g", "a");
    stats.Count("g", "b");
    stats.Count("g", "c");
    // a=2, b=1 and c=1 fill the group; b and c tie for the smallest value and b, the first of
    // them, is dropped.
    stats.Count("g", "d");  // full at 3: b (1, first of the smallest) goes
    std::vector<std::string> names;
    std::vector<StatGroupView> view = stats.view();
    for (const auto &row : view[0].rows) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "d"}));
}

TEST_F(StatsTest, NamesAreEscapedOnThePage) {
    Stats stats;
    stats.AddGroup("hosts <x>", STAT_PERCENT);
    stats.Count("hosts <x>", "<script>alert(1)</script>");
    std::string text = shown(stats);
    // Both the counter name and the group name are escaped, so no raw tag reaches the page.
    EXPECT_EQ(text.find("<script>"), std::string::npos);
    EXPECT_NE(text.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(text.find("hosts &lt;x&gt;"), std::string::npos);
}

TEST_F(StatsTest, CountingFromManyThreadsLosesNothing) {
    Stats stats;
    stats.AddGroup("requests", STAT_PLAIN);
    stats.AddCounter("requests", "HTTP requests", STAT_NUMBER);
    stats.AddGroup("hosts", STAT_PERCENT);
    // Limit 10 with 20 host names forces pruning while the threads run, so at most 9 rows remain.
    stats.Limit("hosts", 10, STAT_PRUNE_OLDEST);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++)
        workers.emplace_back([&stats, t] {
            for (int i = 0; i < 5000; i++) {
                stats.Increment("requests", "HTTP requests");
                stats.Count("hosts", "h" + std::to_string((i + t) % 20));
            }
        });
    for (auto &worker : workers) worker.join();
    // 4 threads times 5000 increments make exactly 20000, which shows no increment was lost.
    EXPECT_EQ(stats.view()[0].rows[0].value, 20000u);
    EXPECT_LE(stats.view()[1].rows.size(), 9u);
}

TEST_F(StatsTest, ConnectionCountsGoToBothSets) {
    globalstats_init();
    std::shared_ptr<Stats> user = userstats_init();
    // Adding 0 reads the current value without changing it; the process-wide set may already hold
    // counts from earlier tests, so the test compares against before.
    uint64_t before = global_stats().Increment("requests", "HTTP requests", 0);
    statincr_httprequests(user.get());
    statincr_cachehit(user.get());
    // The MIME type is counted without its parameters: "text/html; charset=utf-8" counts as
    // "text/html".
    statincr_mimes(user.get(), "text/html; charset=utf-8");
    statincr_hosts(user.get(), "example.org");
    EXPECT_EQ(global_stats().Increment("requests", "HTTP requests", 0), before + 1);
    EXPECT_EQ(user->Increment("requests", "HTTP requests", 0), 1u);
    EXPECT_EQ(user->Increment("cache", "hit", 0), 1u);
    EXPECT_EQ(user->Increment("mimes", "text/html", 0), 1u);
    EXPECT_EQ(user->Increment("hosts", "example.org", 0), 1u);
    // The per-rule set has no address group.
    statincr_ipaddresses("10.0.0.1");
    EXPECT_EQ(user->group("ip addresses"), nullptr);
    EXPECT_GE(global_stats().Increment("ip addresses", "10.0.0.1", 0), 1u);
    // A connection without per-rule statistics counts in the process's set.
    statincr_httprequests(nullptr);
    EXPECT_EQ(global_stats().Increment("requests", "HTTP requests", 0), before + 2);
}

// Every counter the request path and the network count through a handle
// bumps the counter of its name, and only that one.
TEST_F(StatsTest, EachHandleCountsTheCounterOfItsName) {
    globalstats_init();
    std::shared_ptr<Stats> user = userstats_init();
    struct Case {
        std::function<void()> count;
        const char *group, *name;
        bool in_user_set;
    };
    // Each case pairs a counting call with the one counter it must bump; the network counters go
    // only to the process-wide set.
    const std::vector<Case> cases = {
        {[&] { statincr_httprequests(user.get()); }, "requests", "HTTP requests", true},
        {[&] { statincr_ftprequests(user.get()); }, "requests", "FTP requests", true},
        {[&] { statincr_connectrequests(user.get()); }, "requests", "CONNECT requests", true},
        {[&] { statincr_cachehit(user.get()); }, "cache", "hit", true},
        {[&] { statincr_cachemiss(user.get()); }, "cache", "miss", true},
        {[&] { statincr_cacherefreshhit(user.get()); }, "cache refresh", "hit", true},
        {[&] { statincr_cacherefreshmiss(user.get()); }, "cache refresh", "miss", true},
        {[] { statincr(NetworkCounter::SuccessfulConnections); }, "network",
         "successful connections", false},
        {[] { statincr(NetworkCounter::FailedConnections); }, "network", "failed connections",
         false},
        {[] { statincr(NetworkCounter::DnsFailures); }, "network", "DNS failures", false},
        {[] { statincr(NetworkCounter::BytesIn); }, "network", "bytes in", false},
        {[] { statincr(NetworkCounter::BytesOut); }, "network", "bytes out", false},
        {[] { statincr(NetworkCounter::DnsCacheHit); }, "DNS cache", "hit", false},
        {[] { statincr(NetworkCounter::DnsCacheMiss); }, "DNS cache", "miss", false},
        {[] { statincr(NetworkCounter::PoolHit); }, "connection pool", "hit", false},
        {[] { statincr(NetworkCounter::PoolMiss); }, "connection pool", "miss", false},
    };
    // Snapshots every counted value as "group/name"; callback counters are skipped because handles
    // never count them.
    auto values = [](const Stats &stats) {
        std::map<std::string, uint64_t> all;
        for (const StatGroupView &group : stats.view())
            for (const StatGroupView::Row &row : group.rows)
                if (!(row.kind & STAT_FUNCTION)) all[group.name + "/" + row.name] = row.value;
        return all;
    };
    for (const Case &c : cases) {
        auto global_before = values(global_stats()), user_before = values(*user);
        c.count();
        auto global_after = values(global_stats()), user_after = values(*user);
        std::string key = std::string(c.group) + "/" + c.name;
        // operator[] adds a missing key at 0, then raises it to 1. Comparing whole maps fails the
        // test if any other counter moved.
        global_before[key]++;
        EXPECT_EQ(global_after, global_before) << key;
        if (c.in_user_set) user_before[key]++;
        EXPECT_EQ(user_after, user_before) << key;
    }
    // Counters of a group with a limit may be dropped: no handle to them.
    EXPECT_FALSE(global_stats().handle("hosts", "example.org"));
    EXPECT_FALSE(global_stats().handle("requests", "no such counter"));
    EXPECT_FALSE(global_stats().handle("no such group", "hit"));
    EXPECT_TRUE(global_stats().handle("requests", "HTTP requests"));
}

TEST_F(StatsTest, ProcessSetHasTheGroupsInDisplayOrder) {
    globalstats_init();
    std::vector<std::string> names;
    for (const auto &group : global_stats().view()) names.push_back(group.name);
    EXPECT_EQ(names, (std::vector<std::string>{"system", "requests", "network", "DNS cache",
                                               "cache", "cache refresh", "connection pool", "hosts",
                                               "mimes", "users", "ip addresses"}));
    std::string text;
    std::vector<StatGroupView> view = global_stats().view();
    for (const auto &row : view[0].rows) text += row.name + "=" + row.text + ";";
    EXPECT_NE(text.find("memory resident="), std::string::npos);
    // The memory row shows a real reading, not the "0 B" that a failed read would show.
    EXPECT_EQ(text.find("memory resident=0 B"), std::string::npos) << text;
}

}  // namespace

namespace {

// Each caller of a rule has a set of its own; the oldest unseen caller gives
// way when the rule holds its most.
TEST(CallerStatsTest, EachCallerHasItsOwnBoundedSet) {
    // of() returns the same shared Stats each time for one caller, and a fresh empty set for a new
    // caller.
    CallerStats callers;
    std::shared_ptr<Stats> first = callers.of("10.0.0.1");
    first->Increment("requests", "HTTP requests");
    EXPECT_EQ(callers.of("10.0.0.1"), first);
    std::shared_ptr<Stats> second = callers.of("10.0.0.2");
    EXPECT_NE(second, first);
    EXPECT_EQ(second->group("requests")->total(), 0u);
    for (size_t i = 0; i < CALLER_STATS_MAX; i++) {
        callers.of("10.0.0.1");  // kept in use
        callers.of("10.1.0." + std::to_string(i));
    }
    EXPECT_EQ(callers.of("10.0.0.1"), first);
    EXPECT_NE(callers.of("10.0.0.2"), second);  // it went first, and starts again
}

// A connection's held set is left as it is while its caller stays the same
// (no reference count written), and follows the caller when it changes.
TEST(CallerStatsTest, HoldRepointsOnlyWhenTheCallerChanges) {
    CallerStats callers;
    std::shared_ptr<Stats> held;
    callers.hold("10.0.0.1", held);
    ASSERT_TRUE(held);
    std::shared_ptr<Stats> first = held;
    // The use count shows whether hold wrote the pointer: it stays the same for the same caller
    // and drops by one when the caller changes.
    long uses = first.use_count();
    callers.hold("10.0.0.1", held);
    EXPECT_EQ(held, first);
    EXPECT_EQ(first.use_count(), uses);
    callers.hold("10.0.0.2", held);
    EXPECT_NE(held, first);
    EXPECT_EQ(held, callers.of("10.0.0.2"));
    EXPECT_EQ(first.use_count(), uses - 1);
}

}  // namespace
