// The prefetcher's reading of link values: the URL a browser would ask for,
// which is the key the client's follow-up request looks up in the cache.
#include "prefetch/prefetch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

URL page(const std::string &file) {
    URL base;
    base.proto = "http";
    base.host = "example.com";
    base.port = 8080;
    base.file = file;
    return base;
}

// Each case resolves a link value against the page. The expectations show the base's query dropped
// and a fragment dropped, surrounding whitespace trimmed and tabs removed, &amp; decoded and
// spaces encoded as %20. Scheme and host are lower-cased, the scheme's default port is filled in,
// and dot segments and doubled slashes are collapsed in the path but not the query.
TEST(LinkResolve, ValuesGiveTheUrlABrowserAsksFor) {
    struct Case {
        const char *base, *value, *expected;
    } cases[] = {
        {"/dir/page.html", "pic.png", "http://example.com:8080/dir/pic.png"},
        {"/dir/page.html?x=1", "pic.png", "http://example.com:8080/dir/pic.png"},
        {"/dir/page.html", "/abs/img.png", "http://example.com:8080/abs/img.png"},
        {"/dir/page.html", "../up.png", "http://example.com:8080/up.png"},
        {"/dir/page.html", "./a/../b.png", "http://example.com:8080/dir/b.png"},
        {"/dir/page.html", "http://other.org/x.png", "http://other.org:80/x.png"},
        {"/dir/page.html", "HTTP://Other.ORG:81/x.png", "http://other.org:81/x.png"},
        {"/dir/page.html", "//cdn.org/lib.js", "http://cdn.org:80/lib.js"},
        {"/dir/page.html", "a.png#part", "http://example.com:8080/dir/a.png"},
        {"/dir/page.html", "  a.png\n ", "http://example.com:8080/dir/a.png"},
        {"/dir/page.html", "s.php?a=1&amp;b=2", "http://example.com:8080/dir/s.php?a=1&b=2"},
        {"/dir/page.html", "my pic.png", "http://example.com:8080/dir/my%20pic.png"},
        {"/dir/page.html", "?q=2", "http://example.com:8080/dir/page.html?q=2"},
        {"/", "x.png", "http://example.com:8080/x.png"},
        {"/dir/page.html", "ftp://files.org/f.zip", "ftp://files.org:21/f.zip"},
        // Paths that need resolving beside ones that do not.
        {"/dir/page.html", "/a//b/./c.png", "http://example.com:8080/a/b/c.png"},
        {"/dir/page.html", "..", "http://example.com:8080/"},
        {"/dir/page.html", "sub/", "http://example.com:8080/dir/sub/"},
        {"/dir/page.html", "x/.hidden/..y", "http://example.com:8080/dir/x/.hidden/..y"},
        {"/dir/page.html", "/q?a=/../b", "http://example.com:8080/q?a=/../b"},
        {"/dir/page.html", "a\tb.png?x&y", "http://example.com:8080/dir/ab.png?x&y"},
        {"/dir/page.html", "http://other.org/a/../b.png", "http://other.org:80/b.png"},
    };
    for (const Case &c : cases) {
        std::optional<URL> url = link_resolve(page(c.base), c.value);
        ASSERT_TRUE(url) << c.value;
        // url_create always writes the port, so even default ports appear in the expected strings.
        EXPECT_EQ(url_create(*url), c.expected) << c.value;
    }
}

// Values that are empty or blank, only a fragment, a scheme without a host, or a port above 65535
// give no URL, and so do https, mailto and javascript links.
TEST(LinkResolve, ValuesThatNameNothingGiveNoUrl) {
    for (const char *value : {"", "   ", "#top", "http://", "http://host:99999/x",
                              "https://other.org/x.png", "mailto:a@b.c", "javascript:void(0)"})
        EXPECT_FALSE(link_resolve(page("/p.html"), value)) << value;
}

}  // namespace
