// Pattern matching: match-only rule patterns (with the options of PCRE2's
// POSIX wrapper) and substitution patterns through PCRE2 itself (regex_sub_t) with
// a replacement language of captures ($0..$9, then the characters after '9'
// for groups 10-15), template variables (@name@) and backslash escapes. Every
// match runs under a match and depth limit, so a pathological pattern fails
// instead of spinning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

class Filebuf;

// Limits of every match (the backtracking count and the nesting depth).
constexpr uint32_t REG_MATCH_LIMIT = 1000000;
constexpr uint32_t REG_DEPTH_LIMIT = 10000;

// ---- Match-only patterns ---------------------------------------------------

// reg_compile flags.
constexpr int REG_FLAG_ICASE = 1;    // ignore letter case
constexpr int REG_FLAG_NEWLINE = 2;  // ^ and $ also match at line breaks

// A compiled rule pattern. Opaque here, so that users need not include
// pcre2.h.
struct reg_pattern_t;

struct reg_deleter {
    void operator()(reg_pattern_t *pattern) const;
};
using regex_ptr = std::unique_ptr<reg_pattern_t, reg_deleter>;

// Compiles `pattern`. Returns null after logging "failed to compile regular
// expression: %s" when it does not compile.
regex_ptr reg_compile(const char *pattern, int flags);

// What one match found: the pattern matched, did not, or stopped at the
// match or depth limit before it could tell. A match that stops takes the
// multi-matcher's answer where that takes the pattern (it does not
// backtrack, so it has no limit); STOPPED only when it does not.
enum class RegResult { MATCH, NO_MATCH, STOPPED };
RegResult reg_match(const reg_pattern_t *pattern, std::string_view text);

// 0 when `pattern` matches somewhere in `text` (NUL bytes allowed), non-zero
// otherwise (a match that hits the limits counts as no match and is logged).
// For searches in pages; rules use RulePattern, which decides what a stop
// means for them.
int reg_exec(const reg_pattern_t *pattern, std::string_view text);

// Releases a compiled pattern; null is a broken invariant. (regex_ptr does
// this itself.)
void reg_free(reg_pattern_t *pattern);

// ---- Rule patterns ---------------------------------------------------------

// What a match that stopped at the match or depth limit counts as for the
// rule that holds the pattern: a rule that blocks or removes takes it as a
// match, a rule that admits, keeps or exempts as no match, so that a subject
// built to exhaust the limits never gets past a rule meant to stop it.
enum class OnLimit { MATCH, NO_MATCH };

// A pattern field of a rule: matched anywhere in the subject, ignoring case;
// an empty text makes no test. Copies share the compiled pattern.
class RulePattern {
  public:
    RulePattern() = default;
    RulePattern(const std::string &text, OnLimit on_limit);

    // True when the rule makes this test (its text is not empty).
    explicit operator bool() const { return !source.empty(); }
    // True when the pattern matches `subject`. A match that stops at the
    // limits, or a pattern that did not compile (the configuration refuses
    // those, so only a bug lets one through), counts as `on_limit` says,
    // with a log line.
    bool matches(std::string_view subject) const;
    const std::string &text() const { return source; }
    // True when the text compiled (an empty text makes no test and does not).
    bool compiles() const { return compiled != nullptr; }

  private:
    std::string source;
    std::shared_ptr<const reg_pattern_t> compiled;
    OnLimit on_limit = OnLimit::NO_MATCH;
};

// How the rules compile a pattern field: a match-only rule pattern
// (case-insensitive), or the substitution pattern of a redirect or rewrite
// rule (REG_SUB_RULE_OPTIONS).
enum class PatternKind { RULE, SUBSTITUTION };

// Why `text` does not compile as a pattern of `kind` (PCRE2's message and
// the offset), so that the forms and the loader can refuse it; nullopt when
// it compiles. Logs nothing.
std::optional<std::string> reg_problem(const std::string &text, PatternKind kind);

// ---- Substitution patterns -------------------------------------------------

// reg_sub_compile option bits, as the redirect and rewrite rules store them.
constexpr int REG_SUB_CASELESS = 0x1;
constexpr int REG_SUB_MULTILINE = 0x2;
constexpr int REG_SUB_DOTALL = 0x4;
constexpr int REG_SUB_EXTENDED = 0x8;
constexpr int REG_SUB_ANCHORED = 0x10;
constexpr int REG_SUB_DOLLAR_ENDONLY = 0x20;
constexpr int REG_SUB_UNGREEDY = 0x200;
// The options of every redirect and rewrite pattern: case-insensitive,
// multi-line, "." matching line ends, and extended (white space ignored,
// "#" starts a comment).
constexpr int REG_SUB_RULE_OPTIONS =
    REG_SUB_CASELESS | REG_SUB_MULTILINE | REG_SUB_DOTALL | REG_SUB_EXTENDED;

// PCRE2's records, declared here so that users need not include pcre2.h.
struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

struct regex_sub_t {
    regex_sub_t() = default;
    ~regex_sub_t();
    regex_sub_t(const regex_sub_t &) = delete;
    regex_sub_t &operator=(const regex_sub_t &) = delete;

    pcre2_real_code_8 *code = nullptr;              // compiled (JIT-compiled when possible)
    pcre2_real_match_context_8 *context = nullptr;  // carries the match limits
};

// One match: the whole match's byte offsets in the subject and the captured
// strings (strings[0] is the whole match; unset groups are empty).
struct regmatch_sub_t {
    size_t start = 0;
    size_t end = 0;
    int count = 0;  // captured strings including the whole match, at most 16
    std::vector<std::string> strings;
};

// Compiles `expression` with the REG_SUB_* options. Returns null after logging
// "failed to compile regular expression: %s" when it does not compile.
std::unique_ptr<regex_sub_t> reg_sub_compile(const char *expression, int options);

// Runs the pattern once on `text`, starting the search at byte `start` (the
// text before it still counts for anchors and look-behinds). nullopt when
// nothing matches or the match hits the limits.
std::optional<regmatch_sub_t> reg_sub_exec(const regex_sub_t &sub, std::string_view text,
                                           size_t start = 0);

// Replacement text for one match: "$n" inserts capture n (nothing when there
// is no such capture), "$$" and a final "$" give "$", "\\", "\a", "\e", "\f",
// "\n", "\r", "\t" their characters (any other escaped character itself),
// and with a variable map "@name@" inserts the variable as variables_parse
// does. Everything inserted is taken literally, in one pass.
std::string reg_sub_parse(const regmatch_sub_t &match, std::string_view replacement,
                          VARIABLES *variables);

// Replaces every match in `buffer` with reg_sub_parse of `replacement`, or
// deletes every match when `replacement` is null. An empty match moves the
// search on by one byte. Returns the number of matches; with none the buffer
// is unchanged.
int reg_replace(Filebuf &buffer, const regex_sub_t &sub, const char *replacement,
                VARIABLES *variables);
