/*
 * Builds the MIME filter's allow and deny lists from configuration entries and decides, for each
 * response, which rule refuses it. update turns the installed entries into two MimeList values,
 * each an ordered entry vector plus one PatternIndex per pattern field. check picks the deciding
 * rule from the two lists in the order allowfirst sets, and decide hands that rule to a callback
 * while the read lock is held. check_and_block copies the page name out under the lock, then logs,
 * sets the page variables and sends the refusal without it. check_show answers the "mime" URL
 * command instead, and policy::mime_filter_response chooses between the two.
 */
#include "policy/mimefilter.h"

#include <optional>
#include <string>

#include "config/allow_deny.h"
#include "config/fields/mime_filtering.h"
#include "http/connection_t.h"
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

MimeSection *mime_section = nullptr;

namespace {

// The response's content type, empty when it has none.
std::string content_type_of(const CONNECTION_T *connection) {
    // A missing response and a response without a type both give the empty string, so callers
    // handle them as one case.
    const HEADER *response = connection->req.response.get();
    return response ? response->content_type : std::string();
}

}  // namespace

// Each pattern is given list_on_limit(item) for a match that stops at its limit; source keeps the
// entry so the "mime" view can show it.
Mime::Mime(const Item &item)
    : RuleHead(item, {.enabled = MIMEFILTER_ENTRY_ENABLED,
                      .comment = MIMEFILTER_ENTRY_COMMENT,
                      .ldapprofiles = MIMEFILTER_ENTRY_LDAPPROFILES,
                      .profiles = MIMEFILTER_ENTRY_PROFILES}),
      source(&item),
      host(item.text(MIMEFILTER_ENTRY_HOST), list_on_limit(item)),
      file(item.text(MIMEFILTER_ENTRY_FILE), list_on_limit(item)),
      mimetype(item.text(MIMEFILTER_ENTRY_MIMETYPE), list_on_limit(item)),
      template_name(item.text(MIMEFILTER_ENTRY_TEMPLATE)) {}

// The two flags are read through pointers to the field values at every check; the first lists are
// built under the write lock.
MimeSection::MimeSection() : Section("mime-filtering") {
    enabled = &field_get(MIMEFILTER_ENABLED).value;
    allowfirst = &field_get(MIMEFILTER_ALLOWFIRST).value;
    SectionWriteLock lock(*this);
    update();
}

namespace {

// A null item list gives an empty list whose indexes yield no candidates. The indexes hold
// positions in entries, which first_match uses directly, so entries must keep their order after
// the indexes are built.
MimeList mime_list(const std::list<Item> *items) {
    MimeList list;
    if (items)
        for (const Item &item : *items) list.entries.emplace_back(item);
    list.host = PatternIndex::of(list.entries, &Mime::host);
    list.file = PatternIndex::of(list.entries, &Mime::file);
    list.mimetype = PatternIndex::of(list.entries, &Mime::mimetype);
    return list;
}

}  // namespace

// The constructor calls this while holding the write lock.
void MimeSection::update() {
    install(prepare(installed_entries()));
}

std::unique_ptr<Section::Prepared> MimeSection::prepare(const EntriesOf &entries) const {
    return std::make_unique<AllowDenyLists<MimeList>>(entries, mime_list);
}

void MimeSection::install(std::unique_ptr<Prepared> prepared) {
    AllowDenyLists<MimeList>::install(*prepared, allow, deny);
}

// Profiles are tested first. A host or file test fails when there is no request header, rather
// than being skipped.
bool MimeSection::matches(const Mime &rule, CONNECTION_T *connection) const {
    if (!rule.applies_to(connection->req.ldap_profiles, connection->req.profiles)) return false;
    const HEADER *request = connection->req.request.get();
    if (rule.host && (!request || !rule.host.matches(request->host))) return false;
    if (rule.file && (!request || !rule.file.matches(request->file))) return false;
    if (rule.mimetype) {
        // A response without a type never matches a type test.
        const HEADER *response = connection->req.response.get();
        if (!response || response->content_type.empty() ||
            !rule.mimetype.matches(response->content_type))
            return false;
    }
    return true;
}

// When there is no request header the host and file indexes are not consulted; matches then
// rejects any candidate that has a host or file test.
const Mime *MimeSection::first_match(const MimeList &list, CONNECTION_T *connection) const {
    // Only the entries whose patterns may all match are tested, in entry
    // order, with all their conditions.
    EntrySet candidates = list.mimetype.candidates(content_type_of(connection));
    if (const HEADER *request = connection->req.request.get()) {
        candidates &= list.host.candidates(request->host);
        candidates &= list.file.candidates(request->file);
    }
    for (size_t i : candidates)
        if (matches(list.entries[i], connection)) return &list.entries[i];
    return nullptr;
}

// allowfirst off: the first matching deny entry refuses unless some allow entry matches.
// allowfirst on: a response no allow entry matches is refused by global_policy even with an empty
// deny list; otherwise the first matching deny entry refuses.
const Mime *MimeSection::check(CONNECTION_T *connection) const {
    if (!*enabled || (connection->req.bypass & BYPASS_MIMEFILTER)) return nullptr;
    if (!*allowfirst) {
        const Mime *candidate = first_match(deny, connection);
        if (!candidate) return nullptr;
        return first_match(allow, connection) ? nullptr : candidate;
    }
    if (!first_match(allow, connection)) return &global_policy;
    return first_match(deny, connection);
}

void MimeSection::decide(CONNECTION_T *connection,
                         const std::function<void(const Mime *)> &use) const {
    SectionReadLock lock(*this);
    use(check(connection));
}

Verdict MimeSection::check_and_block(CONNECTION_T *connection) {
    // Set when a rule refused (the page its rule names). Two captures fit
    // std::function's own storage: deciding allocates nothing.
    std::optional<std::string> refusing_page;
    decide(connection, [this, &refusing_page](const Mime *rule) {
        if (!rule) return;
        refusing_page = rule->template_name;
        if (refusing_page->empty()) refusing_page = field_get(MIMEFILTER_TEMPLATE).text;
    });
    // Page choice: the entry's template, else the section's template field, else "blocked".
    // global_policy has no template of its own, so it always falls through to the field or
    // "blocked".
    if (!refusing_page) return Verdict::Continue;
    std::string page = std::move(*refusing_page);
    if (page.empty()) page = "blocked";

    // A missing type is logged and given to REASON as "(none)", while MIME shows "(UNKNOWN)".
    std::string type = content_type_of(connection);
    const char *shown = type.empty() ? "(none)" : type.c_str();
    putlog(LOG_MIMEFILTER, "blocked: mime-type %s from %s", shown,
           request_place(connection).c_str());
    auto &variables = connection->req.variables;
    // FILTER is removed and not set again, so the page sees no FILTER value left from earlier in
    // the request.
    variables.erase("FILTER");
    variables.erase("REASON");
    variables.erase("MIME");
    variables["MIME"] = type.empty() ? "(UNKNOWN)" : type;
    variables["REASON"] = shown;
    putlog(LOG_MIMEFILTER, "blocked: [IP: %s] %s", connection->ip.c_str(), shown);
    // The page goes out without the section lock.
    refuse(connection, Refusal::MimeFilter, page);
    connection->log.reason = shown;
    return Verdict::Answered;
}

// The cell is written inside decide, so the rule's source pointer is read while the lock keeps the
// lists from being replaced.
void MimeSection::check_show(CONNECTION_T *connection) {
    std::string title = "MIME filter match for " + string_to_html(request_place(connection), 0);
    Filebuf page = view_page_start(connection, title);
    page.Add("</head><body>\n<table class=\"dialog\">\n<tr class=\"listhead\"><td>" + title +
             "</td></tr>\n<tr>");
    decide(connection, [&page](const Mime *rule) {
        view_rule_cell(page, rule != nullptr, rule ? rule->source : nullptr);
    });
    page.Add("</tr>\n</table>\n</body></html>\n");
    view_page_send(connection, page);
}

Verdict policy::mime_filter_response(CONNECTION_T *connection) {
    if (!mime_section) return Verdict::Continue;
    // The "mime" command comes before filtering, so the view is answered even for a response the
    // filter would refuse.
    if (url_command_find(connection, "mime")) {
        mime_section->check_show(connection);
        return Verdict::Answered;
    }
    return mime_section->check_and_block(connection);
}
