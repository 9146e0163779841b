// Rewrite rules: every applicable rule in order, the places and content
// types they apply to, the buffering they ask for, and what is never
// rewritten.
#include "policy/rewrite.h"

#include <gtest/gtest.h>

#include "http/processors.h"
#include "support/policy_fixture.h"
#include "util/filebuf.h"
#include "util/interface_host.h"

namespace {

class RewriteTest : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        rewrites = std::make_unique<RewriteSection>();
        rewrite_section = rewrites.get();
    }
    void TearDown() override {
        processors.Remove(rewrite_reqmod);
        processors.Remove(rewrite_respmod);
        processors.Remove(rewrite_buffcheck);
        processors.Remove(rewrite_reqheader);
        processors.Remove(rewrite_respheader);
        rewrite_section = nullptr;
        PolicyFixture::TearDown();
    }
    std::string rule(const std::map<std::string, std::string> &values) {
        return entry(*rewrites, "rule", values);
    }
    void configure(const std::string &rules, bool enabled = true) {
        load(*rewrites, std::string("<rewrite><enabled>") + (enabled ? "true" : "false") +
                            "</enabled>" + rules + "</rewrite>");
    }
    std::unique_ptr<CONNECTION_T> exchange(const std::string &type, const std::string &extra = "") {
        auto c = connection(get_request("http://a.example/page"));
        std::string header = "HTTP/1.1 200 OK\r\n";
        if (!type.empty()) header += "Content-Type: " + type + "\r\n";
        c->req.response = http_header_parse_response(header + extra + "Content-Length: 1\r\n\r\n");
        EXPECT_NE(c->req.response, nullptr);
        return c;
    }
    // Runs the stage function on `text` and returns the result.
    static std::string run(int (*stage)(CONNECTION_T *, Filebuf *), CONNECTION_T *c,
                           const std::string &text, bool with_nul = false) {
        Filebuf buffer;
        buffer.Add(text);
        if (with_nul) buffer.Add("", 1);
        stage(c, &buffer);
        std::string out(buffer.view());
        if (with_nul) {
            EXPECT_TRUE(!out.empty() && out.back() == '\0');
            if (!out.empty()) out.pop_back();
        }
        return out;
    }

    std::unique_ptr<RewriteSection> rewrites;
};

TEST_F(RewriteTest, BodyRulesChainInOrder) {
    configure(rule({{"mimetype", "^text/html"}, {"pattern", "cat"}, {"replacement", "dog"}}) +
              rule({{"mimetype", "^text/html"}, {"pattern", "dog"}, {"replacement", "wolf"}}) +
              rule({{"mimetype", "^text/html"}, {"pattern", "\\s*<script>.*?</script>"}}) +
              rule({{"mimetype", "^text/html"}, {"pattern", "x"}, {"enabled", "false"}}) +
              rule({{"mimetype", "^text/html"}, {"pattern", "a"}, {"profiles", "kids"}}) +
              rule({{"mimetype", "^text/html"}, {"pattern", "a"}, {"applies", "8"}}));
    auto c = exchange("text/html; charset=utf-8");
    EXPECT_EQ(run(rewrite_respmod, c.get(), "A Cat and a cat <script>\nx()</script> end"),
              "A wolf and a wolf end");
    // Another content type is left alone.
    c = exchange("image/png");
    EXPECT_EQ(run(rewrite_respmod, c.get(), "cat"), "cat");
}

TEST_F(RewriteTest, ReplacementInsertsCapturesAndVariablesLiterally) {
    configure(rule({{"pattern", "(\\w+)@(\\w+)"}, {"replacement", "$2 at $1 by @WHO@\\t."}}));
    auto c = exchange("text/plain");
    c->req.variables["WHO"] = "$1\\n";
    EXPECT_EQ(run(rewrite_respmod, c.get(), "mail bob@host now"),
              "mail host at bob by $1\\n\t. now");
}

TEST_F(RewriteTest, BuffersOnlyWhereABodyRuleApplies) {
    configure(rule({{"mimetype", "^text/html"}, {"pattern", "a"}}) +
              rule({{"mimetype", ""}, {"pattern", "a"}, {"applies", "3"}}));
    EXPECT_EQ(rewrite_buffcheck(exchange("text/html").get(), nullptr), 1);
    EXPECT_EQ(rewrite_buffcheck(exchange("image/png").get(), nullptr), 0);
    EXPECT_EQ(rewrite_buffcheck(exchange("").get(), nullptr), 0);

    configure(rule({{"mimetype", "^text/html"}, {"pattern", ""}}));
    EXPECT_EQ(rewrite_buffcheck(exchange("text/html").get(), nullptr), 0);
}

TEST_F(RewriteTest, HeaderRulesRewriteBothHeadersOnlyWithoutAContentType) {
    configure(rule({{"pattern", "^User-Agent:[^\\r\\n]*"},
                    {"replacement", "User-Agent: quiet"},
                    {"applies", "3"}}) +
              rule({{"mimetype", "html"}, {"pattern", "Server"}, {"applies", "3"}}) +
              rule({{"pattern", "^X-Served:[^\\r\\n]*\\r\\n"}, {"applies", "2"}}));
    auto c = exchange("text/html");
    EXPECT_EQ(run(rewrite_reqheader, c.get(),
                  "GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: loud/1.0\r\nServer: s\r\n\r\n", true),
              "GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: quiet\r\nServer: s\r\n\r\n");
    EXPECT_EQ(run(rewrite_respheader, c.get(),
                  "HTTP/1.1 200 OK\r\nX-Served: me\r\nUser-Agent: x\r\n\r\n", true),
              "HTTP/1.1 200 OK\r\nUser-Agent: quiet\r\n\r\n");
}

TEST_F(RewriteTest, HeadersWithControlBytesAreNotRewritten) {
    const char *header = "GET / HTTP/1.1\r\nHost: a\r\nX-Id: 7\r\n\r\n";
    struct Case {
        const char *replacement;
        bool kept;
    };
    const Case cases[] = {
        {"X-Id: 8\\r\\nX-More: 1", false},  // a whole new line is a rewrite
        {"X-Id: 8\\rX-More: 1", true},      // a bare CR is not
        {"X-Id: 8\\a", true},
        {"X-Id: 8\\tz", false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.replacement);
        configure(
            rule({{"pattern", "X-Id:\\ 7"}, {"replacement", test.replacement}, {"applies", "1"}}));
        auto c = exchange("");
        std::string out = run(rewrite_reqheader, c.get(), header, true);
        EXPECT_EQ(out == header, test.kept) << out;
    }
}

TEST_F(RewriteTest, RequestBodies) {
    configure(rule({{"pattern", "secret"}, {"replacement", "public"}, {"applies", "8"}}));
    auto c = connection("POST http://a.example/ HTTP/1.1\r\nContent-Length: 9\r\n\r\n");
    Filebuf body;
    body.Add("a secret!");
    EXPECT_EQ(rewrite_reqmod(c.get(), &body), 0);  // later modifiers still run
    EXPECT_EQ(body.view(), "a public!");

    // A compressed upload is not the text the rule was written for.
    c = connection(
        "POST http://a.example/ HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n\r\n");
    Filebuf packed;
    packed.Add("a secret!");
    rewrite_reqmod(c.get(), &packed);
    EXPECT_EQ(packed.view(), "a secret!");
}

TEST_F(RewriteTest, NothingIsRewritten) {
    std::string rules = rule({{"pattern", "a"}, {"replacement", "b"}});
    struct Case {
        const char *name;
        bool enabled;
        int bypass;
        std::string extra_header;
        std::string host;
        int buffered;
    };
    const Case cases[] = {
        {"disabled section", false, 0, "", "a.example", 0},
        {"bypass", true, BYPASS_REWRITE, "", "a.example", 0},
        // Buffered to be decoded; left as it came when decoding failed.
        {"body still encoded", true, 0, "Content-Encoding: gzip\r\n", "a.example", 1},
        {"web interface", true, 0, "", INTERFACE_HOSTNAME, 0},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        configure(rules, test.enabled);
        auto c = exchange("text/html", test.extra_header);
        c->req.bypass = test.bypass;
        c->req.request->host = test.host;
        EXPECT_EQ(run(rewrite_respmod, c.get(), "aaa"), "aaa");
        EXPECT_EQ(rewrite_buffcheck(c.get(), nullptr), test.buffered);
    }
}

TEST_F(RewriteTest, RewriteDoReportsAppliedRules) {
    configure(rule({{"pattern", "zzz"}, {"applies", "4"}}) +
              rule({{"pattern", ""}, {"applies", "2"}}));
    auto c = exchange("text/html");
    Filebuf text;
    text.Add("abc");
    EXPECT_EQ(rewrites->rewrite_do(c.get(), &text, REWRITE_RESPONSE_BODY), 1);
    EXPECT_EQ(rewrites->rewrite_do(c.get(), &text, REWRITE_RESPONSE_HEADER), 0);
    EXPECT_EQ(rewrites->check_match(c.get(), REWRITE_RESPONSE_HEADER), 0);
    EXPECT_EQ(text.view(), "abc");
}

// The rules the one pass picks against every rule run one by one: the same
// text comes out, for a table of rules (literals, whole patterns, line
// anchors, "." over line ends, white space the extended reading drops, a
// back-reference, rules that match what an earlier one made or lose what it
// took away, empty matches, content types, profiles) over both headers and
// both bodies.
TEST_F(RewriteTest, OnePassRewritesWhatTheRulesOneByOneRewrite) {
    struct Rule {
        const char *pattern, *replacement, *applies, *mimetype = "", *profiles = "";
    };
    const Rule rules[] = {
        {"^User-Agent:[^\\r\\n]*", "User-Agent: quiet", "3"},
        {"quiet", "hushed", "3"},            // matches only what the rule before made
        {"^X-Trace: \\d+ \\r\\n", "", "3"},  // the spaces are not part of it
        {"\\bcat\\b", "dog", "12"},
        {"dog", "wolf", "12", "^text/"},
        {"(\\w)\\1{2}", "<$1>", "15"},  // back-reference: tried on every text
        {"<script>.*?</script>", "", "4"},
        {"^end$", "END", "15"},
        {"x*", "-", "8"},  // empty matches
        {"secret", "[cut]", "15", "", "kids"},
        {"cut\\]", "snip]", "15"},  // only after the profile's rule
        {"Cookie:\\ [^\\r\\n]*\\r\\n", "", "1"},
        {"ab[ ]cd", "AB_CD", "15"},
        {"never-there", "x", "15"},
    };
    auto rules_as = [&](bool one_pass) {
        std::string out;
        for (const Rule &r : rules)
            out += rule({{"pattern", one_pass ? r.pattern : one_by_one(r.pattern)},
                         {"replacement", r.replacement},
                         {"applies", r.applies},
                         {"mimetype", r.mimetype},
                         {"profiles", r.profiles}});
        return out;
    };
    struct Text {
        const char *place;
        int (*stage)(CONNECTION_T *, Filebuf *);
        std::string text;
        bool header;
    };
    const Text texts[] = {
        {"request header", rewrite_reqheader,
         "GET / HTTP/1.1\r\nUser-Agent: loud\r\nX-Trace:42\r\nCookie: a=b\r\nX: aaa secret "
         "ab cd\r\n\r\n",
         true},
        {"response header", rewrite_respheader,
         "HTTP/1.1 200 OK\r\nX-Trace:7\r\nUser-Agent: x\r\nend\r\n\r\n", true},
        {"response body", rewrite_respmod,
         "a cat, a Cat, a cats\n<script>\nx()</script>\nend\nooo secret", false},
        {"request body", rewrite_reqmod, "cat=1&x=2&ab cd&xyz", false},
        {"nothing to do", rewrite_respmod, "", false},
    };
    std::vector<std::string> one_by_one_results;
    for (bool one_pass : {false, true}) {
        configure(rules_as(one_pass));
        size_t at = 0;
        for (const Text &text : texts)
            for (const std::vector<std::string> &profiles :
                 {std::vector<std::string>{}, std::vector<std::string>{"kids"}}) {
                SCOPED_TRACE(std::string(text.place) + (profiles.empty() ? "" : ", kids"));
                auto c = exchange("text/html");
                c->req.profiles.items = profiles;
                std::string out = run(text.stage, c.get(), text.text, text.header);
                if (one_pass)
                    EXPECT_EQ(out, one_by_one_results[at++]);
                else
                    one_by_one_results.push_back(out);
            }
    }
    // Checked by hand.
    EXPECT_EQ(one_by_one_results[0],
              "GET / HTTP/1.1\r\nUser-Agent: hushed\r\nX: <a> secret AB_CD\r\n\r\n");
    EXPECT_EQ(one_by_one_results[5], "a wolf, a wolf, a cats\n\nEND\n<o> [snip]");
}

}  // namespace
