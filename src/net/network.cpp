/*
 * Wraps POSIX sockets for the rest of the program: a fixed table of listening sockets guarded by
 * one mutex, accepting clients from those sockets, outbound connects, a TTL-bounded DNS cache, and
 * open and socket wrappers that recover from descriptor exhaustion. net_listen fills the table
 * that net_listeners and net_accept_client read, and net_init clears it. net_connect resolves
 * names through net_dns, which checks the shared cache and falls back to p_gethostbyname on the
 * offload pool. Any connect failure purges the name from the cache. Each s_ wrapper opens
 * close-on-exec and, on EMFILE or ENFILE, calls fd_failure once to release pooled connections
 * before a single retry.
 */
#include "net/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "log/performance.h"
#include "log/stats.h"
#include "net/fd.h"
#include "net/global_t.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "util/clock.h"
#include "util/compat.h"
#include "util/held_lock.h"
#include "util/offload.h"
#include "util/settings.h"
#include "util/wait.h"

namespace {

// One slot of the listener table. active is 0 or 1, so net_listen_count can sum it, and fd and
// port mean something only while active is 1.
struct Listener {
    int active = 0;
    int fd = -1;
    int port = 0;
    std::string address;  // empty: every address
};

std::mutex listeners_lock;  // guards socklist
Listener socklist[MAX_LISTENERS];

// Out of descriptors, process-wide (EMFILE) or system-wide (ENFILE).
bool out_of_descriptors(int error) {
    return error == ENFILE || error == EMFILE;
}

// True only for a complete IPv4 dotted-quad literal, which inet_pton writes into address; names
// fail here and are left to resolution.
bool is_dotted_address(const std::string &host, struct in_addr *address) {
    return inet_pton(AF_INET, host.c_str(), address) == 1;
}

// An IPv6 address literal, bare or in the brackets a URL puts it in.
bool is_ipv6_address(const std::string &host, struct in6_addr *address) {
    // Brackets are stripped only when both are present with something between them, so "[::1]"
    // yields "::1", while "[]" or "[::1" reach inet_pton unchanged and fail.
    std::string bare = host.size() > 2 && host.front() == '[' && host.back() == ']'
                           ? host.substr(1, host.size() - 2)
                           : host;
    return inet_pton(AF_INET6, bare.c_str(), address) == 1;
}

std::string lower(const std::string &text) {
    std::string result = text;
    for (char &c : result) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return result;
}

int get_int_option(int fd, int level, int option) {
    int value = 0;
    socklen_t length = sizeof(value);
    // A failed getsockopt reads as 0, which callers treat as no value; net_listen leaves BLOCKSIZE
    // alone when the send default comes back 0.
    if (getsockopt(fd, level, option, &value, &length) != 0) return 0;
    return value;
}

// Read back a buffer size after asking for half of it (the kernel doubles).
int request_buffer(int fd, int option, int wanted) {
    // Integer division drops an odd byte: a wanted size of 65537 requests 32768. The value
    // returned is what the kernel granted, not what was asked.
    int half = wanted / 2;
    setsockopt(fd, SOL_SOCKET, option, &half, sizeof(half));
    return get_int_option(fd, SOL_SOCKET, option);
}

int read_somaxconn() {
    // The "e" mode opens the file close-on-exec. A missing file returns the fallback 25 silently,
    // while an unparsable value logs it as an error.
    FILE *file = fopen("/proc/sys/net/core/somaxconn", "re");
    if (!file) return 25;
    unsigned value = 0;
    int matched = fscanf(file, "%u", &value);
    fclose(file);
    if (matched != 1) {
        putlog(LOG_ERRORS | LOG_NETWORK, "default system somaxconn: %d", 25);
        return 25;
    }
    putlog(LOG_NETWORK, "default system somaxconn: %d", static_cast<int>(value));
    return static_cast<int>(value);
}

}  // namespace

// ---------------------------------------------------------------- listeners

void net_init() {
    HeldLock guard(listeners_lock);
    // Every slot returns to its defaults; no descriptor is closed here.
    for (Listener &entry : socklist) entry = Listener{};
}

int net_listen(int port, const std::string &address) {
    const char *shown = address.empty() ? "0.0.0.0" : address.c_str();
    // The backlog is the kernel's somaxconn capped at MAXTHREADS: with somaxconn 4096 and
    // MAXTHREADS 1000 the queue length is 1000.
    int backlog = std::min(read_somaxconn(), MAXTHREADS);
    putlog(LOG_NETWORK, "listen queue: %d", backlog);

    HeldLock guard(listeners_lock);
    // The first inactive slot is taken. When all MAX_LISTENERS slots are in use, index stays -1,
    // no socket is created and the same "failed to bind" line is logged.
    int index = -1;
    for (int i = 0; i < MAX_LISTENERS; i++) {
        if (!socklist[i].active) {
            index = i;
            break;
        }
    }
    int fd = index == -1 ? -1 : s_socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) {
        putlog(LOG_ERRORS | LOG_NETWORK, "failed to bind to %s:%d", shown, port);
        return -1;
    }
    // SO_REUSEADDR lets the port be bound again while earlier connections on it are still in
    // TIME_WAIT.
    net_set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    net_set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    net_set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);

    // BLOCKSIZE ends as the largest buffer seen: a send default of 16384 and a receive default of
    // 131072 give 131072, and a larger granted RCV_BUF or SND_BUF raises it further.
    int send_default = get_int_option(fd, SOL_SOCKET, SO_SNDBUF);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client->quillvane->website %d bytes",
           send_default);
    if (send_default != 0) BLOCKSIZE = send_default;
    int receive_default = get_int_option(fd, SOL_SOCKET, SO_RCVBUF);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client<-quillvane<-website %d bytes ",
           receive_default);
    BLOCKSIZE = std::max(BLOCKSIZE, receive_default);
    if (RCV_BUF > 0) {
        int granted = request_buffer(fd, SO_RCVBUF, RCV_BUF);
        // The logged request rounds RCV_BUF down to even, matching the half actually passed to
        // setsockopt: 65537 shows as 65536.
        putlog(LOG_NETWORK, "TCP RCV Buffer size Requested[%d bytes ], Allowed[%d bytes ]",
               RCV_BUF / 2 * 2, granted);
        BLOCKSIZE = std::max(BLOCKSIZE, granted);
    }
    if (SND_BUF > 0) {
        int granted = request_buffer(fd, SO_SNDBUF, SND_BUF);
        putlog(LOG_NETWORK, "TCP SEND Buffer size Requested[%d bytes ], Allowed[%d bytes ]",
               SND_BUF / 2 * 2, granted);
        BLOCKSIZE = std::max(BLOCKSIZE, granted);
    }
    putlog(LOG_NETWORK, "Memory allocation: per socket R/W: %d bytes", BLOCKSIZE);

    putlog(LOG_NETWORK, "System Default TCP_KEEPIDLE %d seconds",
           get_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    putlog(LOG_NETWORK, "System Default TCP_KEEPINTVL %d seconds",
           get_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    putlog(LOG_NETWORK, "System Default TCP_KEEPCNT %d probes",
           get_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT));
    // Keepalive timers change only for positive settings, and each new value is read back so the
    // log shows what the kernel accepted.
    if (TCP_KEEPIDLE_TIME > 0) {
        net_set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
        putlog(LOG_NETWORK, "Changed TCP_KEEPIDLE to %d seconds",
               get_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    }
    if (TCP_KEEPINTVL_TIME > 0) {
        net_set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
        putlog(LOG_NETWORK, "Changed TCP_KEEPINTVL to %d seconds",
               get_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL));
        net_set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
        putlog(LOG_NETWORK, "Changed TCP_KEEPCNT to %d probes",
               get_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT));
    }

    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    // An empty address binds INADDR_ANY through the comma expression. Any other text must be an
    // IPv4 literal: a host name makes inet_pton fail and the listener is refused.
    bool parsed = address.empty() ? (local.sin_addr.s_addr = htonl(INADDR_ANY), true)
                                  : inet_pton(AF_INET, address.c_str(), &local.sin_addr) == 1;
    // The checks short-circuit in order, so a bad address or port closes the socket before bind or
    // listen is tried. A port of 0 is refused rather than left to the kernel to pick.
    if (!parsed || port <= 0 || port > 65535 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) != 0 ||
        listen(fd, backlog) != 0) {
        close(fd);
        putlog(LOG_ERRORS | LOG_NETWORK, "failed to bind to %s:%d", shown, port);
        return -1;
    }
    // Every event loop watches the listener; the loops a new client did not
    // go to must find nothing to accept rather than block.
    net_blocking(fd, false);
    // The slot is filled only after bind and listen succeed, so a failed attempt leaves it free
    // for the next call.
    socklist[index].active = 1;
    socklist[index].fd = fd;
    socklist[index].port = port;
    socklist[index].address = address;
    putlog(LOG_NETWORK, "listening on %s:%d", shown, port);
    return index;
}

void net_listen_closeall() {
    HeldLock guard(listeners_lock);
    for (Listener &entry : socklist) {
        if (!entry.active) continue;
        close(entry.fd);
        entry = Listener{};
    }
}

void net_listen_close(int fd) {
    HeldLock guard(listeners_lock);
    for (Listener &entry : socklist) {
        // Every slot holding fd is closed and reset; a second call for the same fd finds no match
        // and does nothing.
        if (!entry.active || entry.fd != fd) continue;
        close(entry.fd);
        entry = Listener{};
    }
}

int net_listen_count() {
    HeldLock guard(listeners_lock);
    int count = 0;
    for (const Listener &entry : socklist) count += entry.active;
    return count;
}

std::vector<ListenerSocket> net_listeners() {
    std::vector<ListenerSocket> active;
    HeldLock guard(listeners_lock);
    for (const Listener &entry : socklist) {
        if (!entry.active) break;
        active.push_back({entry.fd, entry.port});
    }
    return active;
}

std::optional<AcceptedClient> net_accept_client(const ListenerSocket &listener) {
    // The loop repeats only when a client was accepted but one of its addresses could not be read.
    // That descriptor is closed and the next waiting client is tried.
    for (;;) {
        struct sockaddr_in peer = {};
        socklen_t peer_length = sizeof(peer);
        // peer is a sockaddr_in, matching the IPv4 listeners that net_listen creates.
        int fd = s_accept(listener.fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_length);
        if (fd == -1) {
            int error = errno;
            // Another loop took the client first, or it left the queue.
            if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED)
                return std::nullopt;
            // ENOTSOCK returns without a line here; other errors are logged here as well as in
            // s_accept.
            if (error != ENOTSOCK)
                putlog(LOG_ERRORS | LOG_NETWORK,
                       "[system: accept:%d:%s], in %s, failed to accept a new connection", error,
                       strerror(error), "net_accept");
            // Still out of descriptors after freeing the pools: the waiting
            // client stays queued, so pause rather than spin on it.
            if (out_of_descriptors(error)) p_sleep_ms(100);
            return std::nullopt;
        }
        char peer_text[INET_ADDRSTRLEN] = "";
        if (!inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof(peer_text)) || !peer_text[0]) {
            putlog(LOG_NETWORK, "client ip identification failed");
            close(fd);
            continue;
        }
        struct sockaddr_in local = {};
        socklen_t local_length = sizeof(local);
        // getsockname gives the local address the client reached, which on a wildcard listener
        // tells which interface it arrived on.
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &local_length) != 0) {
            putlog(LOG_ERRORS | LOG_NETWORK,
                   "[system: getsockname:%d:%s], in %s, problem in accepting a new connection",
                   errno, strerror(errno), "net_accept");
            close(fd);
            continue;
        }
        char local_text[INET_ADDRSTRLEN] = "";
        if (!inet_ntop(AF_INET, &local.sin_addr, local_text, sizeof(local_text)) ||
            !local_text[0]) {
            putlog(LOG_NETWORK, "interface ip identification failed");
            close(fd);
            continue;
        }
        // Ownership of fd passes to the caller; nothing here closes it after a successful return.
        return AcceptedClient{fd, listener.port, peer_text, ntohs(peer.sin_port), local_text};
    }
}

// ---------------------------------------------------------------- connect

int net_connect(const std::string &host, int port, in_addr_t local, int seconds) {
    // Every failure path goes through this lambda, so a failed connect drops the host's cached
    // address and the next attempt resolves it again.
    auto failed = [&host](int code) {
        if (!host.empty()) net_dns_purge(host);
        statincr(NetworkCounter::FailedConnections);
        performance_count(&PerformanceLog::set_connection_fail, 1);
        return code;
    };
    // An empty host or a port outside 1..65535 returns NET_CONNECT_BADARGS; an empty host skips
    // the purge.
    if (host.empty() || port <= 0 || port > 65535) return failed(NET_CONNECT_BADARGS);
    // An IPv6 literal is connected to as it stands; names resolve to IPv4.
    struct sockaddr_storage to = {};
    socklen_t to_length;
    struct in6_addr v6;
    // IPv6 literals bypass DNS. Anything else, including an IPv4 literal, goes through net_dns,
    // which returns dotted addresses without a lookup.
    if (is_ipv6_address(host, &v6)) {
        auto &address = reinterpret_cast<struct sockaddr_in6 &>(to);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = v6;
        to_length = sizeof(address);
    } else {
        std::unique_ptr<HOSTENT> resolved = net_dns(host);
        if (!resolved) {
            statincr(NetworkCounter::DnsFailures);
            return failed(NET_CONNECT_NODNS);
        }
        auto &address = reinterpret_cast<struct sockaddr_in &>(to);
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr = resolved->address;
        to_length = sizeof(address);
    }
    int fd = s_socket(to.ss_family, SOCK_STREAM, 0);
    if (fd == -1) return failed(NET_CONNECT_FAILED);

    net_set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    net_set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // Halves are passed for the same reason as in request_buffer; unlike the listener, the granted
    // sizes are not read back.
    if (RCV_BUF > 0) net_set_int_option(fd, SOL_SOCKET, SO_RCVBUF, RCV_BUF / 2);
    if (SND_BUF > 0) net_set_int_option(fd, SOL_SOCKET, SO_SNDBUF, SND_BUF / 2);
    if (TCP_KEEPIDLE_TIME > 0) net_set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
    if (TCP_KEEPINTVL_TIME > 0)
        net_set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
    if (TCP_KEEPCNT_COUNTS > 0)
        net_set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
    // Non-blocking before connect, so connect returns EINPROGRESS and the wait below is bounded by
    // poll.
    net_blocking(fd, false);

    // The source address applies only to IPv4 destinations. A failed bind is logged, but the
    // connect still proceeds and the kernel picks the source.
    if (local != 0 && to.ss_family == AF_INET) {
        struct sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = local;
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&from), sizeof(from)) != 0) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
            putlog(LOG_ERRORS | LOG_NETWORK, "failed to bind on %s for outgoing connection", text);
        }
    }

    if (connect(fd, reinterpret_cast<struct sockaddr *>(&to), to_length) != 0) {
        if (errno != EINPROGRESS) {
            putlog(LOG_ERRORS | LOG_NETWORK, "%s %s:%s", "net_connect", host.c_str(),
                   wsa_strerror(errno));
            close(fd);
            return failed(NET_CONNECT_FAILED);
        }
        putlog(LOG_DEBUGGING | LOG_NETWORK, "%s %s:%s", "net_connect", host.c_str(),
               wsa_strerror(errno));
        bool connected = false;
        for (;;) {
            struct pollfd watch = {fd, POLLOUT, 0};
            // A negative seconds value waits without limit, and 5 becomes 5000 ms. A time-out (0)
            // or any other poll error leaves connected false.
            int ready = p_poll(&watch, 1, seconds < 0 ? -1 : seconds * 1000);
            if (ready > 0) {
                // Writability alone is not success: net_get_error reads the socket's pending
                // error, and only 0 counts as connected.
                connected = net_get_error(fd, "net_connect", __LINE__) == 0;
                break;
            }
            if (ready < 0 && (errno == EINTR || errno == EINPROGRESS)) {
                putlog(LOG_ERRORS | LOG_NETWORK, "%s: %s poll[%d]: %s", "net_connect", host.c_str(),
                       ready, wsa_strerror(errno));
                continue;
            }
            break;
        }
        if (!connected) {
            putlog(LOG_ERRORS | LOG_NETWORK, "%s: failed to %s", "net_connect", host.c_str());
            close(fd);
            return failed(NET_CONNECT_FAILED);
        }
    }
    // On an event loop the descriptor stays non-blocking (util/wait.h).
    if (!on_event_loop()) net_blocking(fd, true);
    putlog(LOG_DEBUGGING | LOG_NETWORK, "%s: successful [fd:%d] to %s:%d", "net_connect", fd,
           host.c_str(), port);
    statincr(NetworkCounter::SuccessfulConnections);
    performance_count(&PerformanceLog::set_new_connection, 1);
    return fd;
}

// A local address of 0 skips the source bind in the full overload, and the two-argument form also
// waits without limit.
int net_connect(const std::string &host, int port, int seconds) {
    return net_connect(host, port, 0, seconds);
}

int net_connect(const std::string &host, int port) {
    return net_connect(host, port, 0, -1);
}

// ---------------------------------------------------------------- DNS

DNS_CACHE *dns_cache() {
    // Once configured, the global cache is used. Before that, a single standalone cache is created
    // on first use, and names stored in it are not seen after global->dnscache is set.
    if (global && global->dnscache) return global->dnscache;
    static DNS_CACHE *standalone = new DNS_CACHE;  // before config() and in tests
    return standalone;
}

DnsAnswer p_gethostbyname(const std::string &host) {
    // The resolver may wait seconds for a name server: it runs on the
    // offload pool.
    DnsAnswer answer;
    // The answer starts as Failed with this reason, and it stays that way if offload_or_skip does
    // not run the lambda.
    answer.reason = "no resolver thread";
    offload_or_skip(OffloadKind::Dns, [&host, &answer] {
        struct addrinfo hints = {};
        // AF_INET limits results to IPv4, and only the first address of the list is kept.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *found = nullptr;
        int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (error == 0 && found) {
            answer.outcome = DnsOutcome::Found;
            answer.address = reinterpret_cast<struct sockaddr_in *>(found->ai_addr)->sin_addr;
            answer.reason.clear();
        } else {
            // EAI_NONAME, EAI_NODATA, EAI_ADDRFAMILY and a success with no list count as NoName;
            // other errors, such as EAI_AGAIN, count as Failed.
            bool absent = error == EAI_NONAME || error == EAI_NODATA || error == EAI_ADDRFAMILY ||
                          (error == 0 && !found);
            answer.outcome = absent ? DnsOutcome::NoName : DnsOutcome::Failed;
            answer.reason = error == 0 ? "no address" : gai_strerror(error);
        }
        if (found) freeaddrinfo(found);
    });
    return answer;
}

DnsAnswer net_dns_lookup(const std::string &host) {
    DnsAnswer answer;
    // Dotted addresses are answered directly and never enter the cache.
    if (is_dotted_address(host, &answer.address)) {
        answer.outcome = DnsOutcome::Found;
        return answer;
    }
    if (host.empty()) {
        answer.outcome = DnsOutcome::NoName;
        answer.reason = "no name";
        return answer;
    }
    std::string name = lower(host);
    // Names longer than DNS_NAME_MAX (511) are resolved on every call and never stored.
    bool cacheable = name.size() <= DNS_NAME_MAX;
    DNS_CACHE *cache = dns_cache();
    if (cacheable) {
        HeldLock guard(cache->lock);
        if (HASH_ENTRY<std::string> *entry = hash_search(cache->table.get(), name)) {
            // An entry is used only while younger than DNS_CACHE_TTL. Stored at clock 1000, it
            // hits through 1359; at 1360 it is purged under the same lock and the name is looked
            // up again.
            if (clock_now() - entry->time < DNS_CACHE_TTL) {
                answer.outcome = DnsOutcome::Found;
                // The cache holds the address as text, so a hit parses it back.
                inet_pton(AF_INET, entry->data->c_str(), &answer.address);
                performance_count(&PerformanceLog::set_dns_hit, 1);
                statincr(NetworkCounter::DnsCacheHit);
                putlog(LOG_DEBUGGING | LOG_NETWORK, "DNS: cache: hit: %s -> %s", name.c_str(),
                       entry->data->c_str());
                return answer;
            }
            hash_purge(cache->table.get(), name);
        }
    }
    // No lock while the resolver works: a slow lookup must not hold up the
    // names other threads want.
    answer = p_gethostbyname(name);
    // Failures are not cached, so a missing name goes to the resolver on every call.
    if (answer.outcome != DnsOutcome::Found) {
        performance_count(&PerformanceLog::set_dns_fail, 1);
        return answer;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &answer.address, text, sizeof(text));
    if (cacheable) {
        HeldLock guard(cache->lock);
        // A newer lookup replaces the old entry.
        hash_replace(cache->table.get(), name, std::make_unique<std::string>(text))->time =
            clock_now();
    }
    performance_count(&PerformanceLog::set_dns_miss, 1);
    statincr(NetworkCounter::DnsCacheMiss);
    putlog(LOG_DEBUGGING | LOG_NETWORK, "DNS: cache: insert: %s -> %s", name.c_str(), text);
    return answer;
}

std::unique_ptr<HOSTENT> net_dns(const std::string &host) {
    DnsAnswer answer = net_dns_lookup(host);
    if (answer.outcome != DnsOutcome::Found) {
        // Only this wrapper logs a failed lookup; net_dns_lookup stays silent.
        if (!host.empty()) putlog(LOG_ERRORS, "DNS: failed: %s", lower(host).c_str());
        return nullptr;
    }
    auto result = std::make_unique<HOSTENT>();
    result->address = answer.address;
    return result;
}

void net_dns_purge(const std::string &host) {
    struct in_addr dotted;
    // Dotted addresses are never cached, so there is nothing to remove. The name is lower-cased to
    // match the key net_dns_lookup stored.
    if (host.empty() || is_dotted_address(host, &dotted)) return;
    DNS_CACHE *cache = dns_cache();
    {
        HeldLock guard(cache->lock);
        hash_purge(cache->table.get(), lower(host));
    }
    putlog(LOG_NETWORK, "purged dns: %s", host.c_str());
}

// Runs from a timer. hash_expire applies the same DNS_CACHE_TTL that lookups use, so names nobody
// asks for again do not stay in the table.
void dnscache_clean(void *) {
    DNS_CACHE *cache = dns_cache();
    HeldLock guard(cache->lock);
    hash_expire(cache->table.get(), DNS_CACHE_TTL);
}

// ---------------------------------------------------------------- exhaustion

int s_socket(int domain, int type, int protocol) {
    // SOCK_CLOEXEC sets close-on-exec as part of creating the socket, with no window before a
    // separate fcntl.
    int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
    // Only descriptor exhaustion triggers recovery, with one retry. A second failure is logged and
    // -1 returned.
    if (fd == -1 && out_of_descriptors(errno)) {
        fd_failure();
        fd = socket(domain, type | SOCK_CLOEXEC, protocol);
        if (fd == -1)
            putlog(LOG_ERRORS | LOG_NETWORK, "%s: [system: socket:%d:%s] unable to create socket",
                   "s_socket", errno, strerror(errno));
    }
    return fd;
}

int s_accept(int fd, struct sockaddr *address, socklen_t *length) {
    // Sockets on an event loop never block: made so at once, not by fcntl.
    int flags = SOCK_CLOEXEC | (on_event_loop() ? SOCK_NONBLOCK : 0);
    // Same single retry after fd_failure as in s_socket.
    int accepted = accept4(fd, address, length, flags);
    if (accepted == -1 && out_of_descriptors(errno)) {
        fd_failure();
        accepted = accept4(fd, address, length, flags);
    }
    // A non-blocking listener with nobody waiting is no failure.
    if (accepted == -1 && errno != ENOTSOCK && errno != EAGAIN && errno != EWOULDBLOCK) {
        int error = errno;
        putlog(LOG_ERRORS | LOG_NETWORK,
               "[system: accept:%d:%s], in %s, unable to connect on a socket", error,
               strerror(error), "s_accept");
        // errno is saved before putlog and restored after, so callers such as net_accept_client
        // still see the accept error.
        errno = error;
    }
    return accepted;
}

int s_open(const char *path, int flags, mode_t mode) {
    int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd == -1 && out_of_descriptors(errno)) {
        fd_failure();
        fd = open(path, flags | O_CLOEXEC, mode);
        if (fd == -1)
            putlog(LOG_ERRORS, "%s: [system: open:%d:%s] failed to open file %s", "s_open", errno,
                   strerror(errno), path);
    }
    return fd;
}

int s_open64(const char *path, int flags, mode_t mode) {
    // O_LARGEFILE permits files whose size does not fit a 32-bit off_t.
    int fd = open(path, flags | O_CLOEXEC | O_LARGEFILE, mode);
    if (fd == -1 && out_of_descriptors(errno)) {
        fd_failure();
        fd = open(path, flags | O_CLOEXEC | O_LARGEFILE, mode);
        if (fd == -1)
            putlog(LOG_ERRORS, "[system: open64:%d:%s], in %s, failed to open file %s", errno,
                   strerror(errno), "s_open64", path);
    }
    return fd;
}

FILE *s_fopen(const char *path, const char *mode) {
    // The "e" suffix is the glibc fopen flag for close-on-exec: "r" becomes "re".
    std::string with_cloexec = std::string(mode) + "e";
    FILE *file = fopen(path, with_cloexec.c_str());
    if (!file && out_of_descriptors(errno)) {
        fd_failure();
        file = fopen(path, with_cloexec.c_str());
        if (!file)
            putlog(LOG_ERRORS, "[system: fopen:%d:%s], in %s, unable to open file", errno,
                   strerror(errno), "s_fopen");
    }
    return file;
}

DIR *s_opendir(const char *path) {
    DIR *directory = opendir(path);  // opendir sets close-on-exec itself
    if (!directory && out_of_descriptors(errno)) {
        fd_failure();
        directory = opendir(path);
        if (!directory)
            putlog(LOG_ERRORS, "[system: opendir:%d:%s], in %s, unable to open directory", errno,
                   strerror(errno), "s_opendir");
    }
    return directory;
}

namespace {
// Stored with release and loaded with acquire, so a thread that sees the pointer may call it
// without a lock. It stays null until fd_failure_install runs.
std::atomic<void (*)()> pooled_clients_free{nullptr};
}  // namespace

void fd_failure_install(void (*free_pooled_clients)()) {
    pooled_clients_free.store(free_pooled_clients, std::memory_order_release);
}

void fd_failure() {
    putlog(LOG_ERRORS | LOG_NETWORK,
           "failure opening file descriptor, attempting to free resources");
    // Without global nothing is freed, but the s_ wrappers still make their single retry.
    if (!global) return;
    // Client connections are released first, through the installed callback when there is one, and
    // then the upstream pool.
    if (void (*free_clients)() = pooled_clients_free.load(std::memory_order_acquire))
        free_clients();
    if (global->serverpool) global->serverpool->Clean(1);
}

void server_pool_failure() {
    putlog(LOG_ERRORS | LOG_NETWORK, "flushing outbound connections, attempting to free resources");
    if (global && global->serverpool) global->serverpool->Clean(1);
}

int create_recursive_directory(const std::string &path) {
    // Each prefix ending before a '/' is created in turn, then the whole path: "/a/b/c" makes
    // "/a", "/a/b" and "/a/b/c". An empty path creates nothing and returns 1.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string level = path.substr(0, slash);
        // EEXIST counts as success, so existing levels are passed over and a repeated call returns
        // 1.
        if (!level.empty() && mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) {
            putlog(LOG_ERRORS, "[system: mkdir:%d:%s], in %s, failed to create directory %s", errno,
                   strerror(errno), "create_recursive_directory", level.c_str());
            return -1;
        }
        if (slash == std::string::npos) break;
    }
    return 1;
}
