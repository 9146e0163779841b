// Rule patterns and substitutions with captures,
// variables and escapes.
#include "util/regexp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/log_capture.h"
#include "util/filebuf.h"

namespace {

TEST(RegMatch, Table) {
    struct {
        const char *pattern;
        int flags;
        std::string text;
        bool matches;
    } cases[] = {
        {"EXAMPLE\\.com", REG_FLAG_ICASE, "www.example.com", true},
        {"EXAMPLE\\.com", 0, "www.example.com", false},
        {"bob", REG_FLAG_ICASE, "bobby", true},  // unanchored
        {"^bob$", REG_FLAG_ICASE, "bobby", false},
        {"^b", REG_FLAG_NEWLINE, "a\nb", true},
        {"^b", 0, "a\nb", false},
        {"b", 0, std::string("a\0b", 3), true},  // the subject goes by its length
        {"a.b", 0, std::string("a\0b", 3), true},
        {"x", 0, "", false},
        {"^$", 0, "", true},
        {"\\d{3}", 0, "ab123", true},
    };
    for (const auto &c : cases) {
        auto re = reg_compile(c.pattern, c.flags);
        ASSERT_TRUE(re) << c.pattern;
        EXPECT_EQ(reg_exec(re.get(), c.text) == 0, c.matches) << c.pattern << " on " << c.text;
    }
}

TEST(RegMatch, ThreadsShareOnePattern) {
    // Every worker matches the same compiled rules at once; a match keeps
    // its state per thread, so no thread sees another's result.
    auto re = reg_compile("^(?:[a-z]+\\.)*blocked[0-9]\\.example$", REG_FLAG_ICASE);
    ASSERT_TRUE(re);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; i++) {
                bool should = (i + t) % 2 == 0;
                std::string host =
                    should ? "www.ads.blocked7.example" : "www.ads.blocked7.example.org";
                if ((reg_exec(re.get(), host) == 0) != should) wrong++;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(RegMatch, BadPatternIsLoggedAndNull) {
    LogCapture log;
    EXPECT_FALSE(reg_compile("(unclosed", REG_FLAG_ICASE));
    EXPECT_TRUE(log.contains("failed to compile regular expression: (unclosed"));
    EXPECT_FALSE(reg_sub_compile("[z-a]", 0));
    EXPECT_TRUE(log.contains("failed to compile regular expression: [z-a]"));
}

TEST(RegMatch, BacktrackingHitsTheLimitInsteadOfSpinning) {
    // Without a limit this takes about 2^40 steps. The look-ahead keeps
    // the pattern from the multi-matcher, which would answer exactly.
    std::string subject(40, 'a');
    subject += '!';
    LogCapture log;
    auto re = reg_compile("(a+)+(?=$)", 0);
    ASSERT_TRUE(re);
    EXPECT_EQ(reg_match(re.get(), subject), RegResult::STOPPED);
    EXPECT_NE(reg_exec(re.get(), subject), 0);
    EXPECT_TRUE(log.contains("regular expression match failed"));

    auto sub = reg_sub_compile("(a+)+$", 0);
    ASSERT_TRUE(sub);
    EXPECT_FALSE(reg_sub_exec(*sub, subject));
    Filebuf b;
    b.Add(subject);
    EXPECT_EQ(reg_replace(b, *sub, "x", nullptr), 0);
    EXPECT_EQ(b.view(), subject);
}

TEST(RegMatch, AStoppedMatchGetsTheMultiMatchersExactAnswer) {
    std::string subject(40, 'a');
    auto re = reg_compile("(a+)+$", 0);
    ASSERT_TRUE(re);
    EXPECT_EQ(reg_match(re.get(), subject + "!"), RegResult::NO_MATCH);
    EXPECT_EQ(reg_match(re.get(), subject), RegResult::MATCH);
    // The first alternative exhausts PCRE2's limit on the run of "a" before
    // the second is tried; the answer is exact both ways, for deny and
    // allow entries alike, and nothing is logged.
    LogCapture log;
    RulePattern deny("(a|aa)+b|\\.exe$", OnLimit::MATCH), allow(deny.text(), OnLimit::NO_MATCH);
    EXPECT_TRUE(deny.matches("/" + subject + "/setup.exe"));
    EXPECT_TRUE(allow.matches("/" + subject + "/setup.exe"));
    EXPECT_FALSE(deny.matches("/" + subject + "/setup.txt"));
    EXPECT_FALSE(allow.matches("/" + subject + "/setup.txt"));
    EXPECT_FALSE(log.contains("match limit"));
}

TEST(RulePattern, AMatchThatStopsCountsAsTheRuleSaysWithALogLine) {
    // The first alternative exhausts the limit on a run of "a" before the
    // second, which would match, is tried. The look-behind keeps the
    // pattern from the multi-matcher.
    const std::string deny_exe = "(a|aa)+b|(?<=\\.exe)$";
    const std::string subject = "/" + std::string(40, 'a') + "/setup.exe";
    RulePattern deny(deny_exe, OnLimit::MATCH), allow(deny_exe, OnLimit::NO_MATCH);
    EXPECT_TRUE(deny.matches("/setup.exe"));
    EXPECT_TRUE(allow.matches("/setup.exe"));
    EXPECT_FALSE(deny.matches("/setup.txt"));
    {
        LogCapture log;
        EXPECT_TRUE(deny.matches(subject));
        EXPECT_TRUE(
            log.contains("regular expression (a|aa)+b|(?<=\\.exe)$ stopped at its match "
                         "limit on 51 bytes: taken as a match"));
    }
    LogCapture log;
    EXPECT_FALSE(allow.matches(subject));
    EXPECT_TRUE(log.contains("stopped at its match limit on 51 bytes: taken as no match"));
    // Case-insensitive and unanchored, as every rule pattern.
    EXPECT_TRUE(RulePattern("EXAMPLE\\.com", OnLimit::NO_MATCH).matches("www.example.com.au"));
}

TEST(RulePattern, EmptyMakesNoTestAndABrokenOneNeverLetsThrough) {
    RulePattern none;
    EXPECT_FALSE(none);
    EXPECT_TRUE(none.matches("anything"));
    EXPECT_FALSE(RulePattern("", OnLimit::MATCH));
    // The configuration refuses such a text; should one reach a rule, it
    // stops what the rule stops and admits nothing.
    LogCapture log;
    RulePattern deny("(", OnLimit::MATCH), allow("(", OnLimit::NO_MATCH);
    EXPECT_TRUE(deny && allow);
    EXPECT_TRUE(deny.matches("x"));
    EXPECT_FALSE(allow.matches("x"));
    EXPECT_TRUE(log.contains("regular expression ( did not compile on 1 bytes: taken as no match"));
    // Copies share the compiled pattern.
    RulePattern copy = deny;
    EXPECT_EQ(copy.text(), "(");
}

TEST(RegProblem, SaysWhyAndWhereAPatternDoesNotCompile) {
    EXPECT_EQ(reg_problem("^ads\\.", PatternKind::RULE), std::nullopt);
    EXPECT_EQ(reg_problem("(a|b", PatternKind::RULE), "missing closing parenthesis at offset 4");
    // Substitution patterns are extended: "#" starts a comment there.
    EXPECT_EQ(reg_problem("a # (", PatternKind::SUBSTITUTION), std::nullopt);
    EXPECT_NE(reg_problem("a # (", PatternKind::RULE), std::nullopt);
    EXPECT_EQ(reg_problem("[z-a]", PatternKind::SUBSTITUTION),
              "range out of order in character class at offset 3");
}

TEST(RegSub, ExecReportsOffsetsAndCaptures) {
    auto sub = reg_sub_compile("(\\w+)@(\\w+)(x)?", 0);
    ASSERT_TRUE(sub);
    auto m = reg_sub_exec(*sub, "mail: joe@host and ann@box", 11);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start, 19u);
    EXPECT_EQ(m->end, 26u);
    EXPECT_EQ(m->count, 3);  // the unset last group is not counted
    EXPECT_EQ(m->strings[1], "ann");
    EXPECT_EQ(m->strings[2], "box");
    EXPECT_FALSE(reg_sub_exec(*sub, "nothing here"));
    EXPECT_FALSE(reg_sub_exec(*sub, "a@b", 4));
}

TEST(RegSub, ReplacementLanguage) {
    auto sub = reg_sub_compile("(\\w+)=(\\w*)", 0);
    ASSERT_TRUE(sub);
    auto m = reg_sub_exec(*sub, "key=val");
    ASSERT_TRUE(m);
    VARIABLES vars{{"HOST", "h.org"}, {"TRICK", "$1\\n@HOST@"}};
    struct {
        const char *replacement;
        std::string result;
    } cases[] = {
        {"$2:$1", "val:key"},
        {"$0", "key=val"},
        {"[$3]", "[]"},    // no third group: nothing
        {"[$9$:]", "[]"},  // beyond the groups
        {"$$1", "$1"},
        {"end$", "end$"},
        {"a\\tb\\nc\\\\d\\qe", "a\tb\nc\\dqe"},
        {"\\a\\e\\f\\r", "\a\x1b\f\r"},
        {"@HOST@/$1", "h.org/key"},
        {"@@$1", "@key"},
        // A variable's value is inserted as it stands, never read again as
        // a capture, escape or variable.
        {"@TRICK@", "$1\\n@HOST@"},
        {"@MISSING@x", "x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reg_sub_parse(*m, c.replacement, &vars), c.result) << c.replacement;
    EXPECT_EQ(vars.count("MISSING"), 1u);
    // Without a variable map "@" is an ordinary character.
    EXPECT_EQ(reg_sub_parse(*m, "@HOST@", nullptr), "@HOST@");
}

TEST(RegSub, GroupsTenToFifteenFollowTheDigitNine) {
    auto sub = reg_sub_compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)(p)", 0);
    ASSERT_TRUE(sub);
    auto m = reg_sub_exec(*sub, "abcdefghijklmnop");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->count, 16);
    EXPECT_EQ(reg_sub_parse(*m, "$9$:$;$?", nullptr), "ijko");
}

struct ReplaceCase {
    const char *pattern;
    int options;
    std::string subject;
    const char *replacement;  // null deletes
    std::string result;
    int count;
};

TEST(RegReplace, Table) {
    const ReplaceCase cases[] = {
        {"zzz", 0, "no match here", "x", "no match here", 0},
        {"o", 0, "foo boo", nullptr, "f b", 4},
        {"(\\w+)@(\\w+)", 0, "a@b, c@d", "$2 at $1", "b at a, d at c", 2},
        // Anchors and look-behinds keep their meaning after the first match.
        {"^a", 0, "aaa", "b", "baa", 1},
        {"(?<=a)b", 0, "abab", "X", "aXaX", 2},
        {"\\bcat", 0, "cat concat cat", "dog", "dog concat dog", 2},
        // Empty matches move on by one byte.
        {"x*", 0, "abc", "-", "-a-b-c-", 4},
        {"x*", 0, "axxb", "-", "-a--b-", 4},
        {"$", REG_SUB_MULTILINE, "l1\nl2", ";", "l1;\nl2;", 2},
        // NUL bytes in a body are ordinary bytes.
        {"b", 0, std::string("a\0b\0c", 5), "B", std::string("a\0B\0c", 5), 1},
        // Bits 15: case-insensitive, multi-line, dot-all, extended.
        {"A B  # comment", 15, "xaby", "-", "x-y", 1},
        {"a.b", REG_SUB_DOTALL, "a\nb", "-", "-", 1},
        {"a.b", 0, "a\nb", "-", "a\nb", 0},
        {"<script>.*?</script>", REG_SUB_CASELESS | REG_SUB_DOTALL,
         "x<SCRIPT>1\n</script>y<script>2</script>z", nullptr, "xyz", 2},
    };
    for (const auto &c : cases) {
        auto sub = reg_sub_compile(c.pattern, c.options);
        ASSERT_TRUE(sub) << c.pattern;
        Filebuf b;
        b.Add(c.subject);
        EXPECT_EQ(reg_replace(b, *sub, c.replacement, nullptr), c.count) << c.pattern;
        EXPECT_EQ(b.view(), c.result) << c.pattern;
    }
}

TEST(RegReplace, VariablesInBodiesAndLargeInput) {
    auto sub = reg_sub_compile("href=\"http://(old)\\.example/", REG_SUB_CASELESS);
    ASSERT_TRUE(sub);
    VARIABLES vars{{"PROXY", "new.example"}};
    std::string piece = "<a href=\"http://OLD.example/x\">x</a>\n";
    std::string body;
    for (int i = 0; i < 5000; ++i) body += piece;
    Filebuf b;
    b.Add(body);
    b.content_type = "text/html";
    EXPECT_EQ(reg_replace(b, *sub, "href=\"http://@PROXY@/$1/", &vars), 5000);
    std::string expected;
    for (int i = 0; i < 5000; ++i) expected += "<a href=\"http://new.example/OLD/x\">x</a>\n";
    EXPECT_EQ(b.view(), expected);
    EXPECT_EQ(b.content_type, "text/html");
}

}  // namespace
