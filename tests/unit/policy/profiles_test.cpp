// Profile rules, the profile test every rule uses, and the general rules that
// follow each profile evaluation.
#include "policy/profiles.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/fields/general.h"
#include "log/logentry.h"
#include "policy/general.h"
#include "support/policy_fixture.h"
#include "util/clock.h"
#include "util/html.h"
#include "util/settings.h"

namespace {

using Profiles = std::vector<std::string>;

// Each case gives the profiles a request has, the profile list a rule asks for, and what
// profile_find returns. The cases show the rules: an empty want list matches anything, an empty
// have list matches nothing else, and the first entry that names a profile in the have list
// decides. For {"a","b"} against {"!a","b"}, "!a" names "a" first and gives 0. If nothing is
// named, a list that held a negation gives 1 and a list of plain names gives 0.
TEST(ProfileFind, FirstNamedProfileDecides) {
    struct Case {
        Profiles have;
        Profiles want;
        int expected;
    } cases[] = {
        {{}, {}, 1},                   // empty want matches
        {{"a"}, {}, 1},                //
        {{}, {"a"}, 0},                // empty have never matches...
        {{}, {"!a"}, 0},               // ...not even a negation-only list
        {{"a"}, {"a"}, 1},             //
        {{"a"}, {"b"}, 0},             //
        {{"b"}, {"!a"}, 1},            // negations alone match other profiles
        {{"a"}, {"!a"}, 0},            //
        {{"a", "b"}, {"!a", "b"}, 0},  // the negated entry comes first and decides
        {{"a", "b"}, {"b", "!a"}, 1},  //
        {{"c"}, {"!a", "b"}, 1},       // a negation seen, nothing named
        {{"ab"}, {"a"}, 0},            // names are compared whole
        {{"A"}, {"a"}, 0},             // and exactly
    };
    for (const Case &c : cases) {
        // The label names both lists, so a failing case in the loop shows which input it was.
        std::string label = testing::PrintToString(c.have) + " / " + testing::PrintToString(c.want);
        StringList have, want;
        have.items = c.have;
        want.items = c.want;
        EXPECT_EQ(profile_find(have, want), c.expected) << label;
    }
}

// Sunday 2026-12-13 12:00 in New York; the tests run with TZ=America/New_York.
time_t fake_now = 0;
// Once SetUp installs this as the clock source, every rule that reads the time gets whatever
// fake_now holds, so a test picks the moment by setting fake_now first.
time_t fake_clock() {
    return fake_now;
}

// Turns local calendar fields into a time_t with mktime: the year counts from 1900 and the month
// from 0, so (2026, 12, 9) becomes tm_year 126, tm_mon 11. tm_isdst = -1 lets mktime decide
// whether daylight saving applies, so the hour is not shifted on either side of a change.
time_t local_time(int year, int month, int day, int hour, int minute) {
    struct tm when = {};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_isdst = -1;
    return mktime(&when);
}

// Owns a general and a profile section and points the global section pointers at them, so the code
// under test finds this test's configuration. SetUp runs the base first, and TearDown clears the
// pointers and the clock source before the base teardown. The sections themselves go with the
// fixture.
class ProfilesTest : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        general = std::make_unique<GeneralSection>();
        profiles = std::make_unique<ProfileSection>();
        // The globals borrow from the unique_ptrs below, and TearDown sets them to null before the
        // owners are destroyed, so no global is left pointing at a freed section.
        general_section = general.get();
        profile_section = profiles.get();
        fake_now = local_time(2026, 12, 9, 12, 0);  // a Wednesday noon
        clock_set_source(fake_clock);
    }
    void TearDown() override {
        clock_set_source(nullptr);
        general_section = nullptr;
        profile_section = nullptr;
        PolicyFixture::TearDown();
    }
    // Builds one <profile> entry from field/value pairs. configure wraps the entries in <profiles>
    // and loads them, replacing every earlier rule.
    std::string rule(const std::map<std::string, std::string> &values) {
        return entry(*profiles, "profile", values);
    }
    void configure(const std::string &rules) {
        load(*profiles, "<profiles>" + rules + "</profiles>");
    }
    // The list is cleared first, so the result is what one evaluation gives on its own.
    // profiles_update by itself adds to whatever the request already has, as the end of the next
    // test shows.
    Profiles evaluate(CONNECTION_T &c) {
        c.req.profiles.clear();
        profiles->profiles_update(&c);
        return c.req.profiles.items;
    }

    std::unique_ptr<GeneralSection> general;
    std::unique_ptr<ProfileSection> profiles;
};

// The first rule adds "web" twice and "site", but a profile already present is skipped, so only
// web, site result. The disabled rule never fires, and the ftp and port rules test other parts of
// the request.
TEST_F(ProfilesTest, RulesGiveAndTakeProfilesInOrder) {
    configure(rule({{"host", "example\\.com$"}, {"addprofiles", "web,web,site"}}) +
              rule({{"profiles", "site"},
                    {"file", "^/admin"},
                    {"addprofiles", "admin"},
                    {"removeprofiles", "web"}}) +
              rule({{"enabled", "false"}, {"addprofiles", "never"}}) +
              rule({{"protocol", "^ftp$"}, {"addprofiles", "ftp"}}) +
              rule({{"ports", "8000-8080"}, {"addprofiles", "highport"}}));

    auto c = connection(get_request("http://www.Example.com/admin/x"));
    // Trace: the host rule gives web, site even though the URL spells the host "Example". The
    // second rule needs "site" and the path starts /admin, so it adds admin and removes web. Port
    // 80 lies outside 8000-8080.
    EXPECT_EQ(evaluate(*c), (Profiles{"site", "admin"}));
    // The log joins the applied profiles with commas, and it records "-" when there are none, as
    // the other.org request below shows.
    EXPECT_EQ(c->log.applied_profiles, "site,admin");

    c = connection(get_request("http://example.com:8080/index.html"));
    // Port 8080 falls inside the inclusive range 8000-8080, and /index.html is not an admin path,
    // so web stays.
    EXPECT_EQ(evaluate(*c), (Profiles{"web", "site", "highport"}));

    c = connection(get_request("http://other.org/"));
    EXPECT_EQ(evaluate(*c), Profiles{});
    EXPECT_EQ(c->log.applied_profiles, "-");

    // Evaluations accumulate: a profile already present is not added twice,
    // and a removal takes every occurrence.
    c = connection(get_request("http://example.com/"));
    // A list set by hand, with a duplicate, and no clearing before the update: rule one adds only
    // "site", because "web" is already there. The reloaded rule set then holds only the removal,
    // which strips both copies of "web".
    c->req.profiles.items = {"web", "x", "web"};
    profiles->profiles_update(c.get());
    EXPECT_EQ(c->req.profiles.items, (Profiles{"web", "x", "web", "site"}));
    configure(rule({{"removeprofiles", "web"}}));
    profiles->profiles_update(c.get());
    EXPECT_EQ(c->req.profiles.items, (Profiles{"x", "site"}));
}

TEST_F(ProfilesTest, NegatedProfileListsAndUrlCommands) {
    // The first rule applies to any request that has profiles and none of them is "a". The second
    // applies when the request carries any of the listed URL commands.
    configure(rule({{"profiles", "!a"}, {"addprofiles", "nota"}}) +
              rule({{"urlcommands", "bypass,nocache"}, {"addprofiles", "commanded"}}));
    auto c = connection(get_request("http://h/"));
    c->req.profiles.items = {"b"};
    profiles->profiles_update(c.get());
    EXPECT_EQ(c->req.profiles.items, (Profiles{"b", "nota"}));

    c->req.profiles.items = {"a"};
    profiles->profiles_update(c.get());
    EXPECT_EQ(c->req.profiles.items, (Profiles{"a"}));

    // evaluate clears the list first, so no profile is present and the "!a" rule stays off, as in
    // the profile_find table.
    EXPECT_EQ(evaluate(*c), Profiles{});  // no profiles at all: a negation does not apply

    c->req.url_commands.push_back({"nocache", ""});
    // The request carries "nocache", one of the two commands listed, which is enough. Replacing
    // the commands with "other" below takes the profile away again.
    EXPECT_EQ(evaluate(*c), Profiles{"commanded"});
    c->req.url_commands = {{"other", ""}};
    EXPECT_EQ(evaluate(*c), Profiles{});
}

// Before a response exists, the mimetype and responseheader rules do not fire. The request-header
// rule does, because the request that get_request builds carries the header it looks for.
TEST_F(ProfilesTest, ResponseRulesWaitForTheResponse) {
    configure(rule({{"mimetype", "^image/"}, {"addprofiles", "image"}}) +
              rule({{"responseheader", "X-Secret: yes"}, {"addprofiles", "secret"}}) +
              rule({{"requestheader", "User-Agent: test"}, {"addprofiles", "tested"}}));
    auto c = connection(get_request("http://h/p.png"));
    EXPECT_EQ(evaluate(*c), Profiles{"tested"});

    c->req.response = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nX-Secret: yes\r\n\r\n");
    // ASSERT rather than EXPECT stops the test here, so a failed parse does not lead into an
    // evaluation against a null response.
    ASSERT_NE(c->req.response, nullptr);
    // The profiles come in rule order, not in the order the data arrived: image and secret come
    // before tested.
    EXPECT_EQ(evaluate(*c), (Profiles{"image", "secret", "tested"}));
}

// The same rules with their patterns matched in one pass and one by one give
// every request the same profiles, also where a rule needs a profile an
// earlier rule added or took away.
TEST_F(ProfilesTest, OnePassGivesWhatThePlainScanGives) {
    // remove and profiles default to empty, so a table row may leave them out.
    struct Rule {
        const char *field, *pattern, *add, *remove = "", *profiles = "";
    };
    // Several rules depend on what an earlier rule gave or took away. The admin and png rules need
    // "site", the xy rule removes "site", the mimetype rule needs "tested" to be absent, the
    // secret rule removes "admin", and the png rule removes "everyone", which the empty host
    // pattern gives to every request.
    const Rule rules[] = {
        {"host", "example\\.com$", "site"},
        {"file", "^/admin", "admin", "", "site"},
        {"host", "(w)\\1", "doubled"},  // a back-reference: PCRE2 only
        {"protocol", "^ftp$", "ftp"},
        {"file", "/x(?=y)", "xy", "site"},  // a look-ahead: PCRE2 only
        {"requestheader", "User-Agent: test", "tested"},
        {"mimetype", "^image/", "image", "", "!tested"},
        {"responseheader", "X-Secret: yes", "secret", "admin"},
        {"host", "", "everyone"},
        {"file", "\\.png$", "png", "everyone", "site"},
    };
    const char *const urls[] = {"http://www.example.com/admin/x.png", "http://wwwx.org/xy",
                                "ftp://files.example.com/pub", "http://example.com/p.png",
                                "http://other.org/"};
    // With plain set, each pattern goes through the fixture's one_by_one before it is written into
    // the rule, and otherwise it is used as it stands. The two rule sets differ only in that.
    auto rules_text = [&](bool plain) {
        std::string out;
        for (const Rule &r : rules)
            out += rule({{r.field, plain ? one_by_one(r.pattern) : r.pattern},
                         {"addprofiles", r.add},
                         {"removeprofiles", r.remove},
                         {"profiles", r.profiles}});
        return out;
    };
    // Results come out URL by URL, first without a response and then with one. So index 2*i is URL
    // i without a response and 2*i+1 is the same URL with one.
    auto profiles_of = [&](bool plain) {
        configure(rules_text(plain));
        std::vector<Profiles> out;
        for (const char *url : urls)
            for (bool with_response : {false, true}) {
                auto c = connection(get_request(url));
                if (with_response)
                    c->req.response = http_header_parse_response(
                        "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nX-Secret: yes\r\n\r\n");
                out.push_back(evaluate(*c));
            }
        return out;
    };
    std::vector<Profiles> one_pass = profiles_of(false);
    EXPECT_EQ(one_pass, profiles_of(true));
    // A few by hand, so that both cannot agree on nonsense.
    EXPECT_EQ(one_pass[0], (Profiles{"site", "admin", "doubled", "tested", "png"}));
    // Same URL with the response: mimetype is skipped because "tested" is present, and the secret
    // rule adds secret and removes admin.
    EXPECT_EQ(one_pass[1], (Profiles{"site", "doubled", "tested", "secret", "png"}));
    // wwwx.org matches no example host, so site is never given and png does not apply. "/xy"
    // satisfies the look-ahead, and everyone stays.
    EXPECT_EQ(one_pass[2], (Profiles{"doubled", "xy", "tested", "everyone"}));
}

// A connection keeps what the patterns made of its request for the next
// evaluation: every later one, as its request changes on the way or the next
// request comes, gives what a connection evaluated for the first time gives.
TEST_F(ProfilesTest, AConnectionEvaluatedAgainFollowsItsRequest) {
    configure(rule({{"host", "example\\.com$"}, {"addprofiles", "site"}}) +
              rule({{"file", "^/admin"}, {"addprofiles", "admin"}}) +
              rule({{"protocol", "^ftp$"}, {"addprofiles", "ftp"}}) +
              rule({{"requestheader", "User-Agent: other"}, {"addprofiles", "other"}}) +
              rule({{"mimetype", "^image/"}, {"addprofiles", "image"}}));
    const std::string image = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n";
    // Each step changes the kept connection and names the profiles that both the kept and a
    // freshly built connection must then get.
    struct Step {
        const char *what;
        std::function<void(CONNECTION_T &)> change;
        Profiles expected;
    } steps[] = {
        {"first request", [](CONNECTION_T &) {}, {"site", "admin"}},
        {"the same again", [](CONNECTION_T &) {}, {"site", "admin"}},
        {"host set in place",
         [](CONNECTION_T &c) { c.req.request->host = "other.org"; },
         {"admin"}},
        {"file set in place", [](CONNECTION_T &c) { c.req.request->file = "/"; }, {}},
        {"scheme set in place", [](CONNECTION_T &c) { c.req.request->proto = "ftp"; }, {"ftp"}},
        {"header text set in place",
         [](CONNECTION_T &c) { c.req.request->raw = "User-Agent: other\r\n\r\n"; },
         {"ftp", "other"}},
        {"a response came",
         [&](CONNECTION_T &c) { c.req.response = http_header_parse_response(image); },
         {"ftp", "other", "image"}},
        {"the next request",
         [](CONNECTION_T &c) {
             c.req.response.reset();
             c.req.request = http_header_parse_request(get_request("http://example.com/x"));
         },
         {"site"}},
        {"the rules reloaded",
         [&](CONNECTION_T &) {
             configure(rule({{"host", "\\.com$"}, {"addprofiles", "com"}}));
         },
         {"com"}},
    };
    // kept is evaluated again after every change, so anything it remembers from earlier matching
    // must follow the changed host, file, scheme, header text, response, request or rule set.
    // Otherwise it would drift from first, which copies only the current headers.
    auto kept = connection(get_request("http://www.example.com/admin/"));
    for (const Step &step : steps) {
        step.change(*kept);
        // The URL is never used, because the request header is replaced at once by a copy of
        // kept's.
        auto first = connection(get_request("http://unused/"));
        first->req.request = std::make_unique<HEADER>(*kept->req.request);
        // The response is copied only when kept has one, because dereferencing an empty pointer is
        // undefined.
        if (kept->req.response) first->req.response = std::make_unique<HEADER>(*kept->req.response);
        EXPECT_EQ(evaluate(*kept), step.expected) << step.what;
        EXPECT_EQ(evaluate(*first), step.expected) << step.what;
    }
}

// The proxyname pattern is tried on the general section's hostname unless proxyhost is set, in
// which case proxyhost is used instead. proxyhost is a global, so it is cleared at the end to keep
// it out of later tests.
TEST_F(ProfilesTest, ProxyNameComesFromTheCommandLineOrTheGeneralSection) {
    configure(rule({{"proxyname", "^gate\\."}, {"addprofiles", "gate"}}));
    load(*general, "<general><hostname>gate.example</hostname></general>");
    auto c = connection(get_request("http://h/"));
    EXPECT_EQ(evaluate(*c), Profiles{"gate"});
    proxyhost = "other.example";
    EXPECT_EQ(evaluate(*c), Profiles{});
    proxyhost.clear();
}

TEST_F(ProfilesTest, TimeRanges) {
    // Weekdays 1-5 and hours 9-17 without minutes: one span from Monday
    // 09:00 to Friday 17:59, or, per component, 09:00-17:59 on weekdays.
    std::map<std::string, std::string> office = {
        {"weekday", "1,5"}, {"hour", "9,17"}, {"addprofiles", "office"}};
    // Both rules have the same weekday and hour fields and differ only in alltime and in the
    // profile they add, so each case shows which reading matched.
    std::map<std::string, std::string> span = office;
    span["alltime"] = "false";
    std::map<std::string, std::string> daily = office;
    daily["alltime"] = "true";
    daily["addprofiles"] = "daily";
    configure(rule(span) + rule(daily));

    struct Case {
        time_t when;
        Profiles expected;
    } cases[] = {
        {local_time(2026, 12, 9, 12, 0), {"office", "daily"}},    // Wednesday noon
        {local_time(2026, 12, 9, 23, 30), {"office"}},            // Wednesday night: only the span
        {local_time(2026, 12, 13, 12, 0), {}},                    // Sunday
        {local_time(2026, 12, 7, 9, 0), {"office", "daily"}},     // Monday 09:00
        {local_time(2026, 12, 7, 8, 59), {}},                     // Monday before nine
        {local_time(2026, 12, 11, 17, 59), {"office", "daily"}},  // Friday 17:59
        {local_time(2026, 12, 11, 18, 0), {}},                    // Friday 18:00
    };
    for (const Case &c : cases) {
        // fake_now is set before the connection is built and evaluated, so the rules read this
        // case's time. ctime labels a failure with the moment tested.
        fake_now = c.when;
        auto conn = connection(get_request("http://h/"));
        EXPECT_EQ(evaluate(*conn), c.expected) << ctime(&c.when);
    }
}

// Adds general_rule, which builds a <rule> entry of the general section, the counterpart of rule()
// for profile entries.
class GeneralTest : public ProfilesTest {
  protected:
    std::string general_rule(const std::map<std::string, std::string> &values) {
        return entry(*general, "rule", values);
    }
};

TEST_F(GeneralTest, WithoutRulesDefaultsApply) {
    auto c = connection(get_request("http://h/"));
    // The return value matches the connect time-out: 60 here by default, and 5 or 120 in the next
    // test where a rule sets ctimeout. The other two time-outs are written into the connection.
    EXPECT_EQ(general->set_general_properties(c.get()), 60);
    EXPECT_EQ(c->timeout, 60);
    EXPECT_EQ(c->keepalive_timeout, 60);
    EXPECT_EQ(general->maxubuffer_get(c.get()), 0u);
    EXPECT_EQ(general->maxdbuffer_get(c.get()), 0u);
    EXPECT_EQ(general->via_get(c.get()), 0);
    EXPECT_EQ(general->xforwardedfor_get(c.get()), 0);
    EXPECT_EQ(general->compressout_get(c.get()), 0);
    EXPECT_EQ(general->compressin_get(c.get()), 0);
    EXPECT_EQ(general->encodemime_check(c.get(), "text/html"), 0);
    // CONNECT goes to the default ports only (443 in the schema).
    EXPECT_EQ(general->cportrange_check(c.get(), 443), 1);
    EXPECT_EQ(general->cportrange_check(c.get(), 8443), 0);
    // Nobody's X-Forwarded-For is believed by default.
    EXPECT_EQ(general->trustedproxy_check("127.0.0.1"), 0);
}

// The first rule is disabled and the second needs the profile "slow", which the first request
// lacks. So the third rule, which has no conditions, supplies every value checked below, including
// sizes written as "2M" and "64k".
TEST_F(GeneralTest, FirstFittingRuleGivesEveryValue) {
    load(*general,
         "<general><linelength>7</linelength><trustedproxies>10.0.0.1-10.0.0.9</trustedproxies>" +
             general_rule({{"enabled", "false"}, {"ctimeout", "1"}}) +
             general_rule({{"profiles", "slow"},
                           {"ctimeout", "120"},
                           {"timeout", "300"},
                           {"keeptimeout", "30"},
                           {"cportrange", "443,8443"}}) +
             general_rule({{"ctimeout", "5"},
                           {"timeout", "6"},
                           {"keeptimeout", "7"},
                           {"maxdbuffer", "2M"},
                           {"maxubuffer", "64k"},
                           {"bufferwait", "9"},
                           {"cportrange", "443"},
                           {"encodemime", "^text/"},
                           {"compressout", "true"},
                           {"compressin", "forced"},
                           {"xforwardedfor", "true"},
                           {"via", "true"}}) +
             "</general>");
    EXPECT_EQ(general->linelength_get(), 7);
    // The line length reaches HTML escaping at once: words break every 7 characters.
    EXPECT_EQ(string_to_html("abcdefghij", HTML_NEWLINES), "abcdefg<br>hij");
    EXPECT_EQ(general->trustedproxy_check("10.0.0.5"), 1);
    EXPECT_EQ(general->trustedproxy_check("10.0.0.10"), 0);
    EXPECT_EQ(general->trustedproxy_check("not an address"), 0);

    auto c = connection(get_request("http://h/"));
    EXPECT_EQ(general->set_general_properties(c.get()), 5);
    EXPECT_EQ(c->timeout, 6);
    EXPECT_EQ(c->keepalive_timeout, 7);
    // "2M" becomes 2 * 1024 * 1024 = 2097152 and "64k" becomes 65536, so the suffixes count in
    // powers of 1024.
    EXPECT_EQ(general->maxdbuffer_get(c.get()), 2u * 1024 * 1024);
    EXPECT_EQ(general->maxubuffer_get(c.get()), 64u * 1024);
    EXPECT_EQ(general->bufferwait_get(c.get()), 9);
    EXPECT_EQ(general->cportrange_check(c.get(), 443), 1);
    EXPECT_EQ(general->cportrange_check(c.get(), 8443), 0);
    // The pattern ^text/ matches "TEXT/html", so the MIME type is matched without regard to case.
    EXPECT_EQ(general->encodemime_check(c.get(), "TEXT/html"), 1);
    EXPECT_EQ(general->encodemime_check(c.get(), "image/png"), 0);
    EXPECT_EQ(general->compressout_get(c.get()), 1);
    EXPECT_EQ(general->compressin_get(c.get()), GENERAL_COMPRESSIN_FORCED);
    EXPECT_EQ(general->xforwardedfor_get(c.get()), 1);
    EXPECT_EQ(general->via_get(c.get()), 1);

    // A profile rule that gives "slow" switches the request to the second
    // rule at its next evaluation.
    configure(rule({{"host", "^slow\\."}, {"addprofiles", "slow"}}));
    c = connection(get_request("http://slow.example/"));
    // profiles_update applies the general rule again after it gives "slow": it returns the second
    // rule's connect time-out and sets the other time-outs and the wider CONNECT port list.
    EXPECT_EQ(profiles->profiles_update(c.get()), 120);
    EXPECT_EQ(c->connect_timeout, 120);
    EXPECT_EQ(c->timeout, 300);
    EXPECT_EQ(c->keepalive_timeout, 30);
    EXPECT_EQ(general->cportrange_check(c.get(), 8443), 1);
}

TEST_F(GeneralTest, ForwardedForIsBelievedFromTrustedProxiesOnly) {
    // Builds a request with the given X-Forwarded-For header, sets the connecting address, and
    // returns the address client_address settles on.
    auto with = [&](const std::string &ip, const std::string &xff) {
        auto c = connection("GET http://h/ HTTP/1.1\r\nX-Forwarded-For: " + xff + "\r\n\r\n");
        c->ip = ip;
        return general->client_address(c.get());
    };
    EXPECT_EQ(with("10.0.0.5", "1.1.1.1"), "10.0.0.5");  // nobody is trusted by default
    load(*general, "<general><trustedproxies>10.0.0.1-10.0.0.9</trustedproxies></general>");
    EXPECT_EQ(with("10.0.0.5", "1.1.1.1"), "1.1.1.1");
    // Only the last entry counts, and its trailing blank is dropped. When that last entry is not
    // an address, or is empty after a trailing comma, the connecting address is used.
    EXPECT_EQ(with("10.0.0.5", "6.6.6.6, 2.2.2.2 "), "2.2.2.2");  // what the proxy saw
    EXPECT_EQ(with("10.0.0.5", "not-an-address"), "10.0.0.5");
    EXPECT_EQ(with("10.0.0.5", "1.1.1.1,"), "10.0.0.5");
    EXPECT_EQ(with("10.0.0.10", "1.1.1.1"), "10.0.0.10");
}

// A file that leaves fields out (written for an older schema) gets the
// schema's values for them: CONNECT still reaches 443 only, and a rule
// without its own ports or time-outs uses the defaults.
TEST_F(GeneralTest, FieldsLeftOutOfTheFileTakeTheSchemaValues) {
    // The one rule sets only enabled and via, so its time-outs and CONNECT ports come from the
    // schema, as the checks below show.
    load(*general,
         "<general><hostname>gate.example</hostname>"
         "<rule><enabled>true</enabled><via>true</via></rule></general>");
    auto c = connection(get_request("http://h/"));
    EXPECT_EQ(general->hostname_get(), "gate.example");
    EXPECT_EQ(general->via_get(c.get()), 1);
    EXPECT_EQ(general->set_general_properties(c.get()), 60);
    EXPECT_EQ(general->cportrange_check(c.get(), 443), 1);
    EXPECT_EQ(general->cportrange_check(c.get(), 25), 0);
    EXPECT_EQ(general->cportrange_check(c.get(), 8443), 0);

    // Even a general section with no content keeps CONNECT limited to 443.
    load(*general, "<general/>");
    EXPECT_EQ(general->cportrange_check(c.get(), 443), 1);
    EXPECT_EQ(general->cportrange_check(c.get(), 25), 0);
}

TEST_F(GeneralTest, ShippedConfigurationGivesOrdinaryValues) {
    tinyxml2::XMLDocument shipped;
    // Loads the configuration file from the install's etc directory, and ASSERT stops the test if
    // it cannot be read.
    ASSERT_EQ(shipped.LoadFile(QV_ETC_DIR "quillvane.xml"), tinyxml2::XML_SUCCESS);
    general->load(shipped, 1);
    auto c = connection(get_request("http://h/"));
    EXPECT_EQ(general->poolsize_get(), 20);
    EXPECT_EQ(general->hostname_get(), "localhost");
    EXPECT_EQ(general->set_general_properties(c.get()), 60);
    EXPECT_EQ(general->via_get(c.get()), 1);
    EXPECT_EQ(general->compressin_get(c.get()), GENERAL_COMPRESSIN_AUTO);
    // 4u << 20 is 4 MiB and 1u << 20 is 1 MiB.
    EXPECT_EQ(general->maxdbuffer_get(c.get()), 4u << 20);
    EXPECT_EQ(general->maxubuffer_get(c.get()), 1u << 20);
    EXPECT_EQ(general->cportrange_check(c.get(), 443), 1);
    EXPECT_EQ(general->cportrange_check(c.get(), 25), 0);
    EXPECT_EQ(general->trustedproxy_check("127.0.0.1"), 0);
}

}  // namespace
