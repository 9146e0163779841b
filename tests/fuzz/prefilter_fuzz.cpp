// The one-pass pre-filter of a rule list against the plain scan in entry
// order, on arbitrary URLs: both must pick the same first entry, and every
// entry whose patterns match must be among the candidates. The input is a
// URL ("host/path"), tested against a fixed list of URL-filter patterns; or
// pattern lines, a NUL byte and the URL, so that the patterns are fuzzed too
// (the two engines must read every pattern the multi-matcher takes alike).
// The same patterns read as the substitution patterns of the redirect and
// rewrite rules (multi-line, "." over line ends, extended) must yield every
// entry whose pattern finds something in the URL.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "util/pattern_index.h"

namespace {

// Entry i tests the host, the path or both (i % 3), and is a deny entry
// (a stopped match counts as a match) when i is even.
struct Entry {
    RulePattern host, file;
};

struct List {
    std::vector<Entry> entries;
    PatternIndex host, file;
    // The patterns as substitution patterns (null: does not compile).
    std::vector<std::unique_ptr<regex_sub_t>> substitutions;
    PatternIndex substitution;
};

List make_list(const std::vector<std::string> &patterns) {
    List list;
    for (size_t i = 0; i < patterns.size(); ++i) {
        OnLimit on_limit = i % 2 == 0 ? OnLimit::MATCH : OnLimit::NO_MATCH;
        Entry entry;
        if (i % 3 != 1) entry.host = RulePattern(patterns[i], on_limit);
        if (i % 3 != 0) entry.file = RulePattern(patterns[i], on_limit);
        list.entries.push_back(std::move(entry));
    }
    list.host = PatternIndex::of(list.entries, &Entry::host);
    list.file = PatternIndex::of(list.entries, &Entry::file);
    std::vector<PatternIndex::Source> sources;
    for (const std::string &pattern : patterns) {
        list.substitutions.push_back(
            pattern.empty() ? nullptr : reg_sub_compile(pattern.c_str(), REG_SUB_RULE_OPTIONS));
        sources.push_back({pattern, list.substitutions.back() != nullptr});
    }
    list.substitution = PatternIndex(sources, PatternKind::SUBSTITUTION);
    return list;
}

const List &fixed_list() {
    static const List list = make_list({
        "(^|\\.)ads\\.example\\.com$",
        "^/ads[0-9]*/",
        "\\.(exe|msi|scr)$",
        "^www\\.",
        "track(er|ing)?",
        "^[0-9.]+$",
        "(a|aa)+b",
        "/x(?=y)",
        "(w)\\1",
        "^$",
        "[^a-z0-9./-]",
        "%[0-9a-f]{2}",
        "\\bcasino\\b",
        "(a+)+$",
        "doubleclick",
        "b.*c.*d",
        "^/$",
        "\\?.*=",
        "",
        "xn--",
        // Looked for by a literal every match contains.
        "ab?cde",
        "x{2}yzzy",
        "ads[0-9]+banner",
        // Read differently as substitution patterns.
        "^ www \\. (\\w+) # the site\n \\.org",
        "a[ ]b|c\\ d",
        "^/$ ",
    });
    return list;
}

void compare(const List &list, std::string_view url) {
    size_t slash = url.find('/');
    std::string host(url.substr(0, slash));
    std::string file(slash == std::string_view::npos ? "/" : url.substr(slash));
    const size_t count = list.entries.size();

    size_t plain = count;
    std::vector<bool> matched(count);
    for (size_t i = 0; i < count; ++i) {
        matched[i] = list.entries[i].host.matches(host) && list.entries[i].file.matches(file);
        if (matched[i] && plain == count) plain = i;
    }

    EntrySet candidates = list.host.candidates(host);
    candidates &= list.file.candidates(file);
    size_t one_pass = count;
    for (size_t i : candidates) {
        if (list.entries[i].host.matches(host) && list.entries[i].file.matches(file)) {
            one_pass = i;
            break;
        }
    }
    CHECK(one_pass == plain);
    for (size_t i = 0; i < count; ++i) CHECK(!matched[i] || candidates.contains(i));

    EntrySet found = list.substitution.candidates(url);
    for (size_t i = 0; i < count; ++i)
        if (list.substitutions[i])
            CHECK(!reg_sub_exec(*list.substitutions[i], url) || found.contains(i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text = fuzz_text(data, size);
    size_t nul = text.find('\0');
    if (nul == std::string_view::npos) {
        compare(fixed_list(), text);
        return 0;
    }
    // At most 8 patterns of at most 64 bytes, without repeat counts of three
    // digits: compiling is the slow part.
    std::vector<std::string> patterns;
    std::string_view lines = text.substr(0, nul);
    while (!lines.empty() && patterns.size() < 8) {
        size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        if (line.size() > 64) return 0;
        for (size_t at = line.find('{'); at != std::string_view::npos; at = line.find('{', at + 1))
            if (line.substr(at + 1, 3).find_first_not_of("0123456789") == std::string_view::npos &&
                at + 3 < line.size())
                return 0;
        patterns.emplace_back(line);
        if (end == std::string_view::npos) break;
        lines.remove_prefix(end + 1);
    }
    compare(make_list(patterns), text.substr(nul + 1));
    return 0;
}
