// The "Vexmarks" section: rules that turn score ranges into profiles in the
// two calls, lookups that ask the service once per site, what is remembered
// of sites without categories, and the files read at start and written
// after.
#include "categories/vexmarks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/policy_fixture.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/wait.h"

namespace {

// Category indices are worked out from their names at compile time and used as slots in
// VexmarkScores and req.categories.
constexpr int SHOPPING = vexmarks_category_index("shopping");
constexpr int NEWS = vexmarks_category_index("news");
constexpr int SPORTS = vexmarks_category_index("sports");

// Once installed through clock_set_source, fake_clock returns fake_now. The remember-period tests
// advance it instead of sleeping.
time_t fake_now = 1700000000;
time_t fake_clock() {
    return fake_now;
}

// Sets several slots at once from (index, value) pairs. All other slots stay zero.
VexmarkScores scores_with(std::initializer_list<std::pair<int, uint16_t>> values) {
    VexmarkScores scores{};
    for (auto [index, value] : values) scores[static_cast<size_t>(index)] = value;
    return scores;
}

class VexmarksTest : public PolicyFixture {
  protected:
    // fake_now is reset here because earlier tests move it forward. schema_section exists only so
    // that rule() can render entries through its schema.
    void SetUp() override {
        PolicyFixture::SetUp();
        ASSERT_FALSE(dir.empty());
        fake_now = 1700000000;
        clock_set_source(fake_clock);
        schema_section = std::make_unique<VEXMARKS_Section>();
    }
    // The clock source is reset to nullptr so that tests after this fixture read the real clock
    // again.
    void TearDown() override {
        schema_section.reset();
        clock_set_source(nullptr);
        PolicyFixture::TearDown();
    }

    // A section with `rules` (entries of "rule"), the zone "cat.test" and
    // the test's hints directory; the service is a stand-in that counts the
    // questions and answers from `answers`.
    std::unique_ptr<VEXMARKS_Section> make(const std::string &rules, bool enabled = true) {
        // The section is loaded from XML that names the test's directory as hints directory and
        // appends the rendered rules.
        auto made = std::make_unique<VEXMARKS_Section>();
        load(*made, "<Vexmarks><enabled>" + std::string(enabled ? "true" : "false") +
                        "</enabled><hintsdirectory>" + dir +
                        "</hintsdirectory><zone>cat.test</zone>" + rules + "</Vexmarks>");
        // query is replaced by a lambda. It counts each call in `asked`, checks the zone, and
        // answers from `answers`, or NO_CATEGORY for an unlisted site. The lambda captures `this`,
        // so the section must not outlive the fixture.
        made->query = [this](std::string_view site, std::string_view zone) {
            asked++;
            EXPECT_EQ(zone, "cat.test");
            auto found = answers.find(std::string(site));
            if (found != answers.end()) return found->second;
            VexmarkLookup none;
            none.outcome = VexmarkLookup::NO_CATEGORY;
            return none;
        };
        return made;
    }
    // Renders one "rule" entry from field/value pairs. Several calls are concatenated to form the
    // section's rules.
    std::string rule(std::map<std::string, std::string> values) {
        return entry(*schema_section, "rule", values);
    }
    static VexmarkLookup scored(VexmarkScores scores) {
        VexmarkLookup result;
        result.outcome = VexmarkLookup::SCORES;
        result.scores = scores;
        return result;
    }
    // Joining the profiles with commas makes both order and duplicates visible in a single string
    // comparison.
    std::string profiles_of(CONNECTION_T &connection) { return connection.req.profiles.join(','); }
    void write(const std::string &name, const std::string &text) { temp.write(name, text); }
    std::string read(const std::string &name) { return temp.read(name); }

    TempDir temp;
    const std::string &dir = temp.path;
    // Atomic because the concurrency test runs query on several threads at once.
    std::atomic<int> asked{0};
    std::map<std::string, VexmarkLookup> answers;
    std::unique_ptr<VEXMARKS_Section> schema_section;  // only its schema is read
};

// A single number, with surrounding spaces allowed, gives minimum = maximum. "a-b" gives a range.
// A leading minus is a sign, so "-5-10" is -5..10 and "-5" alone is -5. Empty text, words, a
// missing upper bound and decimals are refused.
TEST(VexmarksScoreRange, NumbersAndRanges) {
    struct Case {
        const char *text;
        bool valid;
        int minimum, maximum;
    } cases[] = {
        {"5-15", true, 5, 15},   {" 10 ", true, 10, 10}, {"0-0", true, 0, 0},
        {"-5-10", true, -5, 10}, {"7", true, 7, 7},      {"", false, 0, 0},
        {"ten", false, 0, 0},    {"5-", false, 0, 0},    {"-5", true, -5, -5},
        {"5-x", false, 0, 0},    {"1.5", false, 0, 0},
    };
    for (const Case &c : cases) {
        int minimum = 0, maximum = 0;
        EXPECT_EQ(vexmarks_score_range(c.text, minimum, maximum), c.valid) << c.text;
        // The outputs are compared only for accepted text, because nothing is expected of them
        // after a refusal.
        if (!c.valid) continue;
        EXPECT_EQ(minimum, c.minimum) << c.text;
        EXPECT_EQ(maximum, c.maximum) << c.text;
    }
}

// With shopping at 10, the range 5-15 fires and 11 never does. The rule for 10 also requires
// profile shop, and sports 31-100 misses news.example's 30.
TEST_F(VexmarksTest, RangesAndSingleNumbersFireInTheirCalls) {
    auto vexmarks =
        make(rule({{"categories", "shopping"}, {"score", "5-15"}, {"addprofiles", "shop"}}) +
             rule({{"categories", "shopping"},
                   {"score", "10"},
                   {"profiles", "shop"},
                   {"addprofiles", "shop10"}}) +
             rule({{"categories", "shopping"}, {"score", "11"}, {"addprofiles", "shop11"}}) +
             rule({{"categories", "news"}, {"score", "7"}, {"addprofiles", "news7"}}) +
             rule({{"categories", "sports"}, {"score", "31-100"}, {"addprofiles", "sports"}}));
    auto connection = PolicyFixture::connection(get_request("http://shop.example/"));
    // The categories are filled in directly, so check_profiles is tested without any lookup.
    std::copy_n(scores_with({{SHOPPING, 10}}).begin(), VEXMARKS_SLOTS, connection->req.categories);
    vexmarks->check_profiles(connection.get(), false);
    EXPECT_EQ(profiles_of(*connection), "shop") << "a rule with profile conditions waits";
    // On the pass with profile conditions, the shop10 rule's required profile shop is already
    // there from the first pass, so it fires. shop itself is not added again.
    vexmarks->check_profiles(connection.get(), true);
    EXPECT_EQ(profiles_of(*connection), "shop,shop10") << "each profile once";

    auto news = PolicyFixture::connection(get_request("http://news.example/"));
    std::copy_n(scores_with({{NEWS, 7}, {SPORTS, 30}}).begin(), VEXMARKS_SLOTS,
                news->req.categories);
    // Sports scores 30, just below 31-100, so only news7 fires.
    vexmarks->check_profiles(news.get(), false);
    EXPECT_EQ(profiles_of(*news), "news7");

    // Without scores (no lookup, or a failed one) nothing fires.
    auto unknown = PolicyFixture::connection(get_request("http://unknown.example/"));
    // Nothing was looked up or copied in, so the categories keep their unset state. Elsewhere that
    // state shows as -1 in slot 0.
    vexmarks->check_profiles(unknown.get(), false);
    vexmarks->check_profiles(unknown.get(), true);
    EXPECT_EQ(profiles_of(*unknown), "");
}

// porn is absent from the scores, which counts as 0, so the "0" rule fires. shoping is not a
// category, so its rule never fires. In "shoping, shopping" the known name still matches. Rules
// with an empty score, no category or the text "many" never fire.
TEST_F(VexmarksTest, AMissingCategoryScoresZeroAnUnknownOneNeverFires) {
    LogCapture log;
    auto vexmarks =
        make(rule({{"categories", "porn"}, {"score", "0"}, {"addprofiles", "clean"}}) +
             rule({{"categories", "shoping"},
                   {"score", "0-100"},
                   {"addprofiles", "typo"},
                   {"logprofiles", "true"}}) +
             rule({{"categories", "shoping, shopping"},
                   {"score", "0-100"},
                   {"addprofiles", "second-name"}}) +
             rule({{"categories", "shopping"}, {"score", ""}, {"addprofiles", "noscore"}}) +
             rule({{"categories", ""},
                   {"score", "0-100"},
                   {"addprofiles", "nocategory"},
                   {"logprofiles", "true"}}) +
             rule({{"categories", "shopping"},
                   {"score", "many"},
                   {"addprofiles", "badscore"},
                   {"logprofiles", "true"}}));
    // The unreadable range is reported while the section loads, before any request is checked.
    EXPECT_TRUE(log.contains("score range \"many\" is neither a number nor a range"));
    auto connection = PolicyFixture::connection(get_request("http://shop.example/"));
    std::copy_n(scores_with({{SHOPPING, 10}}).begin(), VEXMARKS_SLOTS, connection->req.categories);
    vexmarks->check_profiles(connection.get(), false);
    // Profiles are added in rule order.
    EXPECT_EQ(profiles_of(*connection), "clean,second-name");
    // Rule problems are logged per request, with the client address, and only by rules with
    // logprofiles set.
    EXPECT_TRUE(log.contains("vexmarks: [IP:127.0.0.1] malformed specification of category"));
    EXPECT_TRUE(log.contains("vexmarks: [IP:127.0.0.1] malformed entry: category not specified."));
    EXPECT_TRUE(
        log.contains("vexmarks: [IP:127.0.0.1] malformed entry: score range not understood."));
    // Only rules that ask for it log.
    EXPECT_FALSE(log.contains("score range not specified"));
}

TEST_F(VexmarksTest, AddedAndRemovedProfilesAreLoggedWithTheHost) {
    LogCapture log;
    auto vexmarks = make(rule({{"categories", "shopping"},
                               {"score", "1-100"},
                               {"addprofiles", "shop"},
                               {"removeprofiles", "kids"},
                               {"logprofiles", "true"}}));
    auto connection = PolicyFixture::connection(get_request("http://shop.example/"));
    // kids appears twice. Both occurrences go, and the added profile goes at the end.
    connection->req.profiles.items = {"kids", "other", "kids"};
    std::copy_n(scores_with({{SHOPPING, 10}}).begin(), VEXMARKS_SLOTS, connection->req.categories);
    vexmarks->check_profiles(connection.get(), false);
    EXPECT_EQ(profiles_of(*connection), "other,shop") << "every occurrence removed";
    // Both the addition and the removal are logged with the request's host.
    EXPECT_TRUE(log.contains("Vexmarks: host:shop.example Added:  Profile: shop"));
    EXPECT_TRUE(log.contains("Vexmarks: host:shop.example Removed:  Profile: kids"));
}

TEST_F(VexmarksTest, CategoriseLooksTheSiteUpOnceAndSkipsWhatItMustNot) {
    answers["shop.example"] = scored(scores_with({{SHOPPING, 10}}));
    auto vexmarks =
        make(rule({{"categories", "shopping"}, {"score", "10"}, {"addprofiles", "shop"}}));
    // The host has upper case and a trailing dot, but `answers` is keyed by "shop.example" and the
    // lookup succeeds. The site is therefore folded and its dot dropped before the question.
    auto connection = PolicyFixture::connection(get_request("http://SHOP.example./a"));
    vexmarks->categorise(connection.get(), false);
    EXPECT_EQ(profiles_of(*connection), "shop");
    // The scores are copied into the request. Slot 0 becomes 0 instead of -1, which marks the
    // scores as present.
    EXPECT_EQ(connection->req.categories[SHOPPING], 10);
    EXPECT_EQ(connection->req.categories[0], 0);
    // A second pass on the same request, then a new request for the same site, still make only one
    // question in total.
    vexmarks->categorise(connection.get(), true);
    auto again = PolicyFixture::connection(get_request("http://shop.example/b"));
    vexmarks->categorise(again.get(), false);
    EXPECT_EQ(asked, 1) << "the cache answers from then on";

    // The interface, requests without a host: nothing looked up.
    auto interface = PolicyFixture::connection(get_request("http://quillvane.invalid/stats"));
    vexmarks->categorise(interface.get(), false);
    // A request carrying only a Host header, with no host in its URL, is not looked up, just like
    // the interface request above.
    auto origin = PolicyFixture::connection("GET /x HTTP/1.1\r\nHost: shop.example\r\n\r\n");
    vexmarks->categorise(origin.get(), false);
    EXPECT_EQ(origin->req.categories[0], -1);
    EXPECT_EQ(asked, 1);

    // A disabled section does nothing at all.
    auto disabled =
        make(rule({{"categories", "shopping"}, {"score", "10"}, {"addprofiles", "shop"}}), false);
    // With enabled set to false, categorise neither sets scores nor adds profiles, although the
    // rule would match.
    auto plain = PolicyFixture::connection(get_request("http://shop.example/"));
    disabled->categorise(plain.get(), false);
    EXPECT_EQ(plain->req.categories[0], -1);
    EXPECT_EQ(profiles_of(*plain), "");
}

TEST_F(VexmarksTest, WithALockHeldOnlyTheCacheIsAsked) {
    answers["shop.example"] = scored(scores_with({{SHOPPING, 10}}));
    auto vexmarks =
        make(rule({{"categories", "shopping"}, {"score", "10"}, {"addprofiles", "shop"}}));
    auto connection = PolicyFixture::connection(get_request("http://shop.example/"));
    {
        // While the mark is alive, categorise only reads the cache. The cache is empty, so nothing
        // is asked and the scores stay unset.
        LockHeldMark mark;
        vexmarks->categorise(connection.get(), true);
    }
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(connection->req.categories[0], -1);
    // The same request, categorised again without the mark, does ask. A cache-only pass does not
    // count as the request's lookup.
    vexmarks->categorise(connection.get(), true);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(profiles_of(*connection), "shop");
}

// A request's profile passes ask for a site without categories once: a
// later pass of the same request does not look it up again (even once the
// site is forgotten meanwhile), unless the earlier pass could only read
// the cache or the request now names another site.
TEST_F(VexmarksTest, ARequestLooksUpASiteWithoutCategoriesOnce) {
    struct Pass {
        const char *host;  // the request's site for this pass
        bool locked;       // made under another section's lock
        int asked;         // questions to the service so far
    };
    struct Case {
        const char *name;
        std::vector<Pass> passes;
    } cases[] = {
        {"every pass free to ask",
         {{"none.example", false, 1}, {"none.example", false, 1}, {"none.example", false, 1}}},
        {"the first under a lock",
         {{"none.example", true, 0},
          {"none.example", true, 0},
          {"none.example", false, 1},
          {"none.example", false, 1}}},
        {"another site",
         {{"none.example", false, 1}, {"other.example", false, 2}, {"other.example", true, 2}}},
    };
    // Each case starts with a fresh section, connection and counter, and only the host and the
    // lock state change from pass to pass. In "the first under a lock", the locked passes ask
    // nothing, the first free pass asks, and the next free pass does not.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        asked = 0;
        auto vexmarks = make(rule({{"categories", "news"}, {"score", "10"}, {"addprofiles", "n"}}));
        auto connection = PolicyFixture::connection(get_request("http://none.example/"));
        for (const Pass &pass : c.passes) {
            connection->req.request->host = pass.host;
            {
                std::optional<LockHeldMark> mark;
                if (pass.locked) mark.emplace();
                vexmarks->categorise(connection.get(), true);
            }
            EXPECT_EQ(asked, pass.asked) << pass.host;
            // Forgotten meanwhile: a lookup would ask the service again.
            vexmarks->site_forget(pass.host);
        }
        // None of these sites has an answer, so no scores are set and no rule fires.
        EXPECT_EQ(connection->req.categories[0], -1);
        EXPECT_EQ(profiles_of(*connection), "");
    }
}

TEST_F(VexmarksTest, SitesWithoutCategoriesAreRememberedForTenMinutesFailuresForOne) {
    LogCapture log;
    VexmarkLookup failure;
    failure.outcome = VexmarkLookup::FAILED;
    failure.why = "no answer from the service";
    answers["silent.example"] = failure;
    auto vexmarks = make("");
    // site_lookup returns nothing both for a site without categories and for a failure. Only a
    // failure adds its reason to the log line.
    EXPECT_FALSE(vexmarks->site_lookup("none.example", true));
    EXPECT_TRUE(log.contains("Vexmarks: failed to lookup site: none.example"));
    EXPECT_FALSE(vexmarks->site_lookup("silent.example", true));
    EXPECT_TRUE(log.contains(
        "Vexmarks: failed to lookup site: silent.example: no answer from the service"));
    EXPECT_EQ(asked, 2);
    fake_now += VEXMARKS_FAILED_SECONDS - 1;
    // One second before the failure limit, both outcomes are still remembered, so nothing is
    // asked.
    vexmarks->site_lookup("none.example", true);
    vexmarks->site_lookup("silent.example", true);
    EXPECT_EQ(asked, 2);
    fake_now += 1;
    // At the failure limit only silent.example is asked again. none.example runs on the longer
    // no-category period, counted from the start.
    vexmarks->site_lookup("silent.example", true);
    EXPECT_EQ(asked, 3) << "a failed lookup is tried again after a minute";
    fake_now = 1700000000 + VEXMARKS_NO_CATEGORY_SECONDS - 1;
    // The different letter case still hits the remembered entry for none.example.
    vexmarks->site_lookup("NONE.example", true);
    EXPECT_EQ(asked, 3);
    fake_now += 1;
    vexmarks->site_lookup("none.example", true);
    EXPECT_EQ(asked, 4);
    // Forgetting a site asks again at once; nothing of it reaches the cache.
    vexmarks->site_forget("none.example");
    vexmarks->site_lookup("none.example", true);
    EXPECT_EQ(asked, 5);
    // Sites without categories are remembered apart from the site cache and never become records
    // or changes there.
    EXPECT_EQ(vexmarks->site_cache().size(), 0u);
    EXPECT_EQ(vexmarks->site_cache().changes(), 0u);
}

TEST_F(VexmarksTest, ConcurrentMissesForOneSiteMakeOneQuery) {
    auto vexmarks = make("");
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    // The query blocks until release is set, so every client misses while the first question is
    // still outstanding.
    vexmarks->query = [&](std::string_view, std::string_view) {
        asked++;
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return release; });
        return scored(scores_with({{NEWS, 4}}));
    };
    constexpr int CLIENTS = 6;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; i++)
        clients.emplace_back([&, i] {
            // Half the clients use upper case. After folding they all ask for one site.
            auto scores = vexmarks->site_lookup(i % 2 ? "news.example" : "NEWS.example", true);
            if (scores && (*scores)[NEWS] == 4) answered++;
        });
    // Every client has missed by the time the query is answered.
    for (int i = 0; i < 500 && asked == 0; i++) usleep(2000);
    usleep(50000);
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    changed.notify_all();
    for (std::thread &client : clients) client.join();
    // One question served all six clients, and the answer left a single cache record.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(answered, CLIENTS);
    EXPECT_EQ(vexmarks->site_cache().size(), 1u);
}

TEST_F(VexmarksTest, HintsThenTheCacheFileAreLoadedAndWrittenBackOnce) {
    LogCapture log;
    // One value before these 31 zeros makes a full 32-score line.
    std::string zeros = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
    write("a.vexmarks", "\nshop.example\t1," + zeros + "\nbad line\nhint.example\t2," + zeros);
    write("b.vexmarks", "\nshop.example\t3," + zeros);
    write("c.vexmarks.bak", "\nignored.example\t4," + zeros);
    write("notes.txt", "\nignored2.example\t5," + zeros);
    // The cache file holds SHOP.example at 6 and cached.example at 7. The ".new" file beside it is
    // left over from an interrupted write.
    write(VEXMARKS_CACHE_FILE, "\nSHOP.example\t6," + zeros + "\ncached.example\t7," + zeros);
    write(std::string(VEXMARKS_CACHE_FILE) + ".new", "cut short");
    auto vexmarks = make("");
    // Hint files are read first and the cache file last, so a later record replaces an earlier
    // one: shop goes 1, 3, then 6. The second call changes nothing.
    vexmarks->vexmark_filetocache_insert();
    vexmarks->vexmark_filetocache_insert();  // once only
    VexmarkSiteCache &cache = vexmarks->site_cache();
    // The three sites are shop, hint and cached. The .bak and .txt files are not read.
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ((*cache.find("shop.example"))[0], 6) << "the cache file wins";
    EXPECT_EQ((*cache.find("hint.example"))[0], 2);
    EXPECT_FALSE(cache.find("ignored.example"));
    EXPECT_FALSE(cache.find("ignored2.example"));
    EXPECT_TRUE(log.contains("a.vexmarks: 1 malformed lines skipped"));
    struct stat st;
    // Loading removes the leftover ".new" file, since no write has happened yet.
    EXPECT_NE(stat((dir + "/vexmarks.cache.new").c_str(), &st), 0);

    // Loaded records count as changes: the first write has every site once.
    EXPECT_TRUE(vexmarks->vexmark_dnstofile_insert());
    std::string written = read(VEXMARKS_CACHE_FILE);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3) << written;
    // shop is written in lower case because the name it was first stored under is kept.
    EXPECT_NE(written.find("\nshop.example\t6,"), std::string::npos) << written;
    EXPECT_EQ(asked, 0) << "files are read without asking the service";

    // The final write is the last one.
    answers["new.example"] = scored(scores_with({{NEWS, 1}}));
    // This lookup adds new.example to the cache, and the final write includes it.
    vexmarks->site_lookup("new.example", true);
    EXPECT_TRUE(vexmarks->vexmark_dnstofile_insert(true));
    EXPECT_NE(read(VEXMARKS_CACHE_FILE).find("new.example"), std::string::npos);
    // later.example is first asked before any answer exists, so it is remembered as having no
    // category. After being forgotten it is asked again and gets scores. The write after the final
    // one returns false and leaves the file without it.
    vexmarks->site_lookup("later.example", true);
    answers["later.example"] = scored(scores_with({{NEWS, 2}}));
    vexmarks->site_forget("later.example");
    vexmarks->site_lookup("later.example", true);
    EXPECT_FALSE(vexmarks->vexmark_dnstofile_insert());
    EXPECT_EQ(read(VEXMARKS_CACHE_FILE).find("later.example"), std::string::npos);
}

TEST_F(VexmarksTest, TheFeedHoldsTheAccessLogsDistinctHosts) {
    std::string access = dir + "/access.log";
    std::string feed = access + ".vmfeed";
    // Hosts are taken from the URLs with their ports dropped, each once and in first-seen order.
    // The CONNECT entry, the short line and the overlong line add nothing.
    write("access.log",
          "\n1.000 5 127.0.0.1 TCP_MISS/200 10 GET http://shop.example:80/a - DIRECT/x text/html"
          "\n1.000 5 127.0.0.1 TCP_MISS/200 10 GET http://shop.example:80/b - DIRECT/x text/html"
          "\n1.000 5 127.0.0.1 TCP_MISS/200 10 CONNECT secure.example:443 - DIRECT/x -"
          "\n1.000 5 127.0.0.1 TCP_MISS/200 10 GET http://news.example:8080/ - DIRECT/x -"
          "\nshort line\n" +
              std::string(5000, 'x') + "\n");
    vexmarks_feed_create(access, feed);
    EXPECT_EQ(read("access.log.vmfeed"), "\nshop.example\nnews.example");
    struct stat st;
    ASSERT_EQ(stat(feed.c_str(), &st), 0);
    // The feed is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A feed that is there already is kept as it stands.
    write("access.log.vmfeed", "\nkept.example");
    vexmarks_feed_create(access, feed);
    EXPECT_EQ(read("access.log.vmfeed"), "\nkept.example");
    // No access log: no feed.
    unlink(feed.c_str());
    // Without an access log, no feed file is created.
    vexmarks_feed_create(dir + "/none.log", feed);
    EXPECT_NE(stat(feed.c_str(), &st), 0);
}

}  // namespace
