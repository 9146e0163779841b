// Site categorisation ("Vexmarks"): every requested site gets a score in 31
// content categories from a categorisation service that answers DNS MX
// queries, and rules turn score ranges into profiles that the other sections
// select by.
//
// Scores live in the site cache (categories/vexmarks_cache.h), loaded at
// start-up from the hint files and the cache file, filled by lookups on a
// miss (on the offload pool, kind Dns: one query however many requests miss
// the same site at once) and written back by a service thread every minute
// when it changed, and once more at the stop. A site the service gives no
// category is remembered as such in memory only, for ten minutes; a failed
// lookup for a minute.
//
// The rules run twice per request: vexmarks_first, from the pipeline before
// the first profile evaluation, runs the rules without profile conditions;
// vexmarks_second, at the end of every profile evaluation, the rules whose
// profile tests both pass. The first of them that finds the request's site
// stores its scores on the connection; a request whose lookup failed fires
// no rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "categories/vexmarks_cache.h"
#include "categories/vexmarks_dns.h"
#include "categories/vexmarks_t.h"
#include "config/rule_head.h"
#include "config/section.h"
#include "util/wait_queue.h"

struct CONNECTION_T;

// How long a site is not asked about again after the service gave it no
// category, and after a lookup failed.
constexpr time_t VEXMARKS_NO_CATEGORY_SECONDS = 600;
constexpr time_t VEXMARKS_FAILED_SECONDS = 60;
// Sites remembered without categories at most (memory bound).
constexpr size_t VEXMARKS_UNKNOWN_MAX = 100000;
// The feed file: sites at most, and the longest line of it and of the
// access log it is made from.
constexpr size_t VEXMARKS_FEED_MAX = 10001;
constexpr size_t VEXMARKS_FEED_LINE_MAX = 1023;
constexpr size_t VEXMARKS_ACCESS_LINE_MAX = 4096;
// Seconds between two writes of the cache file.
constexpr int VEXMARKS_WRITE_SECONDS = 60;

// One entry of "rule".
class VexmarkRule : public RuleHead {
  public:
    explicit VexmarkRule(const Item &item);

    // A rule with profile conditions waits for the second call.
    bool conditional() const { return !profiles.empty() || !ldapprofiles.empty(); }

    bool logprofiles = false;
    // Indexes of the named categories in order; -1 for a name that is none.
    std::vector<int> categories;
    std::string score_text;
    bool score_valid = false;  // score_text is a number or a range of two
    int minimum = 0, maximum = 0;
    StringList addprofiles, removeprofiles;
};

// Reads a score range: "min-max" (split at the last "-") or one number.
// False when the text is neither.
bool vexmarks_score_range(const std::string &text, int &minimum, int &maximum);

class VEXMARKS_Section : public Section {
  public:
    VEXMARKS_Section();
    void update() override;

    // Stores the scores of the request's site on the connection when they
    // are not there yet, then runs the rules of the call (second: the one
    // at the end of a profile evaluation). Nothing for a disabled section,
    // a request without host or one for the web interface.
    void categorise(CONNECTION_T *connection, bool second);
    // Runs the rules on the connection's stored scores (none stored: none
    // fires), adding and removing the request's profiles.
    void check_profiles(CONNECTION_T *connection, bool second);

    // The scores of the site named `host`, if it has any: from the cache,
    // else, with `may_query`, from the service (waiting for it). A site the
    // service gave no category, or whose lookup failed, has none.
    std::optional<VexmarkScores> site_lookup(std::string_view host, bool may_query);
    // Forgets what is known of a site (its record, a lookup that gave
    // nothing); true when a record was removed.
    bool site_forget(std::string_view host);

    // Loads the hint files and then the cache file of the hints directory,
    // once; later calls do nothing.
    void vexmark_filetocache_insert();
    // Writes the cache file when the cache changed since the last write.
    // With `final` (the stop) no write follows it.
    bool vexmark_dnstofile_insert(bool final = false);
    // The service thread: waits for the section to be enabled, loads the
    // files, looks up the sites of the feed, then writes every
    // VEXMARKS_WRITE_SECONDS. Never returns.
    void cachedump();

    bool enabled_now() const { return active.load(std::memory_order_relaxed); }
    std::string hintsdirectory_get() const;
    std::string zone_get() const;
    VexmarkSiteCache &site_cache() { return cache; }

    // How the service is asked: vexmarks_query, or a stand-in of a test.
    // Set before the first lookup.
    std::function<VexmarkLookup(std::string_view site, std::string_view zone)> query =
        vexmarks_query;

  private:
    // A lookup in progress: the requests that miss the same site meanwhile
    // wait for its result.
    struct PendingLookup {
        WaitQueue finished;
        bool done = false;  // guarded by pending_lock
        std::optional<VexmarkScores> scores;
    };

    // Logs and remembers a lookup's result; returns its scores.
    std::optional<VexmarkScores> lookup_record(std::string_view site, const std::string &key,
                                               const VexmarkLookup &result);
    // Looks up the sites of the feed file, writing the cache when it is due.
    void feed_lookup();

    const int *enabled;  // read under the section lock
    // *enabled as update() last saw it: read on every request.
    std::atomic<bool> active{false};
    std::vector<VexmarkRule> rules;  // entry order; guarded by the section lock
    VexmarkSiteCache cache;

    // Lock order: pending_lock, then the cache's lock.
    std::mutex pending_lock;
    // Lookups in progress and sites without categories, by lower-case
    // name; the second with the time until which they stay unasked.
    std::unordered_map<std::string, std::shared_ptr<PendingLookup>> pending;
    std::unordered_map<std::string, time_t> unknown;

    std::once_flag loaded;
    std::mutex write_lock;  // one writer of the file at a time
    bool stopped = false;   // guarded by write_lock: the final write was made
};

// The single instance, created by config().
extern VEXMARKS_Section *vexmarks_section;

// The pipeline's call before the first profile evaluation.
void vexmarks_first(CONNECTION_T *connection);
// The call at the end of every profile evaluation.
void vexmarks_second(CONNECTION_T *connection);
// The stop's (or SIGHUP's) write of the cache file; `final` when the
// process ends after it.
void vexmarks_shutdown(bool final);

// Writes the feed file `feed`: the distinct hosts of the records of the
// access log `access_log` (at most 10001), one per line, for the service
// thread to look up at start. Nothing when either file cannot be opened,
// or when a feed is there already (it is read as it stands).
void vexmarks_feed_create(const std::string &access_log, const std::string &feed);
