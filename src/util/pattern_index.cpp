#include "util/pattern_index.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

#include "util/fatal.h"

EntrySet::EntrySet(size_t count, bool all) : count(count) {
    size_t used = word_count();
    if (used > INLINE_WORDS) large = std::make_unique<uint64_t[]>(used);  // zeroed
    if (!all || count == 0) return;
    std::fill_n(words(), used, ~uint64_t{0});
    if (count % 64) words()[used - 1] = (uint64_t{1} << (count % 64)) - 1;
}

EntrySet::EntrySet(const EntrySet &other) : count(other.count) {
    if (other.large) large = std::make_unique_for_overwrite<uint64_t[]>(word_count());
    std::copy_n(other.words(), word_count(), words());
}

EntrySet::EntrySet(EntrySet &&other) noexcept : count(other.count), large(std::move(other.large)) {
    if (!large) std::copy_n(other.small, word_count(), small);
    other.count = 0;
}

EntrySet &EntrySet::operator=(const EntrySet &other) {
    if (this == &other) return *this;
    // A large block of the same length is reused.
    if (!other.large)
        large.reset();
    else if (!large || word_count() != other.word_count())
        large = std::make_unique_for_overwrite<uint64_t[]>(other.word_count());
    count = other.count;
    std::copy_n(other.words(), word_count(), words());
    return *this;
}

EntrySet &EntrySet::operator=(EntrySet &&other) noexcept {
    if (this == &other) return *this;
    count = other.count;
    large = std::move(other.large);
    if (!large) std::copy_n(other.small, word_count(), small);
    other.count = 0;
    return *this;
}

size_t EntrySet::next(size_t from) const {
    if (from >= count) return count;
    const uint64_t *bits_of = words();
    size_t word = from / 64, used = word_count();
    uint64_t bits = bits_of[word] & (~uint64_t{0} << (from % 64));
    for (;;) {
        if (bits) return std::min(count, word * 64 + std::countr_zero(bits));
        if (++word >= used) return count;
        bits = bits_of[word];
    }
}

EntrySet &EntrySet::operator&=(const EntrySet &other) {
    QV_ASSERT(other.count == count);
    uint64_t *mine = words();
    const uint64_t *theirs = other.words();
    for (size_t i = 0, used = word_count(); i < used; ++i) mine[i] &= theirs[i];
    return *this;
}

EntrySet &EntrySet::operator|=(const EntrySet &other) {
    QV_ASSERT(other.count == count);
    uint64_t *mine = words();
    const uint64_t *theirs = other.words();
    for (size_t i = 0, used = word_count(); i < used; ++i) mine[i] |= theirs[i];
    return *this;
}

namespace {

// Shorter literals would make too many entries candidates.
constexpr size_t LITERAL_MIN = 3;

// Skips the character class that starts at `at` ('['); false when it does
// not end. The pattern compiles, so its classes are well formed.
bool skip_class(const std::string &pattern, size_t &at) {
    ++at;
    if (at < pattern.size() && pattern[at] == '^') ++at;
    if (at < pattern.size() && pattern[at] == ']') ++at;  // a first ']' is a member
    while (at < pattern.size() && pattern[at] != ']') {
        if (pattern[at] == '\\') {
            at += 2;
        } else if (pattern.compare(at, 2, "[:") == 0) {
            size_t close = pattern.find(":]", at + 2);
            if (close == std::string::npos) return false;
            at = close + 2;
        } else {
            ++at;
        }
    }
    if (at >= pattern.size()) return false;
    ++at;
    return true;
}

// Skips the group that starts at `at` ('('), its nested groups and classes
// with it; false when it does not end.
bool skip_group(const std::string &pattern, size_t &at) {
    int depth = 0;
    while (at < pattern.size()) {
        char c = pattern[at];
        if (c == '\\') {
            at += 2;
        } else if (c == '[') {
            if (!skip_class(pattern, at)) return false;
        } else {
            ++at;
            if (c == '(') ++depth;
            if (c == ')' && --depth == 0) return true;
        }
    }
    return false;
}

// The longest run of bytes that every match of `pattern` (a rule pattern
// that compiles, read without options) contains; empty when there is none
// or the pattern is beyond this simple reading: alternatives outside a
// group, option settings and other special groups, escapes other than an
// escaped sign, a byte (\t, \n, \r, \f, \a, \e) or a class like \d. Cautious: a byte that a match
// need not contain ends the run.
std::string required_literal(const std::string &pattern) {
    // Quoting (\Q...\E) hides the signs this reading relies on.
    for (size_t at = 0; at + 1 < pattern.size(); ++at)
        if (pattern[at] == '\\' && pattern[++at] == 'Q') return {};
    for (size_t at = 0; at + 1 < pattern.size(); ++at)
        if (pattern[at] == '(' && (pattern[at + 1] == '*' ||
                                   (pattern[at + 1] == '?' && pattern.compare(at, 3, "(?:") != 0)))
            return {};
    std::string best, current;
    auto end_run = [&] {
        if (current.size() > best.size()) best = current;
        current.clear();
    };
    // A quantifier that allows no occurrence takes back the byte before it.
    auto optional_last = [&] {
        if (!current.empty()) current.pop_back();
        end_run();
    };
    size_t at = 0;
    while (at < pattern.size()) {
        const char c = pattern[at];
        if (c == '\\') {
            if (at + 1 >= pattern.size()) return {};
            const char escaped = pattern[at + 1];
            at += 2;
            static const char byte_escapes[] = "tnrfae";
            if (!std::isalnum(static_cast<unsigned char>(escaped)))
                current += escaped;
            else if (const char *known = std::strchr(byte_escapes, escaped))
                current += "\t\n\r\f\a\x1b"[known - byte_escapes];
            else if (std::strchr("dDwWsShHvVbBAzZG", escaped))
                end_run();
            else
                return {};
        } else if (c == '^' || c == '$' || c == '.' || c == '+') {
            end_run();  // a byte before "+" occurs at least once: it stays
            ++at;
        } else if (c == '|' || c == ')') {
            return {};
        } else if (c == '(') {
            end_run();
            if (!skip_group(pattern, at)) return {};
        } else if (c == '[') {
            end_run();
            if (!skip_class(pattern, at)) return {};
        } else if (c == '*' || c == '?') {
            optional_last();
            ++at;
        } else if (c == '{') {
            size_t close = pattern.find('}', at);
            if (close == std::string::npos || close == at + 1 ||
                pattern.find_first_not_of("0123456789,", at + 1) != close)
                return {};  // not a repeat count: read as a sign
            optional_last();
            at = close + 1;
        } else {
            current += c;
            ++at;
        }
    }
    end_run();
    return best;
}

// An extended pattern (white space ignored, "#" to the line's end a
// comment) without its white space and comments, for required_literal;
// empty when the reading could be unsure: quoting, a byte above 0x7f
// outside a class (PCRE2 may take one for white space), or a comment in a
// pattern holding a carriage return (which may end it).
std::string extended_stripped(const std::string &pattern) {
    std::string out;
    size_t at = 0;
    while (at < pattern.size()) {
        const char c = pattern[at];
        if (c == '\\') {
            if (at + 1 >= pattern.size() || pattern[at + 1] == 'Q') return {};
            out.append(pattern, at, 2);
            at += 2;
        } else if (c == '[') {
            const size_t start = at;
            if (!skip_class(pattern, at)) return {};
            out.append(pattern, start, at - start);
        } else if (c == '#') {
            if (pattern.find('\r') != std::string::npos) return {};
            at = pattern.find('\n', at);
            if (at == std::string::npos) break;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            return {};
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++at;
        } else {
            out += c;
            ++at;
        }
    }
    return out;
}

// True when `pattern` holds a byte above 0x7f or a control byte other than
// white space: the two engines' extended readings are not known to agree
// on those.
bool unusual_bytes(std::string_view pattern) {
    for (unsigned char c : pattern)
        if (c >= 0x7f || (c < 0x20 && !std::isspace(c))) return true;
    return false;
}

// A substitution pattern for the engine to read as PCRE2 does: extended
// reading asked for in the pattern, and a comment that runs to the end of
// the pattern ended there by a line feed (the engine refuses it otherwise).
// Not after quoting or an option setting, where the line feed could be
// matched: the engine then refuses such a comment, and PCRE2 decides.
std::string extended_whole(const std::string &pattern) {
    const bool comment_may_end = pattern.find('#') != std::string::npos &&
                                 pattern.find("\\Q") == std::string::npos &&
                                 pattern.find("(?") == std::string::npos;
    return "(?x)" + pattern + (comment_may_end ? "\n" : "");
}

// `literal` as a pattern that matches those bytes.
std::string literal_pattern(const std::string &literal) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : literal) {
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

}  // namespace

namespace {

std::vector<PatternIndex::Source> sources_of(const std::vector<const RulePattern *> &patterns) {
    std::vector<PatternIndex::Source> sources;
    sources.reserve(patterns.size());
    for (const RulePattern *pattern : patterns)
        sources.push_back({pattern->text(), pattern->compiles()});
    return sources;
}

}  // namespace

PatternIndex::PatternIndex(const std::vector<const RulePattern *> &patterns, bool sliced)
    : PatternIndex(sources_of(patterns), PatternKind::RULE, sliced) {}

PatternIndex::PatternIndex(const std::vector<Source> &patterns, PatternKind kind, bool sliced)
    : unindexed(patterns.size()) {
    const bool substitution = kind == PatternKind::SUBSTITUTION;
    // REG_SUB_RULE_OPTIONS: extended reading is asked for in the pattern.
    const MultiMatchOptions options{
        .caseless = true, .multiline = substitution, .dotall = substitution, .sliced = sliced};
    // A pattern with a long enough literal that every match contains is
    // looked for by that literal: compiling literals costs a small part of
    // compiling patterns, and the entries it yields are tested with their
    // pattern anyway. A rule pattern only where the engine takes the
    // pattern too, so that a match stopped at its limit takes the engine's
    // answer (which needs the literal) and never counts as a match without
    // it; a substitution pattern's stopped match finds nothing, so any
    // will do. The others are matched whole. A pattern that did not compile
    // stays out: its entry is tested one by one, where it counts as its
    // rule says.
    std::vector<std::string> whole(patterns.size()), literal(patterns.size());
    for (size_t i = 0; i < patterns.size(); ++i) {
        if (!patterns[i].compiles) continue;
        const std::string text(patterns[i].text);
        if (substitution) {
            if (unusual_bytes(text)) continue;
            std::string required = required_literal(extended_stripped(text));
            if (required.size() >= LITERAL_MIN)
                literal[i] = literal_pattern(required);
            else
                whole[i] = extended_whole(text);
            continue;
        }
        std::string required = required_literal(text);
        if (required.size() >= LITERAL_MIN && multimatch_takes(text, options))
            literal[i] = literal_pattern(required);
        else
            whole[i] = text;
    }
    matcher = MultiMatcher(whole, options);
    MultiMatchOptions literal_options{
        .caseless = true, .sliced = sliced, .known_good = true, .literals = true};
    literals = MultiMatcher(literal, literal_options);
    for (size_t i = 0; i < patterns.size(); ++i) {
        if (matcher.taken(i) || literals.taken(i))
            ++count_indexed;
        else
            unindexed.insert(i);
    }
}

EntrySet PatternIndex::candidates(std::string_view subject) const {
    return candidates(subject, nullptr);
}

EntrySet PatternIndex::candidates(std::string_view subject,
                                  const std::function<void()> &pause) const {
    if (count_indexed == 0) return EntrySet(unindexed.size(), true);
    EntrySet found = unindexed;
    auto insert = [&found](unsigned index) { found.insert(index); };
    for (const MultiMatcher *one : {&matcher, &literals}) {
        bool scanned =
            pause ? one->scan_sliced(subject, insert, pause) : one->scan(subject, insert);
        if (!scanned) return EntrySet(unindexed.size(), true);
    }
    return found;
}
