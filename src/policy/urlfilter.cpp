/*
 * Decides whether a request may go on, using ordered allow and deny lists whose entries test
 * profiles, host and path patterns, and the server's resolved address. A blocked request is
 * answered with a template page. Each list carries a PatternIndex over its entries' host and file
 * patterns, so first_match tests only the entries those patterns leave possible. decide()
 * evaluates check() under the read lock. When an entry needs the server's address and none is
 * known yet, decide() drops the lock, resolves the host and evaluates again. check_and_block
 * refuses requests through decide(), and check_show uses it to display the deciding entry.
 */
#include "policy/urlfilter.h"

#include <arpa/inet.h>

#include <optional>
#include <string>

#include "config/allow_deny.h"
#include "config/fields/url_filtering.h"
#include "http/connection_t.h"
#include "http/processors.h"
#include "http/refusal.h"
#include "log/log.h"
#include "log/logentry.h"
#include "net/network.h"
#include "policy/profiles.h"
#include "policy/templates.h"
#include "util/filebuf.h"
#include "util/html.h"
#include "util/interface_host.h"

FilterSection *filter_section = nullptr;

Filter::Filter(const Item &item)
    : RuleHead(item, {.enabled = URLFILTER_ENTRY_ENABLED,
                      .comment = URLFILTER_ENTRY_COMMENT,
                      .ldapprofiles = URLFILTER_ENTRY_LDAPPROFILES,
                      .profiles = URLFILTER_ENTRY_PROFILES}),
      source(&item),
      host(item.text(URLFILTER_ENTRY_HOST), list_on_limit(item)),
      file(item.text(URLFILTER_ENTRY_FILE), list_on_limit(item)),
      addresses(item.ip_ranges(URLFILTER_ENTRY_ADDRESSES)),
      template_name(item.text(URLFILTER_ENTRY_TEMPLATE)) {}

FilterSection::FilterSection() : Section("url-filtering") {
    // The settings are kept as pointers into the field values, so check() reads the values held at
    // the time of each call.
    enabled = &field_get(URLFILTER_ENABLED).value;
    allowfirst = &field_get(URLFILTER_ALLOWFIRST).value;
    {
        // update() replaces allow and deny, which checks read under the read lock, so it runs
        // under the write lock.
        SectionWriteLock lock(*this);
        update();
    }
    processors.Add(stage_function<filter_reqcheck>, STAGE_REQCHECK);
}

namespace {

FilterList filter_list(const std::list<Item> *items) {
    FilterList list;
    // When there are no items the list is empty, and both indexes are built over no entries.
    if (items)
        for (const Item &item : *items) list.entries.emplace_back(item);
    list.host = PatternIndex::of(list.entries, &Filter::host);
    list.file = PatternIndex::of(list.entries, &Filter::file);
    return list;
}

}  // namespace

void FilterSection::update() {
    // prepare() builds new lists without touching the section, and install() moves them into allow
    // and deny.
    install(prepare(installed_entries()));
}

std::unique_ptr<Section::Prepared> FilterSection::prepare(const EntriesOf &entries) const {
    return std::make_unique<AllowDenyLists<FilterList>>(entries, filter_list);
}

void FilterSection::install(std::unique_ptr<Prepared> prepared) {
    AllowDenyLists<FilterList>::install(*prepared, allow, deny);
}

bool FilterSection::matches(const Filter &filter, CONNECTION_T *connection,
                            Resolution &resolution) const {
    if (!filter.applies_to(connection->req.ldap_profiles, connection->req.profiles)) return false;
    const HEADER *request = connection->req.request.get();
    // An entry with a host or path pattern never matches a connection that has no request header.
    if (filter.host && (!request || !filter.host.matches(request->host))) return false;
    if (filter.file && (!request || !filter.file.matches(request->file))) return false;
    // The address test is skipped, and so counts as passed, for offline requests or when there is
    // no request.
    if (!filter.addresses.ranges.empty() && !(connection->req.flags & FLAG_OFFLINE) && request) {
        if (!resolution.done) {
            // The first pass has no address yet. The entry reports no match and asks decide() to
            // resolve, and the result of this pass is thrown away.
            resolution.wanted = true;
            return false;
        }
        // A host that does not resolve counts as matching: a deny entry
        // blocks it, an allow entry lets it pass.
        if (resolution.address.empty()) return true;
        // When the range test throws ConfigError, the entry is treated as not matching.
        try {
            return filter.addresses.has(resolution.address);
        } catch (const ConfigError &) {
            return false;
        }
    }
    return true;
}

const Filter *FilterSection::first_match(const FilterList &list, CONNECTION_T *connection,
                                         Resolution &resolution) const {
    // Only the entries whose host and file patterns may match are tested,
    // in entry order, with all their conditions.
    EntrySet candidates(list.entries.size(), true);
    if (const HEADER *request = connection->req.request.get()) {
        candidates = list.host.candidates(request->host);
        // An entry stays a candidate only if both its host pattern and its path pattern may match.
        candidates &= list.file.candidates(request->file);
    }
    for (size_t i : candidates)
        if (matches(list.entries[i], connection, resolution)) return &list.entries[i];
    return nullptr;
}

const Filter *FilterSection::check(CONNECTION_T *connection, Resolution &resolution) const {
    if (!*enabled || (connection->req.bypass & BYPASS_URLFILTER)) return nullptr;
    // Deny first: a deny match refuses the request unless some allow entry also matches.
    if (!*allowfirst) {
        const Filter *candidate = first_match(deny, connection, resolution);
        if (!candidate) return nullptr;
        return first_match(allow, connection, resolution) ? nullptr : candidate;
    }
    // Allow first: no allow match means refusal by global_policy. After an allow match, only a
    // deny match refuses.
    if (!first_match(allow, connection, resolution)) return &global_policy;
    return first_match(deny, connection, resolution);
}

void FilterSection::decide(CONNECTION_T *connection,
                           const std::function<void(const Filter *)> &use) {
    Resolution resolution;
    for (;;) {
        {
            SectionReadLock lock(*this);
            const Filter *filter = check(connection, resolution);
            // A pass is void if any tested entry wanted the address, even when another entry later
            // decided.
            if (!resolution.wanted) {
                use(filter);
                return;
            }
        }
        // An entry tests the server's address: resolve without the lock,
        // then evaluate the rules again with the answer.
        resolution = Resolution{.done = true, .wanted = false, .address = {}};
        const HEADER *request = connection->req.request.get();
        // The request is non-null here, because matches() asks for a resolution only when a
        // request exists.
        if (std::unique_ptr<HOSTENT> host = net_dns(request->host)) {
            char text[INET_ADDRSTRLEN];
            // If resolution or formatting fails, the address stays empty, and matches() counts
            // that as matching.
            if (inet_ntop(AF_INET, &host->address, text, sizeof(text))) resolution.address = text;
        }
    }
}

Verdict FilterSection::check_and_block(CONNECTION_T *connection) {
    // Set when a rule refused (the page its rule names). Two captures fit
    // std::function's own storage: deciding allocates nothing.
    std::optional<std::string> refusing_page;
    decide(connection, [this, &refusing_page](const Filter *filter) {
        if (!filter) return;
        refusing_page = filter->template_name;
        // An entry without a template falls back to the section's template, and an empty result
        // becomes "blocked" below.
        if (refusing_page->empty()) refusing_page = field_get(URLFILTER_TEMPLATE).text;
    });
    if (!refusing_page) return Verdict::Continue;
    std::string page = std::move(*refusing_page);
    const HEADER *request = connection->req.request.get();
    // A request may be missing, and then the log line shows an empty host and path.
    std::string host = request ? request->host : "", file = request ? request->file : "";
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", connection->ip.c_str(), host.c_str(),
           file.c_str());
    if (page.empty()) page = "blocked";
    // The page goes out without the section lock.
    refuse(connection, Refusal::UrlFilter, page);
    return Verdict::Answered;
}

void FilterSection::check_show(CONNECTION_T *connection) {
    std::string title = "URL filter match for " + string_to_html(request_place(connection), 0);
    Filebuf page = view_page_start(connection, title);
    page.Add("</head><body>\n<h2>" + title + "</h2>\n<table class=\"dialog\">\n<tr>");
    decide(connection, [&page](const Filter *filter) {
        // global_policy has no source, so a refusal by the global policy shows a match with no
        // entry to name.
        view_rule_cell(page, filter != nullptr, filter ? filter->source : nullptr);
    });
    page.Add("</tr>\n</table>\n</body></html>\n");
    view_page_send(connection, page);
}

Verdict filter_reqcheck(CONNECTION_T *connection, Filebuf *) {
    if (!filter_section) return Verdict::Continue;
    const HEADER *request = connection->req.request.get();
    if (request && request->host == INTERFACE_HOSTNAME) return Verdict::Continue;
    return filter_section->check_and_block(connection);
}
