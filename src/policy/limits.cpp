/*
 * Enforces per-entry limits on requests. Before a request runs, check_and_block picks the entries
 * that apply by profile and time window. It refuses the request when an entry is a time limit or
 * its request count is reached; otherwise it sets the connection's remaining download and upload
 * bytes and its smallest bandwidth rate. After the exchange, update(connection) adds the bytes and
 * the request to the shared atomic counters of the entries that apply, and reset clears the
 * counters of entries whose window has passed. All of them walk the entry list under the section
 * read lock.
 */
#include "policy/limits.h"

#include <limits>

#include "config/fields/limits.h"
#include "http/connection_t.h"
#include "http/refusal.h"
#include "log/log.h"
#include "net/socket.h"
#include "util/fatal.h"

LimitSection *limit_section = nullptr;

Limit::Limit(const Item &item)
    : RuleHead(item, {.enabled = LIMITS_LIMIT_ENABLED,
                      .comment = LIMITS_LIMIT_COMMENT,
                      .ldapprofiles = LIMITS_LIMIT_LDAPPROFILES,
                      .profiles = LIMITS_LIMIT_PROFILES}),
      source(&item),
      timelimit(item.flag(LIMITS_LIMIT_TIMELIMIT)),
      template_name(item.text(LIMITS_LIMIT_TEMPLATE)),
      alltime(item.flag(LIMITS_LIMIT_ALLTIME)),
      downloadlimit(item.field_get(LIMITS_LIMIT_DOWNLOADLIMIT).lvalue),
      uploadlimit(item.field_get(LIMITS_LIMIT_UPLOADLIMIT).lvalue),
      maxrequests(item.field_get(LIMITS_LIMIT_MAXREQUESTS).uvalue),
      options(item.number(LIMITS_LIMIT_OPTIONS)) {
    // Each active time field gives a pair of bounds for one component: its value goes into start
    // and value2 into end, while an inactive field leaves that component unset in both.
    const std::pair<int, tm_partial::Component> times[] = {
        {LIMITS_LIMIT_MONTH, tm_partial::MONTH},   {LIMITS_LIMIT_DAY, tm_partial::MDAY},
        {LIMITS_LIMIT_WEEKDAY, tm_partial::WDAY},  {LIMITS_LIMIT_HOUR, tm_partial::HOUR},
        {LIMITS_LIMIT_MINUTE, tm_partial::MINUTE},
    };
    for (const auto &[position, component] : times) {
        const Field &field = item.field_get(position);
        if (!field.active) continue;
        start.component_set(component, field.value);
        end.component_set(component, field.value2);
    }
    uint64_t rate = item.field_get(LIMITS_LIMIT_BANDWIDTH).lvalue;
    if (rate > std::numeric_limits<uint32_t>::max()) {
        // A rate the bandwidth groups cannot hold would wrap to a small one:
        // the entry is refused instead.
        putlog(LOG_ERRORS | LOG_LIMITS,
               "limits: entry \"%s\" refused: bandwidth %llu bytes per second is too large",
               comment.c_str(), static_cast<unsigned long long>(rate));
        enabled = false;
        rate = 0;
    }
    // The check above makes the cast exact: 10000000 stays 10000000, and a refused 5000000000 was
    // already turned into 0.
    bandwidth = static_cast<uint32_t>(rate);
    // A rate of 0 means no rate: no group, rather than a group that lets
    // almost nothing through.
    if ((options & LIMIT_SHAREDRATE) && bandwidth != 0)
        group = std::make_shared<LimitGroup>(bandwidth);
}

// alltime chooses which of the two window tests compares now against start and end.
bool Limit::in_range(const struct tm &now) const {
    return alltime ? in_alltimerange(now, start, end) : in_absolutetimerange(now, start, end);
}

bool Limit::applies(const CONNECTION_T &connection, const struct tm &now) const {
    return applies_to(connection.req.ldap_profiles, connection.req.profiles) && in_range(now);
}

LimitSection::LimitSection() : Section("limits") {
    enabled = &field_get(LIMITS_ENABLED).value;
    SectionWriteLock lock(*this);
    update();
}

void LimitSection::update() {
    limits.clear();
    const Subsection *subsection = subsection_get("limit");
    if (!subsection) return;
    for (const Item &item : subsection->items) limits.emplace_back(item);
}

Verdict LimitSection::check_and_block(CONNECTION_T *connection) {
    // The largest size_t stands for no limit, so the first applying entry with a byte limit always
    // lowers it; a bypassed request or a disabled section leaves both unlimited.
    connection->download_limit = static_cast<size_t>(-1);
    connection->upload_limit = static_cast<size_t>(-1);
    // The rate of an earlier request on this connection is not this one's.
    if (connection->client) connection->client->upload_group.reset();
    if (connection->req.bypass & BYPASS_LIMITS) return Verdict::Continue;

    struct tm now = local_now();
    bool refused = false, by_time = false;
    std::string page;
    {
        SectionReadLock lock(*this);
        if (!*enabled) return Verdict::Continue;
        uint32_t rate = 0;
        bool applied = false;
        auto &variables = connection->req.variables;
        // Entries are taken in configuration order, and the first one that refuses ends the walk,
        // so entries after it set no limits.
        for (const Limit &limit : limits) {
            if (!limit.applies(*connection, now)) continue;
            if (limit.timelimit ||
                (limit.maxrequests != 0 && limit.counters->requests.load() >= limit.maxrequests)) {
                refused = true;
                by_time = limit.timelimit;
                // The template name is copied out, so it can be used after the section lock is
                // released.
                page = limit.template_name;
                break;
            }
            if (limit.downloadlimit != 0) {
                uint64_t used = limit.counters->downloaded.load();
                // The remaining bytes stop at 0 rather than wrap: a limit of 1000 with 1200 used
                // leaves 0.
                uint64_t left = used >= limit.downloadlimit ? 0 : limit.downloadlimit - used;
                // The tightest remaining amount wins, and DOWNLOADLIMIT names that entry's
                // configured limit: 1000 with 400 used (600 left) and 5000 with 4900 used (100
                // left) give 100 and DOWNLOADLIMIT 5000.
                if (left < connection->download_limit) {
                    variables.erase("DOWNLOADLIMIT");
                    variables["DOWNLOADLIMIT"] = std::to_string(limit.downloadlimit);
                    connection->download_limit = static_cast<size_t>(left);
                }
            }
            if (limit.uploadlimit != 0) {
                uint64_t used = limit.counters->uploaded.load();
                uint64_t left = used >= limit.uploadlimit ? 0 : limit.uploadlimit - used;
                if (left < connection->upload_limit) {
                    variables.erase("UPLOADLIMIT");
                    variables["UPLOADLIMIT"] = std::to_string(limit.uploadlimit);
                    connection->upload_limit = static_cast<size_t>(left);
                }
            }
            if (limit.options & LIMIT_COUNTCACHED) connection->req.flags |= FLAG_LIMITS_CACHED;
            applied = true;
            // The smallest rate of the applying entries wins.
            if (limit.bandwidth == 0 || (rate != 0 && limit.bandwidth >= rate)) continue;
            // A rate of 0 means none is chosen yet; with rates 500, 200 and 300 in that order,
            // SetRate is called for 500 and then for 200, and 300 is skipped, so the last call
            // holds the smallest.
            rate = limit.bandwidth;
            std::shared_ptr<LimitGroup> group = limit.group;
            if (limit.options & LIMIT_SHAREDRATE) QV_ASSERT(group);
            // Without a shared group, each request gets its own group at the entry's rate.
            if (!group) group = std::make_shared<LimitGroup>(rate);
            if (connection->client) connection->client->SetRate(nullptr, std::move(group));
        }
        if (applied && !refused) {
            putlog(LOG_DEBUGGING | LOG_LIMITS, "transfer download limit: %llu",
                   static_cast<unsigned long long>(connection->download_limit));
            putlog(LOG_DEBUGGING | LOG_LIMITS, "transfer upload limit: %llu",
                   static_cast<unsigned long long>(connection->upload_limit));
            if (rate != 0) putlog(LOG_DEBUGGING | LOG_LIMITS, "transfer download rate: %u", rate);
        }
        if (!refused) return Verdict::Continue;
    }
    // The page goes out without the section lock.
    const char *kind = by_time ? "Time Limits" : "Max Requests";
    if (by_time) putlog(LOG_LIMITS, "blocked: time limit restrictions");
    // An entry without a template gets the default page of its kind.
    if (page.empty()) page = by_time ? "blocked" : "maxrequests";
    connection->req.variables.erase("LIMIT_TYPE");
    connection->req.variables["LIMIT_TYPE"] = kind;
    refuse(connection, by_time ? Refusal::TimeLimit : Refusal::RequestLimit, page);
    return Verdict::Answered;
}

void LimitSection::update(CONNECTION_T *connection) {
    // A connection that sent no request (a keep-alive time-out) used nothing.
    if (!connection->req.request || (connection->req.bypass & BYPASS_LIMITS)) return;
    struct tm now = local_now();
    // A response served from the cache, and not being stored into it, counts toward download
    // limits only for entries with LIMIT_COUNTCACHED.
    bool from_cache = connection->req.cache_object.get() != nullptr &&
                      !(connection->req.flags & FLAG_CACHE_STORE);
    // The counters are atomic, so concurrent requests can add to them under the shared read lock.
    SectionReadLock lock(*this);
    if (!*enabled) return;
    for (const Limit &limit : limits) {
        // Entries are matched again at the request's end, by the time at that moment; per-request
        // entries add nothing to their counters here.
        if ((limit.options & LIMIT_PERREQUEST) || !limit.applies(*connection, now)) continue;
        LimitCounters &counters = *limit.counters;
        if (limit.downloadlimit != 0 && (!from_cache || (limit.options & LIMIT_COUNTCACHED)))
            counters.downloaded.fetch_add(connection->req.bytes_downloaded);
        if (limit.uploadlimit != 0) counters.uploaded.fetch_add(connection->req.bytes_uploaded);
        if (limit.maxrequests != 0) counters.requests.fetch_add(1);
    }
}

void LimitSection::reset() {
    struct tm now = local_now();
    SectionReadLock lock(*this);
    if (!*enabled) return;
    // Counters are kept while the current time is inside the entry's window and cleared once it
    // falls outside, so the next window starts from zero.
    for (const Limit &limit : limits)
        if (limit.enabled && limit.counters->any() && !limit.in_range(now)) limit.counters->clear();
}

std::shared_ptr<const LimitCounters> LimitSection::counters_of(size_t index) const {
    SectionReadLock lock(*this);
    // The shared pointer keeps the counters alive for the caller after update() rebuilds the
    // entries; an index past the end gives null.
    return index < limits.size() ? limits[index].counters : nullptr;
}

// This is the callback form of reset, and its argument is unused; it does nothing before the
// section exists.
void limits_reset(void *) {
    if (limit_section) limit_section->reset();
}
