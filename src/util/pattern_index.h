// The patterns of one field of a rule list matched all in one pass: a
// pre-filter that yields the entries worth testing one by one, so that a list
// of thousands of entries costs about what a short one does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/multimatch.h"
#include "util/regexp.h"

// Entries of a rule list, by position. Sets of lists up to INLINE_ENTRIES
// entries keep their bits inside the object: the request path makes several
// sets per request and per header line, and a heap block for each would be
// most of their cost.
class EntrySet {
  public:
    static constexpr size_t INLINE_ENTRIES = 256;

    EntrySet() = default;
    // `count` entries, none of them in the set (or all of them).
    explicit EntrySet(size_t count, bool all = false);
    EntrySet(const EntrySet &other);
    EntrySet(EntrySet &&other) noexcept;
    EntrySet &operator=(const EntrySet &other);
    EntrySet &operator=(EntrySet &&other) noexcept;

    size_t size() const { return count; }
    bool none() const { return next(0) == count; }
    void insert(size_t index) { words()[index / 64] |= uint64_t{1} << (index % 64); }
    bool contains(size_t index) const {
        return index < count && (words()[index / 64] >> (index % 64) & 1);
    }
    // The first entry in the set at or after `from`; size() when none is.
    size_t next(size_t from) const;
    EntrySet &operator&=(const EntrySet &other);
    EntrySet &operator|=(const EntrySet &other);

    // The entries in the set, in ascending order.
    class iterator {
      public:
        iterator(const EntrySet *set, size_t at) : set(set), at(at) {}
        size_t operator*() const { return at; }
        iterator &operator++() {
            at = set->next(at + 1);
            return *this;
        }
        bool operator!=(const iterator &other) const { return at != other.at; }

      private:
        const EntrySet *set;
        size_t at;
    };
    iterator begin() const { return {this, next(0)}; }
    iterator end() const { return {this, count}; }

  private:
    static constexpr size_t INLINE_WORDS = INLINE_ENTRIES / 64;
    size_t word_count() const { return (count + 63) / 64; }
    uint64_t *words() { return large ? large.get() : small; }
    const uint64_t *words() const { return large ? large.get() : small; }

    size_t count = 0;
    uint64_t small[INLINE_WORDS] = {};
    std::unique_ptr<uint64_t[]> large;  // lists longer than INLINE_ENTRIES
};

// One pattern field of every entry of a rule list, in entry order, matched
// in one pass over a subject. A pre-filter: the entries it yields are then
// tested one by one with their RulePattern and their other conditions, so
// the first entry that matches and what a stopped match counts as stay what
// the plain scan in entry order gives. It may yield an entry whose pattern
// does not match (one looked for by a literal it must contain), never miss
// one whose pattern does.
//
// Substitution patterns (PatternKind::SUBSTITUTION, read with
// REG_SUB_RULE_OPTIONS) can be indexed too: the entries it yields are then
// those whose pattern may find a match in the subject.
class PatternIndex {
  public:
    PatternIndex() = default;
    // With `sliced`, candidates() can scan long subjects in slices.
    explicit PatternIndex(const std::vector<const RulePattern *> &patterns, bool sliced = false);
    // One pattern of a list: its text (empty: no test) and whether PCRE2
    // compiles it.
    struct Source {
        std::string_view text;
        bool compiles = false;
    };
    PatternIndex(const std::vector<Source> &patterns, PatternKind kind, bool sliced = false);
    // The index of the substitution patterns of `rules`: their `text`, and
    // `compiled`, null where the text is empty or does not compile.
    template <class Rule, class Compiled>
    static PatternIndex of_substitutions(const std::vector<Rule> &rules, std::string Rule::*text,
                                         Compiled Rule::*compiled) {
        std::vector<Source> sources;
        sources.reserve(rules.size());
        for (const Rule &rule : rules) sources.push_back({rule.*text, rule.*compiled != nullptr});
        return PatternIndex(sources, PatternKind::SUBSTITUTION);
    }
    // The index of `field` over `rules`.
    template <class Rule>
    static PatternIndex of(const std::vector<Rule> &rules, RulePattern Rule::*field,
                           bool sliced = false) {
        std::vector<const RulePattern *> patterns;
        patterns.reserve(rules.size());
        for (const Rule &rule : rules) patterns.push_back(&(rule.*field));
        return PatternIndex(patterns, sliced);
    }

    // The entries whose pattern may match `subject`: those whose field makes
    // no test, those whose pattern the multi-matcher does not take (PCRE2
    // decides them), and those it found; every entry when the scan fails.
    EntrySet candidates(std::string_view subject) const;
    // The same, for an index built `sliced`, calling `pause()` between two
    // slices of the subject (it may wait; see MultiMatcher::scan_sliced).
    EntrySet candidates(std::string_view subject, const std::function<void()> &pause) const;
    // How many of the patterns are matched in the one pass.
    size_t indexed() const { return count_indexed; }

  private:
    MultiMatcher matcher;   // the patterns matched whole
    MultiMatcher literals;  // the literals every match of the others contains
    EntrySet unindexed;     // entries every subject yields
    size_t count_indexed = 0;
};
