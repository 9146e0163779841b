// Redirect rules: which rule decides, the 302 answer, the re-addressed
// request, Location rewriting, and new URLs that must never be sent.
#include "policy/redirect.h"

#include <gtest/gtest.h>

#include "http/protocol.h"
#include "http/response_filters.h"
#include "http/urlcommand.h"
#include "policy/templates.h"
#include "support/policy_fixture.h"

namespace {

// Owns a template and a redirect section and points the global section pointers at them for the
// code under test. TearDown clears the pointers before the base teardown, and the sections go with
// the fixture.
class RedirectTest : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        templates = std::make_unique<TemplateSection>();
        redirects = std::make_unique<RedirectSection>();
        template_section = templates.get();
        redirect_section = redirects.get();
    }
    void TearDown() override {
        template_section = nullptr;
        redirect_section = nullptr;
        PolicyFixture::TearDown();
    }
    std::string rule(const std::map<std::string, std::string> &values) {
        return entry(*redirects, "rule", values);
    }
    // The section-wide enabled flag is written ahead of the rules. Each call replaces the whole
    // redirect configuration.
    void configure(const std::string &rules, bool enabled = true) {
        load(*redirects, std::string("<redirect><enabled>") + (enabled ? "true" : "false") +
                             "</enabled>" + rules + "</redirect>");
    }
    // A connection whose Location response came from the origin.
    std::unique_ptr<CONNECTION_T> with_location(const std::string &location) {
        auto c = connection(get_request("http://a.example/start"));
        c->req.response = http_header_parse_response("HTTP/1.1 302 Found\r\nLocation: " + location +
                                                     "\r\nContent-Length: 0\r\n\r\n");
        EXPECT_NE(c->req.response, nullptr);
        return c;
    }

    std::unique_ptr<TemplateSection> templates;
    std::unique_ptr<RedirectSection> redirects;
};

TEST_F(RedirectTest, Send302AnswersWithTheExpandedUrlAndNoBody) {
    configure(rule(
        {{"pattern", "^http://old\\.example/(.*)"}, {"replacement", "http://new.example/$1"}}));
    // The second argument is passed in every test that reads written() afterwards. No send302
    // field is given, and the client still gets a 302 answer.
    auto c = connection(get_request("http://old.example/a/b?q=1"), true);
    EXPECT_EQ(redirect_do(c.get(), Direction::REQUEST), Verdict::Answered);
    std::string answer = written();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 302")) << answer;
    // $1 takes everything after the host, "a/b?q=1", so the query string is carried into Location.
    EXPECT_NE(answer.find("Location: http://new.example/a/b?q=1\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n"));
    EXPECT_EQ(c->log.status, 302);
    // The request itself was not changed.
    EXPECT_EQ(c->req.request->host, "old.example");
}

TEST_F(RedirectTest, Send302CarriesTheRequestsUrlCommands) {
    configure(rule({{"pattern", "old\\.example"}, {"replacement", "http://new.example/x"}}));
    auto c = connection(get_request("http://old.example/"), true);
    c->req.url_commands.push_back({"offline", ""});
    c->req.url_commands.push_back({"template", "t1"});
    EXPECT_EQ(redirect_do(c.get(), Direction::REQUEST), Verdict::Answered);
    // Each URL command is written as a label in front of the new host, in the form
    // url_command_create produces.
    EXPECT_NE(written().find("Location: http://xx--offline.xx--template[t1].new.example/x\r\n"),
              std::string::npos);

    // A path-only new URL stays on the host the client asked: nothing to add.
    configure(rule({{"pattern", "old\\.example"}, {"replacement", "/elsewhere"}}));
    c = connection(get_request("http://old.example/"), true);
    c->req.url_commands.push_back({"offline", ""});
    EXPECT_EQ(redirect_do(c.get(), Direction::REQUEST), Verdict::Answered);
    EXPECT_NE(written().find("Location: /elsewhere\r\n"), std::string::npos);
}

TEST_F(RedirectTest, Send302WithAnUnreadBodyClosesTheConnection) {
    configure(rule({{"pattern", "upload"}, {"replacement", "http://new.example/"}}));
    auto c = connection("POST http://old.example/upload HTTP/1.1\r\nContent-Length: 100000\r\n\r\n",
                        true);
    // Marks the 100000-byte body as not yet read. The answer then also closes the connection and
    // clears keepalive_client, so that body is not taken for the next request on a kept-alive
    // connection.
    c->req.request->header_flags |= HEADER_BODY_UNREAD;
    c->keepalive_client = 1;
    EXPECT_EQ(redirect_do(c.get(), Direction::REQUEST), Verdict::Answered);
    EXPECT_EQ(c->keepalive_client, 0);
    std::string answer = written();
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
}

TEST_F(RedirectTest, ReaddressedRequestFetchesTheNewUrl) {
    struct Case {
        const char *name, *request, *replacement, *port;
        std::string proto, host, file, url;
        int port_after, type;
    };
    // A port of "-1" leaves the port to the new URL, or 80 when it has none. "New.Example" comes
    // back lower-case. The rebuilt url always spells out the port, and a request sent in path-only
    // form becomes absolute.
    const Case cases[] = {
        {"absolute", "GET http://old.example/a HTTP/1.1\r\n\r\n", "http://new.example/b$1", "-1",
         "http", "new.example", "/b/a", "http://new.example:80/b/a", 80, HEADER_ABSOLUTE},
        {"with a port in the URL", "GET http://old.example/a HTTP/1.1\r\n\r\n",
         "http://New.Example:8080/c", "-1", "http", "new.example", "/c",
         "http://new.example:8080/c", 8080, HEADER_ABSOLUTE},
        {"port field", "GET http://old.example/a HTTP/1.1\r\n\r\n", "http://new.example/d", "81",
         "http", "new.example", "/d", "http://new.example:81/d", 81, HEADER_ABSOLUTE},
        {"no path", "GET http://old.example/a HTTP/1.1\r\n\r\n", "http://new.example", "-1", "http",
         "new.example", "/", "http://new.example:80/", 80, HEADER_ABSOLUTE},
        {"path only keeps the host", "GET http://old.example/a HTTP/1.1\r\n\r\n", "/p$1", "-1",
         "http", "old.example", "/p/a", "http://old.example:80/p/a", 80, HEADER_ABSOLUTE},
        {"path-only request becomes absolute", "GET /a HTTP/1.1\r\nHost: old.example\r\n\r\n",
         "http://new.example/o$1", "-1", "http", "new.example", "/o/a", "http://new.example:80/o/a",
         80, HEADER_ABSOLUTE},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        configure(rule({{"pattern", "^(?:http://old\\.example)? (/.*)"},
                        {"replacement", test.replacement},
                        {"send302", "false"},
                        {"port", test.port}}));
        auto c = connection(test.request);
        // Gives a request parsed from the path-only form port 80, so the expected port holds for
        // it too.
        if (c->req.request->host.empty()) c->req.request->port = 80;
        EXPECT_EQ(redirect_do(c.get(), Direction::REQUEST), Verdict::Continue);
        const HEADER &request = *c->req.request;
        EXPECT_EQ(request.proto, test.proto);
        EXPECT_EQ(request.host, test.host);
        EXPECT_EQ(request.file, test.file);
        EXPECT_EQ(request.port, test.port_after);
        EXPECT_EQ(request.type, test.type);
        EXPECT_EQ(request.url, test.url);
    }
}

TEST_F(RedirectTest, FirstMatchingRuleDecides) {
    auto readdress = [&](const std::string &pattern, const std::string &host,
                         std::map<std::string, std::string> more = {}) {
        more["pattern"] = pattern;
        more["replacement"] = "http://" + host + "/";
        more["send302"] = "false";
        return rule(more);
    };
    // In order: a pattern that does not match, a disabled rule, a rule for "kids" only, an empty
    // pattern, then two rules that both match.
    configure(readdress("nomatch", "zero") + readdress("example", "off", {{"enabled", "false"}}) +
              readdress("example", "kids", {{"profiles", "kids"}}) + readdress("", "empty") +
              readdress("example", "first") + readdress("example", "second"));
    struct Case {
        std::vector<std::string> profiles;
        const char *host;
    };
    // Without "kids", the first matching enabled rule is "first", and the empty-pattern rule
    // before it is passed over. With "kids", the kids rule comes earlier and decides.
    const Case cases[] = {{{"adults"}, "first"}, {{"kids"}, "kids"}};
    for (const Case &test : cases) {
        auto c = connection(get_request("http://a.example/"));
        c->req.profiles.items = test.profiles;
        EXPECT_EQ(redirect_do(c.get(), Direction::REQUEST), Verdict::Continue);
        EXPECT_EQ(c->req.request->host, test.host);
    }
}

TEST_F(RedirectTest, NothingHappensWhenDisabledBypassedOrOverTheLimit) {
    std::string readdress =
        rule({{"pattern", "example"}, {"replacement", "http://new/"}, {"send302", "false"}});
    // The whole section is disabled, so the matching rule is never tried.
    configure(readdress, false);
    auto c = connection(get_request("http://a.example/"));
    EXPECT_EQ(redirect_do(c.get(), Direction::REQUEST), Verdict::Continue);
    EXPECT_EQ(c->req.request->host, "a.example");

    configure(readdress);
    // The bypass flag keeps the request from being re-addressed even with the section enabled.
    c->req.bypass = BYPASS_REDIRECT;
    EXPECT_EQ(redirect_do(c.get(), Direction::REQUEST), Verdict::Continue);
    EXPECT_EQ(c->req.request->host, "a.example");

    // A URL longer than the rules are tried on is left alone, never cut to
    // a shorter URL that might match (requests are bounded by the target
    // limit; a Location line may be longer).
    configure(rule(
        {{"pattern", "^http://a\\.example/"}, {"replacement", "http://new/"}, {"applyto", "2"}}));
    // The prefix plus REDIRECT_SUBJECT_MAX more characters is longer than the limit on the URL
    // that rules are tried on.
    std::string long_location = "http://a.example/" + std::string(REDIRECT_SUBJECT_MAX, 'x');
    c = with_location(long_location);
    EXPECT_EQ(redirect_do(c.get(), Direction::RESPONSE), Verdict::Continue);
    EXPECT_EQ(c->req.response->location, long_location);
    c = with_location("http://a.example/short");
    EXPECT_EQ(redirect_do(c.get(), Direction::RESPONSE), Verdict::Continue);
    EXPECT_EQ(c->req.response->location, "http://new/");
}

TEST_F(RedirectTest, ApplytoChoosesRequestsOrLocations) {
    // applyto 0 makes the rule rewrite only a Location. With no applyto, as in the last rule
    // below, a Location is left alone. The table test further down shows that 2 covers both.
    configure(rule({{"pattern", "^http://a\\.example/(\\w+)"},
                    {"replacement", "http://b.example/$1"},
                    {"send302", "false"},
                    {"applyto", "0"}}));
    auto c = connection(get_request("http://a.example/page"));
    EXPECT_EQ(redirect_do(c.get(), Direction::REQUEST), Verdict::Continue);
    EXPECT_EQ(c->req.request->host, "a.example");

    c = with_location("http://a.example/there");
    EXPECT_EQ(redirect_do(c.get(), Direction::RESPONSE), Verdict::Continue);
    EXPECT_EQ(c->req.response->location, "http://b.example/there");
    EXPECT_EQ(c->req.request->host, "a.example");

    configure(rule({{"pattern", "a\\.example"}, {"replacement", "http://b.example/"}}));
    c = with_location("http://a.example/there");
    EXPECT_EQ(redirect_do(c.get(), Direction::RESPONSE), Verdict::Continue);
    EXPECT_EQ(c->req.response->location, "http://a.example/there");
}

TEST_F(RedirectTest, EncodingBits) {
    // Bit 2: the pattern is tried on the decoded URL.
    configure(rule({{"pattern", "/a\\ b$"},  // extended mode: a plain blank is ignored
                    {"replacement", "http://new.example/"},
                    {"send302", "false"},
                    {"encoding", "2"}}));
    auto c = connection(get_request("http://a.example/a%20b"));
    EXPECT_EQ(redirect_do(c.get(), Direction::REQUEST), Verdict::Continue);
    EXPECT_EQ(c->req.request->host, "new.example");

    struct Case {
        const char *url;
        int encoding;
        const char *expected;
    };
    // Value 1 escapes the part after the host, turning a blank into "+" and "?" and "=" into their
    // escapes. Value 4 decodes it, and 0 leaves it as it is. A URL without a path, or a path-only
    // URL, is handled too.
    const Case cases[] = {
        {"http://h/a b?x=1", 1, "http://h/a+b%3fx%3d1"},
        {"http://h/a%20b%2Fc", 4, "http://h/a b/c"},
        {"http://h", 1, "http://h"},
        {"/x y", 1, "/x+y"},
        {"http://h/a b", 0, "http://h/a b"},
    };
    for (const Case &test : cases)
        EXPECT_EQ(redirect_path_coding(test.url, test.encoding), test.expected) << test.url;
}

TEST_F(RedirectTest, NewUrlsWithControlBytesAreNeverSent) {
    // The parser refuses escaped control bytes in a request URL; matching the
    // decoded URL and decoding the new path once more turns a doubly escaped
    // line break into a real one.
    configure(rule({{"pattern", "^http://a\\.example/(.*)"},
                    {"replacement", "http://b.example/$1"},
                    {"encoding", "6"}}));
    // Encoding 6 combines 2 and 4: the match is made on the decoded URL and the captured path is
    // decoded once more. A line break written in doubly escaped form thus comes out real in the
    // new URL. The client gets a 400 instead of the 302 carrying it.
    auto c = connection(get_request("http://a.example/x%250d%250aSet-Cookie:%2520a=b"), true);
    EXPECT_EQ(redirect_do(c.get(), Direction::REQUEST), Verdict::Answered);
    std::string answer = written();
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("302"), std::string::npos) << answer;
    EXPECT_EQ(c->log.status, 400);

    configure(rule({{"pattern", "^http://a\\.example/(.*)"},
                    {"replacement", "http://b.example/$1"},
                    {"send302", "false"},
                    {"encoding", "6"}}));
    c = connection(get_request("http://a.example/x%250aHost:%2520evil"), true);
    // With send302 off, the request is still answered, and it is not re-addressed.
    EXPECT_EQ(redirect_do(c.get(), Direction::REQUEST), Verdict::Answered);
    EXPECT_EQ(c->req.request->host, "a.example");

    configure(rule({{"pattern", "^http://a\\.example/(.*)"},
                    {"replacement", "http://b.example/$1"},
                    {"applyto", "0"},
                    {"encoding", "4"}}));
    c = with_location("http://a.example/x%0d%0aSet-Cookie:%20a=b");
    EXPECT_EQ(redirect_do(c.get(), Direction::RESPONSE), Verdict::Continue);
    // For a Location, the rewrite that would put control bytes in is dropped and the origin's
    // Location stays as it was.
    EXPECT_EQ(c->req.response->location, "http://a.example/x%0d%0aSet-Cookie:%20a=b");
}

TEST_F(RedirectTest, CapturesAreInsertedLiterally) {
    // A captured "$2" or backslash is text of the URL, not a reference.
    configure(rule({{"pattern", "^http://a\\.example/(.*)"},
                    {"replacement", "http://b.example/$1"},
                    {"send302", "false"}}));
    // The captured path holds "$2", an escaped backslash and "$$". All of them must reach the new
    // file as text, with no reference expanded.
    auto c = connection(get_request("http://a.example/$2%5cn$$"));
    EXPECT_EQ(redirect_do(c.get(), Direction::REQUEST), Verdict::Continue);
    EXPECT_EQ(c->req.request->file, "/$2%5cn$$");
}

TEST(UrlCommandCreate, WritesEachCommandBeforeTheHost) {
    // No commands give an empty prefix. Each command becomes "xx--" plus its name, then its
    // argument in brackets when it has one, then a dot.
    EXPECT_EQ(url_command_create({}), "");
    EXPECT_EQ(url_command_create({{"offline", ""}, {"template", "x"}}),
              "xx--offline.xx--template[x].");
}

// The rules the one pass tries against every rule tried one by one: the
// same rule decides, for a table of rules (literals, whole patterns, the
// decoded URL, a back-reference, white space the extended reading drops,
// places, profiles) and URLs.
TEST_F(RedirectTest, OnePassPicksTheRuleTheRulesOneByOnePick) {
    // Unset fields give a rule that keeps the URL as it is, applies to requests only and needs no
    // profile.
    struct Rule {
        const char *pattern, *replacement, *encoding = "0", *applyto = "1", *profiles = "";
    };
    const Rule rules[] = {
        {"^http://old\\.example/(.*)", "http://new.example/$1"},
        {"/Admin/", "http://admin.example/", "2"},  // the decoded URL
        {"(\\w+)\\.\\1\\.example", "http://twice.example/"},
        {"\\.png$", "http://img.example/", "0", "0"},  // Locations only
        {"^http:// www \\. (\\w+) \\.org/", "http://$1.org/", "0", "2"},
        {"kids", "http://kids.example/", "0", "1", "kids"},
        {"^https?://[^/]*tracker", "http://null.example/"},
        {"", "http://never.example/"},
    };
    // With one_pass the patterns are written as they stand, and otherwise each goes through
    // one_by_one first.
    auto rules_as = [&](bool one_pass) {
        std::string out;
        for (const Rule &r : rules)
            out += rule({{"pattern", one_pass ? r.pattern : one_by_one(r.pattern)},
                         {"replacement", r.replacement},
                         {"encoding", r.encoding},
                         {"applyto", r.applyto},
                         {"profiles", r.profiles},
                         {"send302", "false"}});
        return out;
    };
    const char *urls[] = {
        "http://old.example/a?b",      "http://x.example/%41dmin/",   "http://x.example/Admin/",
        "http://www.www.example/",     "http://a.example/i.png",      "http://www.good.org/p",
        "http://a.example/kids",       "http://ads.tracker.example/", "http://plain.example/",
        "http://old.example/kids.png",
    };
    // Where the request goes, or where its Location now points.
    auto outcome = [&](const std::string &url, Direction place, bool kids) {
        // A request outcome is the re-addressed URL without its port. A Location outcome is the
        // Location string.
        auto c = place == Direction::REQUEST ? connection(get_request(url)) : with_location(url);
        if (kids) c->req.profiles.items = {"kids"};
        redirect_do(c.get(), place);
        if (place == Direction::RESPONSE) return c->req.response->location;
        const HEADER &request = *c->req.request;
        return request.proto + "://" + request.host + request.file;
    };
    std::vector<std::string> one_by_one_results;
    // The pass of single patterns runs first and records its outcomes. The one-pass run then
    // compares its outcome at each index with the recorded one.
    for (bool one_pass : {false, true}) {
        configure(rules_as(one_pass));
        size_t at = 0;
        for (const char *url : urls)
            for (Direction place : {Direction::REQUEST, Direction::RESPONSE})
                for (bool kids : {false, true}) {
                    SCOPED_TRACE(std::string(url) +
                                 (place == Direction::REQUEST ? " request" : " location") +
                                 (kids ? ", kids" : ""));
                    std::string out = outcome(url, place, kids);
                    if (one_pass)
                        EXPECT_EQ(out, one_by_one_results[at++]);
                    else
                        one_by_one_results.push_back(out);
                }
    }
    // Checked by hand (request, no profile).
    EXPECT_EQ(one_by_one_results[0], "http://new.example/a?b");
    EXPECT_EQ(one_by_one_results[4], "http://admin.example/");
    EXPECT_EQ(one_by_one_results[12], "http://twice.example/");
    EXPECT_EQ(one_by_one_results[4 * 5], "http://good.org/");
    EXPECT_EQ(one_by_one_results[4 * 5 + 2], "http://good.org/");  // Locations too
    EXPECT_EQ(one_by_one_results[4 * 6 + 1], "http://kids.example/");
}

}  // namespace
