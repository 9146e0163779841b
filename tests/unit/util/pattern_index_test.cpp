// The one-pass pre-filter over a rule field against each pattern matched on
// its own: every entry whose pattern matches is yielded, whatever the
// pattern, and for the patterns the multi-matcher takes only those (and,
// for one looked for by a literal, those that contain the literal).
#include "util/pattern_index.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

bool contains_caseless(const std::string &text, const std::string &part) {
    auto lower = [](std::string s) {
        for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return lower(text).find(lower(part)) != std::string::npos;
}

std::vector<size_t> members(const EntrySet &set) {
    std::vector<size_t> out;
    for (size_t i : set) out.push_back(i);
    return out;
}

// Sizes on both sides of the bits kept inside the object and of a word's end.
TEST(EntrySet, InsertsIntersectsAndWalksInOrder) {
    const size_t limit = EntrySet::INLINE_ENTRIES;
    for (size_t count : {size_t{1}, size_t{64}, size_t{130}, limit, limit + 1, size_t{1000}}) {
        SCOPED_TRACE(count);
        EntrySet none(count), all(count, true);
        EXPECT_TRUE(none.none());
        EXPECT_EQ(members(all).size(), count);
        EXPECT_EQ(members(all).back(), count - 1);
        std::set<size_t> picked;
        for (size_t i : {size_t{0}, size_t{63}, size_t{64}, size_t{65}, count / 2, count - 1})
            if (i < count) picked.insert(i);
        const std::vector<size_t> chosen(picked.begin(), picked.end());
        for (size_t i : chosen) none.insert(i);
        EXPECT_EQ(members(none), chosen);
        EntrySet some(count);
        some.insert(count - 1);
        some.insert(count / 3);
        some &= none;
        EXPECT_EQ(members(some), (std::vector<size_t>{count - 1}));
        EXPECT_EQ(some.next(count - 1), count - 1);
        EXPECT_FALSE(some.contains(count));
        some |= none;
        EXPECT_EQ(members(some), chosen);
    }
    EXPECT_TRUE(EntrySet().none());
    EXPECT_TRUE(members(EntrySet(64, true)).size() == 64);
}

// Copies and moves between sets kept inside the object and on the heap
// carry the members over and leave the source's copy untouched.
TEST(EntrySet, CopiesAndMovesKeepTheirMembersWhateverTheSizes) {
    const size_t limit = EntrySet::INLINE_ENTRIES;
    for (size_t from : {size_t{10}, limit, size_t{700}})
        for (size_t to : {size_t{10}, limit + 1, size_t{700}}) {
            SCOPED_TRACE(std::to_string(from) + " over " + std::to_string(to));
            EntrySet source(from);
            source.insert(0);
            source.insert(from - 1);
            const std::vector<size_t> expected{0, from - 1};
            EntrySet copied(to, true);
            copied = source;
            EXPECT_EQ(copied.size(), from);
            EXPECT_EQ(members(copied), expected);
            copied.insert(from / 2);
            EXPECT_EQ(members(source), expected) << "a copy shares no bits";
            EntrySet constructed(source);
            EXPECT_EQ(members(constructed), expected);
            EntrySet moved(to, true);
            moved = std::move(constructed);
            EXPECT_EQ(members(moved), expected);
            EntrySet taken(std::move(moved));
            EXPECT_EQ(members(taken), expected);
            taken = EntrySet(to);
            EXPECT_EQ(taken.size(), to);
            EXPECT_TRUE(taken.none());
        }
}

struct Case {
    const char *pattern;
    bool indexed;                   // the multi-matcher takes it
    const char *literal = nullptr;  // looked for by this literal, not matched whole
};

// Rule patterns as administrators write them, and the corners where the two
// engines could read a pattern differently.
const Case kPatterns[] = {
    {"", false},  // no test
    {"example\\.com$", true, "example.com"},
    {"(^|\\.)ads\\.example\\.(com|net)$", true, "ads.example."},
    {"^/ads[0-9]*/", true, "/ads"},
    {"\\.(exe|msi|bat)$", true},
    {"^www\\.", true, "www."},
    {"^$", true},
    {"a*", true},   // matches every subject, the empty one too
    {"x$", true},   // also before a final line feed
    {"a.b", true},  // "." is not a line feed
    {"\\bword\\b", true, "word"},
    {"[[:digit:]]{3,}", true},
    {"caf\\xe9", true},
    {"nul\\x00byte", true},
    {"(a+)+$", true},       // PCRE2 stops on long runs of "a"; the answer stays exact
    {"(a)\\1", false},      // back-reference
    {"foo(?=bar)", false},  // look-ahead
    {"(?<=/)img", false},   // look-behind
    {"(?>a+)b", false},     // atomic group
    {"(", false},           // does not compile: every subject yields it
    {"e", true},
    {"xa*", true},
    // What a literal must leave out: bytes a repeat may drop, alternatives,
    // option settings, escapes with arguments.
    {"ab?cde", true, "cde"},
    {"abc{2}defg", true, "defg"},
    {"a\\.?bcd", true, "bcd"},
    {"[x|]yz+zy", true, "yz"},  // too short: matched whole
    {"^top|bottom", true},
    {"(?i)shout", true},
    {"word\\d+end", true, "word"},
    {"ab[]c]def", true, "def"},
    {"end\\r\\nX-", true, "end\r\nX-"},
};
// Found by fuzzing: Vectorscan 5.4.9 missed the "e" at the end, and the
// "x" of "xa*" in the second.
std::string behind_ff_bytes() {
    return std::string("\0T\0\1\0\0\0\0", 8) + std::string(59, '\xff') + std::string(7, '\0') +
           std::string("\x02xam\x19\0ex", 8);
}
std::string behind_nul_bytes() {
    return std::string(
               "(\xf4\0\x1a"
               "a",
               5) +
           std::string(77, '\0') + "\nx-";
}

const char *const kSubjects[] = {
    "",
    "www.example.com",
    "WWW.EXAMPLE.COM",
    "ads.example.net",
    "notads.example.net",
    "/ads12/banner.gif",
    "/setup.EXE",
    "box\n",
    "x\n",
    "a\nb",
    "aXb",
    "a word here",
    "swordfish",
    "12345",
    "caf\xc9",
    "aa",
    "foobar",
    "/img/x",
    "aaab",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "acde",
    "xcdex",
    "abccdefg",
    "abcdefg",
    "a.bcd",
    "xyzzzy",
    "topping",
    "a bottom",
    "SHOUT",
    "word12end",
    "wordend",
    "ab]def",
    "wordend\r\nx-y",
};

TEST(PatternIndex, YieldsEveryEntryThatMatchesAndOnlyThoseItDecides) {
    LogCapture log;  // the stopped and broken patterns log
    for (OnLimit on_limit : {OnLimit::MATCH, OnLimit::NO_MATCH}) {
        std::vector<RulePattern> patterns;
        for (const Case &c : kPatterns) patterns.emplace_back(c.pattern, on_limit);
        std::vector<const RulePattern *> field;
        for (const RulePattern &pattern : patterns) field.push_back(&pattern);
        PatternIndex index(field), sliced(field, true);
        size_t indexed = 0;
        for (const Case &c : kPatterns) indexed += c.indexed;
        EXPECT_EQ(index.indexed(), indexed);
        EXPECT_EQ(sliced.indexed(), indexed);

        std::vector<std::string> subjects(std::begin(kSubjects), std::end(kSubjects));
        subjects.push_back(std::string("nul\0byte", 8));
        subjects.push_back(behind_ff_bytes());
        subjects.push_back(behind_nul_bytes());
        for (const std::string &subject : subjects) {
            EntrySet candidates = index.candidates(subject);
            EXPECT_EQ(members(sliced.candidates(subject, [] {})), members(candidates)) << subject;
            for (size_t i = 0; i < patterns.size(); ++i) {
                bool matches = patterns[i].matches(subject);
                if (matches) {
                    EXPECT_TRUE(candidates.contains(i))
                        << kPatterns[i].pattern << " on \"" << subject << "\"";
                }
                if (kPatterns[i].indexed) {
                    // A literal's entry is yielded wherever the literal is.
                    bool expected = matches || (kPatterns[i].literal &&
                                                contains_caseless(subject, kPatterns[i].literal));
                    EXPECT_EQ(candidates.contains(i), expected)
                        << kPatterns[i].pattern << " on \"" << subject << "\"";
                } else {
                    EXPECT_TRUE(candidates.contains(i)) << kPatterns[i].pattern;
                }
            }
        }
    }
}

TEST(PatternIndex, ALetterBehindRunsOfOtherBytesIsFound) {
    RulePattern letter("e", OnLimit::MATCH), x("xa*", OnLimit::MATCH);
    EXPECT_EQ(members(PatternIndex({&letter}).candidates(behind_ff_bytes())),
              (std::vector<size_t>{0}));
    EXPECT_EQ(members(PatternIndex({&x}).candidates(behind_nul_bytes())), (std::vector<size_t>{0}));
}

TEST(PatternIndex, WithoutPatternsEveryEntryIsACandidate) {
    std::vector<RulePattern> patterns(3);
    std::vector<const RulePattern *> field{&patterns[0], &patterns[1], &patterns[2]};
    PatternIndex index(field);
    EXPECT_EQ(index.indexed(), 0u);
    EXPECT_EQ(members(index.candidates("anything")), (std::vector<size_t>{0, 1, 2}));
    EXPECT_TRUE(PatternIndex().candidates("x").none());
}

// A subject of many slices: matches that straddle a slice's end, that end
// with the subject, and a pause between every two slices.
TEST(PatternIndex, ASlicedScanFindsWhatTheWholeScanFinds) {
    // "t.il$" has no literal of three bytes: it is matched whole.
    const char *const texts[] = {"needle", "^head", "t.il$", "a[0-9]+b", "split-here", "absent"};
    std::vector<RulePattern> patterns;
    for (const char *text : texts) patterns.emplace_back(text, OnLimit::MATCH);
    std::vector<const RulePattern *> field;
    for (const RulePattern &pattern : patterns) field.push_back(&pattern);
    PatternIndex whole(field), sliced(field, true);

    std::string subject = "head" + std::string(3 * MULTIMATCH_SLICE_BYTES, '.') + "tail";
    subject.replace(MULTIMATCH_SLICE_BYTES - 5, 10, "split-here");
    subject.replace(2 * MULTIMATCH_SLICE_BYTES - 3, 6, "a1234b");
    subject.replace(subject.size() - 100, 6, "NEEDLE");
    int pauses = 0;
    EntrySet found = sliced.candidates(subject, [&pauses] { ++pauses; });
    EXPECT_EQ(members(found), (std::vector<size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(members(whole.candidates(subject)), members(found));
    EXPECT_GE(pauses, static_cast<int>(subject.size() / MULTIMATCH_SLICE_BYTES));
    // "t.il$" holds at the end of the subject only, not at a slice's end.
    EXPECT_FALSE(sliced.candidates(subject + "!", [] {}).contains(2));
}

// Long lists are compiled in runs, and a run already built is taken again
// wherever it stands in the next list: the entries found are still the
// right ones after an entry is added in front and one removed further on.
// The patterns are looked for by their literals, whose runs are longer than
// those of patterns: the longer list spans several of them.
TEST(PatternIndex, LongListsFindTheRightEntriesAcrossRunsAndReloads) {
    auto check = [](const std::vector<std::string> &list,
                    const std::vector<std::pair<std::string, std::vector<size_t>>> &expected) {
        std::vector<RulePattern> patterns;
        for (const std::string &text : list) patterns.emplace_back(text, OnLimit::MATCH);
        std::vector<const RulePattern *> field;
        for (const RulePattern &pattern : patterns) field.push_back(&pattern);
        PatternIndex index(field);
        EXPECT_EQ(index.indexed(), list.size());
        // Each pattern is looked for by its word ("word1" is in "word10"):
        // the candidates whose pattern matches are the expected entries.
        for (const auto &[subject, entries] : expected) {
            std::vector<size_t> matching;
            for (size_t i : index.candidates(subject))
                if (patterns[i].matches(subject)) matching.push_back(i);
            EXPECT_EQ(matching, entries) << subject;
        }
    };
    for (size_t count : {size_t{1100}, 3 * MULTIMATCH_LITERAL_RUN_PATTERNS / 2}) {
        SCOPED_TRACE(count);
        std::vector<std::string> texts;
        for (size_t i = 0; i < count; ++i) texts.push_back("^word" + std::to_string(i) + "$");
        const size_t late = count - 66;
        const std::string late_word = "word" + std::to_string(late);
        check(texts, {{late_word, {late}}, {"WORD7", {7}}, {"word" + std::to_string(count), {}}});
        texts.insert(texts.begin(), "^first$");
        texts.erase(texts.begin() + 700);
        check(texts, {{late_word, {late}}, {"first", {0}}, {"word10", {11}}, {"word699", {}}});
    }
}

// Patterns of the usual kind are taken without asking the engine; each one
// so taken must be one the engine builds (a pattern it refused would leave
// its entries with a pre-filter that cannot answer for it). Random patterns
// of host-and-path pieces, plus the constructs that must still be asked.
TEST(MultiMatcher, PatternsTakenWithoutAskingTheEngineAreOnesItBuilds) {
    const char *pieces[] = {"a",      "Z", "9", "/",  "-",    "_",       ":",     "%",
                            "~",      " ", "#", ".",  "\\.",  "\\?",     "\\$",   "\\\\",
                            "*",      "+", "?", "|",  "(",    ")",       "[a-z]", "[^/.]",
                            "[\\]x]", "^", "$", "()", "(a|)", "(^|\\.)", "(x|$)"};
    std::mt19937 random(47);
    size_t taken = 0;
    for (int n = 0; n < 2000; ++n) {
        std::string pattern;
        for (size_t k = 1 + random() % 10; k > 0; --k)
            pattern += pieces[random() % std::size(pieces)];
        if (reg_problem(pattern, PatternKind::RULE) ||
            !multimatch_takes(pattern, {.caseless = true}))
            continue;
        ++taken;
        EXPECT_TRUE(MultiMatcher({pattern}, {.caseless = true}).taken(0)) << pattern;
    }
    EXPECT_GT(taken, 300u);
    // What the engine cannot read as PCRE2 does is still refused.
    for (const char *pattern : {"(a)\\1", "a(?=b)", "a(?!b)", "(?>a)b", "a++"})
        EXPECT_FALSE(multimatch_takes(pattern, {.caseless = true})) << pattern;
}

// Many entries sharing one frequent text (the same pattern, or patterns
// looked for by the same literal): each matching entry is reported once
// however often the text occurs, and the candidates are the entries the
// plain scan matches.
TEST(PatternIndex, EntriesSharingAFrequentTextAreReportedOnceEach) {
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) {
        const char *shared[] = {"absent", "absent[0-9]*", "^.*absent", "\\babsent\\b"};
        texts.push_back(i % 5 == 4 ? "word" + std::to_string(i) + "x" : shared[i % 5]);
    }
    std::string subject;
    for (int i = 0; i < 20000; ++i) subject += "absent ";
    subject += "word9x word14x";

    for (bool sliced : {false, true}) {
        SCOPED_TRACE(sliced ? "sliced" : "whole");
        MultiMatcher matcher(texts, {.caseless = true, .sliced = sliced});
        std::vector<int> reports(texts.size(), 0);
        auto found = [&reports](unsigned index) { ++reports[index]; };
        ASSERT_TRUE(sliced ? matcher.scan_sliced(subject, found, [] {})
                           : matcher.scan(subject, found));
        std::vector<RulePattern> patterns;
        for (const std::string &text : texts) patterns.emplace_back(text, OnLimit::MATCH);
        std::vector<const RulePattern *> field;
        for (const RulePattern &pattern : patterns) field.push_back(&pattern);
        std::vector<size_t> matching;
        for (size_t i = 0; i < texts.size(); ++i) {
            const bool matches = patterns[i].matches(subject);
            if (matches) matching.push_back(i);
            EXPECT_EQ(reports[i], matches ? 1 : 0) << texts[i];
        }
        EXPECT_EQ(members(PatternIndex(field, sliced).candidates(subject, [] {})), matching);
    }
}

// Substitution patterns (read case-insensitive, multi-line, "." over line
// ends, extended): every entry whose pattern finds something is yielded.
TEST(PatternIndex, SubstitutionPatternsYieldEveryEntryThatFindsSomething) {
    const struct {
        const char *pattern;
        bool indexed;
    } cases[] = {
        {"^User-Agent:[^\r\n]*", true},
        {"^X-Trace: \\d+ \\r\\n", true},  // the spaces are not part of it
        {"ab[ ]cd", true},                // but a class's are
        {"ab\\ cd", true},
        {"a b # what it is\n c", true},
        {"x[#]y #z", true},
        {"^end$", true},
        {"<s>.*</s>", true},
        {"(\\w)\\1{2}", false},
        {"a\x85 b", false},  // bytes the two readings may not share
        {"\\Qa b\\E", true},
        {"(?-x)a b", true},
        {"", false},
        {"(", false},
    };
    std::vector<std::string> texts;
    std::vector<std::unique_ptr<regex_sub_t>> compiled;
    std::vector<PatternIndex::Source> sources;
    size_t indexed = 0;
    for (const auto &c : cases) {
        texts.push_back(c.pattern);
        compiled.push_back(*c.pattern ? reg_sub_compile(c.pattern, REG_SUB_RULE_OPTIONS) : nullptr);
        indexed += c.indexed;
    }
    for (size_t i = 0; i < texts.size(); ++i) sources.push_back({texts[i], compiled[i] != nullptr});
    LogCapture log;  // "(" does not compile
    PatternIndex index(sources, PatternKind::SUBSTITUTION);
    EXPECT_EQ(index.indexed(), indexed);
    const std::string subjects[] = {
        "GET / HTTP/1.1\r\nuser-agent: x\r\nX-Trace:42\r\n\r\n",
        "ab cd",
        "abcd",
        "abc",
        "xx#y x#y",
        "first\nEND\nlast",
        "<S>\n</S>",
        "aaa",
        "a\x85 b",
        "a\x85b",
        "ab",
        "a b",
        "",
    };
    for (const std::string &subject : subjects) {
        EntrySet candidates = index.candidates(subject);
        for (size_t i = 0; i < texts.size(); ++i) {
            if (!compiled[i]) continue;
            if (reg_sub_exec(*compiled[i], subject)) {
                EXPECT_TRUE(candidates.contains(i)) << texts[i] << " on \"" << subject << "\"";
            }
        }
    }
    // Patterns that cannot find anything there are not yielded.
    EXPECT_EQ(members(index.candidates("nothing")), (std::vector<size_t>{8, 9, 12, 13}));
}

}  // namespace
