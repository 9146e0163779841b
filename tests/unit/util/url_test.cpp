// URL parsing and printing, percent-encoding, scheme ports, path normalisation.
#include "util/url.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

struct UrlCase {
    const char *text;
    UrlError error;  // URL_OK: the fields below must match
    const char *proto = "";
    const char *host = "";
    int port = 0;
    const char *file = "/";
    const char *user = nullptr;
    const char *password = nullptr;
};

TEST(UrlParse, Table) {
    const UrlCase cases[] = {
        {"http://www.example.com", URL_OK, "http", "www.example.com", 80, "/"},
        {"ftp://ftp.example.com/pub/", URL_OK, "ftp", "ftp.example.com", 21, "/pub/"},
        {"gopher://x.org/", URL_OK, "gopher", "x.org", 0, "/"},
        {"HTTP://Example.COM:8080/Path?T=1", URL_OK, "http", "example.com", 8080, "/Path?T=1"},
        // A colon only in the query is not a port.
        {"http://h.org/a?t=10:30", URL_OK, "http", "h.org", 80, "/a?t=10:30"},
        {"ftp://bob:secret@h.org/f", URL_OK, "ftp", "h.org", 21, "/f", "bob", "secret"},
        {"http://h.org/page?x=1#frag", URL_OK, "http", "h.org", 80, "/page?x=1"},
        {"http://h.org/a b/\tc", URL_OK, "http", "h.org", 80, "/ab/c"},
        {"http://h.org?q=1", URL_OK, "http", "h.org", 80, "/?q=1"},
        {"http://[::1]:8080/x", URL_OK, "http", "[::1]", 8080, "/x"},
        {"http://h.org:65535", URL_OK, "http", "h.org", 65535, "/"},
        {"http://h.org/a%20b+c", URL_OK, "http", "h.org", 80, "/a%20b+c"},
        {"http://user@h.org/", URL_MALFORMED},
        {"http://user:@h.org/", URL_MALFORMED},
        {"no-colon-here", URL_MALFORMED},
        {"http:/", URL_MALFORMED},
        {"http:xxevil.example/", URL_MALFORMED},
        {":foo//bar", URL_MALFORMED},
        {"ht\ntp://h.org/", URL_MALFORMED},
        {"/path/x:y", URL_MALFORMED},
        {"svn+ssh://h.org/", URL_OK, "svn+ssh", "h.org", 0, "/"},
        {"http:///path", URL_MALFORMED},
        {"http://h.org:0/", URL_BAD_PORT},
        {"http://h.org:65536/", URL_BAD_PORT},
        {"http://h.org:80x/", URL_BAD_PORT},
        {"http://h.org:/", URL_BAD_PORT},
        {"http://h.org:-1/", URL_BAD_PORT},
        {"http://h.org:99999999999999999999/", URL_BAD_PORT},
        // Control bytes hidden by percent-encoding never reach a request
        // line, an FTP command or a SOCKS request.
        {"http://ho%0d%0ast/", URL_INVALID},
        {"http://h.org/a%0d%0aSet-Cookie:%20x", URL_INVALID},
        {"http://h.org/%00", URL_INVALID},
        {"http://h.org/%7f", URL_INVALID},
        {"ftp://us%0aer:pw@h.org/", URL_INVALID},
        {"ftp://user:p%0dw@h.org/", URL_INVALID},
        {"ftp://us\ter:pw@h.org/", URL_INVALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        UrlError why = URL_OK;
        auto url = url_parse(c.text, &why);
        EXPECT_EQ(why, c.error);
        if (c.error != URL_OK) {
            EXPECT_FALSE(url.has_value());
            continue;
        }
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->proto, c.proto);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->file, c.file);
        EXPECT_EQ(url->user.has_value(), c.user != nullptr);
        if (c.user) {
            EXPECT_EQ(*url->user, c.user);
        }
        if (c.password) {
            EXPECT_EQ(*url->password, c.password);
        }
    }
}

TEST(UrlParse, RawControlBytesInHostAreDropped) {
    auto url = url_parse(std::string("http://ex\r\nam\0ple.org/", 22));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "example.org");
    // Found by fuzzing: dropping them must not leave a host that prints as
    // an unparsable bracket.
    UrlError why;
    EXPECT_FALSE(url_parse(std::string("http:/\0\0[%0`s", 13), &why));
    EXPECT_EQ(why, URL_MALFORMED);
    EXPECT_FALSE(url_parse("http://[::1/", &why));
    EXPECT_EQ(why, URL_MALFORMED);
    EXPECT_FALSE(url_parse("http://[::1]x/", &why));
}

TEST(UrlParse, OverLimitsIsRefusedNotCut) {
    UrlError why;
    std::string path(URL_MAX_LENGTH, 'a');
    EXPECT_FALSE(url_parse("http://h.org/" + path, &why));
    EXPECT_EQ(why, URL_TOO_LONG);

    // Just under the limit the whole path survives, and printing keeps it.
    std::string text = "http://h.org/" + path.substr(0, URL_MAX_LENGTH - 13);
    auto url = url_parse(text, &why);
    ASSERT_TRUE(url);
    EXPECT_EQ(url_create(*url), "http://h.org:80/" + path.substr(0, URL_MAX_LENGTH - 13));

    std::string user(URL_MAX_CREDENTIAL + 1, 'u');
    EXPECT_FALSE(url_parse("ftp://" + user + ":pw@h.org/", &why));
    EXPECT_EQ(why, URL_TOO_LONG);
    EXPECT_FALSE(url_parse("ftp://u:" + user + "@h.org/", &why));
    EXPECT_EQ(why, URL_TOO_LONG);
    EXPECT_TRUE(url_parse("ftp://" + user.substr(1) + ":pw@h.org/"));
}

TEST(UrlCreate, AlwaysPrintsThePort) {
    EXPECT_EQ(url_create(*url_parse("http://Host.org/x?y")), "http://host.org:80/x?y");
    EXPECT_EQ(url_create(*url_parse("ftp://a:b@h.org:2121/f")), "ftp://h.org:2121/f");
    EXPECT_EQ(url_create(*url_parse("gopher://h.org")), "gopher://h.org:0/");
}

TEST(UrlAuthorityEnd, FindsWhatFindFirstOfFinds) {
    const std::string_view texts[] = {
        "",          "host",      "host/p", "host?q", "host#f",
        "h:1/p?q#f", "u:p@h?x/y", "/",      "a#b/c",  std::string_view("h\0/x", 4)};
    for (std::string_view text : texts)
        for (size_t from = 0; from <= text.size() + 1; from++)
            EXPECT_EQ(url_authority_end(text, from), text.find_first_of("/?#", from))
                << text << " from " << from;
}

TEST(UrlCmp, Table) {
    struct {
        const char *a, *b;
        int same;
    } cases[] = {
        {"http://h.org/x", "HTTP://H.ORG:80/x", 1},
        {"http://h.org/x", "http://h.org/X", 0},
        {"http://h.org/x", "http://h.org:81/x", 0},
        {"ftp://a:b@h.org/x", "ftp://h.org/x", 1},  // one side without credentials
        {"ftp://a:b@h.org/x", "ftp://c:b@h.org/x", 0},
        {"ftp://a:b@h.org/x", "ftp://a:c@h.org/x", 0},
        {"http://h.org/x", "ftp://h.org:80/x", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(urlcmp(*url_parse(c.a), *url_parse(c.b)), c.same);
    }
}

TEST(UrlEncoding, EncodeTable) {
    EXPECT_EQ(url_encode("a b_~\xe9,-./Z9"), "a+b%5f%7e\xe9,-./Z9");
    // "+" means a space to the decoder, so a real plus sign is escaped.
    EXPECT_EQ(url_encode("a+b"), "a%2bb");
    EXPECT_EQ(url_encode("\r\n\"<%"), "%0d%0a%22%3c%25");
    EXPECT_EQ(url_encode(std::string_view("ab\0cd", 5)), "ab");
    EXPECT_EQ(url_encode("abcdef", 3), "abc");
}

TEST(UrlEncoding, DecodeTable) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"a+b%41%62", "a bAb"}, {"100%", "100%"}, {"%4", "%4"},           {"%zz", "%zz"},
        {"%4g", "%4g"},         {"%%41", "%A"},   {"%C3%A9", "\xc3\xa9"}, {"plain", "plain"},
    };
    for (const auto &c : cases) EXPECT_EQ(url_decode(c.in), c.out) << c.in;
    EXPECT_EQ(url_decode("%41%42", 4), "A%");
}

TEST(UrlEncoding, DecodeNeverReadsPastTheText) {
    // Exactly sized heap copies: AddressSanitizer reports any read beyond.
    for (const char *text : {"%", "a%", "a%4", "%%"}) {
        size_t n = strlen(text);
        std::unique_ptr<char[]> copy(new char[n]);
        memcpy(copy.get(), text, n);
        EXPECT_EQ(url_decode(std::string_view(copy.get(), n)), text);
    }
}

TEST(UrlEncoding, RoundTripOfEveryByte) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(url_decode(url_encode(all)), all);
}

TEST(Url, SchemePorts) {
    EXPECT_EQ(protocol_port("FTP"), 21);
    EXPECT_EQ(protocol_port("https"), 0);
}

TEST(Paths, ResolveTable) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"/a/./b/../c", "/a/c"}, {"../x", "/x"},    {"/a/b/", "/a/b/"},  {"", "/"}, {"/..", "/"},
        {"a//b", "/a/b"},        {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},
    };
    for (const auto &c : cases) EXPECT_EQ(resolve_path(c.in), c.out) << c.in;
}

}  // namespace
