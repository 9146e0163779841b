// The patterns of one field of a rule list matched all in one pass: a
// pre-filter that yields the entries worth testing one by one, so that a list
// of thousands of entries costs about what a short one does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/multimatch.h"
#include "util/regexp.h"

// Entries of a rule list, by position.
class EntrySet {
  public:
    EntrySet() = default;
    // `count` entries, none of them in the set (or all of them).
    explicit EntrySet(size_t count, bool all = false);

    size_t size() const { return count; }
    bool none() const { return next(0) == count; }
    void insert(size_t index) { words[index / 64] |= uint64_t{1} << (index % 64); }
    bool contains(size_t index) const {
        return index < count && (words[index / 64] >> (index % 64) & 1);
    }
    // The first entry in the set at or after `from`; size() when none is.
    size_t next(size_t from) const;
    EntrySet &operator&=(const EntrySet &other);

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
    std::vector<uint64_t> words;
    size_t count = 0;
};

// One pattern field of every entry of a rule list, in entry order, matched
// in one pass over a subject. A pre-filter: the entries it yields are then
// tested one by one with their RulePattern and their other conditions, so
// the first entry that matches and what a stopped match counts as stay what
// the plain scan in entry order gives.
class PatternIndex {
  public:
    PatternIndex() = default;
    explicit PatternIndex(const std::vector<const RulePattern *> &patterns);
    // The index of `field` over `rules`.
    template <class Rule>
    static PatternIndex of(const std::vector<Rule> &rules, RulePattern Rule::*field) {
        std::vector<const RulePattern *> patterns;
        patterns.reserve(rules.size());
        for (const Rule &rule : rules) patterns.push_back(&(rule.*field));
        return PatternIndex(patterns);
    }

    // The entries whose pattern may match `subject`: those whose field makes
    // no test, those whose pattern the multi-matcher does not take (PCRE2
    // decides them), and those it found; every entry when the scan fails.
    EntrySet candidates(std::string_view subject) const;
    // How many of the patterns are matched in the one pass.
    size_t indexed() const { return count_indexed; }

  private:
    MultiMatcher matcher;
    EntrySet unindexed;  // entries every subject yields
    size_t count_indexed = 0;
};
