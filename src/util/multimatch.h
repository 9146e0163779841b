// Many patterns matched in one pass over a subject (Hyperscan; not the
// Vectorscan fork, whose 5.4.9 scans missed one-letter matches behind runs of
// 0x00 or 0xff bytes, which the pre-filter's fuzz target found). The engine never backtracks, so
// its answer does not depend on a match limit; it takes most of PCRE2's syntax with PCRE2's meaning
// and refuses the rest (back-references, look-around, atomic groups, ...), which then stays with
// PCRE2.
//
// Compiling costs about a millisecond of processor time per pattern and grows
// faster than the number of patterns in one database, so the patterns are
// compiled in runs of at most MULTIMATCH_RUN_PATTERNS, cut where a pattern's
// own hash says (not at fixed places), and each run's database is kept for
// as long as some matcher uses it: a reload that keeps a list, or changes a
// few of its entries, compiles only the runs that changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t MULTIMATCH_RUN_PATTERNS = 512;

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
    // is false for it), and so is every pattern of a run whose database
    // cannot be built at all. An empty text is never taken.
    MultiMatcher(const std::vector<std::string> &patterns, MultiMatchOptions options);

    // True when pattern `index` is in a database, so that scan() decides it.
    bool taken(size_t index) const { return index < accepted.size() && accepted[index]; }

    // Calls `found(index)` once for every taken pattern that matches
    // somewhere in `subject` (NUL bytes allowed), in no particular order.
    // Returns false when the scan failed; what was reported until then
    // stands, and the caller must treat the other patterns as undecided.
    // The scan uses its thread's scratch space until it returns: `found`
    // must not wait (another fiber of the thread would scan meanwhile), and
    // a scan started from inside it fails instead of sharing the space.
    template <class Found>
    bool scan(std::string_view subject, Found &&found) const {
        return scan_with(subject, &found_trampoline<Found>, &found);
    }

    // One run's database, shared by every matcher holding the same run.
    struct Database;

  private:
    using Callback = void (*)(void *context, unsigned index);
    template <class Found>
    static void found_trampoline(void *context, unsigned index) {
        (*static_cast<Found *>(context))(index);
    }
    bool scan_with(std::string_view subject, Callback callback, void *context) const;

    // A run in this matcher: its database, which numbers its patterns from
    // 0 wherever the run stands in a list.
    struct Run {
        std::shared_ptr<const Database> database;
        std::vector<unsigned> indexes;  // the index here of each pattern of the database
    };
    std::vector<Run> runs;       // read-only once built
    std::vector<bool> accepted;  // per pattern: in a database
};
