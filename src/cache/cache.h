// The "cache" section: whole responses (header text, then body) kept as
// objects keyed by the request URL, looked up before connecting and stored
// while they are forwarded. Objects live in memory mappings; freshness
// follows the response's own headers within the refresh rules.
//
// One mutex guards the table, every object's fields and the counters. No
// caller holds it while writing to a socket: a complete object's body is
// sent from its mapping under an extra reference, without the lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cache/cache_ref.h"
#include "cache/cachemap_t.h"
#include "cache/freshness.h"
#include "cache/store.h"
#include "config/rule_head.h"
#include "config/section.h"
#include "util/wait.h"
#include "util/wait_queue.h"

class Socket;

// `cache_open` modes.
constexpr int CACHE_MODE_LOOKUP = 0x0;
constexpr int CACHE_MODE_STORE = 0x1;     // create an object for a response
constexpr int CACHE_MODE_OFFLINE = 0x40;  // serve CACHE_VIOLATION objects too
// A lookup whose caller validates a copy that needs it before using it:
// CACHE_VIOLATION objects are opened too.
constexpr int CACHE_MODE_VALIDATE = 0x10000;

// Most objects kept mapped.
constexpr int CACHE_MAX_MEMENTRIES = 2000;
// Bytes a hit sends, or a writer stores, before it lets the loop's other
// fibers run.
constexpr size_t CACHE_YIELD_BYTES = 4 * 1024 * 1024;

// Parses stored response header text; start-up hands in the HTTP parser.
using CacheHeaderParser = std::unique_ptr<HEADER> (*)(std::string_view text);
extern CacheHeaderParser cache_header_parser;

// Who asks for a copy: the request's profiles choose the refresh rule and
// the store; a request sent to an upstream proxy chosen for it stores
// nothing. Empty: no request (the cache's own lookups).
struct CacheAsker {
    const StringList *ldap_profiles = nullptr;
    const StringList *profiles = nullptr;
    bool upstream_selected = false;
};

// One entry of the "refresh" subsection.
struct RefreshRule : RuleHead {
    explicit RefreshRule(const Item &item);
    bool keep = true;
    unsigned minage = 0, maxage = 0, defaultage = 0, lmfactor = 0;
};

// The names of the set flags in table order, joined by ", ".
std::string flag_string(uint32_t flags);

class CacheSection : public Section {
  public:
    CacheSection();
    ~CacheSection() override;
    void update() override;

    // stale_use_allowed for the copy now, under the lock (and never a copy
    // still being written).
    using StaleUse = ::StaleUse;
    bool stale_allowed(CACHEMAP *object, StaleUse use);
    // One more reader's reference to an object the caller holds (closed
    // with cache_close(o, false)).
    CACHEMAP *share(CACHEMAP *object);
    // Starts the background refresh of a copy: false when one already runs.
    bool refresh_begin(CACHEMAP *object);
    // The refresh is over (the mark goes; refresh_end drops its reference).
    void refresh_mark_clear(CACHEMAP *object);
    void refresh_end(CACHEMAP *object);
    // Writes parts of a complete copy's body to `socket`, each after its
    // text (the parts of a multipart answer), then `trailer`. Returns the
    // bytes written, -1 when the client is gone.
    struct BodyPart {
        std::string before;
        size_t offset = 0, length = 0;
    };
    ssize_t send_parts(CACHEMAP *object, Socket *socket, const std::vector<BodyPart> &parts,
                       const std::string &trailer);

    // An object with one more reference, or null. `header` is the raw
    // response header text of a store request (mode CACHE_MODE_STORE).
    CACHEMAP *cache_open(const CacheAsker &asker, const std::string &key, const std::string &header,
                         int mode);
    // Appends response bytes. 0 = appended; -1 = the object was dropped
    // (stop storing; the writer's reference is gone).
    // `stored`, when given, receives the object's size with these bytes.
    int add(CACHEMAP *object, const void *data, size_t length, size_t *stored = nullptr);
    // Drops one reference; the writer passes `finished` once the whole body
    // is in (a stored object's file then reaches the disk, through the
    // offload pool, before the journal calls it complete).
    void cache_close(CACHEMAP *object, bool finished);
    // A complete object's file reaches the disk (through the offload pool,
    // no lock held) before the journal calls it complete; nothing for an
    // object in memory only. The caller holds a reference.
    void sync_to_disk(CACHEMAP *object);
    // The writer's body is all in: the object is complete for its readers
    // at once; the writer keeps its reference until cache_close(o, true).
    void finish(CACHEMAP *object);
    // Kills the object (the caller's reference goes with it).
    void invalidate(CACHEMAP *object);
    void invalidate_key(const std::string &key);
    // Kills the copies of `url`, every variant included.
    void invalidate_url(const std::string &url);
    // The key a request looks up: its URL, or for a URL whose responses carry
    // Vary, the variant its values of the varying fields select.
    std::string key_for(const HEADER &request);
    // The key a response to `request` is stored under; a Vary response makes
    // later lookups of the URL select by its fields.
    std::string store_key(const HEADER &request, const HEADER &response);
    // The origin confirmed the copy.
    void validated(CACHEMAP *object);
    // The origin confirmed the copy with a 304 whose header text is
    // `answer`: the copy's stored header takes the answer's fields (RFC 9111
    // 4.3.4) and counts as validated now. Returns the object that now holds
    // the copy, with the caller's reference moved to it (the old one stays
    // readable by its other users), or null when the copy is gone.
    CACHEMAP *revalidated(CACHEMAP *object, const std::string &answer);
    // revalidation_asked under the lock (never for a copy the prefetcher
    // just fetched); sets CACHE_VALIDATE when true.
    bool check(const HEADER &request, CACHEMAP *object);
    // Writes the body to `socket` (from the mapping, without the lock);
    // `chunked`: in chunks, for a copy still being fetched whose length is
    // not known yet, with the last chunk only once the writer completed it.
    // Returns the body bytes written, -1 when the client is gone or the
    // writer failed (the answer is cut); `written`, when given, receives the
    // body bytes written either way. `last_chunk`: false when the caller
    // ends the chunks itself (with trailer lines).
    ssize_t send(CACHEMAP *object, Socket *socket, bool chunked = false, size_t *written = nullptr,
                 bool last_chunk = true);

    uint32_t flag_get(CACHEMAP *object);
    uint32_t flag_set(CACHEMAP *object, uint32_t bits);
    uint32_t flag_unset(CACHEMAP *object, uint32_t bits);
    time_t get_mtime(CACHEMAP *object);
    time_t get_lmtime(CACHEMAP *object);
    size_t get_cachemap_size(CACHEMAP *object);  // body bytes
    // True once the body announced by the stored Content-Length is in.
    bool body_complete(CACHEMAP *object);
    std::string cachemap_headers(CACHEMAP *object);
    // A copy of the parsed stored header (what parsing cachemap_headers
    // would give, without parsing it again).
    std::unique_ptr<HEADER> header_copy(CACHEMAP *object);
    bool exists(const std::string &key);
    // How far the buffering of a copy has come, for the "downloading" page:
    // body bytes so far, when the copy was fetched, and the body's length
    // when the origin stated it.
    struct Progress {
        size_t transferred = 0;
        time_t mtime = 0;
        std::optional<size_t> length;
    };
    Progress progress(CACHEMAP *object);

    // A request that found no copy of `key`: true when it is the one to
    // fetch it (`claim` then holds the key until its response is about to
    // be stored); false after another request's fetch of the key reached
    // that point, or `timeout_ms` passed (the caller looks again).
    bool fetch_or_wait(const std::string &key, CacheClaim &claim, int timeout_ms);
    void fetch_done(const std::string &key);

    // Counters, for tests and the statistics pages.
    size_t mem_bytes_get();
    int mem_objects_get();
    uint32_t memsize_get();

    // What the interface's cache page lists of one object: a copy, taken
    // under the cache lock, so the page is written without it.
    struct ObjectInfo {
        std::string key;
        size_t size = 0;  // body bytes
        uint32_t flags = 0;
        int users = 0;
        time_t mtime = 0, atime = 0;
    };
    // Every object in the table, at most `limit` of them.
    std::vector<ObjectInfo> objects_list(size_t limit);

    struct StoreFigures {
        std::string directory;
        int entries = 0;
        uint64_t bytes = 0, size = 0;
        bool full = false;
    };
    std::vector<StoreFigures> store_figures();

    // Rewrites the journals that are due now (the journal thread does it on
    // its own; tests and shutdown call it).
    void journal_rewrite_due();
    // Appends the journal lines queued so far. Blocks on the disk: off the
    // event loops only (the journal thread, the offload pool, shutdown),
    // without the section lock.
    void journal_flush();
    // Files waiting in the deletion queue.
    size_t unlinks_pending();
    // Shutdown: deletes every queued file at once and rewrites every journal.
    // The cache keeps working afterwards (SIGHUP runs it too).
    void graceful_exit();
    // False while the section's switch is off: requests skip the cache.
    bool active() const { return enabled.load(std::memory_order_relaxed); }

  private:
    friend class CacheLock;
    // An object's file made off the event loop, before the object that will
    // own it is opened or refreshed under the lock.
    struct PreparedFile {
        std::shared_ptr<Store> store;
        std::string key;
        std::string path;
        int fd = -1;
        int error = 0;        // errno of the step that failed
        size_t reserved = 0;  // bytes posix_fallocate reserved
    };
    // Chooses where a copy of `key` goes (`store`: a given store, else the
    // one store_for picks), frees the name of queued deletions, and makes
    // the file on the offload pool (Disk): a new file under the name, so
    // that readers of an older copy keep theirs, with `capacity` bytes
    // reserved. No lock may be held. A store-less copy gets no file.
    PreparedFile file_prepare(const CacheAsker &asker, const std::string &key, size_t capacity,
                              std::shared_ptr<Store> store = nullptr);
    // A prepared file no object took: closed and queued for deletion; the
    // copy whose name it took goes too. With the lock held.
    void file_discard(PreparedFile &file);
    // The new file of `path` is made (taken or discarded).
    void name_prepared(const std::string &path);
    // Grows the file of an object being written to hold `extra` more bytes,
    // on the offload pool, before add_unlocked maps them. False when the
    // disk refused (the object has been killed).
    bool file_reserve(CACHEMAP *object, size_t extra);
    // revalidated() under the lock, with the file prepared for a new copy.
    CACHEMAP *revalidated_locked(CACHEMAP *object, const std::string &answer, PreparedFile *file);
    // The capacity resize() would give the object for `extra` more bytes.
    size_t capacity_for(const CACHEMAP *object, size_t extra) const;
    void select_refresh(const CacheAsker &asker, CACHEMAP *object);
    CACHEMAP *create(const CacheAsker &asker, const std::string &key, int mode, time_t now);
    bool resize(CACHEMAP *object, size_t extra);
    // `file`: the file prepared for a new object of a store (its first add).
    int add_unlocked(CACHEMAP *object, const void *data, size_t length,
                     PreparedFile *file = nullptr);
    // False when open_locked would refuse to store a copy of `key` with this
    // header (no file is prepared for it then).
    bool store_may_open(const CacheAsker &asker, const std::string &key, const std::string &header);
    // Bytes a copy with this header will take, when its length is stated.
    size_t store_capacity(const std::string &header);
    void close_unlocked(CACHEMAP *object);
    // The writer's completion: false when the object was killed instead.
    bool complete_unlocked(CACHEMAP *object);
    // A body whose length was not known is all in: its stored header takes
    // the Content-Length. False when the header cannot say it.
    bool settle_length(CACHEMAP *object);
    void invalidate_unlocked(CACHEMAP *object);
    void destroy(CACHEMAP *object);
    void wake_readers(CACHEMAP *object);
    void mem_delete(CACHEMAP *object);
    void clean(bool store_over = false);
    CACHEMAP *open_locked(const CacheAsker &asker, const std::string &key,
                          const std::string &header, int mode, PreparedFile *file);
    // Whole-object MD5 check of an object just mapped from its file, without
    // the lock; false when it was dropped (the caller's reference with it).
    bool verify(CACHEMAP *object);

    // Disk stores (store.cpp).
    void stores_update();
    // The store a new copy of `key` goes to, or null (memory only).
    std::shared_ptr<Store> store_for(const CacheAsker &asker, const std::string &key);
    // Gives a store's new object its file: the prepared one, or (without)
    // one made here. False when the store's disk is full.
    bool file_create(CACHEMAP *object, PreparedFile *file);
    bool file_load(CACHEMAP *object);
    // Queues the object's state for its store's journal (written by
    // journal_flush, off the loops).
    void journal_add(CACHEMAP *object);
    // Appends `text` to the store's journal; journal writing mutex held.
    void journal_append(Store &store, const std::string &text);
    void journal_read(const std::shared_ptr<Store> &store);
    // Replaces the store's journal by one line per object; at most once per
    // JOURNAL_REWRITE_GAP unless `now` (shutdown).
    void journal_rewrite(const std::shared_ptr<Store> &store, bool now = false);
    void disk_delete(CACHEMAP *object);
    void journal_thread_run();
    JournalLine journal_line(const CACHEMAP *object) const;

    std::atomic<bool> enabled{false};
    bool violations = false;
    uint32_t memsize = 0, memextra = 0, minsize = 0, maxsize = 0;
    int prefetchwindow = 0;
    int storeselect = 0;
    unsigned journalentries = 0, cleaninterval = 0;
    std::vector<std::shared_ptr<Store>> stores;
    time_t last_clean = 0;      // start of the last cleaning of the stores
    bool clean_warned = false;  // a refused cleaning was reported since
    std::unique_ptr<UnlinkQueue> unlinks = std::make_unique<UnlinkQueue>();
    // Journal appends and rewrites run on their own thread (and the offload
    // pool): files are written without the section lock, and never on an
    // event loop. The writing mutex orders them and owns every store's
    // journal descriptor; it is taken before the section mutex, never
    // while holding it.
    std::mutex journal_write_mutex;
    std::mutex journal_mutex;  // guards journal_stop and journal_work
    std::condition_variable journal_wake;
    bool journal_stop = false;
    bool journal_work = false;  // lines were queued or a rewrite is due
    std::thread journal_thread;
    // Wakes the journal thread for queued lines or a due rewrite.
    void journal_notify();
    std::vector<RefreshRule> refresh;  // guarded by the section mutex

    std::unordered_map<std::string, std::unique_ptr<CACHEMAP>> table;
    // Killed objects that still have users: out of the table, so that a new
    // object can take their key, and freed when their last user leaves.
    std::vector<std::unique_ptr<CACHEMAP>> graveyard;
    size_t mem_bytes = 0;
    int mem_objects = 0;
    uint64_t use_serial = 0;  // last serial given to an access
    // Keys some request is fetching, and where the others wait for it.
    std::unordered_map<std::string, std::shared_ptr<WaitQueue>> fetching;
    // Object file names whose new file is being made off the loop (a count
    // per name): a copy that goes meanwhile must not queue the name for
    // deletion, which the new file owns.
    std::unordered_map<std::string, int> names_in_preparation;
    // Varying request fields (lower case, sorted) of URLs stored with Vary.
    std::unordered_map<std::string, std::vector<std::string>> vary_fields;
};

extern CacheSection *cache_section;

// The section mutex, marked as held so that a wait under it is caught.
class CacheLock {
  public:
    explicit CacheLock(const CacheSection &section) : section(section) { section.mutex_lock(); }
    ~CacheLock() { section.unlock(); }
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;

  private:
    const CacheSection &section;
    LockHeldMark mark;
};

// The header text a response is stored with: the origin's, less the cookies
// the filter stripped. A body without a Content-Length (chunked, or ended by
// the close) is stored without its framing, ending with a line that its
// Content-Length replaces once the whole body is in.
std::string cache_header_text(const HEADER &response);
