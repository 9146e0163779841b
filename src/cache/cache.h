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
#include "cache/store.h"
#include "config/rule_head.h"
#include "config/section.h"
#include "http/header_t.h"
#include "util/wait.h"
#include "util/wait_queue.h"

struct CONNECTION_T;
class Filebuf;
class Socket;

// Object flags.
#define QV_CACHE_FLAGS(X)      \
    X(CACHE_WRITING, 0x1)      \
    X(CACHE_INVALID, 0x2)      \
    X(CACHE_EXPIRED, 0x4)      \
    X(CACHE_VALIDATE, 0x8)     \
    X(CACHE_PREFETCHED, 0x10)  \
    X(CACHE_VIOLATION, 0x20)   \
    X(CACHE_OFFLINE, 0x40)     \
    X(CACHE_DISK, 0x80)        \
    X(CACHE_MEM, 0x100)        \
    X(CACHE_COND, 0x200)       \
    X(CACHE_CLEAN, 0x400)      \
    X(CACHE_BUFFERWAIT, 0x800) \
    X(CACHE_DISCARD, 0x1000)   \
    X(CACHE_FORCE, 0x2000)

enum CacheFlag : uint32_t {
#define QV_CACHE_FLAG_ENUM(name, bit) name = bit,
    QV_CACHE_FLAGS(QV_CACHE_FLAG_ENUM)
#undef QV_CACHE_FLAG_ENUM
};

// `cache_open` modes.
constexpr int CACHE_MODE_LOOKUP = 0x0;
constexpr int CACHE_MODE_STORE = 0x1;     // create an object for a response
constexpr int CACHE_MODE_OFFLINE = 0x40;  // serve CACHE_VIOLATION objects too
// A lookup whose caller validates a copy that needs it before using it:
// CACHE_VIOLATION objects are opened too.
constexpr int CACHE_MODE_VALIDATE = 0x10000;

// Most objects kept mapped.
constexpr int CACHE_MAX_MEMENTRIES = 2000;

// Parses stored response header text; start-up hands in the HTTP parser.
using CacheHeaderParser = std::unique_ptr<HEADER> (*)(std::string_view text);
extern CacheHeaderParser cache_header_parser;
// Sends a template page with a status; start-up hands in the template sender.
using CachePageSender = void (*)(const std::string &name, CONNECTION_T *connection, int code);
extern CachePageSender cache_page_sender;

// One cached response.
struct CACHEMAP {
    // Readers of an object being written wait here (CACHE_COND).
    std::unique_ptr<WaitQueue> cond;
    int fd = -1;  // the object's file while it is written
    std::string key;
    char *map = nullptr;  // header text, then the body
    int refcount = 0;     // writer and readers
    size_t size = 0;      // bytes used in `map`
    size_t capacity = 0;  // bytes of the mapping in use (reserved up to `reserved`)
    // A body whose length is known only at its end: address space kept for
    // the largest object, so that the mapping never moves under readers.
    size_t reserved = 0;
    size_t header_length = 0;
    uint32_t flags = 0;
    std::unique_ptr<HEADER> header;  // parsed copy of the stored header
    std::shared_ptr<Store> store;    // the disk store holding it, or none
    std::string md5 = "0";           // "0": none computed
    bool verified = true;            // false: mapped from its file, MD5 not checked yet
    bool unsynced = false;           // its file is not known to be on the disk yet
    size_t allocated = 0;            // bytes of its file reserved (posix_fallocate)
    time_t atime = 0;
    uint64_t use_serial = 0;  // orders accesses within one second of `atime`
    time_t mtime = 0;         // fetched, or last validated with the origin
    time_t expires = 0;
    time_t lm_expires = 0;
    time_t lmtime = 0;
    long initial_age = 0;  // its age when fetched (Age, or the time since Date)
    // Cache-Control of the copy: no-cache (every use validated first) and
    // must-revalidate or proxy-revalidate (never used stale).
    // s-maxage counts as proxy-revalidate in a shared cache (RFC 9111
    // 5.2.2.10).
    bool no_cache = false, must_revalidate = false;
    // Seconds past its freshness the origin lets the copy be used while it
    // is refreshed in the background, or when the origin fails (RFC 5861);
    // -1: not said.
    long stale_while_revalidate = -1, stale_if_error = -1;
    bool refreshing = false;  // a background revalidation of the copy runs
    unsigned minage = 0, maxage = 0, defaultage = 0, lmfactor = 0;
    bool refresh_rule = false;  // a refresh rule gave the four values above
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

    // 1 when the response to a request may be kept (absolute-form GET
    // without a range or credentials in its URL; with Authorization only as
    // cache_storable says), or a response may be kept (200 or 302
    // without Location, not announced empty, no transfer coding but chunked,
    // not private or no-store, without Set-Cookie or "Vary: *"). A body
    // without a Content-Length (chunked, or ended by the close) is kept with
    // its length once it ended properly.
    static int cacheable(const HEADER &header);
    // True when a request may be answered from a stored copy: a GET or HEAD
    // in absolute form without credentials in its URL (a Range or an
    // Authorization header does not stop the lookup).
    static bool answerable(const HEADER &request);

    // Why a stale copy would be answered without the origin's confirmation.
    enum class StaleUse {
        Unreachable,   // the origin could not be reached or sent no answer
        ErrorAnswer,   // the origin answered 500, 502, 503 or 504
        Revalidating,  // answered at once while one background fetch refreshes it
    };
    // True when the copy may be answered stale for `use` (RFC 9111 4.2.4,
    // RFC 5861): never a no-cache, must-revalidate, proxy-revalidate or
    // s-maxage copy; an unreachable origin allows any other stale copy
    // within its stale-if-error (when it says one); an error answer only
    // within stale-if-error; a background refresh only within
    // stale-while-revalidate.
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
    CACHEMAP *cache_open(CONNECTION_T *connection, const std::string &key,
                         const std::string &header, int mode);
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
    // True when the request's Cache-Control (or Pragma) asks for the copy to
    // be revalidated before use; sets CACHE_VALIDATE then.
    bool check(const HEADER &request, CACHEMAP *object);
    // The "downloading" page for a client whose answer is still being
    // buffered into `object`: the request's variables TRANSFERRED, MTIME and
    // SIZE, then the page with status 200 (sent without the lock).
    void send_status(CONNECTION_T *connection, CACHEMAP *object);
    // Writes the body to `socket` (from the mapping, without the lock);
    // `chunked`: in chunks, for a copy still being fetched whose length is
    // not known yet, with the last chunk only once the writer completed it.
    // Returns the body bytes written, -1 when the client is gone or the
    // writer failed (the answer is cut).
    ssize_t send(CACHEMAP *object, Socket *socket, bool chunked = false);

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
    PreparedFile file_prepare(CONNECTION_T *connection, const std::string &key, size_t capacity,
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
    void select_refresh(CONNECTION_T *connection, CACHEMAP *object);
    void check_header(CACHEMAP *object, time_t now);
    CACHEMAP *create(CONNECTION_T *connection, const std::string &key, int mode, time_t now);
    bool resize(CACHEMAP *object, size_t extra);
    // `file`: the file prepared for a new object of a store (its first add).
    int add_unlocked(CACHEMAP *object, const void *data, size_t length,
                     PreparedFile *file = nullptr);
    // False when open_locked would refuse to store a copy of `key` with this
    // header (no file is prepared for it then).
    bool store_may_open(CONNECTION_T *connection, const std::string &key,
                        const std::string &header);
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
    CACHEMAP *open_locked(CONNECTION_T *connection, const std::string &key,
                          const std::string &header, int mode, PreparedFile *file);
    // Whole-object MD5 check of an object just mapped from its file, without
    // the lock; false when it was dropped (the caller's reference with it).
    bool verify(CACHEMAP *object);

    // Disk stores (store.cpp).
    void stores_update();
    // The store a new copy of `key` goes to, or null (memory only).
    std::shared_ptr<Store> store_for(CONNECTION_T *connection, const std::string &key);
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

// True when both the request and the response may be kept.
bool cache_storable(const CONNECTION_T *connection);
// The header text a response is stored with: the origin's, less the cookies
// the filter stripped. A body without a Content-Length (chunked, or ended by
// the close) is stored without its framing, ending with a line that its
// Content-Length replaces once the whole body is in.
std::string cache_header_text(const HEADER &response);
// Starts storing the response about to be streamed to the client, when both
// request and response may be kept.
void cache_store_begin(CONNECTION_T *connection);
// A body buffered for processing took longer than the buffer time-out: an
// object with the bytes `received` so far (and the rest as they come) shows
// its progress to later requests, which get the "downloading" page
// (CACHE_BUFFERWAIT). False when nothing can be stored.
bool cache_store_buffering(CONNECTION_T *connection, const Filebuf &received);
// Stores a buffered body after the response stages passed it, as it was
// sent (with its Content-Length and coding); drops the object that showed
// the download's progress and ends the request's claim on the key.
// `scanned_clean`: a scanner ran on this body and said clean, so the copy is
// marked CACHE_CLEAN and answered later without another scan.
void cache_store_processed(CONNECTION_T *connection, const Filebuf &body,
                           bool scanned_clean = false);
// Completes the stored object after the body went through, or kills it when
// the transfer failed.
void cache_store_end(CONNECTION_T *connection);
// After the origin answered an unsafe request (any method but GET, HEAD,
// OPTIONS and TRACE) with a non-error status: the copies of its URL, and of
// a same-origin Location or Content-Location, are killed (RFC 9111 4.4).
void cache_invalidate_after(CONNECTION_T *connection);
// A 304 from the origin for the copy this request revalidates: the copy is
// refreshed and the request keeps its reference for the answer from the
// cache (FLAG_REVALIDATED). Returns true when the origin's answer was taken
// that way (the response record is dropped: there is no body to read).
bool cache_revalidated(CONNECTION_T *connection);
// The stored header text with the fields of a 304's header text: each field
// the answer carries replaces the stored ones of that name, except the
// framing and hop-by-hop fields.
std::string header_merge(const std::string &stored, const std::string &answer);
// The single range a 206 carries ("Content-Range: bytes first-last/length",
// the length known), or nothing.
struct ContentRange {
    size_t first = 0, last = 0, length = 0;
};
std::optional<ContentRange> content_range(const HEADER &response);
// The key a part of `url` is kept under: a 206 to a single range, which
// answers later ranges that lie within it.
std::string partial_key(const std::string &url);
// True when a Cache-Control (or Pragma) value carries the directive `name`,
// with or without an argument.
bool has_directive(const std::string &value, std::string_view name);
// The fields a response's no-cache="..." names: a copy used without asking
// the origin goes without them (RFC 9111 5.2.2.4).
std::vector<std::string> no_cache_fields(const std::string &cache_control);
// The response's Age in seconds: the first member of its first Age field,
// parameters ignored; -1 when there is none or it is not a number.
long age_value(const HEADER &header);
// Header text without the lines of field `name` (and of `other`, when
// given); the status line is kept whatever it says.
std::string header_without(const std::string &text, std::string_view name,
                           std::string_view other = {});
// Content scanning and the cache. Start-up hands in the scanners' test:
// it answers true when a scanner would scan this request's response and the
// copy at hand is not marked scanned clean (CACHE_CLEAN), so the copy may
// not be answered unscanned. Null: nothing scans. The ICAP module chains its
// own test in front of the scanners'.
using CacheScanTest = bool (*)(CONNECTION_T *connection, bool scanned_clean);
extern CacheScanTest cache_needs_scan;
// Appends response body bytes to the object the request is storing (the
// transfer calls it for every block); a refusal ends the storing.
void cache_store_add(CONNECTION_T *connection, const char *data, size_t length);
// The two below are the request path's answers from a copy after the origin
// spoke, defined in http/cache_exchange.cpp beside its other answers.
//
// The origin could not be reached, sent no usable answer, or answered with
// a server error (`use` says which): a stale copy the request found is
// answered instead when its rules and the client's allow (logged as
// TCP_REF_FAIL_HIT, with its Age). Returns true when the copy was sent.
bool cache_answer_stale(CONNECTION_T *connection, CacheSection::StaleUse use);
// A 200 answer to a HEAD that describes the stored copy the request found
// updates the copy's stored header and freshness (RFC 9111 4.3.5); the
// client is then answered from the copy as after a 304 (FLAG_REVALIDATED).
// Returns true then.
bool cache_head_update(CONNECTION_T *connection);
