// Transfer limits ("limits"): what the requests an entry applies to may do
// together over time — bytes downloaded and uploaded, requests made, the
// rate at which data reaches the client — and when the proxy may be used
// at all. The pipeline asks check_and_block twice per request; the worker
// adds what each finished request used (update); a one-second timer zeroes
// the counters of entries whose time range has ended (reset).
//
// Counters are atomic and shared by the copies of an entry, so the end of
// every request only reads the rule list under the read lock: no worker
// waits for another to finish counting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/rule_head.h"
#include "config/rulevalues.h"
#include "config/section.h"
#include "http/verdict.h"

struct CONNECTION_T;
class LimitGroup;

// `Limit::options` bits.
constexpr int LIMIT_COUNTCACHED = 0x1;  // cached responses count too
constexpr int LIMIT_PERREQUEST = 0x2;   // nothing is counted across requests
constexpr int LIMIT_SHAREDRATE = 0x4;   // one bandwidth group for all connections

// What the requests an entry applied to used, since the entry was built or
// its range last ended.
struct LimitCounters {
    std::atomic<uint64_t> downloaded{0};
    std::atomic<uint64_t> uploaded{0};
    std::atomic<uint64_t> requests{0};

    bool any() const { return downloaded.load() || uploaded.load() || requests.load(); }
    void clear() {
        downloaded.store(0);
        uploaded.store(0);
        requests.store(0);
    }
};

// One entry of "limit".
class Limit : public RuleHead {
  public:
    explicit Limit(const Item &item);

    // True when the entry applies to the connection's request at `now`.
    bool applies(const CONNECTION_T &connection, const struct tm &now) const;
    // True when `now` lies in the entry's time range (always without one).
    bool in_range(const struct tm &now) const;

    const Item *source = nullptr;
    bool timelimit = false;
    std::string template_name;
    tm_partial start, end;
    bool alltime = false;
    uint64_t downloadlimit = 0, uploadlimit = 0;
    unsigned maxrequests = 0;
    uint32_t bandwidth = 0;  // bytes per second; 0: no rate
    int options = 0;
    std::shared_ptr<LimitCounters> counters = std::make_shared<LimitCounters>();
    std::shared_ptr<LimitGroup> group;  // with LIMIT_SHAREDRATE and a bandwidth
};

// The allowances check_and_block computed, as the "limits" view shows them.
class LimitSection : public Section {
  public:
    LimitSection();
    void update() override;

    // Sets the request's download and upload allowances and the client
    // socket's bandwidth group; Answered when an entry refused the request
    // (the page has been sent and the log record filled), else Continue.
    // The caller leaves requests for the web interface out.
    Verdict check_and_block(CONNECTION_T *connection);
    // Adds what the finished request used to the counters of the entries
    // that apply to it.
    void update(CONNECTION_T *connection);
    // Zeroes the counters of entries outside their time range.
    void reset();

    // For tests and the views: the counters of the entry at `index`.
    std::shared_ptr<const LimitCounters> counters_of(size_t index) const;

  private:
    const int *enabled;         // read under the section lock
    std::vector<Limit> limits;  // entry order; guarded by the section lock
};

// The timer job: LimitSection::reset every second.
void limits_reset(void *);

// The single instance, created by config().
extern LimitSection *limit_section;
