// HTML escaping and directory breadcrumbs.
#include "util/html.h"

#include <gtest/gtest.h>

namespace {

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

TEST(Paths, BreadcrumbIsEscaped) {
    EXPECT_EQ(path_to_url("/pub/<x>/"),
              "<a href=\"/\">/</a><a href=\"/pub/\">pub/</a>"
              "<a href=\"/pub/&lt;x&gt;/\">&lt;x&gt;/</a>");
    EXPECT_EQ(path_to_url("/"), "<a href=\"/\">/</a>");
}

}  // namespace
