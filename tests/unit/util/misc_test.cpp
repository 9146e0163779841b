// URL, string, list, path, format, time and table helpers.
#include "util/misc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "util/filebuf.h"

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

TEST(Strings, BoundedCBufferHelpers) {
    char buf[8];
    s_strncpy(buf, "hello", 3);
    EXPECT_STREQ(buf, "he");
    s_strncpy(buf, "hello", 1);
    EXPECT_STREQ(buf, "");
    s_strncpy(buf, "ab", sizeof buf);
    s_strncat(buf, "cdefghij", 5);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(s_strnlen("abcdef", 4), 4u);
    EXPECT_EQ(s_strnlen("ab", 4), 2u);
}

TEST(Strings, SearchStripAndCase) {
    EXPECT_EQ(s_strcasestr("Hello World", "WORLD"), 6u);
    EXPECT_EQ(s_strcasestr("", "x"), std::string_view::npos);
    EXPECT_EQ(s_strcasestr("abc", "abcd"), std::string_view::npos);
    std::string s = "a,b,c";
    s_strip_char(s, ',', ';');
    EXPECT_EQ(s, "a;b;c");
    s_strip_char(s, ';', '\0');
    EXPECT_EQ(s, "a");
    std::string t = "MiXeD";
    EXPECT_EQ(string_tolower(t), "mixed");
    string_append(t, "!");
    EXPECT_EQ(t, "mixed!");
}

TEST(Strings, BreakTable) {
    using V = std::vector<std::string>;
    EXPECT_EQ(string_break(",,a,,b,", ','), (V{"a", "b"}));
    EXPECT_EQ(string_break("a", ','), (V{"a"}));
    EXPECT_EQ(string_break("", ','), (V{""}));
    EXPECT_EQ(string_break(",,,", ','), (V{""}));
    EXPECT_EQ(string_break("x y  z", ' '), (V{"x", "y", "z"}));
}

TEST(Strings, Predicates) {
    EXPECT_EQ(isip("10.0.0.1"), 1);
    EXPECT_EQ(isip("10.0.0"), 0);
    EXPECT_EQ(isip("10.0.0.1.2"), 0);
    EXPECT_EQ(isip("a.b.c.d"), 0);
    EXPECT_EQ(isip(""), 0);
    EXPECT_EQ(isempty(" \t\r\n"), 1);
    EXPECT_EQ(isempty("  x"), 0);
    EXPECT_EQ(isempty("  x", 2), 1);
    EXPECT_EQ(isempty(std::string_view(" \0x", 3)), 1);
    EXPECT_EQ(isempty("\x7f\x80"), 1);
    unsigned char out[4];
    EXPECT_EQ(signed_to_unsigned_char("\xff\x01zz", out, 2), 2u);
    EXPECT_EQ(out[0], 0xff);
}

TEST(Html, EscapeTable) {
    struct {
        const char *in;
        int flags;
        const char *out;
    } cases[] = {
        {"<a href=\"x\">&</a>", 0, "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
        {"a\nb c", 0, "a\nb c"},
        {"a\nb c", HTML_NEWLINES, "a<br>b c"},
        {"a\nb c", HTML_SPACES, "a\nb&nbsp;c"},
        {"a.b'c<$", HTML_JSQUOTE, "a\\.b\\'c&lt;\\$"},
    };
    for (const auto &c : cases) EXPECT_EQ(string_to_html(c.in, c.flags, 0), c.out) << c.in;
}

TEST(Html, LongWordsAreBroken) {
    EXPECT_EQ(string_to_html("abcdefgh ij", HTML_NEWLINES, 4), "abcd<br>efgh<br> ij");
    EXPECT_EQ(string_to_html("abcdefgh ij", HTML_NEWLINES, -4), "abcd<br>efgh<br> ij");
    // A newline does not restart the count.
    EXPECT_EQ(string_to_html("ab\ncd", HTML_NEWLINES, 4), "ab<br>c<br>d");
    // Only the exact flag value breaks words.
    EXPECT_EQ(string_to_html("abcdefgh", HTML_NEWLINES | HTML_SPACES, 4), "abcdefgh");
    // A line length of 0 breaks nothing (and must not divide by zero).
    EXPECT_EQ(string_to_html("abcdefgh", HTML_NEWLINES, 0), "abcdefgh");
    string_to_html_set_linelength(3);
    EXPECT_EQ(string_to_html("abcd", HTML_NEWLINES), "abc<br>d");
    string_to_html_set_linelength(0);
    EXPECT_EQ(string_to_html("abcd", HTML_NEWLINES), "abcd");
}

TEST(Variables, Table) {
    std::string n62(62, 'n'), n63(63, 'n'), n70(70, 'n');
    struct {
        std::string in, out;
    } cases[] = {
        {"a@@b", "a@b"},
        {"Hi @NAME@!", "Hi Bob!"},
        {"@NAME@@NAME@", "BobBob"},
        {"@x@", ""},
        {"@" + n62 + "@", "long"},
        // 70 characters: the first 63 are taken as a (missing) name and the
        // scan resumes 65 bytes after the opening sign.
        {"@" + n70 + "@", "nnnnnn"},
        {"tail @", "tail "},
        {"@LOOP@", "@NAME@"},  // a value is never scanned again
        {"@@NAME@@", "@NAME@"},
    };
    for (const auto &c : cases) {
        VARIABLES map{{"NAME", "Bob"}, {n62, "long"}, {"LOOP", "@NAME@"}};
        EXPECT_EQ(variables_parse(map, c.in), c.out) << c.in;
    }
    VARIABLES map;
    variables_parse(map, std::string("@x@ @" + n70 + "@"));
    EXPECT_EQ(map.count("x"), 1u);
    EXPECT_EQ(map["x"], "");
    EXPECT_EQ(map.count(n63), 1u);
}

TEST(Variables, HtmlEscapingAndFilebuf) {
    VARIABLES map{{"HOST", "<script>\"x\"&"}};
    EXPECT_EQ(variables_parse(map, "[@HOST@]", true), "[&lt;script&gt;&quot;x&quot;&amp;]");
    EXPECT_EQ(variables_parse(map, "[@HOST@]", false), "[<script>\"x\"&]");

    Filebuf page;
    page.Add("<p>@HOST@</p>");
    page.content_type = "text/html";
    variables_parse(map, page, true);
    EXPECT_EQ(page.view(), "<p>&lt;script&gt;&quot;x&quot;&amp;</p>");
    EXPECT_EQ(page.capacity, page.size);
    EXPECT_EQ(page.content_type, "text/html");
}

TEST(Lists, ArrayHelpers) {
    std::vector<std::string> a;
    array_add(a, "x");
    array_add(a, "y");
    array_add(a, "x");
    EXPECT_EQ(array_length(a), 3u);
    EXPECT_EQ(array_merge(a, ','), "x,y,x");
    array_delete(a, "x");
    EXPECT_EQ(a, std::vector<std::string>{"y"});
    EXPECT_EQ(array_find(a, "y"), 1);
    EXPECT_EQ(array_find(a, "Y"), 0);
    EXPECT_EQ(array_merge({}, ','), "");
}

TEST(Cmdline, Table) {
    using V = std::vector<std::string>;
    struct {
        const char *in;
        V out;
    } cases[] = {
        {"prog -a 'x y' z", {"prog", "-a", "x y", "z"}},
        {"  a   b  ", {"a", "b"}},
        {"", {}},
        {"a\\ b c", {"a b", "c"}},
        {"\"q 'in' \" x", {"q 'in' ", "x"}},
        {"a'b c'd e", {"ab cd", "e"}},
        {"x \"\" y", {"x", "", "y"}},
        {"'a\\b'", {"a\\b"}},
    };
    for (const auto &c : cases) EXPECT_EQ(cmdline_parse(c.in), c.out) << c.in;
    std::string longarg(300, 'q');
    EXPECT_EQ(cmdline_parse("p " + longarg), (V{"p", longarg}));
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

TEST(Paths, BreadcrumbIsEscaped) {
    EXPECT_EQ(path_to_url("/pub/<x>/"),
              "<a href=\"/\">/</a><a href=\"/pub/\">pub/</a>"
              "<a href=\"/pub/&lt;x&gt;/\">&lt;x&gt;/</a>");
    EXPECT_EQ(path_to_url("/"), "<a href=\"/\">/</a>");
}

TEST(Formats, Sizes) {
    struct {
        uint64_t n;
        const char *text;
    } cases[] = {{0, "0.0 B"},           {1023, "1023.0 B"},       {1024, "1.0 KB"},
                 {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},      {1073741823, "1024.0 MB"},
                 {1073741824, "1.0 GB"}, {5368709120ULL, "5.0 GB"}};
    for (const auto &c : cases) EXPECT_EQ(filesize(c.n), c.text) << c.n;
    char unit = 0;
    EXPECT_DOUBLE_EQ(s_filesize(-2048, unit), -2.0);
    EXPECT_EQ(unit, 'K');
    EXPECT_DOUBLE_EQ(s_filesize(512, unit), 512.0);
    EXPECT_EQ(unit, 'B');
    EXPECT_STREQ(unit_to_string('G'), "GB");
    EXPECT_STREQ(unit_to_string('X'), "U");
}

TEST(Formats, Permissions) {
    EXPECT_EQ(mode_parse("-rw-r--r--"), 0644u);
    EXPECT_EQ(mode_parse("drwxr-x---"), 0750u);
    EXPECT_EQ(mode_parse("-rwsr-Sr-t"), 07755u);
    EXPECT_EQ(mode_parse("-rwx"), 0u);
    for (const char *text : {"-rw-r--r--", "-rwsr-Sr-t", "----------", "-rwxrwxrwx"})
        EXPECT_EQ(mode_create(mode_parse(text)), text);
}

TEST(Formats, FtpPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.2", &address.sin_addr);
    address.sin_port = htons(1025);
    EXPECT_EQ(ftpport_create(address), "192,168,1,2,4,1");
    auto back = ftpport_parse("192,168,1,2,4,1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sin_family, AF_INET);
    EXPECT_EQ(back->sin_addr.s_addr, address.sin_addr.s_addr);
    EXPECT_EQ(back->sin_port, address.sin_port);
    for (const char *bad :
         {"1,2,3,4,5", "1,2,3,4,5,6,7", "256,0,0,1,0,21", "1,2,3,4,0,0", "1,2,3,4,-1,2",
          "1,2,3,4,a,2", "1,2,3,4,5,", "1,2,3,4,5, 6", "", "1,2,3,4,99999999999999999999,1"}) {
        EXPECT_FALSE(ftpport_parse(bad)) << bad;
    }
}

class TimeTest : public ::testing::Test {
  protected:
    // GMT must not depend on the zone the process runs in.
    void SetUp() override {
        setenv("TZ", "America/New_York", 1);
        tzset();
    }
};

TEST_F(TimeTest, GmtDatesParseInAnyZone) {
    struct {
        const char *text;
        time_t t;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun, 06-Nov-1994 08:49:37 GMT", 784111777},
        {"Tue, 15 Jul 2025 12:00:00 GMT", 1752580800},  // summer time in New York
    };
    for (const auto &c : cases) {
        auto t = gmt_parse(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t, c.t) << c.text;
    }
    for (const char *bad :
         {"", "garbage", "Sun, 06 Nov 1994 08:49:37 GMT extra", "Sun, 06 Nov 1994 08:49 GMT"}) {
        EXPECT_FALSE(gmt_parse(bad)) << bad;
    }
}

TEST_F(TimeTest, GmtDatesPrintAndRoundTrip) {
    EXPECT_EQ(gmt_format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(gmt_format(1752580800), "Tue, 15 Jul 2025 12:00:00 GMT");
    for (time_t t : {0L, 784111777L, 1752580800L, 2000000000L})
        EXPECT_EQ(gmt_parse(gmt_format(t)), t);
    struct tm tm {};
    tm.tm_year = 125;
    tm.tm_mon = 6;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    EXPECT_EQ(local_mktime(&tm), 1752580800);
}

TEST_F(TimeTest, Durations) {
    timeval a{10, 900000}, b{12, 100000};
    EXPECT_EQ(timeval_diff_us(a, b), 1200000);
    EXPECT_EQ(timeval_diff_ms(a, b), 1200);
    EXPECT_EQ(timeval_diff_us(b, a), -1200000);
    EXPECT_EQ(timeval_cmp(a, b), -1);
    EXPECT_EQ(timeval_cmp(b, a), 1);
    EXPECT_EQ(timeval_cmp(a, a), 0);
    EXPECT_EQ(timeval_cmp(timeval{5, 1}, timeval{5, 2}), -1);
    EXPECT_EQ(timeval_to_string(timeval{3723, 450000}), "01:02:03.45");
}

TEST(Tables, NamesAndCodes) {
    EXPECT_STREQ(month_name(1), "January");
    EXPECT_STREQ(month_name(12), "December");
    EXPECT_STREQ(month_name(0), "Invalid");
    EXPECT_STREQ(month_name(13), "Invalid");
    EXPECT_STREQ(weekday_name(1), "Sunday");
    EXPECT_STREQ(weekday_name(7), "Saturday");
    EXPECT_STREQ(weekday_name(8), "Invalid");
    EXPECT_EQ(xpow(0), 1u);
    EXPECT_EQ(xpow(-3), 1u);
    EXPECT_EQ(xpow(10), 1024u);
    EXPECT_EQ(xpow(31), 0x80000000u);
    EXPECT_EQ(xpow(32), 0u);
    EXPECT_STREQ(code_to_error(418), "Unknown");
    EXPECT_STREQ(code_to_error(503), "Connection Failed");
    EXPECT_STREQ(code_to_error(407), "Proxy Authentication Required");
    EXPECT_STREQ(error_to_template(-4), "badauth");
    EXPECT_STREQ(error_to_template(-3), "nodns");
    EXPECT_STREQ(error_to_template(-2), "noconnect");
    EXPECT_STREQ(error_to_template(-1), "unknown");
    EXPECT_STREQ(qvane_ldaperror(-1), "Authentication could not be performed");
    EXPECT_STREQ(qvane_ldaperror(7), "OK");
    EXPECT_EQ(protocol_port("FTP"), 21);
    EXPECT_EQ(protocol_port("https"), 0);
}

TEST(Digest, Md5) {
    EXPECT_EQ(md5_string(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_string("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // A digest that begins with "0" keeps its leading zeros.
    EXPECT_EQ(md5_string("363"), "00411460f7c92d2124a67ea0f4cb5f85");
}

}  // namespace
