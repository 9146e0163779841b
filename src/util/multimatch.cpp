#include "util/multimatch.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "util/log_hook.h"

struct MultiMatcher::Database {
    ~Database() {
        if (compiled) hs_free_database(compiled);
    }
    hs_database_t *compiled = nullptr;  // null when the run could not be built
    std::vector<bool> taken;            // per pattern of the run: in `compiled`
};

namespace {

// The flags of a database's patterns and its mode, in one number (the
// mode bit cannot be mistaken for a pattern flag).
constexpr unsigned SLICED_MODE = 1u << 31;

unsigned pattern_flags(MultiMatchOptions options) {
    // Every match is reported, though the callers only ask whether a
    // pattern matches: a bit per pattern is cheap, and single-match mode
    // is where Vectorscan (5.4.9) first lost a match. Patterns that can
    // match the empty text are PCRE2 patterns like any other (they match
    // every subject).
    unsigned flags = HS_FLAG_ALLOWEMPTY;
    if (options.caseless) flags |= HS_FLAG_CASELESS;
    if (options.multiline) flags |= HS_FLAG_MULTILINE;
    if (options.dotall) flags |= HS_FLAG_DOTALL;
    if (options.sliced) flags |= SLICED_MODE;
    return flags;
}

bool plain_byte(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           (c != '\0' && std::strchr("/_-:=&%~,;@!'\"<># ", c) != nullptr);
}

bool escaped_punctuation(std::string_view pattern, size_t at) {
    return pattern[at] == '\\' && at + 1 < pattern.size() &&
           std::ispunct(static_cast<unsigned char>(pattern[at + 1]));
}

// True when `pattern` is built only of what the engine reads as PCRE2 does:
// plain bytes, escaped punctuation, ".", classes of those, groups that are
// not "(?" or "(*" constructs, "|", one "*", "+" or "?" after an item, a
// leading "^" and a trailing "$". Most rule patterns are (host names,
// paths), and the engine's own check costs about a tenth of compiling the
// pattern, so a thousand-entry list loads in a fraction of the time;
// anything else is left to the engine's check.
bool plainly_taken(std::string_view pattern) {
    const size_t end = pattern.size();
    // The engine refuses an anchor that can never hold, so "^" is taken only
    // where nothing but "(" comes before it and "$" where only ")" follows.
    const size_t first_item = pattern.find_first_not_of('(');
    const size_t last_item = pattern.find_last_not_of(')');
    bool item = false;  // what was just read can take a quantifier
    // Per open group (at most 64): whether an anchor is inside it. The
    // engine takes no quantifier on such a group.
    uint64_t anchored = 0;
    int depth = 0;
    size_t at = 0;
    while (at < end) {
        const char c = pattern[at];
        if (escaped_punctuation(pattern, at)) {
            at += 2;
            item = true;
        } else if (plain_byte(c) || c == '.') {
            ++at;
            item = true;
        } else if (c == '*' || c == '+' || c == '?') {
            if (!item) return false;
            ++at;
            item = false;
        } else if ((c == '^' && at == first_item) || (c == '$' && at == last_item)) {
            anchored |= (uint64_t{2} << depth) - 1;  // this group and those around it
            ++at;
            item = false;
        } else if (c == '|' || c == '(') {
            if (c == '(' && at + 1 < end && (pattern[at + 1] == '?' || pattern[at + 1] == '*'))
                return false;
            if (c == '(' && ++depth >= 64) return false;
            if (c == '(') anchored &= ~(uint64_t{1} << depth);
            ++at;
            item = false;
        } else if (c == ')') {
            if (depth == 0) return false;
            item = !(anchored & (uint64_t{1} << depth));
            --depth;
            ++at;
        } else if (c == '[') {
            ++at;
            if (at < end && pattern[at] == '^') ++at;
            size_t members = 0;
            while (at < end && pattern[at] != ']') {
                if (escaped_punctuation(pattern, at))
                    at += 2;
                else if (plain_byte(pattern[at]) || pattern[at] == '.')
                    ++at;
                else
                    return false;
                ++members;
            }
            if (at >= end || members == 0) return false;
            ++at;
            item = true;
        } else {
            return false;
        }
    }
    return depth == 0;
}

// True when the engine takes `pattern` with `flags` (its syntax and
// meaning); a database may still refuse it for its size.
bool engine_takes(const std::string &pattern, unsigned flags) {
    if (pattern.empty()) return false;
    if (plainly_taken(pattern)) return true;
    hs_expr_info_t *info = nullptr;
    hs_compile_error_t *error = nullptr;
    hs_error_t rc = hs_expression_info(pattern.c_str(), flags & ~SLICED_MODE, &info, &error);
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

// The calling thread's space. Per thread, not per fiber: it is held only
// while the engine scans, and neither the scan nor its callbacks wait.
hs_scratch_t *thread_space() {
    thread_local Scratch scratch;
    return scratch.get();
}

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
        std::vector<unsigned> all_flags(expressions.size(), flags & ~SLICED_MODE);
        const unsigned mode = flags & SLICED_MODE ? HS_MODE_STREAM : HS_MODE_BLOCK;
        hs_compile_error_t *error = nullptr;
        hs_error_t rc = hs_compile_multi(expressions.data(), all_flags.data(), ids.data(),
                                         static_cast<unsigned>(expressions.size()), mode, nullptr,
                                         &database->compiled, &error);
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
std::function<void()> compile_hook;  // guarded by runs_mutex

std::string run_key(const std::vector<const std::string *> &run, unsigned flags) {
    std::string key = std::to_string(flags);
    for (const std::string *pattern : run)
        key += "\n" + std::to_string(pattern->size()) + ":" + *pattern;
    return key;
}

// The database of `run`: the one in use when there is one, else a new one.
// Compiling does not hold the lock: it may take a second, and a request
// whose match stopped at its limit compiles its own pattern here. Two
// threads compiling the same run at once keep the first database stored.
std::shared_ptr<const MultiMatcher::Database> database_of(
    const std::vector<const std::string *> &run, unsigned flags) {
    std::string key = run_key(run, flags);
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(runs_mutex);
        if (auto found = built_runs.find(key); found != built_runs.end())
            if (auto database = found->second.lock()) return database;
        hook = compile_hook;
    }
    if (hook) hook();
    std::shared_ptr<const MultiMatcher::Database> database = compile_run(run, flags);
    std::lock_guard<std::mutex> lock(runs_mutex);
    if (auto found = built_runs.find(key); found != built_runs.end())
        if (auto stored = found->second.lock()) return stored;
    std::erase_if(built_runs, [](const auto &entry) { return entry.second.expired(); });
    built_runs[key] = database;
    return database;
}

// Where a run ends: after a pattern whose hash says so (one in half the
// longest run's count), so that inserting or removing an entry changes only
// its own run, or at the longest run.
bool ends_run(const std::string &pattern, size_t length, size_t longest) {
    return length >= longest || std::hash<std::string>{}(pattern) % (longest / 2) == 0;
}

// The patterns of one run found so far in one scan.
struct RunProgress {
    std::bitset<std::max(MULTIMATCH_RUN_PATTERNS, MULTIMATCH_LITERAL_RUN_PATTERNS)> seen;
    size_t left;  // patterns of the run not found yet
};

struct ScanContext {
    void (*callback)(void *, unsigned);
    void *context;
    const std::vector<unsigned> *starts;
    const std::vector<unsigned> *indexes;
    RunProgress *progress;
};

// Reports a pattern at its first match only: a frequent text would
// otherwise call back at every occurrence, for every entry holding it.
// Once every pattern of the run is found the scan of the run stops.
int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void *context) {
    auto *scan = static_cast<ScanContext *>(context);
    RunProgress &progress = *scan->progress;
    if (progress.left == 0) return 1;
    if (progress.seen.test(id)) return 0;
    progress.seen.set(id);
    for (unsigned k = (*scan->starts)[id]; k < (*scan->starts)[id + 1]; ++k)
        scan->callback(scan->context, (*scan->indexes)[k]);
    return --progress.left == 0 ? 1 : 0;
}

// A scan that went through, or that on_match ended with every pattern found.
bool scanned(hs_error_t rc) {
    return rc == HS_SUCCESS || rc == HS_SCAN_TERMINATED;
}

}  // namespace

bool multimatch_takes(const std::string &pattern, MultiMatchOptions options) {
    return engine_takes(pattern, pattern_flags(options));
}

void multimatch_compile_hook_set(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(runs_mutex);
    compile_hook = std::move(hook);
}

MultiMatcher::MultiMatcher(const std::vector<std::string> &patterns, MultiMatchOptions options)
    : accepted(patterns.size(), false), sliced(options.sliced) {
    const unsigned flags = pattern_flags(options);
    // Each text once, in the order of its first pattern, with the indexes of
    // the patterns holding it.
    std::vector<const std::string *> texts;
    std::vector<std::vector<unsigned>> holders;
    std::map<std::string_view, size_t> text_number;
    for (size_t i = 0; i < patterns.size(); ++i) {
        if (patterns[i].empty()) continue;
        auto [known, added] = text_number.try_emplace(patterns[i], texts.size());
        if (added) {
            // Checking a pattern costs about a tenth of compiling it: the
            // literals a caller built itself are taken as they are.
            if (!options.known_good && !engine_takes(patterns[i], flags)) {
                known->second = SIZE_MAX;
                continue;
            }
            texts.push_back(&patterns[i]);
            holders.emplace_back();
        }
        if (known->second != SIZE_MAX) holders[known->second].push_back(static_cast<unsigned>(i));
    }
    const size_t longest =
        options.literals ? MULTIMATCH_LITERAL_RUN_PATTERNS : MULTIMATCH_RUN_PATTERNS;
    std::vector<const std::string *> run;
    size_t run_start = 0;
    auto finish_run = [&](size_t end) {
        if (run.empty()) return;
        Run done{database_of(run, flags), {0}, {}, 0};
        done.patterns = std::count(done.database->taken.begin(), done.database->taken.end(), true);
        for (size_t t = run_start; t < end; ++t) {
            const bool taken = done.database->taken[t - run_start];
            for (unsigned index : holders[t]) {
                accepted[index] = taken;
                done.indexes.push_back(index);
            }
            done.starts.push_back(static_cast<unsigned>(done.indexes.size()));
        }
        if (done.database->compiled) runs.push_back(std::move(done));
        run.clear();
        run_start = end;
    };
    for (size_t t = 0; t < texts.size(); ++t) {
        run.push_back(texts[t]);
        if (ends_run(*texts[t], run.size(), longest)) finish_run(t + 1);
    }
    finish_run(texts.size());
}

bool MultiMatcher::scan_with(std::string_view subject, Callback callback, void *context) const {
    if (sliced)
        return scan_sliced_with(
            subject, callback, context, [](void *) {}, nullptr);
    if (runs.empty()) return true;
    if (subject.size() > UINT_MAX) return false;
    hs_scratch_t *space = thread_space();
    if (!space) return false;
    for (const Run &run : runs) {
        RunProgress progress{{}, run.patterns};
        ScanContext scan{callback, context, &run.starts, &run.indexes, &progress};
        hs_error_t rc = hs_scan(run.database->compiled, subject.empty() ? "" : subject.data(),
                                static_cast<unsigned>(subject.size()), 0, space, on_match, &scan);
        if (!scanned(rc)) return false;
    }
    return true;
}

namespace {

// The open streams of one sliced scan, one per run; closed (and their
// end-of-subject matches reported) by finish(), or dropped unreported.
class Streams {
  public:
    explicit Streams(size_t count) : streams(count, nullptr) {}
    ~Streams() {
        for (hs_stream_t *stream : streams)
            if (stream) hs_close_stream(stream, nullptr, nullptr, nullptr);
    }
    Streams(const Streams &) = delete;
    Streams &operator=(const Streams &) = delete;
    hs_stream_t *&operator[](size_t i) { return streams[i]; }
    // Closes stream `i`, reporting the matches that end with the subject.
    bool finish(size_t i, hs_scratch_t *space, ScanContext &scan) {
        hs_stream_t *stream = streams[i];
        streams[i] = nullptr;
        return scanned(hs_close_stream(stream, space, on_match, &scan));
    }

  private:
    std::vector<hs_stream_t *> streams;
};

}  // namespace

bool MultiMatcher::scan_sliced_with(std::string_view subject, Callback callback, void *context,
                                    void (*pause)(void *), void *pause_context) const {
    if (!sliced) return scan_with(subject, callback, context);
    if (runs.empty()) return true;
    Streams streams(runs.size());
    std::vector<RunProgress> progress(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        if (hs_open_stream(runs[i].database->compiled, 0, &streams[i]) != HS_SUCCESS) return false;
        progress[i].left = runs[i].patterns;
    }
    size_t at = 0;
    do {
        if (at > 0) pause(pause_context);
        const size_t length = std::min(MULTIMATCH_SLICE_BYTES, subject.size() - at);
        // The thread's space is taken again for every slice: the pause may
        // have let a load grow it, or moved the scan to another thread.
        hs_scratch_t *space = thread_space();
        if (!space) return false;
        for (size_t i = 0; i < runs.size(); ++i) {
            // A run whose patterns have all been found needs no more bytes
            // (its stream ended when the last was found).
            if (progress[i].left == 0) continue;
            ScanContext scan{callback, context, &runs[i].starts, &runs[i].indexes, &progress[i]};
            if (length > 0 &&
                !scanned(hs_scan_stream(streams[i], subject.data() + at,
                                        static_cast<unsigned>(length), 0, space, on_match, &scan)))
                return false;
            if (progress[i].left == 0) continue;
            if (at + length == subject.size() && !streams.finish(i, space, scan)) return false;
        }
        at += length;
    } while (at < subject.size());
    return true;
}
