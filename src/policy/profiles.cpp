/*
 * Applies the profile rules, which add profile names to a connection's request and remove them.
 * prepare builds ProfileRules: the entries in order, one PatternIndex per request and response
 * pattern field, a serial that tells rule sets apart, and the entries that survive while there is
 * no response. profiles_update takes the read lock, narrows the rules to candidates, tests each
 * one in order with applies and edits the profile list. It then runs the second-pass hook, writes
 * the log text and applies the general settings. The request-side candidate set is cached on the
 * connection and reused while the serial and the request texts stay the same.
 */
#include "policy/profiles.h"

#include <algorithm>
#include <atomic>

#include "config/fields/profiles.h"
#include "http/connection_t.h"
#include "http/refusal.h"
#include "log/log.h"
#include "policy/general.h"
#include "policy/policy_hooks.h"
#include "util/settings.h"

ProfileSection *profile_section = nullptr;
// Null until config() sets it; profiles_update skips the call while it is null.
void (*profiles_second_pass)(CONNECTION_T *connection) = nullptr;

namespace {

// The access-log record keeps at most this much of the profile list.
constexpr size_t PROFILES_LOG_MAX = 2044;

// A present pattern must match a subject that exists.
bool pattern_holds(const RulePattern &pattern, const std::string *subject) {
    // An empty or missing subject fails before the pattern is tried, so even a pattern that would
    // match empty text never holds for it.
    if (!pattern) return true;
    if (!subject || subject->empty()) return false;
    return pattern.matches(*subject);
}

}  // namespace

Profile::Profile(const Item &item)
    : RuleHead(item, {.enabled = PROFILES_PROFILE_ENABLED,
                      .comment = PROFILES_PROFILE_COMMENT,
                      .ldapprofiles = PROFILES_PROFILE_LDAPPROFILES,
                      .profiles = PROFILES_PROFILE_PROFILES}),
      logprofiles(item.flag(PROFILES_PROFILE_LOGPROFILES)),
      protocol(item.text(PROFILES_PROFILE_PROTOCOL), OnLimit::NO_MATCH),
      host(item.text(PROFILES_PROFILE_HOST), OnLimit::NO_MATCH),
      file(item.text(PROFILES_PROFILE_FILE), OnLimit::NO_MATCH),
      mimetype(item.text(PROFILES_PROFILE_MIMETYPE), OnLimit::NO_MATCH),
      proxyname(item.text(PROFILES_PROFILE_PROXYNAME), OnLimit::NO_MATCH),
      requestheader(item.text(PROFILES_PROFILE_REQUESTHEADER), OnLimit::NO_MATCH),
      responseheader(item.text(PROFILES_PROFILE_RESPONSEHEADER), OnLimit::NO_MATCH),
      ports(item.port_ranges(PROFILES_PROFILE_PORTS)),
      urlcommands(item.list(PROFILES_PROFILE_URLCOMMANDS)),
      alltime(item.flag(PROFILES_PROFILE_ALLTIME)),
      addprofiles(item.list(PROFILES_PROFILE_ADDPROFILES)),
      removeprofiles(item.list(PROFILES_PROFILE_REMOVEPROFILES)) {
    // Only active time fields are copied: start takes each field's value and end takes its value2,
    // and inactive components stay unset.
    const std::pair<int, tm_partial::Component> times[] = {
        {PROFILES_PROFILE_MONTH, tm_partial::MONTH},   {PROFILES_PROFILE_DAY, tm_partial::MDAY},
        {PROFILES_PROFILE_WEEKDAY, tm_partial::WDAY},  {PROFILES_PROFILE_HOUR, tm_partial::HOUR},
        {PROFILES_PROFILE_MINUTE, tm_partial::MINUTE},
    };
    for (const auto &[position, component] : times) {
        const Field &field = item.field_get(position);
        if (!field.active) continue;
        start.component_set(component, field.value);
        end.component_set(component, field.value2);
    }
}

ProfileSection::ProfileSection() : Section("profiles") {
    SectionWriteLock lock(*this);
    update();
}

namespace {

// Carries the new rules from prepare to install, which moves them into the section.
struct PreparedProfiles : Section::Prepared {
    ProfileRules rules;
};

// The text a pattern tests, or the empty text when there is none (a
// present pattern then holds for no request, see pattern_holds).
const std::string &subject_of(const HEADER *header, std::string HEADER::*field) {
    // A static empty string, so the returned reference stays valid after the call.
    static const std::string none;
    return header ? header->*field : none;
}

}  // namespace

void ProfileSection::update() {
    install(prepare(installed_entries()));
}

std::unique_ptr<Section::Prepared> ProfileSection::prepare(const EntriesOf &entries) const {
    auto prepared = std::make_unique<PreparedProfiles>();
    ProfileRules &next = prepared->rules;
    if (const std::list<Item> *items = entries("profile"))
        for (const Item &item : *items) next.entries.emplace_back(item);
    next.protocol = PatternIndex::of(next.entries, &Profile::protocol);
    next.host = PatternIndex::of(next.entries, &Profile::host);
    next.file = PatternIndex::of(next.entries, &Profile::file);
    next.mimetype = PatternIndex::of(next.entries, &Profile::mimetype);
    next.requestheader = PatternIndex::of(next.entries, &Profile::requestheader);
    next.responseheader = PatternIndex::of(next.entries, &Profile::responseheader);
    // Each prepare takes a new value from the shared atomic counter, so a connection's cached
    // candidates from an older rule set never match the new serial.
    static std::atomic<uint64_t> serials{0};
    next.serial = ++serials;
    // The response indexes asked about empty text, used by candidates while the connection has no
    // response.
    next.without_response = next.mimetype.candidates("");
    next.without_response &= next.responseheader.candidates("");
    return prepared;
}

void ProfileSection::install(std::unique_ptr<Prepared> prepared) {
    rules = std::move(static_cast<PreparedProfiles &>(*prepared).rules);
}

bool ProfileSection::applies(const Profile &rule, CONNECTION_T *connection,
                             const struct tm &now) const {
    // Profiles are tested against connection->req.profiles as it stands at that moment, so a rule
    // sees the names that earlier rules in the same pass added or removed.
    if (!rule.applies_to(connection->req.ldap_profiles, connection->req.profiles)) return false;
    const HEADER *request = connection->req.request.get();
    const HEADER *response = connection->req.response.get();
    // Unlike the patterns, port ranges are skipped, not failed, when there is no request header.
    if (!rule.ports.ranges.empty() && request && !rule.ports.has(request->port)) return false;
    if (!pattern_holds(rule.mimetype, response ? &response->content_type : nullptr)) return false;
    if (!pattern_holds(rule.requestheader, request ? &request->raw : nullptr)) return false;
    if (!pattern_holds(rule.responseheader, response ? &response->raw : nullptr)) return false;
    if (!pattern_holds(rule.protocol, request ? &request->proto : nullptr)) return false;
    if (!pattern_holds(rule.host, request ? &request->host : nullptr)) return false;
    if (!pattern_holds(rule.file, request ? &request->file : nullptr)) return false;
    // The rule holds if any URL command carried by the request has a name in the rule's list.
    if (!rule.urlcommands.empty()) {
        bool carried = std::any_of(
            connection->req.url_commands.begin(), connection->req.url_commands.end(),
            [&](const URL_COMMAND &command) { return rule.urlcommands.has(command.name); });
        if (!carried) return false;
    }
    if (rule.proxyname) {
        // The proxy's name is proxyhost, or the general section's hostname when proxyhost is
        // empty.
        std::string name = proxyhost;
        if (name.empty() && general_section) name = general_section->hostname_get();
        if (!pattern_holds(rule.proxyname, &name)) return false;
    }
    return rule.alltime ? in_alltimerange(now, rule.start, rule.end)
                        : in_absolutetimerange(now, rule.start, rule.end);
}

// For profiles {"a","b"} the record reads "a,b"; with no profiles it reads "-".
void profiles_log(CONNECTION_T *connection) {
    // Written in place: the record's text keeps its room from pass to pass.
    std::string &text = connection->log.applied_profiles;
    text.clear();
    for (const std::string &name : connection->req.profiles) {
        if (!text.empty()) text += ',';
        text += name;
    }
    if (text.size() > PROFILES_LOG_MAX) text.resize(PROFILES_LOG_MAX);
    if (text.empty()) text = "-";
}

EntrySet ProfileSection::candidates(CONNECTION_T *connection) const {
    if (rules.entries.empty()) return {};
    const HEADER *request = connection->req.request.get();
    const HEADER *response = connection->req.response.get();
    const std::string &proto = subject_of(request, &HEADER::proto);
    const std::string &host = subject_of(request, &HEADER::host);
    const std::string &file = subject_of(request, &HEADER::file);
    const std::string &raw = subject_of(request, &HEADER::raw);
    // The request-side intersection depends only on the rule set and four request texts, so it is
    // rebuilt only when one of them changes. The response side is intersected on every call
    // because the response can appear or change between calls.
    ProfileCandidates &kept = connection->profile_candidates;
    if (kept.rules != rules.serial || kept.proto != proto || kept.host != host ||
        kept.file != file || kept.raw != raw) {
        kept.entries = rules.protocol.candidates(proto);
        kept.entries &= rules.host.candidates(host);
        kept.entries &= rules.file.candidates(file);
        kept.entries &= rules.requestheader.candidates(raw);
        kept.proto = proto;
        kept.host = host;
        kept.file = file;
        kept.raw = raw;
        kept.rules = rules.serial;
    }
    EntrySet found = kept.entries;
    if (!response) {
        found &= rules.without_response;
    } else {
        found &= rules.mimetype.candidates(response->content_type);
        found &= rules.responseheader.candidates(response->raw);
    }
    return found;
}

int ProfileSection::profiles_update(CONNECTION_T *connection) {
    // The time is taken once, before the lock, so every rule in this pass is tested against the
    // same moment.
    struct tm now = local_now();
    {
        SectionReadLock lock(*this);
        std::vector<std::string> &profiles = connection->req.profiles.items;
        // The patterns do not depend on the profiles the rules add and
        // remove: the rules whose patterns may all hold are found at once,
        // and tested in entry order with all their conditions.
        for (size_t i : candidates(connection)) {
            const Profile &rule = rules.entries[i];
            if (!applies(rule, connection, now)) continue;
            for (const std::string &name : rule.addprofiles) {
                // A name already present is not added twice. Removal deletes every copy, and
                // "Removed" is logged even when the name was absent.
                if (std::find(profiles.begin(), profiles.end(), name) != profiles.end()) continue;
                profiles.push_back(name);
                if (rule.logprofiles) StringList::show_p("Added", name);
            }
            for (const std::string &name : rule.removeprofiles) {
                if (rule.logprofiles) StringList::show_p("Removed", name);
                profiles.erase(std::remove(profiles.begin(), profiles.end(), name), profiles.end());
            }
        }
    }
    // The hook runs after the read lock is released, and its profiles are included in the log
    // text.
    if (profiles_second_pass) profiles_second_pass(connection);

    profiles_log(connection);

    if (general_section) return general_section->set_general_properties(connection);
    // Without a general section, all three time-outs fall back to the default, and that default is
    // returned as the connect time-out.
    connection->connect_timeout = connection->timeout = connection->keepalive_timeout =
        GENERAL_DEFAULT_TIMEOUT;
    return GENERAL_DEFAULT_TIMEOUT;
}

void policy::profiles_update_response(CONNECTION_T *connection) {
    // The returned connect time-out is not used here.
    if (profile_section) profile_section->profiles_update(connection);
}
