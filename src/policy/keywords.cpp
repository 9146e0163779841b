#include "policy/keywords.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "config/fields/keywords_filtering.h"
#include "http/connection_t.h"
#include "http/processors.h"
#include "http/protocol.h"
#include "http/refusal.h"
#include "http/response_filters.h"
#include "http/urlcommand.h"
#include "log/log.h"
#include "log/logentry.h"
#include "policy/policy_hooks.h"
#include "policy/templates.h"
#include "util/filebuf.h"
#include "util/html.h"
#include "util/interface_host.h"
#include "util/wait.h"

KeywordSection *keyword_section = nullptr;

namespace {

// How long a scan runs before it lets the other fibers of its loop run.
constexpr auto SCAN_SLICE = std::chrono::milliseconds(5);

bool interface_request(const CONNECTION_T *connection) {
    const HEADER *request = connection->req.request.get();
    return request && request->host == INTERFACE_HOSTNAME;
}

// The coding still on the body: Filebuf::Decode removes the response's
// Content-Encoding once it decoded the body.
const char *body_coding(const CONNECTION_T *connection) {
    const HEADER *response = connection->req.response.get();
    if (!response || response->content_encoding.empty() ||
        strcasecmp(response->content_encoding.c_str(), "identity") == 0)
        return nullptr;
    return response->content_encoding.c_str();
}

}  // namespace

Keyword::Keyword(const Item &item)
    : RuleHead(item, {.enabled = KEYWORD_KEYWORD_ENABLED,
                      .comment = KEYWORD_KEYWORD_COMMENT,
                      .ldapprofiles = KEYWORD_KEYWORD_LDAPPROFILES,
                      .profiles = KEYWORD_KEYWORD_PROFILES}),
      score(item.number(KEYWORD_KEYWORD_SCORE)) {
    // An entry that adds to the score counts a match that stopped at its
    // limit, so that a body built to exhaust it is scored as if it matched;
    // one that takes from the score does not.
    OnLimit on_limit = score > 0 ? OnLimit::MATCH : OnLimit::NO_MATCH;
    mimetype = RulePattern(item.text(KEYWORD_KEYWORD_MIMETYPE), on_limit);
    keyword = RulePattern(item.text(KEYWORD_KEYWORD_KEYWORD), on_limit);
}

KeywordSection::KeywordSection() : Section("keywords-filtering") {
    {
        SectionWriteLock lock(*this);
        update();
    }
    processors.Add(stage_function<keyword_respcheck>, STAGE_RESPCHECK);
    processors.Add(keyword_buffcheck, STAGE_BUFFCHECK);
    hooks.Add(keyword_prerespmod, HOOK_PRERESPMOD);
}

namespace {

struct PreparedKeywords : Section::Prepared {
    std::shared_ptr<KeywordRules> rules = std::make_shared<KeywordRules>();
};

}  // namespace

void KeywordSection::update() {
    install(prepare(installed_entries()));
}

std::unique_ptr<Section::Prepared> KeywordSection::prepare(const EntriesOf &entries) const {
    auto prepared = std::make_unique<PreparedKeywords>();
    KeywordRules &next = *prepared->rules;
    if (const std::list<Item> *items = entries("keyword"))
        for (const Item &item : *items) next.entries.emplace_back(item);
    next.mimetype = PatternIndex::of(next.entries, &Keyword::mimetype);
    // Bodies are long: their scan is sliced so that it can yield.
    next.keyword = PatternIndex::of(next.entries, &Keyword::keyword, true);
    return prepared;
}

void KeywordSection::install(std::unique_ptr<Prepared> prepared) {
    std::shared_ptr<KeywordRules> next = static_cast<PreparedKeywords &>(*prepared).rules;
    // The global values are in place by now (a load sets them under the
    // write lock, after prepare()).
    next->enabled = field_get(KEYWORD_ENABLED).value != 0;
    next->threshold = field_get(KEYWORD_THRESHOLD).value;
    next->template_name = field_get(KEYWORD_TEMPLATE).text;
    rules = std::move(next);
}

std::shared_ptr<const KeywordRules> KeywordSection::rules_for(CONNECTION_T *connection) const {
    if (interface_request(connection) || (connection->req.bypass & BYPASS_KEYWORDS)) return nullptr;
    std::shared_ptr<const KeywordRules> current;
    {
        SectionReadLock lock(*this);
        current = rules;
    }
    return current && current->enabled ? current : nullptr;
}

// The text a response's type is tested as: a response without a type is
// tested as the empty text.
const std::string &KeywordSection::type_of(CONNECTION_T *connection) {
    static const std::string none;
    const HEADER *response = connection->req.response.get();
    return response ? response->content_type : none;
}

bool KeywordSection::applies(const Keyword &entry, CONNECTION_T *connection) {
    if (!entry.applies_to(connection->req.ldap_profiles, connection->req.profiles)) return false;
    return entry.mimetype.matches(type_of(connection));
}

int KeywordSection::score_of(const KeywordRules &rules, CONNECTION_T *connection, Filebuf *body) {
    if (body) {
        if (const char *coding = body_coding(connection)) {
            putlog(LOG_KEYWORDS, "[IP:%s] %s not scored: the body is still %s-encoded",
                   connection->ip.c_str(), request_place(connection).c_str(), coding);
            return 0;
        }
        // The same bound as for a body announced with its length, which is
        // streamed unscored: whether a body is scored must not depend on how
        // the origin framed it.
        if (body->size > connection->general.maxdbuffer) {
            keyword_unscored(connection, "the body is larger than the download buffer");
            return 0;
        }
    }
    std::string_view text = body ? body->view() : std::string_view();
    // Configured scores may be as large as an int: the sum saturates.
    int64_t total = 0;
    // The loop's other fibers run between slices of the scan.
    auto slice_start = std::chrono::steady_clock::now();
    auto pause = [&slice_start] {
        if (std::chrono::steady_clock::now() - slice_start < SCAN_SLICE) return;
        p_yield();
        slice_start = std::chrono::steady_clock::now();
    };
    // Only the entries whose type and keyword patterns may match are tested
    // one by one.
    EntrySet candidates = rules.mimetype.candidates(type_of(connection));
    if (body) candidates &= rules.keyword.candidates(text, pause);
    for (size_t i : candidates) {
        const Keyword &entry = rules.entries[i];
        if (!applies(entry, connection)) continue;
        if (entry.keyword && body) {
            // Each entry counts once, however often its expression occurs.
            bool found = entry.keyword.matches(text);
            pause();
            if (!found) continue;
        }
        total += entry.score;
    }
    return static_cast<int>(std::clamp<int64_t>(total, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

int KeywordSection::check(CONNECTION_T *connection, Filebuf *body) {
    std::shared_ptr<const KeywordRules> current = rules_for(connection);
    return current ? score_of(*current, connection, body) : 0;
}

int KeywordSection::check_match(CONNECTION_T *connection) {
    std::shared_ptr<const KeywordRules> current = rules_for(connection);
    if (!current) return 0;
    for (size_t i : current->mimetype.candidates(type_of(connection))) {
        const Keyword &entry = current->entries[i];
        if (entry.keyword && applies(entry, connection)) return 1;
    }
    return 0;
}

Verdict KeywordSection::check_and_block(CONNECTION_T *connection, Filebuf *body) {
    std::shared_ptr<const KeywordRules> current = rules_for(connection);
    if (!current) return Verdict::Continue;
    int score = score_of(*current, connection, body);
    if (score == 0) return Verdict::Continue;
    auto &variables = connection->req.variables;
    variables["THRESHOLD"] = std::to_string(current->threshold);
    variables["SCORE"] = std::to_string(score);
    if (score < current->threshold) return Verdict::Continue;

    variables.erase("FILTER");
    variables.erase("REASON");
    variables["REASON"] = "score: " + std::to_string(score) +
                          " exceeded threshold: " + std::to_string(current->threshold);
    putlog(LOG_KEYWORDS, "blocked: [IP: %s] score:%d threshold:%d", connection->ip.c_str(), score,
           current->threshold);
    refuse(connection, Refusal::KeywordFilter,
           current->template_name.empty() ? "blocked" : current->template_name);
    connection->log.reason = std::to_string(score);
    return Verdict::Answered;
}

Verdict keyword_respcheck(CONNECTION_T *connection, Filebuf *body) {
    if (!keyword_section || interface_request(connection)) return Verdict::Continue;
    return keyword_section->check_and_block(connection, body);
}

int keyword_buffcheck(CONNECTION_T *connection, Filebuf *) {
    if (!keyword_section || interface_request(connection)) return 0;
    if (keyword_section->check_match(connection)) return 1;
    // The score page needs the body even when no entry could score it.
    return url_command_find(connection, "score") ? 1 : 0;
}

int keyword_prerespmod(void *connection_arg, void *body_arg) {
    auto *connection = static_cast<CONNECTION_T *>(connection_arg);
    if (!keyword_section || !url_command_find(connection, "score")) return 0;
    score_show(connection, keyword_section->check(connection, static_cast<Filebuf *>(body_arg)));
    return 1;
}

void policy::keyword_unscored(CONNECTION_T *connection, const char *why) {
    if (!keyword_section || !keyword_section->check_match(connection)) return;
    putlog(LOG_KEYWORDS, "[IP:%s] %s not scored: %s", connection->ip.c_str(),
           request_place(connection).c_str(), why);
}

void score_show(CONNECTION_T *connection, int score) {
    std::string title = "Keyword score for " + string_to_html(request_place(connection), 0);
    Filebuf page = view_page_start(connection, title);
    page.Add("</head><body>\n<table class=\"bigdialog\">\n<tr class=\"listhead\"><td>" + title +
             "</td></tr>\n<tr><td align=\"center\">" + std::to_string(score) +
             "</td></tr>\n</table>\n</body></html>\n");
    view_page_send(connection, page);
}
