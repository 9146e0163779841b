#include "net/serverpool.h"

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <thread>

#include "log/log.h"
#include "log/performance.h"
#include "log/stats.h"
#include "net/fd.h"
#include "net/socket.h"
#include "util/clock.h"
#include "util/fatal.h"
#include "util/held_lock.h"
#include "util/wait.h"

namespace {

bool same_text(const std::string &a, const std::string &b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

const char *kind(int owner) {
    return owner == POOL_COMMON ? "common" : "private";
}

// An idle upstream socket is fit for reuse only when the peer has neither
// closed it nor sent anything: a readable idle socket holds an EOF, an error
// or bytes no request asked for.
bool still_idle(Socket *socket) {
    if (socket->closed || socket->fd == -1 || socket->inbuf_len > 0) return false;
    if (socket->tls && SSL_pending(socket->ssl) > 0) return false;
    // This loop has heard of no input, end or error on it up to its last
    // turn, and would have: no need to ask the kernel. (An end that came
    // since then is met by the retry of a request on a pooled connection,
    // as one that comes just after a look would be.)
    if (!socket->tls && wait_fd_quiet(socket->fd, POLLIN)) return true;
    struct pollfd watch = {socket->fd, POLLIN, 0};
    int ready = p_poll(&watch, 1, 0);
    return ready == 0;
}

}  // namespace

serverpool_t::~serverpool_t() = default;

void ServerPool::take_out(Entries &to, Entries::iterator it) {
    if ((*it)->owner != POOL_COMMON) private_entries.fetch_sub(1, std::memory_order_relaxed);
    to.splice(to.end(), entries, it);
}

ServerPool::ServerPool() = default;

ServerPool::~ServerPool() {
    Clean(1);
}

void ServerPool::set_limits(int size, int timeout) {
    poolsize = size;
    pooltimeout = timeout;
}

size_t ServerPool::size() {
    HeldLock guard(lock);
    return entries.size();
}

std::vector<ServerPool::EntryInfo> ServerPool::list() {
    std::vector<EntryInfo> shown;
    HeldLock guard(lock);
    for (const auto &entry : entries)
        shown.push_back(
            {entry->scheme, entry->host, entry->port, entry->user, entry->time, entry->owner});
    return shown;
}

void ServerPool::Add(std::unique_ptr<Socket> socket, const std::string &scheme,
                     const std::string &host, int port, const std::optional<std::string> &user,
                     const std::optional<std::string> &password, int owner,
                     const PoolRoute &route) {
    putlog(LOG_DEBUGGING | LOG_NETWORK, "adding %s socket [%d] to pool: %s:%d", kind(owner), owner,
           host.c_str(), port);
    CloseMyTunnel(owner);
    if (socket && socket->closed) socket.reset();
    if (socket) {
        socket->Clear(SOCKET_INBUF);
        socket->Clear(SOCKET_OUTBUF);
    }
    Entries closing;  // destroyed after the lock is let go
    HeldLock guard(lock);
    bool warn = false;
    int limit = poolsize.load();
    if (!entries.empty() && static_cast<int>(entries.size()) >= limit) {
        take_out(closing, entries.begin());
        int current = static_cast<int>(entries.size()) + 1;
        if (current != warn_level) {
            warn_level = current;
            warn = true;
        }
    }
    if (!socket) return;
    if (spare.empty()) spare.push_back(std::make_unique<serverpool_t>());
    entries.splice(entries.end(), spare, spare.begin());
    serverpool_t *entry = entries.back().get();
    entry->socket = std::move(socket);
    entry->time = clock_now();
    entry->scheme = scheme;
    entry->host = host;
    entry->user = user;
    entry->password = password;
    entry->port = port;
    entry->owner = owner;
    entry->route = route;
    if (owner != POOL_COMMON) private_entries.fetch_add(1, std::memory_order_relaxed);
    // Reported at every change, not only by the cleaner, so that the figure
    // is never ten seconds old.
    performance_count(&PerformanceLog::set_connection_pool_size, entries.size());
    if (warn) {
        // The password of the key is never written out.
        putlog(0,
               "Connection Pool: size:%d is inadequate, users accessing %s://%s:%s@%s:%d could "
               "report problems, consider increasing this, else reduce Connection Pool Timeout",
               warn_level, scheme.c_str(), user ? user->c_str() : "", password ? "[hidden]" : "",
               host.c_str(), port);
    }
}

std::unique_ptr<Socket> ServerPool::Find(const std::string &scheme, const std::string &host,
                                         int port, const std::optional<std::string> &user,
                                         const std::optional<std::string> &password, int owner,
                                         const PoolRoute &route) {
    // The count is read without the lock: a client's private entries are
    // added by its own earlier requests, which came before this one.
    const bool none_mine = owner != POOL_COMMON && private_entries.load() == 0;
    while (!none_mine) {
        std::unique_ptr<Socket> socket;
        {
            HeldLock guard(lock);
            // The newest fitting entry (the least likely to have been closed
            // by the peer's own idle time-out; what a burst left over stays
            // unused until the cleaner closes it), unless one was last waited
            // on by this thread's loop: taking that one moves no registration
            // between loops.
            auto chosen = entries.end();
            for (auto newest = entries.rbegin(); newest != entries.rend(); ++newest) {
                auto it = std::prev(newest.base());
                serverpool_t &entry = **it;
                if (entry.scheme.empty() || entry.host.empty()) QV_FATAL();
                // Credentials are case-sensitive: compared exactly.
                if (entry.owner == owner && entry.user == user && entry.password == password &&
                    same_text(entry.scheme, scheme) && same_text(entry.host, host) &&
                    entry.port == port && entry.route == route) {
                    if (chosen == entries.end()) chosen = it;
                    if (entry.socket && wait_fd_kept_here(entry.socket->fd)) {
                        chosen = it;
                        break;
                    }
                }
            }
            if (chosen != entries.end()) {
                socket = std::move((*chosen)->socket);
                take_out(spare, chosen);
                performance_count(&PerformanceLog::set_connection_pool_size, entries.size());
            }
        }
        if (!socket) break;
        if (!still_idle(socket.get())) {
            putlog(LOG_DEBUGGING | LOG_NETWORK,
                   "Connection Pool: discarded[%s]: %s://%s:*@%s:%d (closed by peer or unexpected "
                   "data)",
                   kind(owner), scheme.c_str(), user ? user->c_str() : "", host.c_str(), port);
            if (socket->fd != -1) net_linger_off(socket->fd);
            socket->closed = true;
            continue;
        }
        socket->Clear(SOCKET_INBUF);
        socket->Clear(SOCKET_OUTBUF);
        statincr(NetworkCounter::PoolHit);
        performance_count(&PerformanceLog::set_connection_pool_hit, 1);
        putlog(LOG_DEBUGGING | LOG_NETWORK, "Connection Pool: hit[%s]: %s://%s:*@%s:%d",
               kind(owner), scheme.c_str(), user ? user->c_str() : "", host.c_str(), port);
        return socket;
    }
    statincr(NetworkCounter::PoolMiss);
    putlog(LOG_DEBUGGING | LOG_NETWORK, "Connection Pool: miss[%s]: %s://%s:*@%s:%d", kind(owner),
           scheme.c_str(), user ? user->c_str() : "", host.c_str(), port);
    return nullptr;
}

int ServerPool::CloseMyTunnelUnlocked(int owner, Entries &closing) {
    if (owner == POOL_COMMON) return 0;
    int closed = 0;
    for (auto it = entries.begin(); it != entries.end();) {
        if ((*it)->owner == owner) {
            auto next = std::next(it);
            take_out(closing, it);
            it = next;
            closed++;
        } else {
            ++it;
        }
    }
    return closed;
}

int ServerPool::CloseMyTunnel(int owner) {
    if (owner == POOL_COMMON) return 0;  // no lock: every pooling request calls this
    Entries closing;                     // destroyed after the lock is let go
    HeldLock guard(lock);
    return CloseMyTunnelUnlocked(owner, closing);
}

void ServerPool::CleanUnlocked(int force, Entries &closing) {
    int examined = 0, deleted = 0;
    int limit = poolsize.load();
    time_t timeout = pooltimeout.load();
    time_t now = clock_now();
    int index = 0;
    for (auto it = entries.begin(); it != entries.end(); index++) {
        examined++;
        serverpool_t &entry = **it;
        bool keep = entry.owner != POOL_COMMON ||
                    (index <= limit && now - entry.time < timeout && force == 0);
        if (keep) {
            ++it;
        } else {
            auto next = std::next(it);
            take_out(closing, it);
            it = next;
            deleted++;
        }
    }
    if (examined > 0)
        putlog(LOG_DEBUGGING, "connection pool: deleted: %d of %d connections", deleted, examined);
    warn_level = 0;
    performance_count(&PerformanceLog::set_connection_pool_size, entries.size());
}

void ServerPool::Clean(int force) {
    Entries closing;  // destroyed after the lock is let go
    HeldLock guard(lock);
    CleanUnlocked(force, closing);
}

void serverpool_clean(ServerPool *pool) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        pool->Clean(0);
    }
}
