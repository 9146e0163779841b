// String, list and command-line helpers and template variables.
#include "util/text.h"
#include "util/html.h"

#include <gtest/gtest.h>

#include "util/filebuf.h"

namespace {

TEST(Strings, BoundedCBufferHelpers) {
    char buf[8];
    // The size counts the terminator: 3 keeps "he", and 1 leaves only the terminator.
    s_strncpy(buf, "hello", 3);
    EXPECT_STREQ(buf, "he");
    s_strncpy(buf, "hello", 1);
    EXPECT_STREQ(buf, "");
    s_strncpy(buf, "ab", sizeof buf);
    // The limit covers the whole buffer, including the "ab" already there: 2 + 2 characters + NUL
    // = 5, giving "abcd".
    s_strncat(buf, "cdefghij", 5);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(s_strnlen("abcdef", 4), 4u);
    EXPECT_EQ(s_strnlen("ab", 4), 2u);
}

TEST(Strings, SearchStripAndCase) {
    // The result is the offset of a match that ignores case, or npos when the needle is longer
    // than the text or the text is empty.
    EXPECT_EQ(s_strcasestr("Hello World", "WORLD"), 6u);
    EXPECT_EQ(s_strcasestr("", "x"), std::string_view::npos);
    EXPECT_EQ(s_strcasestr("abc", "abcd"), std::string_view::npos);
    std::string s = "a,b,c";
    s_strip_char(s, ',', ';');
    EXPECT_EQ(s, "a;b;c");
    // Replacing with '\0' cuts the string at the first ';', leaving "a".
    s_strip_char(s, ';', '\0');
    EXPECT_EQ(s, "a");
    std::string t = "MiXeD";
    EXPECT_EQ(string_tolower(t), "mixed");
    string_append(t, "!");
    EXPECT_EQ(t, "mixed!");
}

TEST(Strings, BreakTable) {
    using V = std::vector<std::string>;
    // Empty pieces are dropped. An input with no non-empty piece still yields one empty string.
    EXPECT_EQ(string_break(",,a,,b,", ','), (V{"a", "b"}));
    EXPECT_EQ(string_break("a", ','), (V{"a"}));
    EXPECT_EQ(string_break("", ','), (V{""}));
    EXPECT_EQ(string_break(",,,", ','), (V{""}));
    EXPECT_EQ(string_break("x y  z", ' '), (V{"x", "y", "z"}));
}

TEST(Strings, Predicates) {
    // isip needs exactly four dot-separated numeric parts.
    EXPECT_EQ(isip("10.0.0.1"), 1);
    EXPECT_EQ(isip("10.0.0"), 0);
    EXPECT_EQ(isip("10.0.0.1.2"), 0);
    EXPECT_EQ(isip("a.b.c.d"), 0);
    EXPECT_EQ(isip(""), 0);
    EXPECT_EQ(isempty(" \t\r\n"), 1);
    EXPECT_EQ(isempty("  x"), 0);
    // Only the first 2 bytes are examined. In the next case an embedded NUL ends the check before
    // the 'x'.
    EXPECT_EQ(isempty("  x", 2), 1);
    EXPECT_EQ(isempty(std::string_view(" \0x", 3)), 1);
    EXPECT_EQ(isempty("\x7f\x80"), 1);
    unsigned char out[4];
    // Exactly 2 bytes are copied and counted, and 0xff keeps its value 255.
    EXPECT_EQ(signed_to_unsigned_char("\xff\x01zz", out, 2), 2u);
    EXPECT_EQ(out[0], 0xff);
}

TEST(Variables, Table) {
    // A 62-character name is found in full. A 70-character one is cut to its first 63.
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
    // Each name that is not found is added to the map with an empty value. This includes the
    // 63-character cut of the over-long name.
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
    // The Filebuf overload rewrites the body in place. It leaves capacity equal to size and keeps
    // content_type.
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
    // array_delete removes every "x". array_find answers 1 or 0 and compares with case.
    array_delete(a, "x");
    EXPECT_EQ(a, std::vector<std::string>{"y"});
    EXPECT_EQ(array_find(a, "y"), 1);
    EXPECT_EQ(array_find(a, "Y"), 0);
    EXPECT_EQ(array_merge({}, ','), "");
}

// Backslash escapes a space outside quotes but stays literal inside single quotes. Quoted text
// joins its neighbours, and "" gives an empty argument.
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
    // A 300-byte argument must come through whole.
    std::string longarg(300, 'q');
    EXPECT_EQ(cmdline_parse("p " + longarg), (V{"p", longarg}));
}

}  // namespace
