// The connection record: one per accepted client connection, alive across its
// keep-alive requests. Record only: the functions that create and release it
// live in network.h, the ones that serve it in threads.h and the request path.
//
// Text members are std::string; an empty string means "not set". Whoever
// deletes a record includes socket.h (the sockets are owned members).
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache_ref.h"
#include "cache/header_t.h"
#include "config/rulevalues.h"
#include "http/general_t.h"
#include "log/logentry.h"
#include "net/serverpool.h"
#include "util/filebuf.h"
#include "util/pattern_index.h"
#include "util/variables.h"

class Socket;
struct CopyFollow;  // http/transfer.h
class Stats;

// `req.flags` bits; cleared after every request.
constexpr int FLAG_BUFFERED = 0x1;            // response body buffered whole
constexpr int FLAG_REVALIDATE = 0x2;          // cached copy must be revalidated
constexpr int FLAG_REVALIDATED = 0x4;         // cached copy revalidated in this request
constexpr int FLAG_CACHE_STORE = 0x8;         // response is being stored in the cache
constexpr int FLAG_PROXY_AUTH_TRIED = 0x10;   // upstream auth attempted / tunnel reply handled
constexpr int FLAG_OFFLINE = 0x20;            // answer from the cache only
constexpr int FLAG_PROCESS = 0x40;            // content processing allowed
constexpr int FLAG_FROM_POOL = 0x80;          // upstream socket came from the server pool
constexpr int FLAG_LIMITS_CACHED = 0x100;     // limits also count cached responses
constexpr int FLAG_PREFETCH = 0x200;          // request made by the prefetcher
constexpr int FLAG_PROXY_COMPRESSED = 0x400;  // proxy asked the origin for compression
constexpr int FLAG_TRANSFER_FAILED = 0x800;   // no keep-alive, cache object invalidated
constexpr int FLAG_HTTPS = 0x1000;            // "https" URL command
constexpr int FLAG_HTTPS_CONNECT = 0x2000;    // talk TLS to the origin when connecting
constexpr int FLAG_CLIENT_GONE = 0x4000;      // nothing more is sent; closed at the end
constexpr int FLAG_NO_CLIENT = 0x8000;        // internal fetch without a client
constexpr int FLAG_HEAD = 0x10000;            // request method is HEAD
constexpr int FLAG_UPSTREAM_SELECTED = 0x20000;
constexpr int FLAG_STREAM_UPLOAD = 0x40000;  // request body streamed, not buffered
constexpr int FLAG_SCANNED_CLEAN = 0x80000;  // a scanner ran on the response and said clean
constexpr int FLAG_UPLOAD_LIMIT = 0x100000;  // a chunked upload passed the upload limit
// A body the close ends goes to the client in chunks: the last chunk only
// once it ended whole.
constexpr int FLAG_CHUNKS_TO_CLIENT = 0x200000;

// `proxy_type` values.
constexpr int PROXY_HTTP = 0;
constexpr int PROXY_SOCKS4 = 1;
constexpr int PROXY_SOCKS5 = 2;
constexpr int PROXY_HTTP_CONNECT = 3;
constexpr int PROXY_DIRECT = 4;

constexpr int CONNECTION_CATEGORIES = 32;

// `access_flags` bits: the permissions of the matching access rule.
constexpr int ACCESS_INTERFACE = 0x1;     // the web interface
constexpr int ACCESS_ABSOLUTE = 0x2;      // requests in absolute form
constexpr int ACCESS_TRANSPARENT = 0x4;   // requests in origin form (transparent)
constexpr int ACCESS_HOST_HEADER = 0x8;   // origin form may take the host from Host
constexpr int ACCESS_CONNECT = 0x10;      // CONNECT
constexpr int ACCESS_BYPASS = 0x20;       // the "bypass" URL command
constexpr int ACCESS_URLCOMMANDS = 0x40;  // URL commands
// The permissions when no access rule matches: proxying in absolute form,
// origin form with the host from Host, and CONNECT; no web interface,
// bypass or URL commands.
constexpr int ACCESS_DEFAULT_FLAGS =
    ACCESS_ABSOLUTE | ACCESS_TRANSPARENT | ACCESS_HOST_HEADER | ACCESS_CONNECT;

// `bypass` bits: filters bypassed for this request, with the letter of the
// "bypass" URL command ('\0': no letter).
#define QV_BYPASS_BITS(X)             \
    X(BYPASS_URLFILTER, 0x1, 'f')     \
    X(BYPASS_HEADERFILTER, 0x2, 'h')  \
    X(BYPASS_MIMEFILTER, 0x4, 'm')    \
    X(BYPASS_REDIRECT, 0x8, 'r')      \
    X(BYPASS_COOKIEFILTER, 0x10, 'c') \
    X(BYPASS_REWRITE, 0x20, 'w')      \
    X(BYPASS_EXTERNAL, 0x40, 'e')     \
    X(BYPASS_PREFETCH, 0x80, 'p')     \
    X(BYPASS_KEYWORDS, 0x100, 'k')    \
    X(BYPASS_DNSBL, 0x200, 'd')       \
    X(BYPASS_LIMITS, 0x400, '\0')     \
    X(BYPASS_ANTIVIRUS, 0x800, 'a')   \
    X(BYPASS_ICAP, 0x1000, 'i')       \
    X(BYPASS_URLBLACKLIST, 0x2000, '\0')

enum BypassBit : int {
#define QV_BYPASS_ENUM(name, bit, letter) name = bit,
    QV_BYPASS_BITS(QV_BYPASS_ENUM)
#undef QV_BYPASS_ENUM
};
constexpr int BYPASS_ALL = 0x3fff;

// The `bypass` bit of a "bypass" command letter; 0 for any other character.
constexpr int bypass_letter(char letter) {
#define QV_BYPASS_LETTER(name, bit, symbol) \
    if (symbol != '\0' && letter == symbol) return bit;
    QV_BYPASS_BITS(QV_BYPASS_LETTER)
#undef QV_BYPASS_LETTER
    return 0;
}

// One URL command of the request: its name and value (empty when none).
struct URL_COMMAND {
    std::string name;
    std::string value;
};

// Owner of a request's parsed request or response header. Template
// variables read the lines of a header only when first needed
// (header_variables_defer pins it): a pinned header that gives way to another
// one, or is dropped, stays kept here until the request ends, so that the
// variables still show the lines as they were received. Only the latest
// pinned header can still be read: pinning again fills the earlier group.
class HeaderSlot {
  public:
    HeaderSlot &operator=(std::unique_ptr<HEADER> next) {
        retire();
        record_ = std::move(next);
        return *this;
    }
    void reset() { *this = nullptr; }
    // Takes the header away; a pinned one stays kept and the caller gets a copy.
    std::unique_ptr<HEADER> take() {
        if (!record_ || record_.get() != pinned_) return std::move(record_);
        auto copy = std::make_unique<HEADER>(*record_);
        retire();
        return copy;
    }
    // Takes the header away, pinned or not: for the end of the request, once
    // the template variables that could read it are cleared.
    std::unique_ptr<HEADER> take_at_end() {
        pinned_ = nullptr;
        return std::move(record_);
    }
    // The pinned header that gave way to another (or to none), for the end
    // of the request like take_at_end; null when there is none.
    std::unique_ptr<HEADER> take_given_way_at_end() { return std::move(kept_); }
    // Exchanges the current header with `other` (a header standing in for a
    // moment); a pinned one must be swapped back, and comes back pinned.
    void swap(std::unique_ptr<HEADER> &other) noexcept { record_.swap(other); }

    // Marks the current header as read by template variables; returns it.
    const HEADER &pin() {
        pinned_ = record_.get();
        return *record_;
    }

    HEADER *get() const { return record_.get(); }
    HEADER *operator->() const { return record_.get(); }
    HEADER &operator*() const { return *record_; }
    explicit operator bool() const { return record_ != nullptr; }
    bool operator==(std::nullptr_t) const { return record_ == nullptr; }

  private:
    void retire() {
        if (record_ && record_.get() == pinned_) kept_ = std::move(record_);
    }

    std::unique_ptr<HEADER> record_;
    const HEADER *pinned_ = nullptr;  // compared only, never read through
    std::unique_ptr<HEADER> kept_;    // pinned header that gave way
};

// Reads a response body as it passes on its way to the client and the
// cache (the prefetcher's HTML reader): the exchange hands it every block
// and ends it once the body is in.
class BodyReader {
  public:
    virtual ~BodyReader() = default;
    virtual void add(const char *data, size_t length) = 0;
    virtual void end() = 0;
};

// Everything that belongs to one request: made anew in place (destroyed and
// default-constructed) when the request ends, so nothing of
// one request — upstream credentials, bypass bits, the private pool owner,
// template variables — reaches the next one on a keep-alive connection
// (the variables are cleared and keep their storage).
struct RequestState {
    int flags = 0;  // FLAG_* bits
    time_t buffer_deadline = 0;
    size_t bytes_downloaded = 0;
    size_t bytes_uploaded = 0;
    size_t bytes_sent = 0;  // body bytes of a streamed response the client was sent
    // Upstream chosen by the forwarding rule and its credentials.
    std::string proxy_authorization;  // Proxy-Authorization sent to an HTTP parent
    std::string proxy_host;
    int proxy_port = 0;
    int proxy_type = PROXY_DIRECT;
    std::string proxy_user, proxy_password, proxy_domain;
    std::string verified_user;    // user the access rules vouched for in this request
    StringList profiles;          // profiles the profile rules gave the request
    StringList ldap_profiles;     // profiles from the directory
    int access_flags = 0;         // ACCESS_* permissions of the matching access rule
    int bypass = 0;               // BYPASS_* bits
    TemplateVariables variables;  // template variables
    int categories[CONNECTION_CATEGORIES] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                             -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                             -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    // A site whose categories were asked for and not found, and whether the
    // service could be asked then (a lookup made under a lock may only use
    // what is known): the request's later profile passes do not ask again.
    std::string categories_missed;
    bool categories_missed_queried = false;
    int pool_owner = POOL_COMMON;  // owner of the upstream socket when pooled

    std::vector<URL_COMMAND> url_commands;  // URL commands of the request
    HeaderSlot request;                     // parsed request header
    HeaderSlot response;                    // from upstream, the cache or generated
    std::unique_ptr<Filebuf> postbody;      // request body, or a generated answer
    CacheRef cache_object;                  // the cached copy served, or the object being stored
    CacheClaim cache_claim;                 // this request fetches a key others wait for
    // A stale copy the origin is not asked to confirm, kept for an origin
    // that cannot be reached (answered stale then, when its rules allow).
    CacheRef stale_copy;
    std::unique_ptr<BodyReader> body_reader;  // reads the response body as it passes, or none
    // The client follows the copy this request stores (the transfer writes
    // to it only once the copy is dropped), or null.
    CopyFollow *copy_follow = nullptr;
    // Commands of the Referer for a GET without its own: once the access
    // rules admit it, the client is sent to the URL carrying them.
    std::vector<URL_COMMAND> referer_commands;
};
static_assert(CONNECTION_CATEGORIES == 32, "RequestState::categories lists 32 entries");

// The candidates that the profile rules' request patterns gave for a
// request's texts (policy/profiles.cpp), kept for the next evaluation: the
// same texts under the same rules give the same candidates, and a request is
// evaluated four times. Kept across requests (the strings keep their room).
struct ProfileCandidates {
    uint64_t rules = 0;  // serial of the rules they were found under; 0: none
    std::string proto, host, file, raw;
    EntrySet entries;
};

struct CONNECTION_T {
    int thread_index = 0;    // slot of the serving thread
    unsigned client_id = 0;  // connection serial number, never 0 or -1 once numbered
    int auth_flags = 0;      // 0x1 external authentication done, 0x2 authentication required
    std::unique_ptr<Socket> client;  // destroyed by net_close
    std::unique_ptr<Socket> server;  // pooled or destroyed at the end of each request
    int prefetch_depth = 0;
    int auth_state = 0;
    std::string ip;         // client address
    int client_port = 0;    // client's port
    int port = 0;           // port of the listener that accepted the connection
    std::string interface;  // local address the client connected to
    int requests = 0;       // requests completed on the connection
    // Counted by the drain as a request in progress from its hand-over to a
    // worker until that worker's request reaches the request stage
    // (main/threads).
    bool handed_over = false;
    // A worker slot claimed for a new client while it waits in the client
    // pool for its first request header (main/threads); -1: none.
    int held_slot = -1;
    // When the client pool read the first bytes of the next request header
    // (steady-clock milliseconds): its time-out counts from there; -1 when
    // the worker reads the header from its start.
    int64_t header_first_byte_ms = -1;
    // Its entry in the client pool while it waits there (http/clientpool,
    // under the pool's lock): taken out without a look-up.
    struct clientpool_t *pool_entry = nullptr;
    int keepalive_client = -1;  // 1 keep, 0 close, -1 not decided
    int keepalive_server = -1;  // 1 pool the upstream socket, 0 destroy, -1 not decided
    size_t download_limit = static_cast<size_t>(-1);  // -1: no limit
    size_t upload_limit = static_cast<size_t>(-1);    // -1: no limit
    // Authentication state, pinned to the connection (NTLM).
    std::string username;
    std::string auth_user, auth_token;
    std::string ldap_dn;
    std::string interface_username, interface_password;
    StringList marks;
    // What an authenticator said when it marked the connection (auth_flags
    // 0x1): the user and the profiles that its later requests keep.
    std::string external_username;
    std::vector<std::string> external_profiles;
    int auth_scheme = 0;
    // This client's own statistics under the access rule that admitted it
    // ("/userstats").
    std::shared_ptr<Stats> user_stats;
    // The general rule's time-outs, kept for reading the next request header.
    int connect_timeout = 60, timeout = 60, keepalive_timeout = 60;
    // The general rule that applies to the request, taken when its profiles
    // change (GeneralSection::set_general_properties).
    GeneralSnapshot general;

    ProfileCandidates profile_candidates;  // see ProfileCandidates

    RequestState req;  // the request being served; reset by request_finish
    LogEntry log;      // access-log record; LogEntry::Reset starts each request's part

    // Defined with connection_new (http/connection.cpp), where Socket is complete.
    CONNECTION_T();
    ~CONNECTION_T();
    CONNECTION_T(const CONNECTION_T &) = delete;
    CONNECTION_T &operator=(const CONNECTION_T &) = delete;
};
