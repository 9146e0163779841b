#include "policy/rewrite.h"

#include <strings.h>

#include <bit>
#include <chrono>

#include "config/fields/rewrite.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/processors.h"
#include "log/log.h"
#include "util/filebuf.h"
#include "util/interface_host.h"
#include "util/wait.h"

RewriteSection *rewrite_section = nullptr;

namespace {

// How long rewriting runs before it lets the other fibers of its loop run.
constexpr auto REWRITE_SLICE = std::chrono::milliseconds(5);

bool interface_request(const CONNECTION_T *connection) {
    const HEADER *request = connection->req.request.get();
    return request && strcasecmp(request->host.c_str(), INTERFACE_HOSTNAME) == 0;
}

const char *place_name(int where) {
    switch (where) {
        case REWRITE_REQUEST_HEADER:
            return "client header";
        case REWRITE_RESPONSE_HEADER:
            return "server header";
        case REWRITE_RESPONSE_BODY:
            return "body";
        default:
            return "post body";
    }
}

bool is_header(int where) {
    return where == REWRITE_REQUEST_HEADER || where == REWRITE_RESPONSE_HEADER;
}

// A coding still on the message: its bytes are not the text the rules were
// written for. A response body keeps its Content-Encoding only when decoding
// it failed.
const char *coding_left(const CONNECTION_T *connection, int where) {
    const HEADER *message = where == REWRITE_RESPONSE_BODY ? connection->req.response.get()
                                                           : connection->req.request.get();
    if (!message || message->content_encoding.empty() ||
        strcasecmp(message->content_encoding.c_str(), "identity") == 0)
        return nullptr;
    return message->content_encoding.c_str();
}

// The header text without the terminating NUL the stage buffers carry.
std::string_view header_text(const Filebuf &buffer) {
    std::string_view text = buffer.view();
    if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
}

// True when every byte below 0x20 (and 0x7f) of a header is a tab or a line
// end: a rewrite must not smuggle a bare CR or a NUL to the parser or a peer.
bool header_bytes_clean(std::string_view text) {
    for (size_t i = 0; i < text.size(); i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || c == '\n') continue;
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

bool applies(const Rewrite &rule, CONNECTION_T *connection, int where) {
    if (!(rule.applies & where)) return false;
    if (!rule.applies_to(connection->req.ldap_profiles, connection->req.profiles)) return false;
    if (!rule.mimetype || !connection->req.request) return true;
    // Only a response body has a content type; every other place is tested
    // as the empty text.
    const HEADER *response = connection->req.response.get();
    std::string type =
        where == REWRITE_RESPONSE_BODY && response ? response->content_type : std::string();
    return rule.mimetype.matches(type);
}

const EntrySet &place_entries(const RewriteRules &rules, int where) {
    return rules.places[std::countr_zero(static_cast<unsigned>(where))];
}

// True when a rule with a pattern applies at `where`.
bool any_applies(const RewriteRules &rules, CONNECTION_T *connection, int where) {
    for (size_t i : place_entries(rules, where))
        if (applies(rules.entries[i], connection, where)) return true;
    return false;
}

// The rules applied at `where` whose pattern may find something in `text`.
EntrySet worth_running(const RewriteRules &rules, std::string_view text, int where) {
    EntrySet found = rules.patterns.candidates(text);
    found &= place_entries(rules, where);
    return found;
}

}  // namespace

Rewrite::Rewrite(const Item &item)
    : RuleHead(item, {.enabled = REWRITE_RULE_ENABLED,
                      .comment = REWRITE_RULE_COMMENT,
                      .profiles = REWRITE_RULE_PROFILES}),
      mimetype(item.text(REWRITE_RULE_MIMETYPE), OnLimit::NO_MATCH),
      pattern_text(item.text(REWRITE_RULE_PATTERN)),
      replacement(item.text(REWRITE_RULE_REPLACEMENT)),
      applies(item.number(REWRITE_RULE_APPLIES)) {
    if (!pattern_text.empty())
        pattern = reg_sub_compile(pattern_text.c_str(), REG_SUB_RULE_OPTIONS);
}

RewriteSection::RewriteSection() : Section("rewrite") {
    {
        SectionWriteLock lock(*this);
        update();
    }
    processors.Add(rewrite_reqmod, STAGE_REQMOD);
    processors.Add(rewrite_respmod, STAGE_RESPMOD);
    processors.Add(rewrite_buffcheck, STAGE_BUFFCHECK);
    processors.Add(rewrite_reqheader, STAGE_REQHEADER);
    processors.Add(rewrite_respheader, STAGE_RESPHEADER);
}

void RewriteSection::update() {
    install(prepare(installed_entries()));
}

std::unique_ptr<Section::Prepared> RewriteSection::prepare(const EntriesOf &entries) const {
    auto next = std::make_unique<RewriteRules>();
    if (const std::list<Item> *items = entries("rule"))
        for (const Item &item : *items) next->entries.emplace_back(item);
    next->patterns =
        PatternIndex::of_substitutions(next->entries, &Rewrite::pattern_text, &Rewrite::pattern);
    for (size_t place = 0; place < next->places.size(); ++place) {
        EntrySet &at = next->places[place] = EntrySet(next->entries.size());
        for (size_t i = 0; i < next->entries.size(); ++i)
            if (next->entries[i].pattern && (next->entries[i].applies & (1 << place))) at.insert(i);
    }
    return next;
}

void RewriteSection::install(std::unique_ptr<Prepared> prepared) {
    std::shared_ptr<RewriteRules> next(static_cast<RewriteRules *>(prepared.release()));
    next->enabled = field_get(REWRITE_ENABLED).value != 0;
    rules = std::move(next);
}

std::shared_ptr<const RewriteRules> RewriteSection::rules_for(CONNECTION_T *connection) const {
    if (interface_request(connection) || (connection->req.bypass & BYPASS_REWRITE)) return nullptr;
    std::shared_ptr<const RewriteRules> current;
    {
        SectionReadLock lock(*this);
        current = rules;
    }
    return current && current->enabled ? current : nullptr;
}

int RewriteSection::rewrite_do(CONNECTION_T *connection, Filebuf *text, int where) {
    std::shared_ptr<const RewriteRules> current = rules_for(connection);
    if (!current || !text || !any_applies(*current, connection, where)) return 0;
    if (!is_header(where)) {
        if (const char *coding = coding_left(connection, where)) {
            putlog(LOG_REWRITE, "[IP:%s] %s not rewritten: it is still %s-encoded",
                   connection->ip.c_str(), place_name(where), coding);
            return 0;
        }
    }
    // A header is rewritten on a copy that replaces it only when it is sound.
    Filebuf header_copy;
    Filebuf *work = text;
    if (is_header(where)) {
        header_copy.Reserve(text->size);
        header_copy.Add(text->view());
        work = &header_copy;
    }

    // Every rule is run on what the rules before it made of the text: the
    // text is looked at again for the rules after one that changed it.
    bool changed = false;
    auto slice_start = std::chrono::steady_clock::now();
    EntrySet worth = worth_running(*current, work->view(), where);
    for (size_t i = worth.next(0); i < worth.size(); i = worth.next(i + 1)) {
        const Rewrite &rule = current->entries[i];
        if (!applies(rule, connection, where)) continue;
        int count = reg_replace(*work, *rule.pattern,
                                rule.replacement.empty() ? nullptr : rule.replacement.c_str(),
                                &connection->req.variables.all());
        if (count > 0) {
            changed = true;
            putlog(LOG_REWRITE, "[IP:%s] %s matched %d times in %s", connection->ip.c_str(),
                   rule.pattern_text.c_str(), count, place_name(where));
            worth = worth_running(*current, work->view(), where);
        }
        if (std::chrono::steady_clock::now() - slice_start >= REWRITE_SLICE) {
            p_yield();
            slice_start = std::chrono::steady_clock::now();
        }
    }
    // A rule applied (any_applies above), whether it found anything or not.
    if (!changed || !is_header(where)) return 1;

    std::string_view rewritten = header_text(*work);
    if (!header_bytes_clean(rewritten)) {
        putlog(LOG_WARNINGS | LOG_REWRITE,
               "[IP:%s] rewritten %s refused: it holds control bytes; sent as received",
               connection->ip.c_str(), place_name(where));
        return 1;
    }
    Filebuf result;
    result.Reserve(rewritten.size() + 1);
    result.Add(rewritten);
    result.Add("", 1);  // the stage buffers end with a NUL
    text->Swap(result);
    if (putlog_wanted(LOG_DEBUGGING | LOG_HEADERFILTER))
        putlog(LOG_DEBUGGING | LOG_HEADERFILTER, "[IP:%s] modified: %s headers:\n%s",
               connection->ip.c_str(), where == REWRITE_REQUEST_HEADER ? "request" : "response",
               header_log_text(header_text(*text)).c_str());
    return 1;
}

int RewriteSection::check_match(CONNECTION_T *connection, int where) {
    std::shared_ptr<const RewriteRules> current = rules_for(connection);
    return current && any_applies(*current, connection, where) ? 1 : 0;
}

int rewrite_reqheader(CONNECTION_T *connection, Filebuf *text) {
    if (!rewrite_section || interface_request(connection)) return 0;
    rewrite_section->rewrite_do(connection, text, REWRITE_REQUEST_HEADER);
    return 1;
}

int rewrite_respheader(CONNECTION_T *connection, Filebuf *text) {
    if (!rewrite_section || interface_request(connection)) return 0;
    rewrite_section->rewrite_do(connection, text, REWRITE_RESPONSE_HEADER);
    return 1;
}

int rewrite_respmod(CONNECTION_T *connection, Filebuf *body) {
    if (!rewrite_section || interface_request(connection)) return 0;
    rewrite_section->rewrite_do(connection, body, REWRITE_RESPONSE_BODY);
    return 1;
}

int rewrite_reqmod(CONNECTION_T *connection, Filebuf *body) {
    if (!rewrite_section || interface_request(connection)) return 0;
    if (body && body->size > 0) rewrite_section->rewrite_do(connection, body, REWRITE_REQUEST_BODY);
    return 0;
}

int rewrite_buffcheck(CONNECTION_T *connection, Filebuf *) {
    if (!rewrite_section || interface_request(connection)) return 0;
    return rewrite_section->check_match(connection, REWRITE_RESPONSE_BODY);
}
