#include "util/regexp.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <pcre2posix.h>

#include <cstring>
#include <mutex>

#include "util/fatal.h"
#include "util/filebuf.h"
#include "util/log_hook.h"
#include "util/multimatch.h"

namespace {

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "unknown error";
    return reinterpret_cast<const char *>(buffer);
}

uint32_t pcre2_options(int options) {
    uint32_t out = 0;
    if (options & REG_SUB_CASELESS) out |= PCRE2_CASELESS;
    if (options & REG_SUB_MULTILINE) out |= PCRE2_MULTILINE;
    if (options & REG_SUB_DOTALL) out |= PCRE2_DOTALL;
    if (options & REG_SUB_EXTENDED) out |= PCRE2_EXTENDED;
    if (options & REG_SUB_ANCHORED) out |= PCRE2_ANCHORED;
    if (options & REG_SUB_DOLLAR_ENDONLY) out |= PCRE2_DOLLAR_ENDONLY;
    if (options & REG_SUB_UNGREEDY) out |= PCRE2_UNGREEDY;
    return out;
}

// Up to 16 captured strings: the whole match and 15 groups.
constexpr int kMaxCaptures = 16;

}  // namespace

// ---- Match-only patterns ---------------------------------------------------

struct reg_pattern_t {
    ~reg_pattern_t() {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
    pcre2_code *code = nullptr;
    pcre2_match_context *context = nullptr;  // carries the match limits
    std::string source;
    int flags = 0;
    // The answer to a match that stopped at the limits: made the first time
    // one does, by whichever thread meets it first.
    mutable std::once_flag exact_once;
    mutable MultiMatcher exact;
};

void reg_deleter::operator()(reg_pattern_t *pattern) const {
    reg_free(pattern);
}

namespace {

// The options the POSIX wrapper gives for REG_ICASE and REG_NEWLINE.
uint32_t match_options(int flags) {
    uint32_t options = 0;
    if (flags & REG_FLAG_ICASE) options |= PCRE2_CASELESS;
    if (flags & REG_FLAG_NEWLINE) options |= PCRE2_MULTILINE;
    return options;
}

// What the multi-matcher says of `pattern` on `text`; STOPPED when it does
// not take the pattern (or its ^ and $ would have to match at line breaks,
// where the two engines differ), or its scan failed.
RegResult exact_match(const reg_pattern_t *pattern, std::string_view text) {
    if (pattern->flags & REG_FLAG_NEWLINE) return RegResult::STOPPED;
    std::call_once(pattern->exact_once, [pattern] {
        pattern->exact =
            MultiMatcher({pattern->source}, {.caseless = (pattern->flags & REG_FLAG_ICASE) != 0});
    });
    if (!pattern->exact.taken(0)) return RegResult::STOPPED;
    bool found = false;
    if (!pattern->exact.scan(text, [&found](unsigned) { found = true; })) return RegResult::STOPPED;
    return found ? RegResult::MATCH : RegResult::NO_MATCH;
}

}  // namespace

regex_ptr reg_compile(const char *pattern, int flags) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    regex_ptr compiled(new reg_pattern_t);
    compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   match_options(flags), &error, &offset, nullptr);
    if (compiled->code == nullptr) {
        util_log(LOG_ERRORS, "failed to compile regular expression: %s", pattern);
        return nullptr;
    }
    // Rule patterns are matched on every request: compiled to machine code
    // where the platform allows, interpreted otherwise.
    pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
    compiled->context = pcre2_match_context_create(nullptr);
    QV_ASSERT(compiled->context != nullptr);
    pcre2_set_match_limit(compiled->context, REG_MATCH_LIMIT);
    pcre2_set_depth_limit(compiled->context, REG_DEPTH_LIMIT);
    compiled->source = pattern;
    compiled->flags = flags;
    return compiled;
}

RegResult reg_match(const reg_pattern_t *pattern, std::string_view text) {
    QV_ASSERT(pattern != nullptr);
    // One match block per thread: a compiled pattern is shared by every
    // thread, and the block is where a match keeps its state. thread_local,
    // not per fiber: a match never waits, so no other fiber can use it between.
    thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
    QV_ASSERT(data != nullptr);
    int rc =
        pcre2_match(pattern->code, reinterpret_cast<PCRE2_SPTR>(text.empty() ? "" : text.data()),
                    text.size(), 0, 0, data.get(), pattern->context);
    if (rc >= 0) return RegResult::MATCH;
    if (rc == PCRE2_ERROR_NOMATCH) return RegResult::NO_MATCH;
    // The match and depth limits (and the JIT stack, which stands in for
    // the depth limit there) ended the match without an answer. The
    // multi-matcher does not backtrack: where it takes the pattern, its
    // answer is the pattern's, and a rule's pre-filter agrees with it.
    return exact_match(pattern, text);
}

int reg_exec(const reg_pattern_t *pattern, std::string_view text) {
    switch (reg_match(pattern, text)) {
        case RegResult::MATCH:
            return 0;
        case RegResult::NO_MATCH:
            return REG_NOMATCH;
        case RegResult::STOPPED:
            break;
    }
    util_log(LOG_ERRORS, "regular expression match failed: stopped at the match limit");
    return REG_ESPACE;
}

void reg_free(reg_pattern_t *pattern) {
    QV_ASSERT(pattern != nullptr);
    delete pattern;
}

// ---- Rule patterns ---------------------------------------------------------

RulePattern::RulePattern(const std::string &text, OnLimit on_limit)
    : source(text), on_limit(on_limit) {
    if (text.empty()) return;
    compiled = reg_compile(text.c_str(), REG_FLAG_ICASE);
}

bool RulePattern::matches(std::string_view subject) const {
    if (source.empty()) return true;
    RegResult result = compiled ? reg_match(compiled.get(), subject) : RegResult::STOPPED;
    if (result != RegResult::STOPPED) return result == RegResult::MATCH;
    const bool taken = on_limit == OnLimit::MATCH;
    // The subject is not shown: it may be a credential (a header value).
    util_log(LOG_WARNINGS | LOG_SECURITY, "regular expression %s %s on %zu bytes: taken as %s",
             source.c_str(), compiled ? "stopped at its match limit" : "did not compile",
             subject.size(), taken ? "a match" : "no match");
    return taken;
}

std::optional<std::string> reg_problem(const std::string &text, PatternKind kind) {
    uint32_t options = kind == PatternKind::RULE ? match_options(REG_FLAG_ICASE)
                                                 : pcre2_options(REG_SUB_RULE_OPTIONS);
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.c_str()),
                                     PCRE2_ZERO_TERMINATED, options, &error, &offset, nullptr);
    if (code != nullptr) {
        pcre2_code_free(code);
        return std::nullopt;
    }
    return pcre2_message(error) + " at offset " + std::to_string(offset);
}

// ---- Substitution patterns -------------------------------------------------

regex_sub_t::~regex_sub_t() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
}

std::unique_ptr<regex_sub_t> reg_sub_compile(const char *expression, int options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto sub = std::make_unique<regex_sub_t>();
    sub->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression), PCRE2_ZERO_TERMINATED,
                              pcre2_options(options), &error, &offset, nullptr);
    if (sub->code == nullptr) {
        util_log(LOG_ERRORS, "failed to compile regular expression: %s", expression);
        return nullptr;
    }
    // Bodies are searched many times: compile to machine code when the
    // platform allows; the interpreter is used otherwise.
    pcre2_jit_compile(sub->code, PCRE2_JIT_COMPLETE);
    sub->context = pcre2_match_context_create(nullptr);
    QV_ASSERT(sub->context != nullptr);
    pcre2_set_match_limit(sub->context, REG_MATCH_LIMIT);
    pcre2_set_depth_limit(sub->context, REG_DEPTH_LIMIT);
    return sub;
}

namespace {

// Runs the pattern from `start` with `options`; fills `match` on success.
// Returns 1 on a match, 0 on none, -1 when the match failed (limits).
int run_match(const regex_sub_t &sub, std::string_view text, size_t start, uint32_t options,
              regmatch_sub_t &match) {
    pcre2_match_data *md = pcre2_match_data_create(kMaxCaptures, nullptr);
    QV_ASSERT(md != nullptr);
    int rc = pcre2_match(sub.code, reinterpret_cast<PCRE2_SPTR>(text.empty() ? "" : text.data()),
                         text.size(), start, options, md, sub.context);
    if (rc < 0) {
        pcre2_match_data_free(md);
        if (rc == PCRE2_ERROR_NOMATCH) return 0;
        util_log(LOG_ERRORS, "regular expression match failed: %s", pcre2_message(rc).c_str());
        return -1;
    }
    if (rc == 0) rc = kMaxCaptures;  // more groups than room: keep the first 16
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    match.start = ov[0];
    match.end = ov[1];
    match.count = rc;
    match.strings.clear();
    for (int i = 0; i < rc; ++i) {
        if (ov[2 * i] == PCRE2_UNSET || ov[2 * i + 1] < ov[2 * i]) {
            match.strings.emplace_back();
        } else {
            match.strings.emplace_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        }
    }
    // \K can put the start after the end; treat such a match as empty at its end.
    if (match.start > match.end) match.start = match.end;
    pcre2_match_data_free(md);
    return 1;
}

}  // namespace

std::optional<regmatch_sub_t> reg_sub_exec(const regex_sub_t &sub, std::string_view text,
                                           size_t start) {
    if (start > text.size()) return std::nullopt;
    regmatch_sub_t match;
    if (run_match(sub, text, start, 0, match) != 1) return std::nullopt;
    return match;
}

std::string reg_sub_parse(const regmatch_sub_t &match, std::string_view replacement,
                          VARIABLES *variables) {
    std::string out;
    size_t i = 0;
    while (i < replacement.size()) {
        char c = replacement[i];
        if (c == '$') {
            if (i + 1 >= replacement.size()) {
                out += '$';
                ++i;
                continue;
            }
            char next = replacement[i + 1];
            i += 2;
            if (next == '$') {
                out += '$';
                continue;
            }
            int n = next - '0';
            if (n >= 0 && n < match.count && static_cast<size_t>(n) < match.strings.size())
                out += match.strings[n];
        } else if (c == '\\' && i + 1 < replacement.size()) {
            char next = replacement[i + 1];
            i += 2;
            switch (next) {
                case 'a':
                    out += '\a';
                    break;
                case 'e':
                    out += '\x1b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                default:
                    out += next;
                    break;
            }
        } else if (c == '@' && variables != nullptr) {
            if (i + 1 < replacement.size() && replacement[i + 1] == '@') {
                out += '@';
                i += 2;
                continue;
            }
            std::string_view name;
            size_t window = std::min<size_t>(63, replacement.size() - i - 1);
            std::string_view following = replacement.substr(i + 1, window);
            size_t close = following.find('@');
            name = close == std::string_view::npos ? following : following.substr(0, close);
            i += name.size() + 2;
            if (name.empty()) continue;
            const std::string &value = variables->try_emplace(std::string(name)).first->second;
            out += value;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

int reg_replace(Filebuf &buffer, const regex_sub_t &sub, const char *replacement,
                VARIABLES *variables) {
    std::string_view text = buffer.view();
    Filebuf result;
    size_t position = 0;  // first byte not yet copied
    size_t search = 0;    // where the next search starts
    uint32_t options = 0;
    int count = 0;
    regmatch_sub_t match;
    while (search <= text.size()) {
        int found = run_match(sub, text, search, options, match);
        if (found != 1) break;
        if (match.start < position) match.start = position;
        result.Add(text.data() + position, match.start - position);
        if (replacement != nullptr) result.Add(reg_sub_parse(match, replacement, variables));
        position = match.end;
        ++count;
        // After an empty match, the next one must not be empty at the same
        // place, or the search would not move.
        search = match.end;
        options = match.start == match.end ? PCRE2_NOTEMPTY_ATSTART : 0;
        if (match.start == match.end && search == text.size()) break;
    }
    if (count == 0) return 0;
    if (position < text.size()) result.Add(text.data() + position, text.size() - position);
    result.content_type = buffer.content_type;
    buffer.Swap(result);
    return count;
}
