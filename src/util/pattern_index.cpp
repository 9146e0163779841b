#include "util/pattern_index.h"

#include <algorithm>
#include <bit>

#include "util/fatal.h"

EntrySet::EntrySet(size_t count, bool all) : words((count + 63) / 64, 0), count(count) {
    if (!all || count == 0) return;
    std::fill(words.begin(), words.end(), ~uint64_t{0});
    if (count % 64) words.back() = (uint64_t{1} << (count % 64)) - 1;
}

size_t EntrySet::next(size_t from) const {
    if (from >= count) return count;
    size_t word = from / 64;
    uint64_t bits = words[word] & (~uint64_t{0} << (from % 64));
    for (;;) {
        if (bits) return std::min(count, word * 64 + std::countr_zero(bits));
        if (++word >= words.size()) return count;
        bits = words[word];
    }
}

EntrySet &EntrySet::operator&=(const EntrySet &other) {
    QV_ASSERT(other.count == count);
    for (size_t i = 0; i < words.size(); ++i) words[i] &= other.words[i];
    return *this;
}

PatternIndex::PatternIndex(const std::vector<const RulePattern *> &patterns)
    : unindexed(patterns.size()) {
    std::vector<std::string> texts;
    texts.reserve(patterns.size());
    // A pattern that did not compile stays out: its entry is tested one by
    // one, where it counts as its rule says.
    for (const RulePattern *pattern : patterns)
        texts.push_back(reg_problem(pattern->text(), PatternKind::RULE) ? std::string()
                                                                        : pattern->text());
    matcher = MultiMatcher(texts, {.caseless = true});
    for (size_t i = 0; i < patterns.size(); ++i) {
        if (matcher.taken(i))
            ++count_indexed;
        else
            unindexed.insert(i);
    }
}

EntrySet PatternIndex::candidates(std::string_view subject) const {
    if (count_indexed == 0) return EntrySet(unindexed.size(), true);
    EntrySet found = unindexed;
    if (!matcher.scan(subject, [&found](unsigned index) { found.insert(index); }))
        return EntrySet(unindexed.size(), true);
    return found;
}
