// The prefetcher ("prefetch"): fetches, in the background and into the
// cache, the resources an HTML page refers to, so that the client's
// follow-up requests are answered from the cache.
//
// While a text/html response passes through the exchange with the origin,
// setup_callbacks attaches an HTML stream (util/hstream.h) with a
// callback for every tag the rules name; prefetch_callback turns the
// configured attribute into an absolute URL, as a browser would, and puts it
// in the queue (queue_add). The workers, `threads` fibers on the event
// loops, take URLs from the queue and fetch each through a connection
// without a client (flags FLAG_PREFETCH | FLAG_CLIENT_GONE) that runs the
// ordinary request checks, forwarding, connection and exchange code; the
// exchange stores the answer in the cache marked prefetched, and its HTML
// pages queue their own links one level deeper, never past PREFETCH_DEPTH_MAX.
//
// Locks: the section lock guards the rules, the queue mutex the queue; both
// are leaves, taken alone and never held while the cache is asked, a
// callback runs or anything waits.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cache/header_t.h"
#include "config/rule_head.h"
#include "config/rulevalues.h"
#include "config/section.h"
#include "http/connection_t.h"
#include "util/regexp.h"
#include "util/url.h"
#include "util/wait_queue.h"

// No prefetch goes deeper than this, whatever the rules say: links of a
// page fetched at this depth are not followed.
constexpr int PREFETCH_DEPTH_MAX = 3;
// `maxsize` of a queued URL without a download limit.
constexpr uint32_t PREFETCH_NO_LIMIT = UINT32_MAX;

// One "link" entry: elements named `tag` whose `attribute` holds a URL that
// matches `pattern` are prefetched, from pages fetched at a depth below
// `maxdepth` (0: any depth).
class Prefetch : public RuleHead {
  public:
    explicit Prefetch(const Item &item);

    // A rule without a tag or an attribute takes no part.
    bool active() const { return !tag.empty() && !attribute.empty(); }
    // True when `url` may be taken: the pattern matches it, or there is none.
    // A match stopped by the limits takes nothing.
    bool accepts(const std::string &url) const;

    std::string tag, attribute;
    RulePattern pattern;  // empty: any URL
    uint32_t maxsize = 0;
    int maxdepth = 0;
};

// The request whose page led to a URL: the fetch makes the same request
// checks with the same profiles, and logs under its client id.
struct PrefetchOrigin {
    unsigned client_id = 0;
    StringList profiles, ldap_profiles;
    int bypass = 0;
    // The listener the client reached: a URL naming it names this proxy.
    std::string interface;
    int port = 0;
};

// One queued URL.
struct PREFETCH_QUEUE {
    PrefetchOrigin origin;
    int depth = 1;                         // prefetch depth of the fetch
    uint32_t maxsize = PREFETCH_NO_LIMIT;  // download limit of the fetch
    URL url;
    std::string key;   // url_create(url): what the queue knows it by
    std::string host;  // the URL's host in lower case, for the host limit
    // Request header lines to send (the "prefetch" URL command's copy of
    // the client's), or none: a plain User-Agent line.
    std::optional<std::vector<HTTP_HEADER>> headers;
};

// What queue_add did with a URL.
enum class PrefetchQueued { Added, Full, Cached, Queued, HostLimit, NotFetched };

// How the workers run, handed in by start-up, which owns the event loops and
// the thread table.
struct PrefetchRuntime {
    // Starts worker `index` (a fiber in a slot of the thread table, on one
    // of the loops) running prefetch_worker; false when it could not be
    // started.
    std::function<bool(int index)> start;
    // The calling worker's thread-table slot shows the fetch of `url` for
    // client `client_id` (state prefetch), or, with `url` empty, that it
    // waits for the queue.
    std::function<void(const std::string &url, unsigned client_id)> show;
};

class PrefetchSection : public Section {
  public:
    PrefetchSection();
    void update() override;

    // The HTML reader with its callbacks for a response about to pass
    // (text/html, not encoded, not over TLS, the section enabled, some rule
    // applies to the request), unless the prefetch depth is used up; null
    // otherwise.
    std::unique_ptr<BodyReader> setup_callbacks(CONNECTION_T *connection);
    // Queues `url` for a fetch at `depth` with download limit `maxsize`.
    // Refused: a URL that is not http or ftp, names this proxy or goes
    // deeper than PREFETCH_DEPTH_MAX (debug line), a full queue, a URL
    // cached or queued already, or the host limit reached (with their log
    // lines). `headers`: lines to send (copied), or null.
    PrefetchQueued queue_add(URL url, const std::vector<HTTP_HEADER> *headers, uint32_t maxsize,
                             int depth, const PrefetchOrigin &origin);
    // Starts the `threads` workers; called once, when the event loops run.
    void init_threads(PrefetchRuntime runtime);
    // Fetches one queued URL. Returns 1 when a fetch was made, 0 when the
    // URL was cached already or could not be fetched.
    int protocol_prefetch(PREFETCH_QUEUE &entry);
    // The queued URLs in queue order, for the interface's page.
    std::vector<std::string> queue_list();
    size_t queue_length();

  private:
    friend void prefetch_worker(CONNECTION_T *);
    // A worker: takes URLs from the queue for ever.
    void worker();
    std::shared_ptr<const std::vector<Prefetch>> rules_get() const;
    struct Settings {
        bool enabled = false;
        int threads = 0, queuesize = 0, hostlimit = 0;
    };
    Settings settings_get() const;
    // With queue_mutex held: true when the queue holds `queuesize` URLs,
    // with its log line.
    bool queue_full(int queuesize);
    // The first queued URL, taken out of the queue; null when it is empty.
    std::unique_ptr<PREFETCH_QUEUE> queue_take();

    const int *enabled, *threads, *queuesize, *hostlimit;  // read under the section lock
    // Rebuilt by update(); a response's callbacks keep the set they started with.
    std::shared_ptr<const std::vector<Prefetch>> rules;  // guarded by the section lock

    std::mutex queue_mutex;
    // Guarded by queue_mutex: the queue, its URLs' keys, the URLs queued per
    // host, and whether the full queue was reported since it last had room.
    std::deque<std::unique_ptr<PREFETCH_QUEUE>> queue;
    std::unordered_set<std::string> queued;
    std::unordered_map<std::string, int> queued_per_host;
    bool full_reported = false;
    WaitQueue queue_wake;  // a URL was queued
    PrefetchRuntime runtime;
};

// Resolves the attribute values of one page; what every link of the page
// shares (its directory) is worked out once.
class LinkResolver {
  public:
    explicit LinkResolver(const URL &page);
    // link_resolve of `value` on this page.
    std::optional<URL> resolve(std::string_view value) const;

  private:
    URL base;
    std::string path;       // the page's path without its query
    std::string directory;  // up to its last "/"
};

// The absolute URL an attribute value on the page at `base` names, as a
// browser resolves it: entities decoded, blanks around it and line breaks in
// it dropped, "//host/..." taking the page's scheme, a path relative to the
// page's directory with "." and ".." resolved, the fragment cut, and bytes a
// request line cannot carry percent-encoded. nullopt when it names nothing
// fetchable (empty, a fragment only, a text that does not parse, a scheme
// other than http and ftp).
std::optional<URL> link_resolve(const URL &base, std::string_view value);

// Answers the "prefetch" URL command: queues the request's own URL with its
// header lines (less the hop-by-hop and proxy ones), the connection's
// download limit and depth 1, then sends the page of the "template"
// command (200; "unknown" without a value) or, without one, "unknown" with
// 404.
void prefetch_url_command(CONNECTION_T *connection);

// Queues a typed URL (the interface's prefetch page) at depth 1 for the
// client of `connection`; NotFetched for a text that is no URL.
PrefetchQueued prefetch_queue_url(CONNECTION_T *connection, const std::string &text);

// The HTML stream callback: queues the URL of the first attribute that
// gives one, for the first rule that takes the element.
struct htmlstream_node;
class HTMLStream;
void prefetch_callback(HTMLStream *stream, htmlstream_node *node, void *page);

// The exchange's body reader factory (http/protocol.h): the section's
// setup_callbacks, or null without the section.
std::unique_ptr<BodyReader> prefetch_body_reader(CONNECTION_T *connection);
// Body of a prefetch worker's thread-table slot (main/threads.h thread_create).
void prefetch_worker(CONNECTION_T *unused);

// The single instance, created by config().
extern PrefetchSection *prefetch_section;
