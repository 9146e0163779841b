// Keyword scores of bodies, the buffering they ask for, and what a refusal
// sends and logs.
#include "policy/keywords.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "http/processors.h"
#include "http/response_filters.h"
#include "policy/templates.h"
#include "support/policy_fixture.h"
#include "util/eventloop.h"
#include "util/filebuf.h"
#include "util/wait.h"

namespace {

class KeywordTest : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        templates = std::make_unique<TemplateSection>();
        keywords = std::make_unique<KeywordSection>();
        template_section = templates.get();
        keyword_section = keywords.get();
    }
    void TearDown() override {
        processors.Remove(stage_function<keyword_respcheck>);
        processors.Remove(keyword_buffcheck);
        hooks.Remove(keyword_prerespmod);
        template_section = nullptr;
        keyword_section = nullptr;
        PolicyFixture::TearDown();
    }
    std::string item(const std::map<std::string, std::string> &values) {
        return entry(*keywords, "keyword", values);
    }
    void configure(int threshold, const std::string &entries, const std::string &page = "",
                   bool enabled = true) {
        load(*keywords, std::string("<keywords-filtering><enabled>") +
                            (enabled ? "true" : "false") + "</enabled><threshold>" +
                            std::to_string(threshold) + "</threshold><template>" + page +
                            "</template>" + entries + "</keywords-filtering>");
    }
    std::unique_ptr<CONNECTION_T> exchange(const std::string &type, bool socket = false,
                                           const std::string &url = "http://a.example/page") {
        auto c = connection(get_request(url), socket);
        std::string header = "HTTP/1.1 200 OK\r\n";
        if (!type.empty()) header += "Content-Type: " + type + "\r\n";
        c->req.response = http_header_parse_response(header + "Content-Length: 1\r\n\r\n");
        EXPECT_NE(c->req.response, nullptr);
        return c;
    }
    int score(const std::string &text, const std::string &type = "text/html",
              std::vector<std::string> profiles = {}) {
        auto c = exchange(type);
        c->req.profiles.items = std::move(profiles);
        Filebuf body;
        body.Add(text);
        int total = keywords->check(c.get(), &body);
        EXPECT_EQ(body.view(), text);  // the body is left as it was
        return total;
    }

    // Scores `body` (as an HTML page) on an event loop beside a fiber that
    // counts its turns in `other_runs` until the scoring ends.
    int score_beside_a_fiber(Filebuf &body, int &other_runs) {
        EventLoop loop(256 * 1024);
        bool done = false;
        int total = 0;
        loop.spawn([&] {
            auto c = exchange("text/html");
            c->general.maxdbuffer = std::max(c->general.maxdbuffer, static_cast<size_t>(body.size));
            total = keywords->check(c.get(), &body);
            done = true;
        });
        loop.spawn([&] {
            while (!done) {
                other_runs++;
                p_yield();
            }
        });
        loop.run_until_idle();
        return total;
    }

    std::unique_ptr<TemplateSection> templates;
    std::unique_ptr<KeywordSection> keywords;
};

TEST_F(KeywordTest, EachMatchingEntryCountsOnce) {
    configure(10, item({{"keyword", "casino"}, {"score", "6"}}) +
                      item({{"keyword", "poker"}, {"score", "5"}}) +
                      item({{"keyword", "bonus"}, {"score", "-4"}}) +
                      item({{"keyword", "jackpot"}, {"score", "3"}, {"mimetype", "^text/plain"}}) +
                      item({{"keyword", "roulette"}, {"score", "7"}, {"profiles", "kids"}}) +
                      item({{"keyword", "casino"}, {"score", "100"}, {"enabled", "false"}}));
    std::string twenty;
    for (int i = 0; i < 20; i++) twenty += "casino ";
    struct Case {
        std::string body, type;
        std::vector<std::string> profiles;
        int score;
    } cases[] = {
        {"casino and poker", "text/html", {}, 11},
        {twenty, "text/html", {}, 6},    // twenty occurrences, one entry's score
        {"CASINO", "text/html", {}, 6},  // case is ignored
        {"casino poker bonus", "text/html", {}, 7},
        {"jackpot", "text/html", {}, 0},  // the entry wants another type
        {"jackpot", "text/plain", {}, 3},
        {"roulette", "text/html", {}, 0},
        {"roulette", "text/html", {"kids"}, 7},
        {std::string("text\0casino", 11), "text/html", {}, 6},  // a NUL does not end the body
        {"nothing here", "text/html", {}, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(score(c.body, c.type, c.profiles), c.score) << c.body;
}

TEST_F(KeywordTest, EntriesWithoutKeywordScoreEveryResponseOfTheirType) {
    configure(10, item({{"mimetype", "^image/"}, {"score", "4"}}) +
                      item({{"mimetype", "^$"}, {"score", "2"}}));
    EXPECT_EQ(score("anything", "image/png"), 4);
    EXPECT_EQ(score("anything", "text/html"), 0);
    // A response without a type is tested as the empty text.
    EXPECT_EQ(score("anything", ""), 2);
    // Without a body every applicable entry counts.
    auto c = exchange("image/png");
    EXPECT_EQ(keywords->check(c.get(), nullptr), 4);
}

TEST_F(KeywordTest, LargeScoresSaturate) {
    configure(10, item({{"keyword", "a"}, {"score", "2147483647"}}) +
                      item({{"keyword", "b"}, {"score", "2147483647"}}) +
                      item({{"keyword", "c"}, {"score", "-2147483648"}}) +
                      item({{"keyword", "d"}, {"score", "-2147483648"}}));
    EXPECT_EQ(score("a b"), 2147483647);
    EXPECT_EQ(score("c d"), -2147483647 - 1);
    EXPECT_EQ(score("a b c"), 2147483646);  // the whole sum, then the bound
}

TEST_F(KeywordTest, NothingIsScoredForBypassOffInterfaceOrEncodedBodies) {
    configure(1, item({{"keyword", "casino"}, {"score", "6"}}));
    Filebuf body;
    body.Add("casino");
    auto c = exchange("text/html");
    EXPECT_EQ(keywords->check(c.get(), &body), 6);
    EXPECT_EQ(keywords->check_match(c.get()), 1);

    c->req.bypass = BYPASS_KEYWORDS;
    EXPECT_EQ(keywords->check(c.get(), &body), 0);
    EXPECT_EQ(keywords->check_match(c.get()), 0);

    c = exchange("text/html", false, "http://quillvane.invalid/");
    EXPECT_EQ(keywords->check(c.get(), &body), 0);
    EXPECT_EQ(keyword_buffcheck(c.get(), nullptr), 0);

    // Compressed bytes are never scored: only a body whose coding was removed.
    c = exchange("text/html");
    c->req.response->content_encoding = "gzip";
    EXPECT_EQ(keywords->check(c.get(), &body), 0);
    c->req.response->content_encoding = "identity";
    EXPECT_EQ(keywords->check(c.get(), &body), 6);

    // A body larger than the download buffer, whatever its framing.
    c = exchange("text/html");
    c->general.maxdbuffer = body.size;
    EXPECT_EQ(keywords->check(c.get(), &body), 6);
    c->general.maxdbuffer = body.size - 1;
    EXPECT_EQ(keywords->check(c.get(), &body), 0);

    configure(1, item({{"keyword", "casino"}, {"score", "6"}}), "", false);
    c = exchange("text/html");
    EXPECT_EQ(keywords->check(c.get(), &body), 0);
    EXPECT_EQ(keywords->check_match(c.get()), 0);
}

TEST_F(KeywordTest, BufferingIsAskedOnlyWhenAnEntryCouldScoreTheBody) {
    configure(10, item({{"keyword", "casino"}, {"score", "6"}, {"mimetype", "^text/"}}) +
                      item({{"mimetype", "^image/"}, {"score", "4"}}));
    auto c = exchange("text/html");
    EXPECT_EQ(processors.Execute(STAGE_BUFFCHECK, c.get(), nullptr), 1);
    c = exchange("image/png");  // only an entry without a keyword applies
    EXPECT_EQ(processors.Execute(STAGE_BUFFCHECK, c.get(), nullptr), 0);
    c->req.url_commands.push_back(URL_COMMAND{"score", ""});
    EXPECT_EQ(keyword_buffcheck(c.get(), nullptr), 1);  // the score page needs it
}

TEST_F(KeywordTest, ReachingTheThresholdRefuses) {
    configure(10, item({{"keyword", "casino"}, {"score", "6"}}) +
                      item({{"keyword", "poker"}, {"score", "5"}}) +
                      item({{"keyword", "ten"}, {"score", "10"}}) +
                      item({{"keyword", "bonus"}, {"score", "-6"}}));
    struct Case {
        const char *body;
        int refused;
        const char *score;  // SCORE variable; null: not set
    } cases[] = {
        {"casino poker", 1, "11"},
        {"ten", 1, "10"},  // equality refuses
        {"casino poker bonus", 0, "5"},
        {"casino bonus", 0, nullptr},  // a total of 0 passes at once
        {"poker", 0, "5"},
    };
    for (const Case &item_case : cases) {
        auto c = exchange("text/html", true);
        Filebuf body;
        body.Add(item_case.body);
        EXPECT_EQ(processors.Execute(STAGE_RESPCHECK, c.get(), &body), item_case.refused)
            << item_case.body;
        auto &variables = c->req.variables;
        if (item_case.score) {
            EXPECT_EQ(variables["SCORE"], item_case.score);
            EXPECT_EQ(variables["THRESHOLD"], "10");
        } else {
            EXPECT_EQ(variables.count("SCORE"), 0u);
        }
        std::string out = written();
        if (!item_case.refused) {
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << out;
        EXPECT_NE(out.find("X-Template: blocked\r\n"), std::string::npos);
        EXPECT_EQ(variables["FILTER"], "KeyWord Filter");
        EXPECT_EQ(variables["REASON"],
                  std::string("score: ") + item_case.score + " exceeded threshold: 10");
        EXPECT_EQ(c->log.status, 403);
        EXPECT_EQ(c->log.cache_code, CACHECODE_TCP_DENIED);
        EXPECT_EQ(c->log.peer, "quillvane");
        EXPECT_EQ(c->log.filter, "keyword-filter");
        EXPECT_EQ(c->log.reason, item_case.score);
    }

    configure(10, item({{"keyword", "casino"}, {"score", "60"}}), "nofile");
    auto c = exchange("text/html", true);
    Filebuf body;
    body.Add("casino");
    EXPECT_EQ(keywords->check_and_block(c.get(), &body), Verdict::Answered);
    EXPECT_NE(written().find("X-Template: nofile\r\n"), std::string::npos);
}

TEST_F(KeywordTest, ScoreCommandAnswersWithTheScore) {
    configure(100, item({{"keyword", "casino"}, {"score", "6"}}));
    auto c = exchange("text/html", true);
    Filebuf body;
    body.Add("casino");
    EXPECT_EQ(hooks.Execute(HOOK_PRERESPMOD, c.get(), &body), 0);  // no command
    EXPECT_EQ(written(), "");
    c->req.url_commands.push_back(URL_COMMAND{"score", ""});
    EXPECT_EQ(hooks.Execute(HOOK_PRERESPMOD, c.get(), &body), 1);
    std::string out = written();
    EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << out;
    EXPECT_NE(out.find("Keyword score for a.example/page"), std::string::npos);
    EXPECT_NE(out.find(">6</td>"), std::string::npos) << out;
}

TEST_F(KeywordTest, ALongScanLetsTheOtherFibersOfItsLoopRun) {
    // Patterns the multi-matcher does not take (a look-ahead): each is
    // matched over the whole body, one after the other.
    std::string entries;
    for (int i = 0; i < 400; i++)
        entries += item(
            {{"keyword", one_by_one("absent" + std::to_string(i) + "[0-9]+x")}, {"score", "1"}});
    entries += item({{"keyword", "needle"}, {"score", "7"}});
    configure(100, entries);
    Filebuf body;
    // Every pattern's literal start and its last letter occur all over the
    // page, so that no pattern is ruled out at a glance: each one is tried
    // at every "absent", and the whole scan outlasts a slice on any machine.
    for (int i = 0; i < 20000; i++) body.Add("plain words of an absent page, x ");
    body.Add("needle");

    int other_runs = 0;
    EXPECT_EQ(score_beside_a_fiber(body, other_runs), 7);
    EXPECT_GT(other_runs, 0);  // the scan yielded before it ended
}

TEST_F(KeywordTest, TheOnePassOverALargeBodyLetsTheOtherFibersOfItsLoopRun) {
    // Distinct expressions the multi-matcher takes, found all over a 10 MB
    // page: the engine stops at each of them at every place (each entry is
    // reported once), which takes a while; beside them expressions found
    // nowhere, so that the scan goes on to the end. Their entries need a
    // profile the request lacks, so no entry but the needle's is matched
    // one by one afterwards: the fibers can only have run in turns during
    // the pass itself.
    std::string entries;
    for (int i = 0; i < 100; i++)
        for (std::string keyword :
             {"(absent|q" + std::to_string(i) + "q)", "ne.dl.e." + std::to_string(i)})
            entries += item({{"keyword", keyword}, {"profiles", "nobody"}, {"score", "1"}});
    entries += item({{"keyword", "needle"}, {"score", "7"}});
    configure(100, entries);
    Filebuf body;
    while (body.size < (10u << 20)) body.Add("plain words of an absent page, x ");
    body.Add("needle");

    int other_runs = 0;
    EXPECT_EQ(score_beside_a_fiber(body, other_runs), 7);
    // Scanned in one go, the page would let the other fiber run once, after
    // the pass; in slices it yields every 5 ms of the pass.
    EXPECT_GE(other_runs, 3);
}

// The same entries with their patterns matched in one pass and one by one
// give every body the same score.
TEST_F(KeywordTest, OnePassScoresWhatThePlainScanScores) {
    struct Rule {
        const char *keyword, *mimetype, *score, *profiles = "";
    };
    const Rule rules[] = {
        {"casino", "", "6"},
        {"\\bpoker\\b", "^text/", "5"},
        {"bonus", "", "-4"},
        {"jack(pot)?", "^text/plain", "3"},
        {"roulette", "", "7", "kids"},
        {"(b)\\1", "", "2"},          // a back-reference: PCRE2 only
        {"free(?= spins)", "", "4"},  // a look-ahead: PCRE2 only
        {"", "html", "1"},            // the type alone
    };
    struct Body {
        const char *text, *type;
        std::vector<std::string> profiles;
    };
    const Body bodies[] = {
        {"Casino poker bonus", "text/html", {}},
        {"pokerface jackpot", "text/plain", {}},
        {"roulette and free spins", "text/html", {"kids"}},
        {"roulette and free beer", "application/json", {}},
        {"abba", "", {}},
        {"", "text/html", {}},
    };
    auto entries = [&](bool plain) {
        std::string out;
        for (const Rule &rule : rules) {
            auto pattern = [plain](const char *text) { return plain ? one_by_one(text) : text; };
            out += item({{"keyword", pattern(rule.keyword)},
                         {"mimetype", pattern(rule.mimetype)},
                         {"score", rule.score},
                         {"profiles", rule.profiles}});
        }
        return out;
    };
    std::vector<int> one_pass, plain;
    configure(1000, entries(false));
    for (const Body &body : bodies) one_pass.push_back(score(body.text, body.type, body.profiles));
    configure(1000, entries(true));
    for (const Body &body : bodies) plain.push_back(score(body.text, body.type, body.profiles));
    EXPECT_EQ(one_pass, plain);
    EXPECT_EQ(one_pass, (std::vector<int>{6 + 5 - 4 + 1, 3, 7 + 4 + 1, 0, 2, 1}));
}

}  // namespace
