#include "util/multimatch.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "log/log.h"

namespace {

unsigned pattern_flags(MultiMatchOptions options) {
    // Each pattern is reported once per scan: the callers only ask whether
    // it matches. Patterns that can match the empty text are PCRE2 patterns
    // like any other (they match every subject).
    unsigned flags = HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;
    if (options.caseless) flags |= HS_FLAG_CASELESS;
    return flags;
}

// True when the engine takes `pattern` with `flags` (its syntax and
// meaning); a database may still refuse it for its size.
bool engine_takes(const std::string &pattern, unsigned flags) {
    hs_expr_info_t *info = nullptr;
    hs_compile_error_t *error = nullptr;
    hs_error_t rc = hs_expression_info(pattern.c_str(), flags, &info, &error);
    if (error) hs_free_compile_error(error);
    if (rc != HS_SUCCESS) return false;
    free(info);  // allocated by the engine's default allocator
    return true;
}

struct DatabaseDeleter {
    void operator()(const hs_database *database) const {
        hs_free_database(const_cast<hs_database *>(database));
    }
};

// Scratch space. Fitting a thread's space to a database costs as much as a
// thousand short scans, so it is not done per scan: `prototype` is grown to
// fit every database built, and a thread takes a fresh copy of it when one
// has been built since its last copy.
std::mutex prototype_mutex;
hs_scratch_t *prototype = nullptr;    // guarded by prototype_mutex
std::atomic<uint64_t> generation{0};  // bumped when prototype grows

// Grows the prototype to fit `database`. False when the space cannot be
// had.
bool fit_prototype(const hs_database_t *database) {
    std::lock_guard<std::mutex> lock(prototype_mutex);
    if (hs_alloc_scratch(database, &prototype) != HS_SUCCESS) return false;
    generation.fetch_add(1, std::memory_order_release);
    return true;
}

struct Scratch {
    ~Scratch() {
        if (space) hs_free_scratch(space);
    }
    // The thread's space, fitting every database built so far; null when
    // none can be had.
    hs_scratch_t *get() {
        uint64_t now = generation.load(std::memory_order_acquire);
        if (space && seen == now) return space;
        std::lock_guard<std::mutex> lock(prototype_mutex);
        if (space) hs_free_scratch(space);
        space = nullptr;
        if (!prototype || hs_clone_scratch(prototype, &space) != HS_SUCCESS) return nullptr;
        seen = generation.load(std::memory_order_relaxed);
        return space;
    }
    hs_scratch_t *space = nullptr;
    uint64_t seen = 0;
};

struct ScanContext {
    void (*callback)(void *, unsigned);
    void *context;
};

int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void *context) {
    auto *scan = static_cast<ScanContext *>(context);
    scan->callback(scan->context, id);
    return 0;  // go on: every pattern is wanted
}

}  // namespace

MultiMatcher::MultiMatcher(const std::vector<std::string> &patterns, MultiMatchOptions options)
    : accepted(patterns.size(), false) {
    const unsigned flags = pattern_flags(options);
    for (size_t i = 0; i < patterns.size(); ++i)
        accepted[i] = !patterns[i].empty() && engine_takes(patterns[i], flags);
    // Databases of consecutive taken patterns.
    size_t first = 0;
    while (first < patterns.size()) {
        size_t end = first, taken = 0;
        while (end < patterns.size() && taken < MULTIMATCH_DATABASE_PATTERNS)
            taken += accepted[end++];
        build(patterns, first, end, flags);
        first = end;
    }
}

void MultiMatcher::build(const std::vector<std::string> &patterns, size_t first, size_t end,
                         unsigned flags) {
    // A pattern that passes the check may still make the database fail (too
    // large, too complex): it is left out and the rest compiled again.
    for (;;) {
        std::vector<const char *> expressions;
        std::vector<unsigned> ids;
        for (size_t i = first; i < end; ++i) {
            if (!accepted[i]) continue;
            expressions.push_back(patterns[i].c_str());
            ids.push_back(static_cast<unsigned>(i));
        }
        if (expressions.empty()) return;
        std::vector<unsigned> all_flags(expressions.size(), flags);
        hs_database_t *built = nullptr;
        hs_compile_error_t *error = nullptr;
        hs_error_t rc = hs_compile_multi(expressions.data(), all_flags.data(), ids.data(),
                                         static_cast<unsigned>(expressions.size()), HS_MODE_BLOCK,
                                         nullptr, &built, &error);
        if (rc == HS_SUCCESS) {
            std::shared_ptr<const hs_database> database(built, DatabaseDeleter());
            if (fit_prototype(built))
                databases.push_back(std::move(database));
            else
                std::fill(accepted.begin() + first, accepted.begin() + end, false);
            return;
        }
        int culprit = error ? error->expression : -1;
        std::string why = error && error->message ? error->message : "unknown error";
        if (error) hs_free_compile_error(error);
        if (culprit < 0 || static_cast<size_t>(culprit) >= ids.size()) {
            putlog(LOG_WARNINGS, "%zu patterns matched one by one: no pattern database: %s",
                   ids.size(), why.c_str());
            std::fill(accepted.begin() + first, accepted.begin() + end, false);
            return;
        }
        accepted[ids[culprit]] = false;
    }
}

bool MultiMatcher::scan_with(std::string_view subject, Callback callback, void *context) const {
    if (databases.empty()) return true;
    if (subject.size() > UINT_MAX) return false;
    // A scan never waits, so no other fiber of the thread uses the space in
    // between.
    thread_local Scratch scratch;
    hs_scratch_t *space = scratch.get();
    if (!space) return false;
    ScanContext scan{callback, context};
    for (const auto &database : databases) {
        hs_error_t rc = hs_scan(database.get(), subject.empty() ? "" : subject.data(),
                                static_cast<unsigned>(subject.size()), 0, space, on_match, &scan);
        if (rc != HS_SUCCESS) return false;
    }
    return true;
}
