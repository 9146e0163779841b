// Server connection pool: idle upstream sockets (origins, parent proxies,
// ICAP servers) kept open for the next request with the same key. An entry is
// common (owner POOL_COMMON) or private to one client connection, whose id is
// the owner; private entries go when their client connection does.
#pragma once

#include <atomic>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// `pool_owner` of an upstream socket any client may reuse.
constexpr int POOL_COMMON = -1;

class Socket;

// How an upstream socket reaches its origin. A pooled socket is handed only
// to a request that would take the same way: the same parent (or none), the
// same credentials towards it, TLS or not.
struct PoolRoute {
    int type = -1;     // the parent's kind (PROXY_HTTP, PROXY_SOCKS5, ...); -1 when direct
    std::string host;  // the parent's address and port; empty and 0 when direct
    int port = 0;
    std::string user, password;  // credentials the parent was given
    bool tls = false;            // TLS towards the origin
    bool operator==(const PoolRoute &) const = default;
};

struct serverpool_t {
    std::unique_ptr<Socket> socket;
    time_t time = 0;  // clock_now() when it entered the pool
    std::string scheme, host;
    std::optional<std::string> user, password;  // URL credentials of the key
    int port = 0;
    PoolRoute route;
    int owner = -1;  // POOL_COMMON or the client id
    ~serverpool_t();
};

class ServerPool {
  public:
    ServerPool();
    ~ServerPool();
    ServerPool(const ServerPool &) = delete;
    ServerPool &operator=(const ServerPool &) = delete;

    // Takes over an idle upstream socket. A closed socket is destroyed instead;
    // the owner's earlier private entry is closed (one per client).
    void Add(std::unique_ptr<Socket> socket, const std::string &scheme, const std::string &host,
             int port, const std::optional<std::string> &user,
             const std::optional<std::string> &password, int owner, const PoolRoute &route = {});
    // Returns the newest matching socket (one this loop already watches
    // first), removed from the pool, or null.
    // Scheme and host match ignoring case; credentials and route exactly.
    // Sockets that the peer closed or that hold unexpected bytes are discarded
    // on the way, never handed out.
    std::unique_ptr<Socket> Find(const std::string &scheme, const std::string &host, int port,
                                 const std::optional<std::string> &user,
                                 const std::optional<std::string> &password, int owner,
                                 const PoolRoute &route = {});
    // Closes every entry of `owner`; returns how many. POOL_COMMON closes none.
    int CloseMyTunnel(int owner);
    // Closes expired, surplus or (with force) all common entries.
    void Clean(int force);
    size_t size();
    // What the interface's pool page shows of one idle connection.
    struct EntryInfo {
        std::string scheme, host;
        int port = 0;
        std::optional<std::string> user;
        time_t time = 0;
        int owner = -1;
    };
    // A copy of every entry, oldest first.
    std::vector<EntryInfo> list();

    // Limits from the General section (maximum entries, seconds an entry may
    // stay); the section sets them whenever its values change.
    void set_limits(int poolsize, int pooltimeout);
    int poolsize_get() const { return poolsize.load(); }
    int pooltimeout_get() const { return pooltimeout.load(); }

  private:
    using Entries = std::list<std::unique_ptr<serverpool_t>>;
    // With the lock held: move the entries to close into `closing`, which the
    // caller destroys after letting go of the lock (closing a socket may talk
    // to the peer: a TLS close exchange).
    void CleanUnlocked(int force, Entries &closing);
    int CloseMyTunnelUnlocked(int owner, Entries &closing);

    std::mutex lock;
    Entries entries;  // guarded by lock; oldest first
    // Records of entries taken out, without a socket, for the next Add to
    // fill (a keep-alive request takes one and gives one back); guarded by
    // lock, never more than the pool held at once.
    Entries spare;
    int warn_level = 0;  // guarded by lock: size of the last "inadequate" warning; 0 re-armed
    // Private entries in `entries` (changed with the lock held): while there
    // is none, a client's look-up for its own finds nothing without walking
    // the common entries, last touched by the other loops.
    std::atomic<int> private_entries{0};
    // With the lock held: takes `it` out of `entries` into `to`, keeping the
    // count of private entries.
    void take_out(Entries &to, Entries::iterator it);
    std::atomic<int> poolsize{20};
    std::atomic<int> pooltimeout{60};
};

// The cleaner thread: every 10 seconds Clean(0) on the process's pool.
void serverpool_clean(ServerPool *pool);
