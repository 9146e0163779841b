#include "util/multimatch.h"

#include <hs/hs.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "util/log_hook.h"

struct MultiMatcher::Database {
    ~Database() {
        if (compiled) hs_free_database(compiled);
    }
    hs_database_t *compiled = nullptr;  // null when the run could not be built
    std::vector<bool> taken;            // per pattern of the run: in `compiled`
};

namespace {

unsigned pattern_flags(MultiMatchOptions options) {
    // Every match is reported, though the callers only ask whether a
    // pattern matches: a bit per pattern is cheap, and single-match mode
    // is where Vectorscan (5.4.9) first lost a match. Patterns that can
    // match the empty text are PCRE2 patterns like any other (they match
    // every subject).
    unsigned flags = HS_FLAG_ALLOWEMPTY;
    if (options.caseless) flags |= HS_FLAG_CASELESS;
    return flags;
}

// True when the engine takes `pattern` with `flags` (its syntax and
// meaning); a database may still refuse it for its size.
bool engine_takes(const std::string &pattern, unsigned flags) {
    if (pattern.empty()) return false;
    hs_expr_info_t *info = nullptr;
    hs_compile_error_t *error = nullptr;
    hs_error_t rc = hs_expression_info(pattern.c_str(), flags, &info, &error);
    if (error) hs_free_compile_error(error);
    if (rc != HS_SUCCESS) return false;
    free(info);  // allocated by the engine's default allocator
    return true;
}

// Scratch space. Fitting a thread's space to a database costs as much as a
// thousand short scans, so it is not done per scan: `prototype` is grown to
// fit every database built, and a thread takes a fresh copy of it when one
// has been built since its last copy.
std::mutex prototype_mutex;
hs_scratch_t *prototype = nullptr;    // guarded by prototype_mutex; kept for the process
std::atomic<uint64_t> generation{0};  // bumped when the prototype grows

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
        if (space && seen == generation.load(std::memory_order_acquire)) return space;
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

// Compiles one run. A pattern that passed engine_takes may still make the
// database fail (too large, too complex): it is left out and the rest
// compiled again.
std::shared_ptr<MultiMatcher::Database> compile_run(const std::vector<const std::string *> &run,
                                                    unsigned flags) {
    auto database = std::make_shared<MultiMatcher::Database>();
    database->taken.assign(run.size(), true);
    for (;;) {
        std::vector<const char *> expressions;
        std::vector<unsigned> ids;
        for (size_t i = 0; i < run.size(); ++i) {
            if (!database->taken[i]) continue;
            expressions.push_back(run[i]->c_str());
            ids.push_back(static_cast<unsigned>(i));
        }
        if (expressions.empty()) return database;
        std::vector<unsigned> all_flags(expressions.size(), flags);
        hs_compile_error_t *error = nullptr;
        hs_error_t rc = hs_compile_multi(expressions.data(), all_flags.data(), ids.data(),
                                         static_cast<unsigned>(expressions.size()), HS_MODE_BLOCK,
                                         nullptr, &database->compiled, &error);
        if (rc == HS_SUCCESS) {
            if (fit_prototype(database->compiled)) return database;
            hs_free_database(database->compiled);
            database->compiled = nullptr;
            database->taken.assign(run.size(), false);
            return database;
        }
        database->compiled = nullptr;
        int culprit = error ? error->expression : -1;
        std::string why = error && error->message ? error->message : "unknown error";
        if (error) hs_free_compile_error(error);
        if (culprit < 0 || static_cast<size_t>(culprit) >= ids.size()) {
            util_log(LOG_WARNINGS, "%zu patterns matched one by one: no pattern database: %s",
                     ids.size(), why.c_str());
            database->taken.assign(run.size(), false);
            return database;
        }
        database->taken[ids[culprit]] = false;
    }
}

// The databases of the runs in use, by their flags and patterns.
std::mutex runs_mutex;
std::map<std::string, std::weak_ptr<const MultiMatcher::Database>> built_runs;  // guarded

std::string run_key(const std::vector<const std::string *> &run, unsigned flags) {
    std::string key = std::to_string(flags);
    for (const std::string *pattern : run)
        key += "\n" + std::to_string(pattern->size()) + ":" + *pattern;
    return key;
}

// The database of `run`: the one in use when there is one, else a new one.
// Compiling holds the lock: two sections loading the same run compile it
// once, and loads are rare.
std::shared_ptr<const MultiMatcher::Database> database_of(
    const std::vector<const std::string *> &run, unsigned flags) {
    std::string key = run_key(run, flags);
    std::lock_guard<std::mutex> lock(runs_mutex);
    if (auto found = built_runs.find(key); found != built_runs.end())
        if (auto database = found->second.lock()) return database;
    std::shared_ptr<const MultiMatcher::Database> database = compile_run(run, flags);
    std::erase_if(built_runs, [](const auto &entry) { return entry.second.expired(); });
    built_runs[key] = database;
    return database;
}

// Where a run ends: after a pattern whose hash says so (one in 256), so that
// inserting or removing an entry changes only its own run, or at the
// longest run.
bool ends_run(const std::string &pattern, size_t length) {
    return length >= MULTIMATCH_RUN_PATTERNS || std::hash<std::string>{}(pattern) % 256 == 0;
}

struct ScanContext {
    void (*callback)(void *, unsigned);
    void *context;
    const std::vector<unsigned> *indexes;
};

int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void *context) {
    auto *scan = static_cast<ScanContext *>(context);
    scan->callback(scan->context, (*scan->indexes)[id]);
    return 0;  // go on: every pattern is wanted
}

}  // namespace

MultiMatcher::MultiMatcher(const std::vector<std::string> &patterns, MultiMatchOptions options)
    : accepted(patterns.size(), false) {
    const unsigned flags = pattern_flags(options);
    std::vector<const std::string *> run;
    std::vector<unsigned> indexes;
    auto finish_run = [&] {
        if (run.empty()) return;
        Run done{database_of(run, flags), std::move(indexes)};
        for (size_t i = 0; i < run.size(); ++i) accepted[done.indexes[i]] = done.database->taken[i];
        if (done.database->compiled) runs.push_back(std::move(done));
        run.clear();
        indexes.clear();
    };
    for (size_t i = 0; i < patterns.size(); ++i) {
        if (!engine_takes(patterns[i], flags)) continue;
        run.push_back(&patterns[i]);
        indexes.push_back(static_cast<unsigned>(i));
        if (ends_run(patterns[i], run.size())) finish_run();
    }
    finish_run();
}

bool MultiMatcher::scan_with(std::string_view subject, Callback callback, void *context) const {
    if (runs.empty()) return true;
    if (subject.size() > UINT_MAX) return false;
    // Per thread, not per fiber: neither the scan nor the callbacks wait
    // (see scan()), so no other fiber of the thread runs while it is in use.
    thread_local Scratch scratch;
    hs_scratch_t *space = scratch.get();
    if (!space) return false;
    for (const Run &run : runs) {
        ScanContext scan{callback, context, &run.indexes};
        hs_error_t rc = hs_scan(run.database->compiled, subject.empty() ? "" : subject.data(),
                                static_cast<unsigned>(subject.size()), 0, space, on_match, &scan);
        if (rc != HS_SUCCESS) return false;
    }
    return true;
}
