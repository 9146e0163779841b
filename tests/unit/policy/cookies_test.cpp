// Cookie values taken apart and written back, expiry dates, the cookie
// filter's decisions and the header writer's pass over cookie lines.
#include "policy/cookies.h"

#include <gtest/gtest.h>

#include "http/http_header.h"
#include "support/log_capture.h"
#include "support/policy_fixture.h"
#include "util/clock.h"
#include "util/times.h"

namespace {

// Parses one header value and returns the text Build makes of it, so each case checks parsing and
// rebuilding in one call. The value is read as a Set-Cookie line unless CookieLine::Request asks
// for a Cookie line.
std::string rebuilt(const std::string &value, CookieLine line = CookieLine::Response) {
    return CookieHeader(value, line).Build();
}

// Each case gives a Set-Cookie value and the exact text Build must return. An empty expected text
// means the value held no name=value pair, as in the last three cases, where only attributes or
// nothing at all came in.
TEST(CookieHeaderTest, SetCookieKeepsWhatTheClientReads) {
    struct Case {
        const char *value, *built;
    } cases[] = {
        // Attribute names in lower case after the pairs, in a fixed order;
        // the client-only attributes follow as they came.
        {"a=1; Path=/; HttpOnly; Secure", "a=1; path=/; HttpOnly; Secure"},
        {"id=x; Max-Age=3600; Domain=.example.com; SameSite=Lax; Partitioned",
         "id=x; domain=.example.com; Max-Age=3600; SameSite=Lax; Partitioned"},
        {"$Version=1; a=b; $Path=/x; $Domain=h", "a=b; domain=h; path=/x; version=1"},
        {"  a = 1 ;path=/p ; ", "a=1; path=/p"},
        // Empty values: a cookie is kept, an attribute says nothing.
        {"empty=; Path=", "empty="},
        {"a=1; Unknown; Priority=High", "a=1; Priority=High"},
        // A ";" ends a part even inside quotes, as at the client.
        {"a=\"x; y\"", "a=\"x"},
        // No cookie at all: nothing to rebuild (the writer keeps the line).
        {"", ""},
        {"Secure; HttpOnly", ""},
        {"Path=/", ""},
    };
    // The streamed value names the failing case, because a table loop otherwise reports only the
    // assertion's own line.
    for (const Case &c : cases) EXPECT_EQ(rebuilt(c.value), c.built) << c.value;
}

// On a request line every part is a cookie. Names such as path, version, domain, expires and
// Secure, and names starting with "$", stay pairs in their order and spelling and are not read as
// attributes.
TEST(CookieHeaderTest, RequestLineHoldsOnlyCookies) {
    struct Case {
        const char *value, *built;
    } cases[] = {
        {"a=1; b=2", "a=1; b=2"},
        {"path=/x; version=3; domain=d; expires=soon",
         "path=/x; version=3; domain=d; expires=soon"},
        {"flag; e=; $Version=1", "flag; e=; $Version=1"},
        {"Secure=yes", "Secure=yes"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rebuilt(c.value, CookieLine::Request), c.built) << c.value;
    // Two pairs and no domain show that the Request direction skips attribute parsing. Masked
    // keeps each name and replaces each value with [hidden], which is the form the header filter's
    // log lines use for cookies.
    CookieHeader cookie("sid=secret; theme=dark", CookieLine::Request);
    ASSERT_EQ(cookie.pairs.size(), 2u);
    EXPECT_EQ(cookie.Masked(), "sid=[hidden]; theme=[hidden]");
    EXPECT_TRUE(cookie.domain.empty());
}

// Each date follows "Expires=" on a response line and must come back in one form: two-digit day,
// dashes, four-digit year and GMT. Two-digit years split at 69: "69" reads as 1969 and "68" as
// 2068. The weekday written is the one the date falls on, so "Thu, 01-Jan-14" returns as Wed. The
// January 2038 case lies one second past the largest signed 32-bit time_t value and must still
// round-trip.
TEST(CookieHeaderTest, ExpiryDatesInEveryForm) {
    struct Case {
        const char *date, *built;
    } cases[] = {
        {"Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21-Oct-2015 07:28:00 GMT"},
        {"Wednesday, 21-Oct-15 07:28:00 GMT", "Wed, 21-Oct-2015 07:28:00 GMT"},
        {"Sun, 06-Nov-94 08:49:37 GMT", "Sun, 06-Nov-1994 08:49:37 GMT"},
        {"Thu, 01-Jan-14 00:00:00 GMT", "Wed, 01-Jan-2014 00:00:00 GMT"},  // weekday from the date
        {"Fri, 31-Dec-1999 23:59:59 GMT", "Fri, 31-Dec-1999 23:59:59 GMT"},
        {"Sun Nov  6 08:49:37 1994", "Sun, 06-Nov-1994 08:49:37 GMT"},
        {"Tue, 19-Jan-2038 03:14:08 GMT", "Tue, 19-Jan-2038 03:14:08 GMT"},
        {"sat, 01 jan 2000 00:00:00 gmt", "Sat, 01-Jan-2000 00:00:00 GMT"},
        {"Mon, 01-Jan-69 00:00:00 GMT", "Wed, 01-Jan-1969 00:00:00 GMT"},
        {"Mon, 01-Jan-68 00:00:00 GMT", "Sun, 01-Jan-2068 00:00:00 GMT"},
    };
    for (const Case &c : cases) {
        CookieHeader cookie(std::string("a=1; Expires=") + c.date);
        // ASSERT returns from the whole test, so a date that fails to parse ends the remaining
        // cases instead of adding a second, misleading mismatch from Build.
        ASSERT_EQ(cookie.expires_set, 1) << c.date;
        EXPECT_EQ(cookie.Build(), std::string("a=1; expires=") + c.built) << c.date;
    }
}

// Each date fails in a different way: a word, 31 February, hour 25, no weekday or time, and an
// unknown month. The attribute is then kept as a plain pair with expires_set at 0, and Build
// writes the original text back after the lowercase name "expires=".
TEST(CookieHeaderTest, UnreadableExpiryStaysAPair) {
    // LogCapture gathers lines only while it exists, so it must be built before the parses whose
    // failure line is checked after the loop.
    LogCapture log;
    for (const char *date :
         {"tomorrow", "Wed, 31 Feb 2015 07:28:00 GMT", "Wed, 21 Oct 2015 25:28:00 GMT",
          "21 Oct 2015", "Wed, 21 Foo 2015 07:28:00"}) {
        CookieHeader cookie(std::string("a=1; expires=") + date);
        EXPECT_EQ(cookie.expires_set, 0) << date;
        EXPECT_EQ(cookie.Build(), std::string("a=1; expires=") + date) << date;
    }
    // The failure line carries the raw attribute text, here the first case "tomorrow".
    EXPECT_TRUE(log.contains("Parse: failed: cookie expiry time: tomorrow"));
    // A 200-digit string goes straight to the date parser and must yield no value rather than an
    // overflowed number.
    EXPECT_EQ(cookie_date_parse(std::string(200, '1')), std::nullopt);
}

// Installs a fresh CookieSection as the global cookie_section that the filter and the header
// writer consult. TearDown clears that global before destroying the section, so nothing points at
// freed memory between tests.
class CookieSectionTest : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        section = std::make_unique<CookieSection>();
        cookie_section = section.get();
    }
    void TearDown() override {
        cookie_section = nullptr;
        section.reset();
        // Restores the default clock after ExpiryRanges fixes "now". Doing it in every TearDown
        // keeps a fixed clock from leaking into later tests.
        clock_set_source(nullptr);
        PolicyFixture::TearDown();
    }
    std::string item(const std::string &list, const std::map<std::string, std::string> &values) {
        return entry(*section, list, values);
    }
    // Each call loads the whole section again, so a later configure in one test replaces every
    // earlier entry and the enabled and allowfirst flags.
    void configure(bool allowfirst, const std::string &entries, bool enabled = true) {
        load(*section, std::string("<cookies-filtering><enabled>") + (enabled ? "true" : "false") +
                           "</enabled><allowfirst>" + (allowfirst ? "true" : "false") +
                           "</allowfirst>" + entries + "</cookies-filtering>");
    }
    // Whether a Set-Cookie value (direction 0) or a Cookie value (1) passes
    // for a request to `url`.
    bool passes(int direction, const std::string &value, std::vector<std::string> profiles = {},
                int bypass = 0, const std::string &url = "http://www.example.com/shop/cart") {
        // Each call builds a new connection, so the profiles and bypass set here never carry over
        // to the next check.
        auto c = connection(get_request(url));
        c->req.profiles.items = std::move(profiles);
        c->req.bypass = bypass;
        // COOKIE_INCOMING parses the value as a Set-Cookie line with attributes, and any other
        // direction parses it as a Cookie line of plain pairs.
        CookieHeader cookie(
            value, direction == COOKIE_INCOMING ? CookieLine::Response : CookieLine::Request);
        return section->check(direction, *c, cookie);
    }

    std::unique_ptr<CookieSection> section;
};

// With the deny list first, entries are tested in order and a later allow entry overrides an
// earlier deny. Domain patterns match regardless of case, as the upper-case tracker domain shows.
TEST_F(CookieSectionTest, DenyListFirst) {
    configure(
        false,
        item("deny", {{"comment", "trackers"}, {"domain", "tracker\\.net$"}}) +
            item("allow", {{"comment", "staff"}, {"profiles", "staff"}}) +
            item("deny", {{"comment", "outgoing"}, {"direction", "1"}, {"profiles", "quiet"}}) +
            item("deny", {{"comment", "admin path"}, {"path", "^/admin"}}));
    EXPECT_TRUE(passes(COOKIE_INCOMING, "a=1; Domain=example.com"));
    EXPECT_FALSE(passes(COOKIE_INCOMING, "t=1; Domain=ads.tracker.net"));
    EXPECT_FALSE(passes(COOKIE_INCOMING, "t=1; Domain=ADS.TRACKER.NET"));
    // Without a Domain attribute the cookie belongs to the host that set it.
    EXPECT_FALSE(passes(COOKIE_INCOMING, "t=1", {}, 0, "http://www.tracker.net/"));
    // An allow entry overrides the deny entry in this order.
    EXPECT_TRUE(passes(COOKIE_INCOMING, "t=1; Domain=tracker.net", {"staff"}));
    // Domain and path say nothing about outgoing cookies.
    EXPECT_TRUE(passes(COOKIE_OUTGOING, "t=1; Domain=tracker.net"));
    // The "outgoing" entry is limited by direction 1. It denies this Cookie line for the quiet
    // profile, while the same profile's incoming cookie on the next line passes.
    EXPECT_FALSE(passes(COOKIE_OUTGOING, "a=1; b=2", {"quiet"}));
    EXPECT_TRUE(passes(COOKIE_INCOMING, "a=1", {"quiet"}));
    // Paths: the attribute, or else the directory of the request path.
    EXPECT_FALSE(passes(COOKIE_INCOMING, "s=1; Path=/admin/x"));
    // Without a Path attribute the path is the directory of the request path, and the query is
    // ignored. For "/admin/login?x=/" that directory is "/admin", which matches "^/admin" and is
    // denied.
    EXPECT_FALSE(passes(COOKIE_INCOMING, "s=1", {}, 0, "http://www.example.com/admin/login?x=/"));
    // For "/admin" the directory is "/", so the admin entry does not match.
    EXPECT_TRUE(passes(COOKIE_INCOMING, "s=1", {}, 0, "http://www.example.com/admin"));
    // Off or bypassed: everything passes.
    EXPECT_TRUE(passes(COOKIE_INCOMING, "t=1; Domain=tracker.net", {}, BYPASS_COOKIEFILTER));
    // With filtering switched off, even a deny entry that has no pattern and so matches every
    // cookie lets this one through.
    configure(false, item("deny", {{"comment", "all"}}), false);
    EXPECT_TRUE(passes(COOKIE_INCOMING, "a=1"));
}

TEST_F(CookieSectionTest, AllowListFirst) {
    // With the allow list first and no entries, nothing is allowed, so cookies in both directions
    // are refused.
    configure(true, "");
    EXPECT_FALSE(passes(COOKIE_INCOMING, "a=1"));
    EXPECT_FALSE(passes(COOKIE_OUTGOING, "a=1"));

    configure(true, item("allow", {{"comment", "own"}, {"domain", "example\\.com$"}}) +
                        item("allow", {{"comment", "out"}, {"direction", "1"}}) +
                        item("deny", {{"comment", "sso"}, {"domain", "^sso\\."}}) +
                        item("deny", {{"comment", "disabled"}, {"enabled", "false"}}));
    // This cookie passes although the disabled deny entry, which has no pattern, would match it;
    // disabled entries are skipped.
    EXPECT_TRUE(passes(COOKIE_INCOMING, "a=1; Domain=www.example.com"));
    // The sso domain matches both the "own" allow entry and the "sso" deny entry. In allow-first
    // order the later deny decides.
    EXPECT_FALSE(passes(COOKIE_INCOMING, "a=1; Domain=sso.example.com"));
    // No allow entry matches other.org, so the cookie is refused.
    EXPECT_FALSE(passes(COOKIE_INCOMING, "a=1; Domain=other.org"));
    EXPECT_TRUE(passes(COOKIE_OUTGOING, "a=1"));
}

// The same entries with their patterns matched in one pass and one by one
// let the same cookies through.
TEST_F(CookieSectionTest, OnePassPassesWhatThePlainScanPasses) {
    // Direction "2" and empty profiles are the defaults a rule gets unless it names them, as the
    // "outgoing quiet" rule does.
    struct Rule {
        const char *list, *comment, *domain, *path, *profiles = "", *direction = "2";
    };
    const Rule rules[] = {
        {"allow", "own", "example\\.com$", ""},
        {"allow", "staff admin", "", "^/admin", "staff"},
        {"allow", "doubled", "(w)\\1", ""},  // a back-reference: PCRE2 only
        {"deny", "trackers", "(^|\\.)tracker\\.net$", ""},
        {"deny", "admin", "", "^/admin"},
        {"deny", "sso", "^sso\\.", "/login"},
        {"deny", "before y", "", "/x(?=y)"},  // a look-ahead: PCRE2 only
        {"deny", "outgoing quiet", "", "", "quiet", "1"},
        {"deny", "any shop", "shop", ""},
    };
    struct Request {
        int direction;
        const char *value, *url;
        std::vector<std::string> profiles;
    };
    const Request requests[] = {
        {COOKIE_INCOMING, "a=1; Domain=www.example.com", "http://www.example.com/", {}},
        {COOKIE_INCOMING, "a=1; Domain=ads.tracker.net", "http://x.org/", {}},
        {COOKIE_INCOMING, "a=1; Path=/admin/x", "http://www.example.com/", {}},
        {COOKIE_INCOMING, "a=1; Path=/admin/x", "http://other.org/", {"staff"}},
        {COOKIE_INCOMING, "a=1", "http://sso.example.org/login/form", {}},
        {COOKIE_INCOMING, "a=1", "http://wwwx.org/", {}},
        {COOKIE_INCOMING, "a=1", "http://other.org/xy/z", {}},
        {COOKIE_INCOMING, "a=1; Domain=shop.org", "http://shop.org/", {}},
        {COOKIE_INCOMING, "a=1", "http://plain.org/", {}},
        {COOKIE_OUTGOING, "a=1", "http://ads.tracker.net/", {}},
        {COOKIE_OUTGOING, "a=1", "http://plain.org/", {"quiet"}},
    };
    // Builds the entry list twice from the same rules. In the plain variant each domain and path
    // pattern goes through one_by_one first, and profiles and direction stay as they are.
    auto entries = [&](bool plain) {
        std::string out;
        for (const Rule &rule : rules)
            out += item(rule.list, {{"comment", rule.comment},
                                    {"domain", plain ? one_by_one(rule.domain) : rule.domain},
                                    {"path", plain ? one_by_one(rule.path) : rule.path},
                                    {"profiles", rule.profiles},
                                    {"direction", rule.direction}});
        return out;
    };
    // For each order the section is configured twice, each request's result is collected in order,
    // and the two vectors must be equal.
    for (bool allowfirst : {false, true}) {
        std::vector<bool> one_pass, plain;
        for (bool scan_plain : {false, true}) {
            configure(allowfirst, entries(scan_plain));
            for (const Request &request : requests)
                (scan_plain ? plain : one_pass)
                    .push_back(
                        passes(request.direction, request.value, request.profiles, 0, request.url));
        }
        EXPECT_EQ(one_pass, plain) << (allowfirst ? "allow list first" : "deny list first");
        if (!allowfirst) {  // a few by hand, so that both cannot agree on nonsense
            // Traced by hand: ads.tracker.net is denied by "trackers". "/login/form" on
            // sso.example.org is denied by "sso", since its directory "/login" matches. "wwwx.org"
            // passes through the back-reference allow. "/xy/z" is denied by the look-ahead
            // "/x(?=y)". shop.org is denied by "any shop". The quiet outgoing cookie is refused,
            // while the outgoing cookie to the tracker host passes because domains are not tested
            // for outgoing cookies.
            EXPECT_EQ(one_pass, (std::vector<bool>{true, false, true, true, false, true, false,
                                                   false, true, true, false}));
        }
    }
}

TEST_F(CookieSectionTest, ExpiryRanges) {
    // 2026-12-13 10:00 GMT stands for now (session cookies).
    clock_set_source([] { return time_t{1797156000}; });
    // The year entry covers 2030 to 2100, both included. The second entry covers Sunday (weekday
    // 0) between hours 1 and 3.
    configure(false, item("deny", {{"comment", "long-lived"}, {"year", "2030,2100"}}) +
                         item("deny", {{"comment", "weekend nights"},
                                       {"alltime", "true"},
                                       {"weekday", "0,0"},
                                       {"hour", "1,3"}}));
    struct Case {
        const char *cookie;
        bool passes;
    } cases[] = {
        {"a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", true},
        {"a=1; Expires=Thu, 01 Jan 2030 00:00:00 GMT", false},
        {"a=1; Expires=Fri, 31-Dec-99 23:59:59 GMT", true},  // 1999
        {"a=1; Expires=Fri, 31-Dec-2100 23:59:59 GMT", false},
        {"a=1", true},                                                     // a session cookie: now
        {"a=1; Max-Age=315360000", false},                                 // ten years: 2036
        {"a=1; Max-Age=60; Expires=Thu, 01 Jan 2030 00:00:00 GMT", true},  // Max-Age wins
        {"a=1; Expires=Sun, 05 Jan 2025 02:30:00 GMT", false},             // a Sunday, 02:30
        {"a=1; Expires=Sun, 05 Jan 2025 04:30:00 GMT", true},
        {"a=1; Expires=Mon, 06 Jan 2025 02:30:00 GMT", true},
    };
    // Traced: Max-Age 315360000 seconds adds ten years to the fixed "now" and lands in 2036,
    // inside the denied years. With both attributes present, Max-Age 60 puts expiry in 2026 and
    // overrides the 2030 Expires date.
    for (const Case &c : cases) EXPECT_EQ(passes(COOKIE_INCOMING, c.cookie), c.passes) << c.cookie;
    // Outgoing cookies are not tested against the ranges.
    EXPECT_TRUE(passes(COOKIE_OUTGOING, "a=1; Expires=Thu, 01 Jan 2030 00:00:00 GMT"));
}

// Only the deny entries for trackers and for quiet outgoing cookies apply. The writer rebuilds or
// drops Set-Cookie lines for the client and Cookie lines for the origin.
TEST_F(CookieSectionTest, WriterFiltersAndRewritesCookieLines) {
    configure(false,
              item("deny", {{"comment", "trackers"}, {"domain", "tracker"}}) +
                  item("deny", {{"comment", "out"}, {"direction", "1"}, {"profiles", "quiet"}}));
    auto c = connection(
        "GET http://www.example.com/ HTTP/1.1\r\nCookie: sid=1; path=2\r\nCookie2: $Version=1\r\n"
        "X-Cookie: stays\r\n\r\n");
    auto response = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
        "Set-Cookie: a=1; Path=/; Secure; HttpOnly; SameSite=Strict\r\n"
        "set-cookie: t=2; Domain=.tracker.net\r\n"
        "Set-Cookie: Secure\r\n"
        "Set-Cookie2: b=; Max-Age=0\r\n\r\n");
    ASSERT_NE(response, nullptr);
    // The incoming block is logged under this host, as the check on the log line shows.
    response->host = "www.example.com";

    LogCapture log;
    // The context refers to the connection: profiles set on c after this line still change the
    // later build of the request.
    HeaderWriteContext context = header_write_context(c.get());
    std::string text = header_build(*response, HEADER_TO_CLIENT, context);
    EXPECT_NE(text.find("\r\nSet-Cookie: a=1; path=/; Secure; HttpOnly; SameSite=Strict\r\n"),
              std::string::npos)
        << text;
    // The tracker cookie is dropped even though its header name came in lower case.
    EXPECT_EQ(text.find("t=2"), std::string::npos) << text;
    // A Set-Cookie line with no cookie has nothing to rebuild, so it is sent as it came.
    EXPECT_NE(text.find("\r\nSet-Cookie: Secure\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nSet-Cookie2: b=; Max-Age=0\r\n"), std::string::npos) << text;
    EXPECT_TRUE(log.contains("blocked: incoming from www.example.com"));

    // Without the quiet profile, both Cookie lines reach the origin unchanged and in order.
    // "path=2" counts as a cookie here, not an attribute.
    text = header_build(*c->req.request, HEADER_TO_ORIGIN, context);
    EXPECT_NE(text.find("\r\nCookie: sid=1; path=2\r\nCookie2: $Version=1\r\nX-Cookie: stays\r\n"),
              std::string::npos)
        << text;
    c->req.profiles.items = {"quiet"};
    // With the quiet profile, the Cookie and Cookie2 lines are removed whole. X-Cookie is not a
    // cookie line, so it stays.
    text = header_build(*c->req.request, HEADER_TO_ORIGIN, context);
    EXPECT_EQ(text.find("sid=1"), std::string::npos) << text;
    EXPECT_EQ(text.find("Cookie2"), std::string::npos) << text;
    EXPECT_NE(text.find("X-Cookie: stays"), std::string::npos) << text;
    EXPECT_TRUE(log.contains("blocked: outgoing to www.example.com"));

    // Without a connection (pages the proxy makes) the lines go as they are.
    HeaderWriteContext plain;
    // A default context has no connection, so the tracker line keeps its lowercase name and its
    // text.
    text = header_build(*response, HEADER_TO_CLIENT, plain);
    EXPECT_NE(text.find("set-cookie: t=2; Domain=.tracker.net\r\n"), std::string::npos) << text;
}

}  // namespace
