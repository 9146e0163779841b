/*
 * Decides whether a request's host and path fall into a blacklisted category and, if the allow and
 * deny rules say so, refuses it with a template page. publish() builds an immutable URLBLRules
 * snapshot from the allow and deny subsections and the current Blacklist tables. update() and
 * load() call it under the write lock, and rules_get() hands the snapshot out under the read lock.
 * urlbl_reqcheck, registered at the request-check stage, calls check_and_block, which runs check()
 * against one snapshot and sends the refusal page. load() reads new tables without the lock and
 * swaps them in only when reading succeeded.
 */
#include "policy/urlblacklist.h"

#include <algorithm>
#include <optional>

#include "cache/header_t.h"
#include "config/fields/urlblacklist.h"
#include "http/connection_t.h"
#include "http/processors.h"
#include "http/refusal.h"
#include "log/log.h"
#include "log/logentry.h"
#include "util/interface_host.h"

URLBLSection *urlbl_section = nullptr;

URLBL::URLBL(const Item &item)
    : RuleHead(item, {.enabled = URLBL_ENTRY_ENABLED,
                      .comment = URLBL_ENTRY_COMMENT,
                      .ldapprofiles = URLBL_ENTRY_LDAPPROFILES,
                      .profiles = URLBL_ENTRY_PROFILES}),
      categories(item.list(URLBL_ENTRY_CATEGORIES)),
      template_name(item.text(URLBL_ENTRY_TEMPLATE)) {}

URLBLSection::URLBLSection()
    : Section("urlblacklist"), blacklist(std::make_shared<const Blacklist>()) {
    {
        // A first snapshot is published here so that rules is never null when check_and_block
        // dereferences it. publish() expects the write lock to be held.
        SectionWriteLock lock(*this);
        update();
    }
    processors.Add(stage_function<urlbl_reqcheck>, STAGE_REQCHECK);
}

void URLBLSection::update() {
    publish();
}

void URLBLSection::publish() {
    auto next = std::make_shared<URLBLRules>();
    next->enabled = field_get(URLBL_ENABLED).value != 0;
    next->allowfirst = field_get(URLBL_ALLOWFIRST).value != 0;
    next->template_name = field_get(URLBL_TEMPLATE).text;
    // Each snapshot keeps the tables it was built against, so the positions in each entry's loaded
    // list stay valid for that snapshot even after a later load swaps the tables.
    next->blacklist = blacklist;
    auto build = [this, &next](const char *name, std::vector<URLBL> &list) {
        const Subsection *subsection = subsection_get(name);
        if (!subsection) return;
        for (const Item &item : subsection->items) {
            URLBL &entry = list.emplace_back(item);
            for (const std::string &category : entry.categories) {
                // index_of gives a negative value for a category the tables do not hold, and such
                // names are dropped. An entry naming only unknown categories therefore never
                // matches.
                int index = blacklist->index_of(category);
                if (index >= 0) entry.loaded.push_back(index);
            }
            // Sorting and removing duplicates lets first_listed test each category only once. For
            // example, names resolving to positions 5, 2 and 5 leave loaded = {2, 5}.
            std::sort(entry.loaded.begin(), entry.loaded.end());
            entry.loaded.erase(std::unique(entry.loaded.begin(), entry.loaded.end()),
                               entry.loaded.end());
        }
    };
    build("allow", next->allow);
    build("deny", next->deny);
    // Checks that already hold the previous snapshot keep using it until they drop their
    // reference.
    rules = std::move(next);
}

void URLBLSection::load() {
    std::string directory;
    {
        SectionReadLock lock(*this);
        directory = field_get(URLBL_DIRECTORY).text;
    }
    // Read without the lock: checks go on with the tables they have.
    std::shared_ptr<const Blacklist> loaded = blacklist_read(directory);
    if (!loaded) {
        putlog(LOG_URLBLACKLIST, "failed to load URL blacklist from %s",
               log_escape(directory).c_str());
        return;
    }
    // The count is taken here because the move below leaves loaded empty.
    int count = static_cast<int>(loaded->categories.size());
    {
        SectionWriteLock lock(*this);
        // The tables are swapped before publish() so that the new snapshot's category positions
        // refer to the new tables.
        blacklist = std::move(loaded);
        publish();
    }
    putlog(LOG_URLBLACKLIST, "loaded %d categories", count);
}

std::shared_ptr<const URLBLRules> URLBLSection::rules_get() const {
    SectionReadLock lock(*this);
    // The caller gets its own reference, so the snapshot outlives any later publish for as long as
    // the caller holds it.
    return rules;
}

namespace {

// The categories that list one request, each searched once, when an entry
// first asks for it.
class Listing {
  public:
    // Every category starts as Unknown. One Listing serves a single check, so an answer is reused
    // by both the allow and deny passes.
    Listing(const Blacklist &blacklist, const HEADER &request)
        : blacklist(blacklist), request(request), state(blacklist.categories.size(), Unknown) {}

    // Position of the first category of `entry` (in name order) that lists
    // the request; -1 when none does.
    int first_listed(const URLBL &entry) {
        for (int index : entry.loaded)
            if (listed(index)) return index;
        return -1;
    }

  private:
    enum State : char { Unknown, Listed, NotListed };

    bool listed(int index) {
        if (state[index] == Unknown) {
            // The query is built once, on the first category actually tested, and reused for every
            // other category.
            if (!query) query.emplace(blacklist.query(request.host, request.file));
            // Each category's answer is remembered, so an entry sharing a category with an earlier
            // one costs no second search.
            state[index] = blacklist.categories[index].matches(*query) ? Listed : NotListed;
        }
        return state[index] == Listed;
    }

    const Blacklist &blacklist;
    const HEADER &request;
    std::optional<BlacklistQuery> query;
    std::vector<State> state;
};

// What a matching entry leaves for the page and the log records.
void mark_match(CONNECTION_T *connection, const std::string &category) {
    auto &variables = connection->req.variables;
    variables.erase("FILTER");
    variables.erase("REASON");
    variables["CATEGORY"] = category;
    variables["FILTER"] = "URL BlackList";
    putlog(LOG_URLBLACKLIST, "[IP:%s] match found in %s category", connection->ip.c_str(),
           log_escape(category).c_str());
    connection->log.filter = "urlbl";
    connection->log.reason = category;
}

}  // namespace

const URLBL *URLBLSection::check(CONNECTION_T *connection, const URLBLRules &rules) const {
    if (!rules.enabled || (connection->req.bypass & BYPASS_URLBLACKLIST)) return nullptr;
    const HEADER *request = connection->req.request.get();
    // A request without a parsed header or without a host is never blocked.
    if (!request || request->host.empty()) return nullptr;
    Listing listing(*rules.blacklist, *request);
    // The first entry of `list` that applies and names a category listing
    // the request.
    auto first_match = [&](const std::vector<URLBL> &list) -> const URLBL * {
        for (const URLBL &entry : list) {
            if (!entry.applies_to(connection->req.ldap_profiles, connection->req.profiles))
                continue;
            int category = listing.first_listed(entry);
            if (category < 0) continue;
            // An allow match calls mark_match too. With deny first, a request whose deny match is
            // followed by an allow match leaves the allow entry's category in CATEGORY and in the
            // logged reason.
            mark_match(connection, rules.blacklist->categories[category].name());
            return &entry;
        }
        return nullptr;
    };
    // Deny first: the request is refused only when some deny entry matches and no allow entry
    // does.
    if (!rules.allowfirst) {
        const URLBL *deny = first_match(rules.deny);
        if (!deny) return nullptr;
        return first_match(rules.allow) ? nullptr : deny;
    }
    // Allow first: a request with no allow match is refused with the default record. One that
    // matched an allow entry is still refused by any deny match.
    if (!first_match(rules.allow)) return &rules.default_record;
    return first_match(rules.deny);
}

Verdict URLBLSection::check_and_block(CONNECTION_T *connection) {
    std::shared_ptr<const URLBLRules> current = rules_get();
    const URLBL *entry = check(connection, *current);
    if (!entry) return Verdict::Continue;
    const HEADER &request = *connection->req.request;
    putlog(LOG_URLBLACKLIST, "blocked %s%s", request.host.c_str(), request.file.c_str());
    std::string page = entry->template_name;
    // The page falls back from the entry's template to the section's template, and then to
    // "blacklisted".
    if (page.empty()) page = current->template_name;
    if (page.empty()) page = "blacklisted";
    refuse(connection, Refusal::UrlBlacklist, page);
    return Verdict::Answered;
}

Verdict urlbl_reqcheck(CONNECTION_T *connection, Filebuf *) {
    if (!urlbl_section) return Verdict::Continue;
    const HEADER *request = connection->req.request.get();
    // Requests to the proxy's own web interface are never checked, so its pages stay reachable.
    if (request && request->host == INTERFACE_HOSTNAME) return Verdict::Continue;
    return urlbl_section->check_and_block(connection);
}
