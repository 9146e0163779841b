// Many patterns matched in one pass over a subject (Hyperscan; not the
// Vectorscan fork, whose 5.4.9 scans missed one-letter matches behind runs of
// 0x00 or 0xff bytes, which the pre-filter's fuzz target found). The engine never backtracks, so
// its answer does not depend on a match limit; it takes most of PCRE2's syntax with PCRE2's meaning
// and refuses the rest (back-references, look-around, atomic groups, ...), which then stays with
// PCRE2.
//
// Compiling costs about a millisecond of processor time per pattern and grows
// faster than the number of patterns in one database, so the patterns are
// compiled in runs of at most MULTIMATCH_RUN_PATTERNS (literals
// MULTIMATCH_LITERAL_RUN_PATTERNS), cut where a pattern's
// own hash says (not at fixed places), and each run's database is kept for
// as long as some matcher uses it: a reload that keeps a list, or changes a
// few of its entries, compiles only the runs that changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

constexpr size_t MULTIMATCH_RUN_PATTERNS = 512;
// Literals compile tens of times faster than patterns: their runs are
// longer, so that a scan of a long list passes over fewer databases.
constexpr size_t MULTIMATCH_LITERAL_RUN_PATTERNS = 4096;

// Replaces what is called just before a run's database is compiled, on the
// compiling thread (tests hold a load there); null calls nothing.
void multimatch_compile_hook_set(std::function<void()> hook);

// How the patterns are read: ignoring letter case (as the rule patterns
// are) or not. Otherwise as PCRE2 reads them without options: "." stops at
// a line feed, ^ and $ hold at the ends of the subject ($ also before a
// final line feed).
struct MultiMatchOptions {
    bool caseless = false;
    // ^ and $ also hold at line feeds inside the subject, as PCRE2 reads
    // them with PCRE2_MULTILINE.
    bool multiline = false;
    // "." matches a line feed too.
    bool dotall = false;
    // The databases can also be scanned in slices (scan_sliced); they cost
    // more to compile and hold per scan a stream state for each run.
    bool sliced = false;
    // Every pattern is one the engine takes (a literal escaped byte by
    // byte, for example): none is checked on its own before compiling.
    bool known_good = false;
    // Every pattern is a literal: runs of up to
    // MULTIMATCH_LITERAL_RUN_PATTERNS.
    bool literals = false;
};

// The bytes of a subject scan_sliced() scans between two calls of its pause.
constexpr size_t MULTIMATCH_SLICE_BYTES = 64 * 1024;

// True when the engine takes `pattern` read with `options`: its syntax,
// with PCRE2's meaning (a database may still refuse it for its size).
bool multimatch_takes(const std::string &pattern, MultiMatchOptions options);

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
    // somewhere in `subject` (NUL bytes allowed), in no particular order:
    // however often it occurs, and however many patterns share its text
    // (each text is compiled once), a pattern is reported once, and a run
    // whose patterns have all been found is scanned no further.
    // Returns false when the scan failed; what was reported until then
    // stands, and the caller must treat the other patterns as undecided.
    // The scan uses its thread's scratch space until it returns: `found`
    // must not wait (another fiber of the thread would scan meanwhile), and
    // a scan started from inside it fails instead of sharing the space.
    template <class Found>
    bool scan(std::string_view subject, Found &&found) const {
        return scan_with(subject, &found_trampoline<Found>, context_of(found));
    }

    // As scan(), in slices of MULTIMATCH_SLICE_BYTES, calling `pause()`
    // between two slices. `pause` may wait (the scratch space is not held
    // then), so a long subject need not hold its thread. A matcher built
    // without `sliced` scans the subject in one go.
    template <class Found, class Pause>
    bool scan_sliced(std::string_view subject, Found &&found, Pause &&pause) const {
        return scan_sliced_with(subject, &found_trampoline<Found>, context_of(found),
                                &pause_trampoline<Pause>, context_of(pause));
    }

    // One run's database, shared by every matcher holding the same run.
    struct Database;

  private:
    using Callback = void (*)(void *context, unsigned index);
    // The callbacks travel through the engine as untyped pointers, and
    // come back to their own type (const or not) in the trampolines.
    template <class Callable>
    static void *context_of(Callable &callable) {
        return const_cast<void *>(static_cast<const void *>(&callable));
    }
    template <class Found>
    static void found_trampoline(void *context, unsigned index) {
        (*static_cast<std::remove_reference_t<Found> *>(context))(index);
    }
    template <class Pause>
    static void pause_trampoline(void *context) {
        (*static_cast<std::remove_reference_t<Pause> *>(context))();
    }
    bool scan_with(std::string_view subject, Callback callback, void *context) const;
    bool scan_sliced_with(std::string_view subject, Callback callback, void *context,
                          void (*pause)(void *), void *pause_context) const;

    // A run in this matcher: its database, which numbers its patterns
    // (distinct texts) from 0 wherever the run stands in a list.
    struct Run {
        std::shared_ptr<const Database> database;
        // The indexes here of pattern i of the database:
        // indexes[starts[i]] up to indexes[starts[i + 1]].
        std::vector<unsigned> starts;
        std::vector<unsigned> indexes;
        size_t patterns;  // in the database
    };
    std::vector<Run> runs;       // read-only once built
    std::vector<bool> accepted;  // per pattern: in a database
    bool sliced = false;         // the databases are built for scan_sliced
};
