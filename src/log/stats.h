// Statistics: named counters in named groups, shown as tables by the web
// interface ("/stats", "/userstats") and read by "/metrics". One set is the
// process's (`global_stats()`); every access rule owns a smaller one that the
// connections it admits point to (`CONNECTION_T::user_stats`).
//
// Counters are bumped on every request from every loop, so the hot path takes
// no lock shared by all loops: a counter's value and the stamps are atomics,
// and a group's total is the sum of its counters, made when it is read. A
// group is a list of counters that is only ever appended to, except in
// open-ended groups (one counter per host, type, user or address), which
// also drop counters to stay under their limit; there a bump of an existing
// counter takes the group's lock shared, and only adding (or dropping) a
// counter takes it exclusively.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

class Filebuf;
struct LogEntry;

// StatCounter kind bits.
constexpr int STAT_NUMBER = 0x1;    // shown as an unsigned decimal
constexpr int STAT_SIZE = 0x2;      // shown as a size in bytes
constexpr int STAT_TEXT = 0x4;      // shown as the function's text
constexpr int STAT_FUNCTION = 0x8;  // read from a function

// StatGroup modes.
constexpr int STAT_PLAIN = 0;
constexpr int STAT_PERCENT = 1;  // each counter with its share of the total

// Open-ended groups hold at most STAT_LIMIT - 1 counters.
constexpr int STAT_LIMIT = 100;
// StatGroup::prune values: which counter a full group drops.
constexpr int STAT_PRUNE_OLDEST = 0;    // the least recently updated
constexpr int STAT_PRUNE_SMALLEST = 1;  // the one with the smallest value

class StatGroup;

class StatCounter {
  public:
    StatCounter(std::string name, int kind) : kind(kind), name(std::move(name)) {}

    // The counter's value as the page shows it.
    std::string Get() const;
    // The number (the stored one, or the function's for a number function).
    uint64_t number() const;

    const int kind;
    const std::string name;
    StatGroup *group = nullptr;  // the group it counts in, set when added
    // When it was last counted, as the group's count of changes then;
    // groups with a limit only (their prune order).
    std::atomic<uint64_t> updated{0};
    std::function<uint64_t()> number_function;
    std::function<std::string()> text_function;
    std::atomic<uint64_t> value{0};
};

// What a reader gets of a group: copied, so no lock is held while it is shown.
struct StatGroupView {
    std::string name;
    int mode = STAT_PLAIN;
    uint64_t total = 0;
    struct Row {
        std::string name;
        int kind = STAT_NUMBER;
        uint64_t value = 0;
        std::string text;  // Get()
    };
    std::vector<Row> rows;
};

// A counter found once by name: counting through it looks nothing up and
// takes no lock. Only for counters that stay (a group without a limit never
// drops one); an empty handle counts nothing.
class StatHandle {
  public:
    StatHandle() = default;
    explicit StatHandle(StatCounter *counter) : counter_(counter) {}
    // Adds `amount` to the counter and its group's total; returns the
    // counter's new value (0 for an empty handle).
    uint64_t add(uint64_t amount = 1) const;
    explicit operator bool() const { return counter_ != nullptr; }

  private:
    StatCounter *counter_ = nullptr;
};

class StatGroup {
  public:
    StatGroup(std::string name, int mode) : mode(mode), name(std::move(name)) {}

    // Adds a counter unless one of that name exists, dropping one first when
    // the group is full. Returns 1 when the counter was added, else 0.
    int Add(std::unique_ptr<StatCounter> counter);
    // Adds `amount` to the counter `name` and to the total. Returns the
    // counter's new value, 0 when there is no such counter.
    uint64_t Change(const std::string &name, uint64_t amount);
    // Adds the counter `name` when missing, then counts `amount` to it.
    uint64_t Count(const std::string &name, uint64_t amount);

    StatGroupView view() const;
    // Every count the group's counters hold (a dropped counter's count
    // leaves with it).
    uint64_t total() const;

    const int mode;
    const std::string name;
    std::atomic<int> limit{0};
    std::atomic<int> prune{STAT_PRUNE_OLDEST};

    // The handle of counter `name`; empty when there is none, or when the
    // group has a limit (its counters may be dropped).
    StatHandle handle(const std::string &name) const;

  private:
    friend class StatHandle;
    StatCounter *find(const std::string &name) const;  // caller holds `lock`
    void prune_one();                                  // caller holds `lock` exclusively
    uint64_t change(StatCounter &counter, uint64_t amount);

    mutable std::shared_mutex lock;  // guards the list; values are atomic
    std::vector<std::unique_ptr<StatCounter>> counters;
    // Counts every change of a group with a limit: orders its counters by
    // their last change without reading the clock, ties impossible.
    std::atomic<uint64_t> changes{0};
};

// The counters a request bumps in the process-wide set and in its access
// rule's set; each set finds them once, when it is built.
enum class RequestCounter {
    HttpRequests,
    FtpRequests,
    ConnectRequests,
    CacheHit,
    CacheMiss,
    RefreshHit,
    RefreshMiss,
};
constexpr size_t REQUEST_COUNTERS = 7;

class Stats {
  public:
    // Adds a group unless one of that name exists. Groups are added before
    // the set is shared; the list never changes afterwards.
    void AddGroup(const std::string &name, int mode);
    // Adds a value counter to `group`; returns 1 when it was added.
    int AddCounter(const std::string &group, const std::string &name, int kind);
    // Counters read from a function: a number (kind STAT_NUMBER or STAT_SIZE)
    // or a text.
    int AddCounter(const std::string &group, const std::string &name, int kind,
                   std::function<uint64_t()> function);
    int AddCounter(const std::string &group, const std::string &name,
                   std::function<std::string()> function);
    void Limit(const std::string &group, int limit, int prune);

    // Return the counter's new value; 0 (nothing created) when the group or
    // the counter does not exist.
    uint64_t Increment(const std::string &group, const std::string &name, uint64_t amount = 1);
    // Adds the counter first when missing (open-ended groups).
    uint64_t Count(const std::string &group, const std::string &name);

    // Appends the HTML tables of every group, names escaped.
    void Display(Filebuf *out) const;
    // Copies of every group, in order.
    std::vector<StatGroupView> view() const;

    StatGroup *group(const std::string &name) const;
    // See StatGroup::handle; empty when the group does not exist.
    StatHandle handle(const std::string &group, const std::string &name) const;

    // Counts one request counter (nothing when the set lacks it).
    void count(RequestCounter which) const { request_counters_[static_cast<size_t>(which)].add(); }
    // Counts `name` in the open-ended group "hosts" or "mimes", added when
    // missing.
    void count_host(const std::string &name) const;
    void count_mime(const std::string &name) const;
    // Finds the request counters and the two open-ended groups by name, once
    // the groups are added.
    void resolve_request_counters();

  private:
    std::vector<std::unique_ptr<StatGroup>> groups;
    std::array<StatHandle, REQUEST_COUNTERS> request_counters_{};
    StatGroup *hosts_ = nullptr;
    StatGroup *mimes_ = nullptr;
};

// The process-wide set; built by globalstats_init at start-up.
Stats &global_stats();
void globalstats_init();
// A new per-rule set (one per access rule).
std::shared_ptr<Stats> userstats_init();

// Counting from the request path: one in the process-wide set and, when the
// connection has per-rule statistics (`user`, its `user_stats`), one there
// too.
void statincr_httprequests(Stats *user);
void statincr_ftprequests(Stats *user);
void statincr_connectrequests(Stats *user);
void statincr_cachehit(Stats *user);
void statincr_cachemiss(Stats *user);
void statincr_cacherefreshhit(Stats *user);
void statincr_cacherefreshmiss(Stats *user);
void statincr_hosts(Stats *user, const std::string &host);
void statincr_mimes(Stats *user, const std::string &content_type);
// Addresses count in the process-wide set only.
void statincr_ipaddresses(const std::string &address);
// A verified user ("users" of the process-wide set).
void statincr_users(const std::string &user);
// The process-wide counters of the network, the DNS cache and the connection
// pool.
enum class NetworkCounter {
    SuccessfulConnections,
    FailedConnections,
    DnsFailures,
    BytesIn,
    BytesOut,
    DnsCacheHit,
    DnsCacheMiss,
    PoolHit,
    PoolMiss,
};
void statincr(NetworkCounter which, uint64_t amount = 1);

// A finished request (the worker's end of request): its host and content
// type, the cache outcome, and the totals "/metrics" shows. `method` and
// `host` are the request's (empty without a request header).
void stats_request_done(Stats *user, const LogEntry &log, const std::string &method,
                        const std::string &host);

// Requests and body bytes by access-log cache code and status class, since
// start. Class 0 holds requests that sent no status.
constexpr int STAT_CACHE_CODES = 17;
constexpr int STAT_STATUS_CLASSES = 6;
struct RequestTotals {
    uint64_t requests = 0;
    uint64_t bytes = 0;
};
RequestTotals stats_request_totals(int cache_code, int status_class);

// The figures of each caller an access rule admits, kept apart: "/userstats"
// shows a caller only its own requests. Callers are told apart by the
// address the access rules see; at most CALLER_STATS_MAX are kept per rule,
// the least recently seen going first.
constexpr size_t CALLER_STATS_MAX = 256;

class CallerStats {
  public:
    // The set of `caller`, made when missing.
    std::shared_ptr<Stats> of(const std::string &caller);
    // Points `held` at the set of `caller` (made when missing). A `held` that
    // points there already is left alone: a keep-alive connection's requests
    // then change no reference count, which every loop's connections of
    // that caller would write.
    void hold(const std::string &caller, std::shared_ptr<Stats> &held);

  private:
    struct Entry {
        std::shared_ptr<Stats> stats;
        uint64_t used = 0;
    };
    std::mutex lock;
    std::map<std::string, Entry> callers;  // guarded by `lock`
    uint64_t uses = 0;                     // guarded by `lock`
};
