// Transfer limits: allowances from shared counters, refusals, bandwidth
// groups on the client socket, counting after each request and the reset of
// time-ranged entries.
#include "policy/limits.h"

#include <gtest/gtest.h>

#include <ctime>

#include "http/connection_t.h"
#include "net/socket.h"
#include "policy/templates.h"
#include "support/policy_fixture.h"
#include "util/clock.h"

namespace {

time_t fixed_now = 0;
time_t fixed_clock() {
    return fixed_now;
}

class LimitsTest : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        templates = std::make_unique<TemplateSection>();
        limits = std::make_unique<LimitSection>();
        template_section = templates.get();
        limit_section = limits.get();
    }
    void TearDown() override {
        clock_set_source(nullptr);
        template_section = nullptr;
        limit_section = nullptr;
        PolicyFixture::TearDown();
    }
    std::string item(const std::map<std::string, std::string> &values) {
        return entry(*limits, "limit", values);
    }
    void configure(const std::string &entries, bool enabled = true) {
        load(*limits, std::string("<limits><enabled>") + (enabled ? "true" : "false") +
                          "</enabled>" + entries + "</limits>");
    }
    std::unique_ptr<CONNECTION_T> request(bool socket = false) {
        return connection(get_request("http://a.example/file"), socket);
    }
    // One finished request that downloaded and uploaded the given bytes.
    void finish(uint64_t downloaded, uint64_t uploaded = 0) {
        auto c = request();
        c->req.bytes_downloaded = downloaded;
        c->req.bytes_uploaded = uploaded;
        limits->update(c.get());
    }

    std::unique_ptr<TemplateSection> templates;
    std::unique_ptr<LimitSection> limits;
};

TEST_F(LimitsTest, NothingIsLimitedWhenDisabledOrBypassed) {
    std::string entries = item({{"downloadlimit", "1000"}, {"bandwidth", "5000"}});
    for (bool enabled : {false, true}) {
        configure(entries, enabled);
        auto c = request(true);
        c->req.bypass = enabled ? BYPASS_LIMITS : 0;
        c->download_limit = 7;
        EXPECT_EQ(limits->check_and_block(c.get()), Verdict::Continue);
        EXPECT_EQ(c->download_limit, static_cast<size_t>(-1));
        EXPECT_EQ(c->upload_limit, static_cast<size_t>(-1));
        EXPECT_EQ(c->client->upload_group, nullptr);
    }
}

TEST_F(LimitsTest, MaxRequestsRefusesTheFourthRequestAndCountsTheRefusal) {
    configure(item({{"maxrequests", "3"}}));
    for (int i = 0; i < 3; i++) {
        auto c = request();
        EXPECT_EQ(limits->check_and_block(c.get()), Verdict::Continue) << i;
        limits->update(c.get());
    }
    auto fourth = request(true);
    EXPECT_EQ(limits->check_and_block(fourth.get()), Verdict::Answered);
    EXPECT_EQ(fourth->req.variables["FILTER"], "User Limits");
    EXPECT_EQ(fourth->req.variables["REASON"], "Max Requests");
    EXPECT_EQ(fourth->req.variables["LIMIT_TYPE"], "Max Requests");
    EXPECT_EQ(fourth->log.filter, "limit-section");
    EXPECT_EQ(fourth->log.reason, "max-requests restrictions");
    EXPECT_EQ(fourth->log.status, 403);
    EXPECT_NE(written().find("200"), std::string::npos);
    limits->update(fourth.get());
    EXPECT_EQ(limits->counters_of(0)->requests.load(), 4u);
}

TEST_F(LimitsTest, TimeLimitRefusesWithTheBlockedPage) {
    configure(item({{"timelimit", "true"}}));
    auto c = request(true);
    EXPECT_EQ(limits->check_and_block(c.get()), Verdict::Answered);
    EXPECT_EQ(c->req.variables["REASON"], "Time Limits");
    EXPECT_EQ(c->log.reason, "time limit restrictions");
    EXPECT_NE(written().find("X-Template: blocked"), std::string::npos);
}

TEST_F(LimitsTest, TheSmallestRemainingAllowanceWins) {
    configure(item({{"downloadlimit", "1000"}, {"uploadlimit", "300"}}) +
              item({{"downloadlimit", "500"}}));
    auto first = request();
    first->req.bytes_downloaded = 600;
    first->req.bytes_uploaded = 100;
    limits->update(first.get());
    // 600 of the first entry's 1000 are counted by the second (500) too.
    auto c = request();
    EXPECT_EQ(limits->check_and_block(c.get()), Verdict::Continue);
    EXPECT_EQ(c->download_limit, 0u);
    EXPECT_EQ(c->req.variables["DOWNLOADLIMIT"], "500");
    EXPECT_EQ(c->upload_limit, 200u);
    EXPECT_EQ(c->req.variables["UPLOADLIMIT"], "300");
}

TEST_F(LimitsTest, PerRequestEntriesCountNothing) {
    configure(item({{"downloadlimit", "1000"}, {"options", "perrequest"}}));
    finish(900);
    auto c = request();
    EXPECT_EQ(limits->check_and_block(c.get()), Verdict::Continue);
    EXPECT_EQ(c->download_limit, 1000u);
    EXPECT_EQ(limits->counters_of(0)->downloaded.load(), 0u);
}

TEST_F(LimitsTest, EntriesOfOtherProfilesAreLeftOut) {
    configure(item({{"downloadlimit", "1000"}, {"profiles", "guest"}}));
    finish(900);
    EXPECT_EQ(limits->counters_of(0)->downloaded.load(), 0u);
    auto guest = request();
    guest->req.profiles.items = {"guest"};
    EXPECT_EQ(limits->check_and_block(guest.get()), Verdict::Continue);
    EXPECT_EQ(guest->download_limit, 1000u);
}

TEST_F(LimitsTest, TheSmallestRateGivesTheClientSocketItsGroup) {
    struct Case {
        std::vector<const char *> rates;
        size_t group;  // 0: none
    };
    const Case cases[] = {
        {{"20000", "10000"}, 10000},
        {{"10000", "20000"}, 10000},
        // A rate of 0 is no rate: it attaches nothing and replaces nothing.
        {{"10000", "0"}, 10000},
        {{"0"}, 0},
    };
    for (const Case &item_case : cases) {
        std::string entries;
        for (const char *rate : item_case.rates) entries += item({{"bandwidth", rate}});
        configure(entries);
        auto c = request(true);
        EXPECT_EQ(limits->check_and_block(c.get()), Verdict::Continue);
        LimitGroup *group = c->client->upload_group.get();
        if (item_case.group == 0) {
            EXPECT_EQ(group, nullptr);
        } else {
            ASSERT_NE(group, nullptr);
            EXPECT_EQ(group->limit, item_case.group);
        }
        EXPECT_EQ(c->client->download_group, nullptr);
    }
}

TEST_F(LimitsTest, ARateStaysWithTheRequestsItAppliesTo) {
    configure(item({{"bandwidth", "10000"}, {"profiles", "slow"}}));
    auto c = request(true);
    c->req.profiles.items = {"slow"};
    EXPECT_EQ(limits->check_and_block(c.get()), Verdict::Continue);
    ASSERT_NE(c->client->upload_group, nullptr);
    // The next request on the keep-alive connection is not one of them.
    c->req.profiles.items.clear();
    EXPECT_EQ(limits->check_and_block(c.get()), Verdict::Continue);
    EXPECT_EQ(c->client->upload_group, nullptr);
}

TEST_F(LimitsTest, SharedRateGivesEveryConnectionTheSameGroup) {
    configure(item({{"bandwidth", "100K"}, {"options", "sharedrate"}}));
    auto a = request(true);
    EXPECT_EQ(limits->check_and_block(a.get()), Verdict::Continue);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto b = request();
    b->client = std::make_unique<Socket>(pair[0]);
    EXPECT_EQ(limits->check_and_block(b.get()), Verdict::Continue);
    ASSERT_NE(a->client->upload_group, nullptr);
    EXPECT_EQ(a->client->upload_group, b->client->upload_group);
    EXPECT_EQ(a->client->upload_group->limit, 100u * 1024);
    b->client.reset();
    close(pair[1]);
}

TEST_F(LimitsTest, ARateTooLargeForAGroupRefusesTheEntry) {
    configure(item({{"comment", "huge"}, {"bandwidth", "8G"}, {"maxrequests", "1"}}));
    finish(0);
    auto c = request(true);
    EXPECT_EQ(limits->check_and_block(c.get()), Verdict::Continue);
    EXPECT_EQ(c->client->upload_group, nullptr);
}

TEST_F(LimitsTest, CachedAnswersCountOnlyWithCountCached) {
    for (const char *options : {"", "countcached"}) {
        configure(item({{"downloadlimit", "1000"}, {"options", options}}));
        auto c = request();
        EXPECT_EQ(limits->check_and_block(c.get()), Verdict::Continue);
        EXPECT_EQ((c->req.flags & FLAG_LIMITS_CACHED) != 0, *options != '\0');
    }
}

TEST_F(LimitsTest, CountersOfATimeRangedEntryResetAfterItsRange) {
    fixed_now = time(nullptr);
    clock_set_source(fixed_clock);
    struct tm now = clock_localtime(fixed_now);
    // The entry covers the current hour only.
    std::string hour = std::to_string(now.tm_hour) + "," + std::to_string(now.tm_hour);
    configure(item({{"maxrequests", "2"}, {"hour", hour}}) + item({{"maxrequests", "2"}}));
    finish(0);
    finish(0);
    limits->reset();
    EXPECT_EQ(limits->counters_of(0)->requests.load(), 2u);
    EXPECT_EQ(limits->check_and_block(request(true).get()), Verdict::Answered);

    // An hour later the range is over: the ranged entry's counters go, the
    // unranged one keeps counting.
    fixed_now += 3600;
    limits->reset();
    EXPECT_EQ(limits->counters_of(0)->requests.load(), 0u);
    EXPECT_EQ(limits->counters_of(1)->requests.load(), 2u);
}

}  // namespace
