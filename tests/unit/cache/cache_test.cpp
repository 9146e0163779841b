// Cache objects in memory: what may be kept, freshness, the life of an
// object from its store request to its hits, and sending from the mapping.
#include "cache/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "http/cache_fill.h"
#include "support/policy_fixture.h"
#include "util/clock.h"
#include "util/filebuf.h"

namespace {

// Stored copies are fetched at this time; tests that call SetUp() again in a loop rely on it being
// reset here.
time_t fake_now = 1'000'000'000;
time_t fake_clock() {
    return fake_now;
}

const std::string URL = "http://example.com/a";

class CacheTest : public PolicyFixture {
  protected:
    // Order: the parent fixture first, then the clock, so stored objects get fake times, then the
    // response parser the cache uses, then a new CacheSection published as cache_section before
    // configure loads into it. Calling SetUp again mid-test, as several loops do, drops the old
    // section and its objects without TearDown.
    void SetUp() override {
        PolicyFixture::SetUp();
        fake_now = 1'000'000'000;
        clock_set_source(fake_clock);
        cache_header_parser = http_header_parse_response;
        cache = std::make_unique<CacheSection>();
        cache_section = cache.get();
        configure();
    }
    void TearDown() override {
        // The global pointer is cleared before the section it points to is destroyed.
        cache_section = nullptr;
        cache.reset();
        clock_set_source(nullptr);
        PolicyFixture::TearDown();
    }
    // The cache with `globals` (XML elements) and one refresh rule.
    void configure(const std::string &globals = "",
                   const std::map<std::string, std::string> &rule = {}) {
        // Defaults: an enabled rule that keeps responses, minimum age 0, maximum a day, no default
        // age and a Last-Modified factor of 10; entries in rule replace single values.
        std::map<std::string, std::string> values = {{"enabled", "true"}, {"keep", "true"},
                                                     {"minage", "0"},     {"maxage", "86400"},
                                                     {"defaultage", "0"}, {"lmfactor", "10"}};
        for (const auto &[name, value] : rule) values[name] = value;
        load(*cache, "<cache>" + globals + entry(*cache, "refresh", values) + "</cache>");
    }
    static std::string response(const std::string &lines, size_t length = 5) {
        // The default length of 5 matches the hello body most tests store.
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n" + lines +
               "\r\n";
    }
    // Stores `body` under `key` with the response header `header`; returns
    // the object still open for writing (nullptr when refused).
    CACHEMAP *store_open(const std::string &header, const std::string &key = URL) {
        // The store request comes with a client connection asking for key; header is the text the
        // object will hold.
        auto c = connection(get_request(key));
        return cache->cache_open(cache_asker(c.get()), key, header, CACHE_MODE_STORE);
    }
    void store(const std::string &header, const std::string &body, const std::string &key = URL) {
        // An ASSERT inside this void helper returns only from store, so the calling test goes on
        // and a failure shows up again as a later miss.
        CACHEMAP *object = store_open(header, key);
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(cache->add(object, body.data(), body.size()), 0);
        cache->cache_close(object, true);
    }
    CACHEMAP *lookup(const std::string &key = URL) {
        // A lookup with neither an asker nor header text, as a plain hit makes.
        return cache->cache_open({}, key, {}, CACHE_MODE_LOOKUP);
    }
    // The freshness of a stored copy at `seconds` after its fetch.
    bool fresh_after(const std::string &lines, time_t seconds) {
        store(response(lines), "hello");
        fake_now += seconds;
        CACHEMAP *object = lookup();
        EXPECT_NE(object, nullptr);
        if (!object) return false;
        // Fresh means the lookup did not mark the object CACHE_EXPIRED; the object is closed
        // without being completed.
        bool fresh = !(cache->flag_get(object) & CACHE_EXPIRED);
        cache->cache_close(object, false);
        return fresh;
    }

    std::unique_ptr<CacheSection> cache;
};

TEST(CacheFlags, FlagStringNamesTheSetFlagsInTableOrder) {
    // The set flags are named in the flag table's order and joined with a comma and space; a flag
    // such as CACHE_COND gives no name, and 0 gives an empty string.
    EXPECT_EQ(flag_string(0x180), "CACHE_DISK, CACHE_MEM");
    EXPECT_EQ(flag_string(0x3), "CACHE_WRITING, CACHE_INVALID");
    EXPECT_EQ(flag_string(CACHE_COND), "");
    EXPECT_EQ(flag_string(0), "");
}

TEST(CacheDirectives, NoCacheNamesTheFieldsAQuotedListHolds) {
    using Fields = std::vector<std::string>;
    // The directive matches in any case. Only no-cache with a value names fields, and a quoted
    // list splits on commas with blanks trimmed, so a bare or empty-quoted no-cache names none.
    EXPECT_EQ(no_cache_fields("no-cache=\"a, B\", max-age=60"), (Fields{"a", "B"}));
    EXPECT_EQ(no_cache_fields("max-age=60, No-Cache=x-one"), (Fields{"x-one"}));
    EXPECT_EQ(no_cache_fields("no-cache, max-age=60"), Fields{});
    EXPECT_EQ(no_cache_fields("no-cache=\"\""), Fields{});
}

TEST(CacheCacheable, ResponsesAndRequests) {
    // 1 means the message may be stored. Statuses reusable by default need no lifetime, and others
    // need max-age, Expires or public. A 206 needs exactly one Content-Range with a known total
    // whose span matches Content-Length. A zero length, any coding besides chunked, HTTP/0.9,
    // private, no-store, Set-Cookie and Vary * all refuse, while must-understand overrides
    // no-store only for a status the cache knows.
    struct Case {
        const char *text;
        bool request;
        int expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, 1},
        // Statuses reusable by default; any other with an explicit lifetime.
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n", false, 1},
        {"HTTP/1.1 308 Permanent Redirect\r\nLocation: /b\r\nContent-Length: 5\r\n\r\n", false, 1},
        {"HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\n", false, 0},
        {"HTTP/1.1 302 Found\r\nCache-Control: max-age=9\r\nContent-Length: 5\r\n\r\n", false, 1},
        {"HTTP/1.1 204 No Content\r\n\r\n", false, 1},
        {"HTTP/1.1 500 Oops\r\nContent-Length: 5\r\n\r\n", false, 0},
        {"HTTP/1.1 500 Oops\r\nExpires: Thu, 01 Jan 2099 00:00:00 GMT\r\nContent-Length: 5\r\n\r\n",
         false, 1},
        {"HTTP/1.1 599 Odd\r\nCache-Control: public\r\nContent-Length: 5\r\n\r\n", false, 1},
        // Never: a part, a challenge, a redirection the redirect rules rewrite.
        {"HTTP/1.1 206 Partial\r\nCache-Control: max-age=9\r\nContent-Length: 5\r\n\r\n", false, 0},
        {"HTTP/1.1 407 Auth\r\nCache-Control: max-age=9\r\nContent-Length: 5\r\n\r\n", false, 0},
        {"HTTP/1.1 401 Auth\r\nCache-Control: max-age=9\r\nContent-Length: 5\r\n\r\n", false, 0},
        {"HTTP/1.1 302 Found\r\nLocation: /b\r\nCache-Control: max-age=9\r\nContent-Length: "
         "5\r\n\r\n",
         false, 0},
        {"HTTP/1.1 301 Moved\r\nLocation: /b\r\nCache-Control: max-age=9\r\nContent-Length: "
         "5\r\n\r\n",
         false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, 1},
        {"HTTP/1.1 200 OK\r\n\r\n", false, 1},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", false, 1},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, 0},
        {"<html>an HTTP/0.9 answer</html>\r\n\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\nCache-Control: private\r\nContent-Length: 5\r\n\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\nCache-Control: max-age=9, No-Store\r\nContent-Length: 5\r\n\r\n",
         false, 0},
        {"HTTP/1.1 200 OK\r\nCache-Control: must-understand, no-store\r\nContent-Length: "
         "5\r\n\r\n",
         false, 1},
        // A part: one range of a known length, as long as it says.
        {"HTTP/1.1 206 Part\r\nContent-Range: bytes 4-8/10\r\nContent-Length: 5\r\n\r\n", false, 1},
        {"HTTP/1.1 206 Part\r\nContent-Range: bytes 4-9/10\r\nContent-Length: 5\r\n\r\n", false, 0},
        {"HTTP/1.1 206 Part\r\nContent-Range: bytes 4-8/*\r\nContent-Length: 5\r\n\r\n", false, 0},
        {"HTTP/1.1 206 Part\r\nContent-Range: bytes 8-4/10\r\nContent-Length: 5\r\n\r\n", false, 0},
        {"HTTP/1.1 206 Part\r\nContent-Range: bytes 0-9/9\r\nContent-Length: 10\r\n\r\n", false, 0},
        {"HTTP/1.1 206 Part\r\nContent-Range: bytes 0-1/9\r\nContent-Range: bytes 0-1/9\r\n"
         "Content-Length: 2\r\n\r\n",
         false, 0},
        {"HTTP/1.1 206 Part\r\nContent-Type: multipart/byteranges; boundary=x\r\n"
         "Content-Length: 5\r\n\r\n",
         false, 0},
        {"HTTP/1.1 599 Odd\r\nCache-Control: max-age=9, must-understand, no-store\r\n"
         "Content-Length: 5\r\n\r\n",
         false, 0},
        {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 5\r\n\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\nVary: *\r\nContent-Length: 5\r\n\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\nVary: Accept-Language\r\nContent-Length: 5\r\n\r\n", false, 1},
        {"HTTP/1.1 200 OK\r\nVary: Accept-Language, *\r\nContent-Length: 5\r\n\r\n", false, 0},
        {"GET http://example.com/ HTTP/1.1\r\n\r\n", true, 1},
        {"GET http://anonymous@example.com/ HTTP/1.1\r\n\r\n", true, 1},
        {"GET http://user@example.com/ HTTP/1.1\r\n\r\n", true, 0},
        {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", true, 0},
        {"HEAD http://example.com/ HTTP/1.1\r\n\r\n", true, 0},
        {"POST http://example.com/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, 0},
        {"GET http://example.com/ HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n", true, 0},
        // Kept only when the answer allows it (cache_storable).
        {"GET http://example.com/ HTTP/1.1\r\nAuthorization: Basic dTpw\r\n\r\n", true, 1},
        {"GET http://anonymous:pw@example.com/ HTTP/1.1\r\n\r\n", true, 0},
    };
    // Requests qualify only as an absolute-URL GET with no Range, no body-bearing method and no
    // userinfo except a bare anonymous; Authorization passes here and is judged later together
    // with the answer.
    for (const Case &c : cases) {
        auto header =
            c.request ? http_header_parse_request(c.text) : http_header_parse_response(c.text);
        ASSERT_NE(header, nullptr) << c.text;
        EXPECT_EQ(cacheable(*header), c.expected) << c.text;
    }
}

// answerable is wider than cacheable: HEAD, Range and Authorization requests can be served from a
// copy, but userinfo, an origin-form URL and POST still cannot.
TEST(CacheCacheable, RequestsAnsweredFromACopy) {
    struct Case {
        const char *text;
        bool expected;
    };
    const Case cases[] = {
        {"GET http://example.com/ HTTP/1.1\r\n\r\n", true},
        {"HEAD http://example.com/ HTTP/1.1\r\n\r\n", true},
        {"GET http://example.com/ HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n", true},
        {"GET http://example.com/ HTTP/1.1\r\nAuthorization: Basic dTpw\r\n\r\n", true},
        {"GET http://user@example.com/ HTTP/1.1\r\n\r\n", false},
        {"GET http://anonymous:pw@example.com/ HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", false},
        {"POST http://example.com/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        auto header = http_header_parse_request(c.text);
        ASSERT_NE(header, nullptr) << c.text;
        EXPECT_EQ(answerable(*header), c.expected) << c.text;
    }
}

TEST(CacheCacheable, SetCookieStrippedByTheHeaderFilterIsKeptWithoutIt) {
    std::string text =
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 5\r\nset-cookie2: b=2\r\nX-A: "
        "1\r\n\r\n";
    auto header = http_header_parse_response(text);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(cacheable(*header), 0);
    // The filter's output is what goes out, and what the cache looks at.
    header->header_flags |= HEADER_FILTERED;
    header->filtered_lines.clear();
    for (const HTTP_HEADER &line : header->lines)
        if (line.name != "Set-Cookie") header->filtered_lines.push_back(line);
    EXPECT_EQ(cacheable(*header), 0) << "Set-Cookie2 is still sent";
    std::erase_if(header->filtered_lines,
                  [](const HTTP_HEADER &line) { return line.name == "set-cookie2"; });
    EXPECT_EQ(cacheable(*header), 1);
    // header_without drops each named field whatever the case of its name in the text, and keeps
    // the rest in order.
    EXPECT_EQ(header_without(text, "Set-Cookie", "Set-Cookie2"),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\n");
}

TEST(CacheAge, TheFirstMemberOfTheFirstFieldCounts) {
    struct Case {
        const char *lines;
        long age;
    } cases[] = {
        {"Age: 7200\r\n", 7200},
        {"Age: 7200, 0\r\n", 7200},
        {"Age: 0, 7200\r\n", 0},
        {"Age: 0\r\nAge: 7200\r\n", 0},
        {"Age: 7200;foo=111\r\n", 7200},
        {"Age: abc\r\n", -1},
        {"Age: -7200\r\n", -1},
        {"Age: 7200.0\r\n", -1},
        {"Age: 99999999999\r\n", 0x7fffffff},
        {"", -1},
    };
    // Values past 0x7fffffff are capped there; a missing field, or anything that is not a plain
    // non-negative integer, gives -1; parameters after ';' are ignored.
    for (const Case &c : cases) {
        auto header = http_header_parse_response(
            std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n") + c.lines + "\r\n");
        ASSERT_NE(header, nullptr) << c.lines;
        EXPECT_EQ(age_value(*header), c.age) << c.lines;
    }
}

TEST_F(CacheTest, FreshnessFollowsTheResponseWithinTheRule) {
    // Worked times: fake_now is 01:46:40, so a Date of 01:46:10 makes the copy 30 s old at fetch,
    // and max-age=60 leaves 30 s, fresh at +29 and stale at +31; Age: 50 leaves 10 s. s-maxage=10
    // overrides max-age here, and an unparsable or repeated Expires counts as none.
    struct Case {
        const char *lines;
        time_t after;
        bool fresh;
    } cases[] = {
        {"Cache-Control: max-age=60\r\n", 59, true},
        {"Cache-Control: max-age=60\r\n", 61, false},
        {"Cache-Control: max-age=60, s-maxage=10\r\n", 11, false},
        // must-revalidate speaks only about stale copies; no-cache about every use.
        {"Cache-Control: max-age=60, must-revalidate\r\n", 1, true},
        {"Cache-Control: max-age=60, must-revalidate\r\n", 61, false},
        // no-cache naming fields leaves the copy usable; a quoted comma
        // does not end the list of names.
        {"Cache-Control: no-cache=\"a, max-age=0\", max-age=60\r\n", 1, true},
        {"", 0, false},  // nothing to go by: stale at once
        {"Expires: garbage\r\n", 0, false},
        {"Expires: Sun, 09 Sep 2001 1:47:40 GMT\r\n", 0, false},  // not an HTTP-date
        {"Expires: Sun, 09 Sep 2001 01:47:40 GMT\r\nExpires: Sun, 09 Sep 2001 01:47:40 GMT\r\n", 0,
         false},                                              // more than one
        {"Cache-Control: max-age=100000\r\n", 86401, false},  // the rule's maxage
        // Already old when fetched: the origin's Age, or the time since its Date.
        {"Cache-Control: max-age=60\r\nAge: 50\r\n", 9, true},
        {"Cache-Control: max-age=60\r\nAge: 50\r\n", 11, false},
        {"Cache-Control: max-age=60\r\nDate: Sun, 09 Sep 2001 01:46:10 GMT\r\n", 29, true},
        {"Cache-Control: max-age=60\r\nDate: Sun, 09 Sep 2001 01:46:10 GMT\r\n", 31, false},
        {"Cache-Control: max-age=60, max-age=1\r\n", 30, true},  // the first counts
        // A lifetime that is used up is stale: fresh means younger than it.
        {"Cache-Control: max-age=60\r\n", 60, false},
        {"Expires: Sun, 09 Sep 2001 01:46:40 GMT\r\nDate: Sun, 09 Sep 2001 01:46:40 GMT\r\n", 0,
         false},
    };
    for (const Case &c : cases) {
        // Each case starts again with an empty cache and the clock at its start value.
        SetUp();
        EXPECT_EQ(fresh_after(c.lines, c.after), c.fresh) << c.lines << " +" << c.after;
    }
}

TEST_F(CacheTest, ExpiresInTheFutureIsFreshUntilThen) {
    // 1000000060 seconds is Sun, 09 Sep 2001 01:47:40 GMT, in each of the
    // three forms.
    EXPECT_TRUE(fresh_after("Expires: Sun, 09 Sep 2001 01:47:40 GMT\r\n", 59));
    // Each date form goes into a fresh cache with the clock reset, so only the Expires text
    // differs between them.
    SetUp();
    EXPECT_TRUE(fresh_after("Expires: Sunday, 09-Sep-01 01:47:40 GMT\r\n", 59));
    SetUp();
    EXPECT_TRUE(fresh_after("Expires: Sun Sep  9 01:47:40 2001\r\n", 59));
    SetUp();
    // Letters in any case, the zone's too.
    EXPECT_TRUE(fresh_after("Expires: sun, 09 sep 2001 01:47:40 gMT\r\n", 59));
    SetUp();
    // At +61 the same date is a second in the past.
    EXPECT_FALSE(fresh_after("Expires: Sun, 09 Sep 2001 01:47:40 GMT\r\n", 61));
}

TEST_F(CacheTest, LastModifiedGivesTheRuleFactorOfItsAge) {
    // Last-Modified 100 s before the fetch, factor 10 %: fresh for 10 s.
    // The rule's defaultage bounds a copy without Expires or max-age.
    std::string lines = "Last-Modified: Sun, 09 Sep 2001 01:45:00 GMT\r\n";
    configure("", {{"defaultage", "3600"}});
    EXPECT_TRUE(fresh_after(lines, 9));
    SetUp();
    configure("", {{"defaultage", "3600"}});
    EXPECT_FALSE(fresh_after(lines, 11));
    SetUp();
    // Without the defaultage override the rule's default of 0 applies, and the copy is stale even
    // at +9 although the 10 s heuristic would allow it.
    EXPECT_FALSE(fresh_after(lines, 9));
}

TEST_F(CacheTest, StoredObjectIsServedWithItsBytes) {
    store(response("Cache-Control: max-age=60\r\n"), "hello");
    CACHEMAP *object = lookup();
    ASSERT_NE(object, nullptr);
    // The stored header text comes back unchanged and send writes only the body, 5 bytes; the
    // object stays in memory after its reader closes.
    EXPECT_EQ(cache->get_cachemap_size(object), 5u);
    EXPECT_EQ(cache->cachemap_headers(object), response("Cache-Control: max-age=60\r\n"));
    auto c = connection(get_request(URL), true);
    EXPECT_EQ(cache->send(object, c->client.get()), 5);
    EXPECT_EQ(written(), "hello");
    cache->cache_close(object, false);
    EXPECT_EQ(cache->mem_objects_get(), 1);
}

TEST_F(CacheTest, ABufferWaitObjectIsLookedUpForItsStatusPage) {
    CACHEMAP *writer = store_open(response("Cache-Control: max-age=60\r\n", 10));
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(cache->add(writer, "abcd", 4), 0);
    cache->flag_set(writer, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
    CACHEMAP *reader = lookup();
    ASSERT_NE(reader, nullptr);
    auto c = connection(get_request(URL));
    // The half-written object is still found, and send_status reports the 4 bytes held out of the
    // 10 announced, with the fake time as its modification time.
    send_status(c.get(), reader);
    EXPECT_EQ(c->req.variables["TRANSFERRED"], "4");
    EXPECT_EQ(c->req.variables["SIZE"], "10");
    EXPECT_EQ(c->req.variables["MTIME"], std::to_string(fake_now));
    cache->cache_close(reader, false);
    // The writer was never completed, so it is invalidated rather than closed.
    cache->invalidate(writer);
}

// A body buffered for processing is stored as it was sent: its own length,
// the origin's coding or none, never a coding chosen for one client.
TEST_F(CacheTest, ProcessedBodyIsStoredAsItWasSent) {
    struct Case {
        const char *name;
        const char *origin_coding;  // empty: none
        const char *sent_coding;
        bool kept;
    };
    const Case cases[] = {
        {"decoded for the client", "gzip", "", true},
        {"coded again as the origin had it", "gzip", "gzip", true},
        {"compressed by the proxy", "", "gzip", false},
    };
    const std::string body = "the processed body";
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // The origin header announces 7 bytes; sent is then given the processed body's length and
        // the coding it actually left with, as the response went out.
        std::string coding = *test.origin_coding
                                 ? std::string("Content-Encoding: ") + test.origin_coding + "\r\n"
                                 : "";
        auto c = connection(get_request(URL));
        c->req.response =
            http_header_parse_response(response("Cache-Control: max-age=60\r\n" + coding, 7));
        ASSERT_NE(c->req.response, nullptr);
        HEADER &sent = *c->req.response;
        sent.content_encoding = test.sent_coding;
        sent.content_length = body.size();
        c->req.flags |= FLAG_CACHE_STORE;
        Filebuf processed;
        processed.Add(body);
        ASSERT_TRUE(cache_storable(*c->req.request, *c->req.response));
        // FLAG_CACHE_STORE is cleared in all three cases, kept or not, so the request is not
        // stored a second time later.
        cache_store_processed(c.get(), processed);
        EXPECT_FALSE(c->req.flags & FLAG_CACHE_STORE);
        // Stored under the key the request's later lookups use.
        std::string key = cache->key_for(*c->req.request);
        CACHEMAP *object = lookup(key);
        ASSERT_EQ(object != nullptr, test.kept);
        if (!object) continue;
        EXPECT_EQ(cache->get_cachemap_size(object), body.size());
        // The stored header carries the body's real length in place of the origin's 7, and a
        // Content-Encoding only when one was sent.
        std::string expected = "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n";
        if (*test.sent_coding)
            expected += std::string("Content-Encoding: ") + test.sent_coding + "\r\n";
        EXPECT_EQ(cache->cachemap_headers(object), expected + "\r\n");
        cache->cache_close(object, false);
        // The next case reuses the same URL, so its key is emptied first.
        cache->invalidate_key(key);
    }
}

TEST_F(CacheTest, ObjectsThatDoNotCompleteAreNeverServed) {
    struct Case {
        const char *name;
        std::string globals;
        std::string body;
        size_t length;
    } cases[] = {
        {"short body", "", "hel", 5},
        {"below minsize", "<minsize>10</minsize>", "hello", 5},
        {"over maxsize while writing", "<maxsize>100</maxsize>", std::string(200, 'x'), 5},
    };
    for (const Case &c : cases) {
        SetUp();
        configure(c.globals);
        CACHEMAP *object = store_open(response("Cache-Control: max-age=60\r\n", c.length));
        ASSERT_NE(object, nullptr) << c.name;
        // When add refuses, the object is not closed as complete; either way no object and no
        // counted memory may remain.
        if (cache->add(object, c.body.data(), c.body.size()) == 0) cache->cache_close(object, true);
        EXPECT_EQ(lookup(), nullptr) << c.name;
        EXPECT_EQ(cache->mem_objects_get(), 0) << c.name;
        EXPECT_EQ(cache->mem_bytes_get(), 0u) << c.name;
    }
}

TEST_F(CacheTest, StoreRequestsThatAreRefused) {
    configure("<maxsize>4</maxsize>");
    EXPECT_EQ(store_open(response("", 5)), nullptr);  // announced over maxsize
    configure("", {{"keep", "false"}});
    EXPECT_EQ(store_open(response("")), nullptr);  // the rule keeps nothing
    configure("<enabled>false</enabled>");
    EXPECT_EQ(store_open(response("")), nullptr);
}

TEST_F(CacheTest, OneWriterPerKeyWhileReadersFollowIt) {
    CACHEMAP *writer = store_open(response("Cache-Control: max-age=60\r\n"));
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(store_open(response("Cache-Control: max-age=60\r\n")), nullptr);
    CACHEMAP *follower = lookup();
    ASSERT_EQ(follower, writer);
    ASSERT_EQ(cache->add(writer, "hel", 3), 0);
    auto c = connection(get_request(URL), true);
    ssize_t sent = 0;
    // The reader's send has the first 3 bytes and must wait for the rest; the 20 ms pause gives it
    // time to reach that wait before the writer adds and completes.
    std::thread reader([&] { sent = cache->send(follower, c->client.get()); });
    usleep(20000);
    ASSERT_EQ(cache->add(writer, "lo", 2), 0);
    cache->cache_close(writer, true);
    reader.join();
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(written(), "hello");
    cache->cache_close(follower, false);
    CACHEMAP *reader_after = lookup();
    ASSERT_NE(reader_after, nullptr);
    // Only read: a new store request replaces the copy (a client that got
    // the last bytes may ask again before its reader let go), and the
    // reader keeps reading the old one.
    CACHEMAP *replacing = store_open(response("Cache-Control: max-age=60\r\n"));
    ASSERT_NE(replacing, nullptr);
    ASSERT_NE(replacing, reader_after);
    auto again = connection(get_request(URL), true);
    EXPECT_EQ(cache->send(reader_after, again->client.get()), 5);
    cache->cache_close(reader_after, false);
    // Being written: a second writer gets nothing.
    EXPECT_EQ(store_open(response("Cache-Control: max-age=60\r\n")), nullptr);
    // The replacement never received bytes; invalidating it after the reader closed leaves no
    // objects.
    cache->invalidate(replacing);
    EXPECT_EQ(cache->mem_objects_get(), 0);
}

TEST_F(CacheTest, FollowerOfAFailedWriterReportsAPartialBody) {
    CACHEMAP *writer = store_open(response("Cache-Control: max-age=60\r\n"));
    ASSERT_NE(writer, nullptr);
    CACHEMAP *follower = lookup();
    ASSERT_NE(follower, nullptr);
    ASSERT_EQ(cache->add(writer, "hel", 3), 0);
    auto c = connection(get_request(URL), true);
    ssize_t sent = 0;
    std::thread reader([&] { sent = cache->send(follower, c->client.get()); });
    usleep(20000);
    cache->invalidate(writer);
    reader.join();
    // Invalidating the writer mid-body ends the follower's send with -1 after the 3 bytes it
    // already had, so the client gets a short body and an error.
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(written(), "hel");
    cache->cache_close(follower, false);
    EXPECT_EQ(cache->mem_objects_get(), 0);
}

// The chunked framing of `text`: its data, and whether the last chunk came.
std::pair<std::string, bool> dechunk(std::string_view text) {
    // Reads hex size lines: 5\r\nhello\r\n0\r\n\r\n gives hello and true. The end counts only when
    // a size-0 chunk is followed by exactly CRLF, and running out of text first gives false.
    std::string data;
    while (!text.empty()) {
        size_t line = text.find("\r\n");
        if (line == std::string_view::npos) break;
        size_t size = std::stoul(std::string(text.substr(0, line)), nullptr, 16);
        text.remove_prefix(line + 2);
        if (size == 0) return {data, text == "\r\n"};
        data.append(text.substr(0, size));
        text.remove_prefix(std::min(text.size(), size + 2));
    }
    return {data, false};
}

// What the client end `peer` receives while `work` runs (read as it comes:
// a body larger than the socket buffer does not stall the sender).
std::string received_during(int peer, const std::function<void()> &work) {
    std::string out;
    std::atomic<bool> done{false};
    // Polls with MSG_DONTWAIT and stops only when a read comes up empty after work has finished,
    // so bytes sent just before done are still collected.
    std::thread drain([&] {
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) {
                out.append(buffer, static_cast<size_t>(n));
            } else if (done) {
                break;
            } else {
                usleep(1000);
            }
        }
    });
    work();
    done = true;
    drain.join();
    return out;
}

// A body whose length comes only with its end (chunked, or ended by the
// close): a follower gets it in chunks while the mapping grows under it,
// with the last chunk only when the writer completes; the completed copy is
// stored with its Content-Length, a failed one not at all.
TEST_F(CacheTest, BodyWithoutALengthIsKeptWithTheLengthItEndedWith) {
    std::string body;
    // About 300 000 bytes of distinct numbers, so a misplaced or repeated piece would show in the
    // comparison.
    for (int n = 0; body.size() < 300'000; n++) body += std::to_string(n) + ",";
    for (const char *framing : {"Transfer-Encoding: chunked\r\n", ""}) {
        for (bool completes : {true, false}) {
            SetUp();
            std::string name = std::string(framing) + (completes ? "completes" : "fails");
            auto origin = http_header_parse_response(std::string("HTTP/1.1 200 OK\r\n") + framing +
                                                     "Cache-Control: max-age=60\r\n\r\n");
            ASSERT_NE(origin, nullptr);
            CACHEMAP *writer = store_open(cache_header_text(*origin));
            ASSERT_NE(writer, nullptr) << name;
            CACHEMAP *follower = lookup();
            // The follower is the writer object itself, read while it grows.
            ASSERT_EQ(follower, writer) << name;
            auto c = connection(get_request(URL), true);
            ssize_t sent = 0;
            std::string output = received_during(peer, [&] {
                // The third argument set to true makes send frame the body in chunks, which
                // dechunk below takes apart.
                std::thread reader([&] { sent = cache->send(follower, c->client.get(), true); });
                // Pieces of 10 000 bytes, with a 5 ms pause every 100 000, let the reader catch up
                // and have to wait for more.
                for (size_t at = 0; at < body.size(); at += 10'000) {
                    size_t piece = std::min<size_t>(10'000, body.size() - at);
                    EXPECT_EQ(cache->add(writer, body.data() + at, piece), 0);
                    if (at % 100'000 == 0) usleep(5000);
                }
                // Completion closes the writer with success; failure invalidates it, which must
                // end the follower with -1 and no last chunk.
                if (completes)
                    cache->cache_close(writer, true);
                else
                    cache->invalidate(writer);
                reader.join();
            });
            cache->cache_close(follower, false);
            auto [data, last] = dechunk(output);
            if (!completes) {
                EXPECT_EQ(sent, -1) << name;
                EXPECT_FALSE(last) << name;
                EXPECT_EQ(lookup(), nullptr) << name;
                EXPECT_EQ(cache->mem_objects_get(), 0) << name;
                continue;
            }
            EXPECT_EQ(sent, static_cast<ssize_t>(body.size())) << name;
            EXPECT_TRUE(last) << name;
            EXPECT_EQ(data, body) << name;
            CACHEMAP *hit = lookup();
            ASSERT_NE(hit, nullptr) << name;
            auto stored = http_header_parse_response(cache->cachemap_headers(hit));
            ASSERT_NE(stored, nullptr) << name;
            // The stored header gained the length the body ended with and lost chunked, and a
            // later hit sends the plain body with no framing.
            EXPECT_TRUE(stored->header_flags & HEADER_CONTENT_LENGTH) << name;
            EXPECT_EQ(stored->content_length, body.size()) << name;
            EXPECT_EQ(stored->chunked, 0) << name;
            EXPECT_TRUE(cache->body_complete(hit)) << name;
            auto again = connection(get_request(URL), true);
            EXPECT_EQ(received_during(peer,
                                      [&] {
                                          EXPECT_EQ(cache->send(hit, again->client.get()),
                                                    static_cast<ssize_t>(body.size()));
                                      }),
                      body)
                << name;
            cache->cache_close(hit, false);
        }
    }
}

TEST_F(CacheTest, BodyWithoutALengthOverMaxsizeIsNotKept) {
    // With 30 000-byte pieces against a maxsize of 100 000, the fourth add would reach 120 000 and
    // must return -1, after which nothing is kept or counted.
    configure("<maxsize>100000</maxsize>");
    auto origin = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nCache-Control: max-age=60\r\n\r\n");
    ASSERT_NE(origin, nullptr);
    CACHEMAP *writer = store_open(cache_header_text(*origin));
    ASSERT_NE(writer, nullptr);
    std::string piece(30'000, 'x');
    int refused = 0;
    for (int n = 0; n < 4 && refused == 0; n++)
        refused = cache->add(writer, piece.data(), piece.size());
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(lookup(), nullptr);
    EXPECT_EQ(cache->mem_objects_get(), 0);
    EXPECT_EQ(cache->mem_bytes_get(), 0u);
}

TEST_F(CacheTest, BodyLongerThanAnnouncedIsNotKept) {
    CACHEMAP *writer = store_open(response("Cache-Control: max-age=60\r\n", 3));
    ASSERT_NE(writer, nullptr);
    // Announced 3 and given 5: add refuses at once, and the key stays empty.
    EXPECT_EQ(cache->add(writer, "hello", 5), -1);
    EXPECT_EQ(lookup(), nullptr);
}

TEST_F(CacheTest, InvalidatedObjectStaysReadableForItsUsersOnly) {
    store(response("Cache-Control: max-age=60\r\n"), "hello");
    CACHEMAP *reader = lookup();
    ASSERT_NE(reader, nullptr);
    // The key goes at once, but the reader opened before still holds the object.
    cache->invalidate_key(URL);
    EXPECT_FALSE(cache->exists(URL));
    EXPECT_EQ(lookup(), nullptr);
    // The key is free for a new object while the old one is still read.
    store(response("Cache-Control: max-age=60\r\n"), "world");
    auto c = connection(get_request(URL), true);
    EXPECT_EQ(cache->send(reader, c->client.get()), 5);
    EXPECT_EQ(written(), "hello");
    cache->cache_close(reader, false);
    // After the last reader closes, only the new world object remains.
    EXPECT_EQ(cache->mem_objects_get(), 1);
}

TEST_F(CacheTest, RequestDirectivesAskForRevalidation) {
    const char *plain = "Cache-Control: max-age=60\r\n";
    const char *must = "Cache-Control: max-age=60, must-revalidate\r\n";
    const char *no_cache = "Cache-Control: max-age=60, no-cache\r\n";
    // Worked with max-age=60: a request max-age=10 at +20 wants a younger copy; min-fresh=50 at
    // +20 wants 50 s left where 40 remain; max-stale=5 at +70 allows 5 s of staleness where there
    // are 10.
    struct Case {
        const char *stored;
        const char *lines;
        time_t after;
        bool revalidate;
    } cases[] = {
        {plain, "", 0, false},
        {plain, "Cache-Control: no-cache\r\n", 0, true},
        {plain, "Pragma: no-cache\r\n", 0, true},
        {plain, "Cache-Control: max-age=0\r\n", 0, true},
        {plain, "Cache-Control: max-age=30\r\n", 20, false},
        {plain, "Cache-Control: max-age=10\r\n", 20, true},
        {plain, "Cache-Control: min-fresh=50\r\n", 20, true},
        {plain, "Cache-Control: max-stale=100\r\n", 70, false},
        {plain, "Cache-Control: max-stale=5\r\n", 70, true},
        // The copy's own word beats a client that takes stale copies.
        {must, "", 10, false},
        {must, "Cache-Control: max-stale=100\r\n", 70, true},
        {no_cache, "", 0, true},
        {no_cache, "Cache-Control: max-stale=100\r\n", 10, true},
    };
    for (const Case &c : cases) {
        SetUp();
        store(response(c.stored), "hello");
        fake_now += c.after;
        // A no-cache copy is opened only for a caller that validates it.
        if (c.stored == no_cache) EXPECT_EQ(lookup(), nullptr);
        // CACHE_MODE_VALIDATE opens copies that a plain lookup refuses, such as no-cache ones.
        CACHEMAP *object = cache->cache_open({}, URL, {}, CACHE_MODE_VALIDATE);
        ASSERT_NE(object, nullptr);
        auto request = http_header_parse_request("GET " + URL + " HTTP/1.1\r\n" + c.lines + "\r\n");
        ASSERT_NE(request, nullptr);
        // check returns whether to revalidate and sets CACHE_VALIDATE on the object to the same
        // answer.
        EXPECT_EQ(cache->check(*request, object), c.revalidate)
            << c.stored << c.lines << " +" << c.after;
        EXPECT_EQ((cache->flag_get(object) & CACHE_VALIDATE) != 0, c.revalidate) << c.lines;
        cache->cache_close(object, false);
    }
}

TEST_F(CacheTest, OneRequestFetchesANewKeyWhileTheOthersWaitForIt) {
    CacheClaim leader;
    // The first caller gets true and a claim. Later callers wait up to the timeout for that claim
    // to end, then get false and no claim, and resetting the leader's claim is what releases them.
    ASSERT_TRUE(cache->fetch_or_wait(URL, leader, 5000));
    std::atomic<bool> waited_out{false};
    std::thread follower([&] {
        CacheClaim claim;
        // Returns once the leader's claim ends, without a claim of its own.
        EXPECT_FALSE(cache->fetch_or_wait(URL, claim, 5000));
        EXPECT_FALSE(claim);
        waited_out = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After 50 ms the follower must still be waiting.
    EXPECT_FALSE(waited_out);
    leader = CacheClaim();  // the response is about to be stored, or not
    follower.join();
    EXPECT_TRUE(waited_out);
    // Claimed again once free; a key with an object is looked up again.
    CacheClaim again;
    // With a timeout of 0 a free key is claimed at once.
    EXPECT_TRUE(cache->fetch_or_wait(URL, again, 0));
    again = CacheClaim();
    store(response("Cache-Control: max-age=60\r\n"), "hello", URL + "/kept");
    CacheClaim none;
    // A key that already has a stored object is not claimed; the caller is sent back to look it
    // up.
    EXPECT_FALSE(cache->fetch_or_wait(URL + "/kept", none, 5000));
    EXPECT_FALSE(none);
}

TEST_F(CacheTest, RequestMaxAgeCountsTheAgeTheCopyHadWhenFetched) {
    store(response("Cache-Control: max-age=3600\r\nAge: 1800\r\n"), "hello");
    CACHEMAP *object = lookup();
    ASSERT_NE(object, nullptr);
    auto young =
        http_header_parse_request("GET " + URL + " HTTP/1.1\r\nCache-Control: max-age=600\r\n\r\n");
    auto old = http_header_parse_request("GET " + URL +
                                         " HTTP/1.1\r\nCache-Control: max-age=2000\r\n\r\n");
    // The copy was already 1800 s old when fetched and no time has passed since, so a request
    // max-age of 2000 takes it and one of 600 does not.
    EXPECT_FALSE(cache->check(*old, object));
    EXPECT_TRUE(cache->check(*young, object));
    cache->cache_close(object, false);
}

TEST_F(CacheTest, NoCacheResponsesAreServedOnlyWithViolationsOrOffline) {
    store(response("Cache-Control: no-cache\r\n"), "hello");
    EXPECT_EQ(lookup(), nullptr);
    // A plain lookup refuses the no-cache copy, but CACHE_MODE_OFFLINE opens it.
    CACHEMAP *offline = cache->cache_open({}, URL, {}, CACHE_MODE_OFFLINE);
    ASSERT_NE(offline, nullptr);
    cache->cache_close(offline, false);
}

TEST_F(CacheTest, CleaningEvictsTheLeastRecentlyUsedIdleObjects) {
    // Before the fifth store, four 60 000-byte bodies already exceed the 200 000 limit. The open
    // that stores the fifth cleans: it keeps object 0, which is open, and evicts object 1, the
    // least recently used idle object, plus others as needed to end within the limit.
    configure("<memsize>200000</memsize><memextra>0</memextra>");
    std::string body(60000, 'x');
    for (int n = 0; n < 4; n++)
        store(response("Cache-Control: max-age=60\r\n", body.size()), body,
              URL + std::to_string(n));
    CACHEMAP *held = lookup(URL + "0");  // in use and recently used
    ASSERT_NE(held, nullptr);
    // The next open sees the memory over its size and cleans.
    store(response("Cache-Control: max-age=60\r\n", body.size()), body, URL + "4");
    CACHEMAP *probe = lookup(URL + "4");
    ASSERT_NE(probe, nullptr);
    cache->cache_close(probe, false);
    EXPECT_LE(cache->mem_bytes_get(), 200000u);
    EXPECT_TRUE(cache->exists(URL + "0"));
    EXPECT_FALSE(cache->exists(URL + "1"));
    cache->cache_close(held, false);
}

TEST(CacheHeaderMerge, A304UpdatesTheStoredFieldsButNotTheFraming) {
    std::string stored =
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"a\"\r\nCache-Control: max-age=1\r\n"
        "X-Keep: 1\r\n\r\n";
    std::string answer =
        "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\ncache-control: max-age=60\r\n"
        "Content-Length: 0\r\nConnection: close\r\nX-New: 2\r\n\r\n";
    // The merge keeps the stored status line and Content-Length and drops the 304's Content-Length
    // and Connection. It removes stored fields the answer repeats, matching names in any case, and
    // appends the answer's fields after the remaining stored ones; an empty answer changes
    // nothing.
    EXPECT_EQ(header_merge(stored, answer),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Keep: 1\r\nETag: \"a\"\r\n"
              "cache-control: max-age=60\r\nX-New: 2\r\n\r\n");
    EXPECT_EQ(header_merge(stored, ""), stored);
}

TEST_F(CacheTest, RevalidatedCopyTakesTheNewFieldsAndStaysReadableByOldReaders) {
    store(response("Cache-Control: max-age=60\r\n"), "hello");
    CACHEMAP *reader = lookup();
    CACHEMAP *validating = lookup();
    ASSERT_NE(validating, nullptr);
    fake_now += 100;  // stale
    // revalidated returns a new object holding the merged header, with the current time as its
    // mtime, so it is fresh again; the reader opened before keeps the old object and its bytes.
    CACHEMAP *fresh = cache->revalidated(
        validating, "HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=600\r\n\r\n");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, reader);
    EXPECT_EQ(cache->cachemap_headers(fresh), response("Cache-Control: max-age=600\r\n"));
    EXPECT_EQ(cache->get_mtime(fresh), fake_now);
    auto c = connection(get_request(URL), true);
    EXPECT_EQ(cache->send(reader, c->client.get()), 5);
    EXPECT_EQ(cache->send(fresh, c->client.get()), 5);
    EXPECT_EQ(written(), "hellohello");
    cache->cache_close(reader, false);
    cache->cache_close(fresh, false);
    // After both close, a single object remains, and it is found unexpired.
    EXPECT_EQ(cache->mem_objects_get(), 1);
    CACHEMAP *again = lookup();
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(cache->flag_get(again) & CACHE_EXPIRED);
    cache->cache_close(again, false);
}

TEST_F(CacheTest, VaryResponsesAreKeyedByTheRequestValuesOfTheirFields) {
    auto request = [](const std::string &lines) {
        return http_header_parse_request("GET " + URL + " HTTP/1.1\r\n" + lines + "\r\n");
    };
    auto varying = http_header_parse_response(
        response("Vary: Accept-Language\r\nvary: user-agent, accept-language\r\n"));
    auto en = request("Accept-Language: en\r\nUser-Agent: a\r\n");
    auto de = request("Accept-Language: de\r\nUser-Agent: a\r\n");
    // Vary names are collected from both lines whatever their case. key_for gives the plain URL
    // until store_key records that the URL varies, and from then on it gives a key built from the
    // request's values, with no CR, LF or tab in it.
    EXPECT_EQ(cache->key_for(*en), en->url);
    std::string key = cache->store_key(*en, *varying);
    EXPECT_NE(key, en->url);
    EXPECT_EQ(key.find_first_of("\r\n\t"), std::string::npos);
    EXPECT_EQ(cache->key_for(*en), key);
    EXPECT_NE(cache->key_for(*de), key);
    // Same values, other fields not named by Vary: the same variant.
    EXPECT_EQ(cache->key_for(*request("User-Agent: a\r\nAccept-Language: en\r\nX-Other: 1\r\n")),
              key);
    // Blanks around members, empty members, lines and the case of language
    // tags do not make another variant; other values, their order do.
    auto two = request("Accept-Language: en, de\r\nUser-Agent: a,b\r\n");
    key = cache->store_key(*two, *varying);
    for (const char *same : {"Accept-Language:  en ,de,\r\nUser-Agent: a , b\r\n",
                             "Accept-Language: EN\r\nAccept-Language: De\r\nUser-Agent: a,b\r\n"})
        EXPECT_EQ(cache->key_for(*request(same)), key) << same;
    for (const char *other : {"Accept-Language: de, en\r\nUser-Agent: a,b\r\n",
                              "Accept-Language: en, de\r\nUser-Agent: A,b\r\n",
                              "Accept-Language: en, de\r\nUser-Agent: a b\r\n"})
        EXPECT_NE(cache->key_for(*request(other)), key) << other;
    // A later response without Vary makes the URL plain again.
    EXPECT_EQ(cache->store_key(*en, *http_header_parse_response(response(""))), en->url);
    // A response with no Vary resets the URL, after which key_for gives the plain URL for any
    // request.
    EXPECT_EQ(cache->key_for(*de), de->url);
}

}  // namespace
