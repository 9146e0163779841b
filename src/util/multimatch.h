// Many patterns matched in one pass over a subject (Hyperscan, through
// Vectorscan): the patterns are compiled into databases of up to
// MULTIMATCH_DATABASE_PATTERNS patterns each (compiling grows faster than the
// number of patterns; scanning a few databases costs little more than one),
// and a scan tells for every pattern whether it matches somewhere in the
// subject. The engine
// never backtracks, so its answer does not depend on a match limit; it takes
// most of PCRE2's syntax with PCRE2's meaning and refuses the rest
// (back-references, look-around, atomic groups, ...), which then stays with
// PCRE2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct hs_database;

constexpr size_t MULTIMATCH_DATABASE_PATTERNS = 512;

// How the patterns are read: ignoring letter case (as the rule patterns
// are) or not. Otherwise as PCRE2 reads them without options: "." stops at
// a line feed, ^ and $ hold at the ends of the subject ($ also before a
// final line feed).
struct MultiMatchOptions {
    bool caseless = false;
};

class MultiMatcher {
  public:
    // Matches nothing; every pattern is left to PCRE2.
    MultiMatcher() = default;
    // Compiles `patterns`. A pattern the engine refuses is left out (taken()
    // is false for it); when a database cannot be built at all, every
    // pattern of it is.
    MultiMatcher(const std::vector<std::string> &patterns, MultiMatchOptions options);

    // True when pattern `index` is in the database, so that scan() decides
    // it.
    bool taken(size_t index) const { return index < accepted.size() && accepted[index]; }
    bool empty() const { return databases.empty(); }

    // Calls `found(index)` once for every taken pattern that matches
    // somewhere in `subject` (NUL bytes allowed), in no particular order.
    // Returns false when the scan failed; what was reported until then
    // stands, and the caller must treat the other patterns as undecided.
    template <class Found>
    bool scan(std::string_view subject, Found &&found) const {
        return scan_with(subject, &Found_trampoline<Found>, &found);
    }

  private:
    using Callback = void (*)(void *context, unsigned index);
    template <class Found>
    static void Found_trampoline(void *context, unsigned index) {
        (*static_cast<Found *>(context))(index);
    }
    bool scan_with(std::string_view subject, Callback callback, void *context) const;
    void build(const std::vector<std::string> &patterns, size_t first, size_t end, unsigned flags);

    // Shared by copies; read-only once built.
    std::vector<std::shared_ptr<const hs_database>> databases;
    std::vector<bool> accepted;  // per pattern: in a database
};
