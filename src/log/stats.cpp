/*
 * Keeps statistics as named groups of named counters and shows them as HTML tables. There is one
 * process-wide set, one set per rule built by userstats_init, and a bounded map of per-caller
 * sets. A counter either holds an atomic value or reads a function at display time. Groups with a
 * limit drop one counter before each new one is added, and such groups hand out no handles. Other
 * groups give handles that count through a stored pointer without any lookup by name.
 * globalstats_init must run before the network handles and the request handles count anything;
 * until then they are empty and drop their counts. Finished requests are also tallied into a fixed
 * table indexed by cache code and status class.
 */
#include "log/stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "log/log.h"
#include "log/logentry.h"
#include "util/filebuf.h"
#include "util/formats.h"
#include "util/html.h"
#include "util/times.h"

namespace {

// Indexed by the NetworkCounter value, in the order of the names table inside globalstats_init.
constexpr size_t NETWORK_COUNTERS = 9;
// Found once globalstats_init has built the groups; empty until then.
std::atomic<StatHandle> network_counters[NETWORK_COUNTERS];

// The seven numbers of /proc/self/statm in bytes; zeros when unreadable.
struct Statm {
    // Only the first three of statm's seven numbers are kept, converted to bytes.
    uint64_t size = 0, resident = 0, shared = 0;
};

// Opens the file anew on every call, which happens at every display of a memory counter. Each
// failure is logged and gives zeros.
Statm statm_read() {
    Statm result;
    FILE *file = fopen("/proc/self/statm", "re");
    if (!file) {
        putlog(LOG_ERRORS, "failed to open /proc/self/statm");
        return result;
    }
    unsigned long long numbers[7];
    int read = fscanf(file, "%llu %llu %llu %llu %llu %llu %llu", &numbers[0], &numbers[1],
                      &numbers[2], &numbers[3], &numbers[4], &numbers[5], &numbers[6]);
    fclose(file);
    if (read != 7) {
        putlog(LOG_ERRORS, "failed to read from /proc/self/statm");
        return result;
    }
    // Counts are in pages, so 3000 pages of 4096 bytes give 12,288,000 bytes.
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    result.size = numbers[0] * page;
    result.resident = numbers[1] * page;
    result.shared = numbers[2] * page;
    return result;
}

// The struct is zeroed first, so a failing getrusage shows zero times.
rusage usage_read() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage;
}

// The per-rule set holds only the groups that resolve_request_counters and count_host/count_mime
// look up. A counter missing here would leave its handle empty and its counts would be dropped.
void add_user_groups(Stats &stats) {
    stats.AddGroup("requests", STAT_PLAIN);
    for (const char *name : {"HTTP requests", "FTP requests", "CONNECT requests"})
        stats.AddCounter("requests", name, STAT_NUMBER);
    for (const char *group : {"cache", "cache refresh"}) {
        stats.AddGroup(group, STAT_PERCENT);
        stats.AddCounter(group, "hit", STAT_NUMBER);
        stats.AddCounter(group, "miss", STAT_NUMBER);
    }
    for (const char *group : {"hosts", "mimes"}) {
        stats.AddGroup(group, STAT_PERCENT);
        stats.Limit(group, STAT_LIMIT, STAT_PRUNE_OLDEST);
    }
}

// Counts in the process-wide set and in the connection's per-rule set.
void both(Stats *user, RequestCounter which) {
    // A null per-rule set counts only the process-wide one.
    global_stats().count(which);
    if (user) user->count(which);
}

}  // namespace

// ---- StatCounter ----

uint64_t StatCounter::number() const {
    // A function counter without a function falls back to its stored value.
    if ((kind & STAT_FUNCTION) && number_function) return number_function();
    return value.load(std::memory_order_relaxed);
}

// A text counter without a function shows an empty string; size counters go through filesize, and
// all others print as decimal.
std::string StatCounter::Get() const {
    if (kind & STAT_TEXT) return text_function ? text_function() : std::string();
    uint64_t shown = number();
    if (kind & STAT_SIZE) return filesize(shown);
    return std::to_string(shown);
}

// ---- StatGroup ----

StatCounter *StatGroup::find(const std::string &counter) const {
    // A linear search by name; the caller holds the group's lock.
    for (const auto &entry : counters)
        if (entry->name == counter) return entry.get();
    return nullptr;
}

// Runs under the exclusive lock before each new counter. Once the group holds limit-1 counters it
// drops one, so with a limit of 100 it stays at 99: 98 grow to 99, and at 99 one is dropped before
// the push. A limit of 0 or below never drops.
void StatGroup::prune_one() {
    int full = limit.load();
    if (full <= 0 || counters.empty() || static_cast<int>(counters.size()) < full - 1) return;
    bool by_value = prune.load() == STAT_PRUNE_SMALLEST;
    size_t drop = 0;
    // The comparison is strict, so the earliest of equal counters stays the one dropped.
    for (size_t i = 1; i < counters.size(); i++) {
        // Among equals the first in the list goes.
        if (by_value ? counters[i]->value.load() < counters[drop]->value.load()
                     : counters[i]->updated.load() < counters[drop]->updated.load())
            drop = i;
    }
    // The dropped counter's share leaves the total with it, so the shares of
    // the others stay true.
    counters.erase(counters.begin() + static_cast<std::ptrdiff_t>(drop));
}

// A duplicate name returns 0 and the passed counter is destroyed. A new counter is stamped as the
// most recent change, so pruning by age never picks it first.
int StatGroup::Add(std::unique_ptr<StatCounter> counter) {
    std::unique_lock guard(lock);
    if (find(counter->name)) return 0;
    prune_one();
    counter->updated = changes.fetch_add(1, std::memory_order_relaxed) + 1;
    counter->group = this;
    counters.push_back(std::move(counter));
    return 1;
}

// The caller holds the shared lock, or a handle into an unlimited group, whose counters are never
// erased. The return value is the counter's value after the addition.
uint64_t StatGroup::change(StatCounter &counter, uint64_t amount) {
    // Only a group that drops counters reads when each was last counted.
    if (limit.load(std::memory_order_relaxed) > 0)
        counter.updated.store(changes.fetch_add(1, std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
    return counter.value.fetch_add(amount, std::memory_order_relaxed) + amount;
}

// Unknown names are neither created nor counted, and give 0.
uint64_t StatGroup::Change(const std::string &counter, uint64_t amount) {
    std::shared_lock guard(lock);
    StatCounter *found = find(counter);
    return found ? change(*found, amount) : 0;
}

// The shared lock serves the common case of an existing counter.
uint64_t StatGroup::Count(const std::string &counter, uint64_t amount) {
    {
        std::shared_lock guard(lock);
        if (StatCounter *found = find(counter)) return change(*found, amount);
    }
    // The search repeats under the exclusive lock because another thread may have added the name
    // between the two locks; without it the name could appear twice.
    std::unique_lock guard(lock);
    StatCounter *found = find(counter);
    if (!found) {
        prune_one();
        // New counters made here are plain numbers; change() below gives them their update stamp
        // when the group has a limit.
        counters.push_back(std::make_unique<StatCounter>(counter, STAT_NUMBER));
        found = counters.back().get();
        found->group = this;
    }
    return change(*found, amount);
}

// A limited group can erase any counter, and a handle keeps a bare pointer, so such groups give an
// empty handle.
StatHandle StatGroup::handle(const std::string &counter) const {
    if (limit.load() > 0) return {};
    std::shared_lock guard(lock);
    return StatHandle(find(counter));
}

// An empty handle adds nothing and returns 0.
uint64_t StatHandle::add(uint64_t amount) const {
    return counter_ ? counter_->group->change(*counter_, amount) : 0;
}

// Takes a snapshot: names, kinds, values and texts are copied. The total is the sum of the stored
// values.
StatGroupView StatGroup::view() const {
    StatGroupView shown;
    shown.name = name;
    shown.mode = mode;
    // Function counters read their sources outside the group's lock.
    std::vector<const StatCounter *> list;
    {
        std::shared_lock guard(lock);
        for (const auto &counter : counters) {
            uint64_t value = counter->value.load();
            shown.total += value;
            if (counter->kind & STAT_FUNCTION) {
                list.push_back(counter.get());
                // A placeholder, filled in after the lock is released so that the source function
                // runs unlocked.
                shown.rows.push_back({counter->name, counter->kind, 0, {}});
            } else {
                list.push_back(nullptr);
                shown.rows.push_back({counter->name, counter->kind, value, counter->Get()});
            }
        }
    }
    // Function counters are fixed ones, never pruned: their pointers stay good.
    for (size_t i = 0; i < list.size(); i++) {
        if (!list[i]) continue;
        // A text counter's value column stays 0.
        shown.rows[i].value = (list[i]->kind & STAT_TEXT) ? 0 : list[i]->number();
        shown.rows[i].text = list[i]->Get();
    }
    return shown;
}

uint64_t StatGroup::total() const {
    std::shared_lock guard(lock);
    uint64_t sum = 0;
    for (const auto &counter : counters) sum += counter->value.load(std::memory_order_relaxed);
    return sum;
}

// ---- Stats ----

StatGroup *Stats::group(const std::string &name) const {
    // Searches the group list without a lock.
    for (const auto &entry : groups)
        if (entry->name == name) return entry.get();
    return nullptr;
}

// A missing group or counter gives an empty handle.
StatHandle Stats::handle(const std::string &group_name, const std::string &name) const {
    StatGroup *found = group(group_name);
    return found ? found->handle(name) : StatHandle();
}

// Fills request_counters_ in this table's order. It has to run after the groups and counters
// exist. hosts and mimes are limited groups, so they are kept as group pointers and counted by
// name instead.
void Stats::resolve_request_counters() {
    static constexpr std::pair<const char *, const char *> names[REQUEST_COUNTERS] = {
        {"requests", "HTTP requests"},
        {"requests", "FTP requests"},
        {"requests", "CONNECT requests"},
        {"cache", "hit"},
        {"cache", "miss"},
        {"cache refresh", "hit"},
        {"cache refresh", "miss"}};
    for (size_t i = 0; i < REQUEST_COUNTERS; i++)
        request_counters_[i] = handle(names[i].first, names[i].second);
    hosts_ = group("hosts");
    mimes_ = group("mimes");
}

// A set without a hosts group ignores hosts.
void Stats::count_host(const std::string &name) const {
    if (hosts_) hosts_->Count(name, 1);
}

void Stats::count_mime(const std::string &name) const {
    if (mimes_) mimes_->Count(name, 1);
}

// A second group with an existing name is ignored, along with its mode.
void Stats::AddGroup(const std::string &name, int mode) {
    if (!group(name)) groups.push_back(std::make_unique<StatGroup>(name, mode));
}

// Gives 0 when the group is missing or the name is taken.
int Stats::AddCounter(const std::string &group_name, const std::string &name, int kind) {
    StatGroup *found = group(group_name);
    return found ? found->Add(std::make_unique<StatCounter>(name, kind)) : 0;
}

int Stats::AddCounter(const std::string &group_name, const std::string &name, int kind,
                      std::function<uint64_t()> function) {
    StatGroup *found = group(group_name);
    if (!found) return 0;
    // Only the number and size bits of kind survive, plus the function bit; any other bit passed
    // in is dropped.
    auto counter =
        std::make_unique<StatCounter>(name, (kind & (STAT_NUMBER | STAT_SIZE)) | STAT_FUNCTION);
    counter->number_function = std::move(function);
    return found->Add(std::move(counter));
}

int Stats::AddCounter(const std::string &group_name, const std::string &name,
                      std::function<std::string()> function) {
    StatGroup *found = group(group_name);
    if (!found) return 0;
    auto counter = std::make_unique<StatCounter>(name, STAT_TEXT | STAT_FUNCTION);
    counter->text_function = std::move(function);
    return found->Add(std::move(counter));
}

// A missing group is ignored. A positive limit turns on pruning and stops new handles into the
// group.
void Stats::Limit(const std::string &group_name, int limit, int prune) {
    if (StatGroup *found = group(group_name)) {
        found->limit = limit;
        found->prune = prune;
    }
}

// Adds only to an existing counter; unknown names give 0.
uint64_t Stats::Increment(const std::string &group_name, const std::string &name, uint64_t amount) {
    StatGroup *found = group(group_name);
    return found ? found->Change(name, amount) : 0;
}

// Creates the counter on first use and adds 1.
uint64_t Stats::Count(const std::string &group_name, const std::string &name) {
    StatGroup *found = group(group_name);
    return found ? found->Count(name, 1) : 0;
}

// Groups appear in the order they were added.
std::vector<StatGroupView> Stats::view() const {
    std::vector<StatGroupView> shown;
    shown.reserve(groups.size());
    for (const auto &entry : groups) shown.push_back(entry->view());
    return shown;
}

// Rows alternate between two classes. A percent group shows each value with its share of the group
// total.
void Stats::Display(Filebuf *out) const {
    for (const StatGroupView &shown : view()) {
        out->Add("<tr><td align=\"center\"><table class=\"smalldialog\">\n");
        out->Addf("<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">%s</td></tr>\n",
                  string_to_html(shown.name, 0).c_str());
        bool odd = false;
        for (const StatGroupView::Row &row : shown.rows) {
            const char *row_class = odd ? "listodd" : "listeven";
            odd = !odd;
            std::string name = string_to_html(row.name, 0);
            if (shown.mode == STAT_PERCENT) {
                // The share is truncated: 30 of 120 gives 25, 1 of 3 gives 33, and an empty total
                // gives 0.
                int share = shown.total ? static_cast<int>(static_cast<float>(row.value) * 100.0f /
                                                           static_cast<float>(shown.total))
                                        : 0;
                out->Addf("<tr class=\"%s\"><td width=\"40%%\">%s</td><td>%" PRIu64
                          " (%d%%)</td></tr>\n",
                          row_class, name.c_str(), row.value, share);
            } else {
                out->Addf("<tr class=\"%s\"><td width=\"40%%\">%s</td><td>%s</td></tr>\n",
                          row_class, name.c_str(), string_to_html(row.text, 0).c_str());
            }
        }
        out->Add("</table></td></tr> <tr><td><br></td></tr>\n");
    }
}

// ---- the process-wide and per-rule sets ----

Stats &global_stats() {
    // A function-local static, built on first use.
    static Stats stats;
    return stats;
}

// call_once makes later calls do nothing. Groups and counters come first, then limits. Only after
// those are the request handles resolved and the network handles published.
void globalstats_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        Stats &stats = global_stats();
        stats.AddGroup("system", STAT_PLAIN);
        // These counters read the process's usage afresh at every display.
        stats.AddCounter("system", "user time",
                         [] { return timeval_to_string(usage_read().ru_utime); });
        stats.AddCounter("system", "system time",
                         [] { return timeval_to_string(usage_read().ru_stime); });
        stats.AddCounter("system", "memory resident", STAT_SIZE,
                         [] { return statm_read().resident; });
        stats.AddCounter("system", "memory size", STAT_SIZE, [] { return statm_read().size; });
        stats.AddCounter("system", "memory shared", STAT_SIZE, [] { return statm_read().shared; });
        stats.AddCounter("system", "minor pagefaults", STAT_NUMBER,
                         [] { return static_cast<uint64_t>(usage_read().ru_minflt); });
        stats.AddCounter("system", "major pagefaults", STAT_NUMBER,
                         [] { return static_cast<uint64_t>(usage_read().ru_majflt); });
        stats.AddGroup("requests", STAT_PLAIN);
        for (const char *name : {"HTTP requests", "FTP requests", "CONNECT requests"})
            stats.AddCounter("requests", name, STAT_NUMBER);
        stats.AddGroup("network", STAT_PLAIN);
        for (const char *name : {"successful connections", "failed connections", "DNS failures"})
            stats.AddCounter("network", name, STAT_NUMBER);
        stats.AddCounter("network", "bytes in", STAT_SIZE);
        stats.AddCounter("network", "bytes out", STAT_SIZE);
        for (const char *group : {"DNS cache", "cache", "cache refresh", "connection pool"}) {
            stats.AddGroup(group, STAT_PERCENT);
            stats.AddCounter(group, "hit", STAT_NUMBER);
            stats.AddCounter(group, "miss", STAT_NUMBER);
        }
        for (const char *group : {"hosts", "mimes", "users", "ip addresses"}) {
            stats.AddGroup(group, STAT_PERCENT);
            stats.Limit(group, STAT_LIMIT, STAT_PRUNE_OLDEST);
        }
        stats.resolve_request_counters();
        static constexpr std::pair<const char *, const char *> names[NETWORK_COUNTERS] = {
            {"network", "successful connections"},
            {"network", "failed connections"},
            {"network", "DNS failures"},
            {"network", "bytes in"},
            {"network", "bytes out"},
            {"DNS cache", "hit"},
            {"DNS cache", "miss"},
            {"connection pool", "hit"},
            {"connection pool", "miss"}};
        // The release store pairs with the acquire load in statincr, so a counting thread sees a
        // complete handle.
        for (size_t i = 0; i < NETWORK_COUNTERS; i++)
            network_counters[i].store(stats.handle(names[i].first, names[i].second),
                                      std::memory_order_release);
    });
}

// Each call gives a separate set with its own counters.
std::shared_ptr<Stats> userstats_init() {
    auto stats = std::make_shared<Stats>();
    add_user_groups(*stats);
    stats->resolve_request_counters();
    return stats;
}

void statincr_httprequests(Stats *user) {
    both(user, RequestCounter::HttpRequests);
}
void statincr_ftprequests(Stats *user) {
    both(user, RequestCounter::FtpRequests);
}
void statincr_connectrequests(Stats *user) {
    both(user, RequestCounter::ConnectRequests);
}
void statincr_cachehit(Stats *user) {
    both(user, RequestCounter::CacheHit);
}
void statincr_cachemiss(Stats *user) {
    both(user, RequestCounter::CacheMiss);
}
void statincr_cacherefreshhit(Stats *user) {
    both(user, RequestCounter::RefreshHit);
}
void statincr_cacherefreshmiss(Stats *user) {
    both(user, RequestCounter::RefreshMiss);
}
// Empty hosts are not counted.
void statincr_hosts(Stats *user, const std::string &host) {
    if (host.empty()) return;
    global_stats().count_host(host);
    if (user) user->count_host(host);
}
void statincr_mimes(Stats *user, const std::string &content_type) {
    // The parameters after the first semicolon are cut off, then trailing blanks: "text/html ;
    // charset=utf-8" counts as "text/html". A value without a semicolon is kept whole, and one
    // that ends up empty is not counted.
    std::string type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    if (type.empty()) return;
    global_stats().count_mime(type);
    if (user) user->count_mime(type);
}
// Addresses and users are counted only in the process-wide set.
void statincr_ipaddresses(const std::string &address) {
    if (!address.empty()) global_stats().Count("ip addresses", address);
}
void statincr_users(const std::string &user) {
    if (!user.empty()) global_stats().Count("users", user);
}
// Before globalstats_init has stored the handles, the handle is empty and the count is dropped.
void statincr(NetworkCounter which, uint64_t amount) {
    network_counters[static_cast<size_t>(which)].load(std::memory_order_acquire).add(amount);
}

namespace {

struct AtomicTotals {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> bytes{0};
};
// Relaxed atomics per cache code and status class, so any worker can add without a lock.
AtomicTotals request_totals[STAT_CACHE_CODES][STAT_STATUS_CLASSES];

}  // namespace

// Tallies one finished request into the host, mime, cache and totals counters. CONNECT targets are
// not counted as hosts, and a mime type counts only when a status was sent and a type is known.
void stats_request_done(Stats *user, const LogEntry &log, const std::string &method,
                        const std::string &host) {
    if (!host.empty() && method != "CONNECT") statincr_hosts(user, host);
    if (log.status != 0 && log.mime != "-") statincr_mimes(user, log.mime);
    switch (log.cache_code) {
        case CACHECODE_TCP_HIT:
            statincr_cachehit(user);
            break;
        case CACHECODE_TCP_REFRESH_HIT:
            statincr_cacherefreshhit(user);
            break;
        case CACHECODE_TCP_REFRESH_MISS:
            statincr_cacherefreshmiss(user);
            break;
        case CACHECODE_TCP_MISS:
            // Only what the cache could have answered counts as a miss.
            if (method == "GET" && log.peer != LOG_PEER_SELF) statincr_cachemiss(user);
            break;
        default:
            break;
    }
    // A cache code outside the table counts under code 0.
    int code = log.cache_code >= 0 && log.cache_code < STAT_CACHE_CODES ? log.cache_code : 0;
    // The status class is the hundreds digit: 404 goes to row 4, while 0 or anything outside 100
    // to 599 goes to row 0.
    int status_class = log.status >= 100 && log.status < 600 ? log.status / 100 : 0;
    AtomicTotals &totals = request_totals[code][status_class];
    totals.requests.fetch_add(1, std::memory_order_relaxed);
    totals.bytes.fetch_add(log.size, std::memory_order_relaxed);
}

// Out-of-range indexes give zeros. The two totals are read one after the other, so a request being
// counted at that moment can show in one but not the other.
RequestTotals stats_request_totals(int cache_code, int status_class) {
    if (cache_code < 0 || cache_code >= STAT_CACHE_CODES || status_class < 0 ||
        status_class >= STAT_STATUS_CLASSES)
        return {};
    const AtomicTotals &totals = request_totals[cache_code][status_class];
    return {totals.requests.load(), totals.bytes.load()};
}

// Returns the caller's set, creating it when it is new.
std::shared_ptr<Stats> CallerStats::of(const std::string &caller) {
    std::shared_ptr<Stats> held;
    hold(caller, held);
    return held;
}

// Each use takes the next value of uses, and when the map is full the entry with the smallest
// value is erased. The erased set lives on for as long as someone still holds it.
void CallerStats::hold(const std::string &caller, std::shared_ptr<Stats> &held) {
    std::lock_guard guard(lock);
    auto found = callers.find(caller);
    if (found == callers.end()) {
        if (callers.size() >= CALLER_STATS_MAX) {
            auto oldest = callers.begin();
            for (auto it = callers.begin(); it != callers.end(); ++it)
                if (it->second.used < oldest->second.used) oldest = it;
            callers.erase(oldest);
        }
        found = callers.emplace(caller, Entry{userstats_init(), 0}).first;
    }
    found->second.used = ++uses;
    // held is reassigned only when it points elsewhere, which leaves the shared count alone on
    // repeat calls.
    if (held != found->second.stats) held = found->second.stats;
}
