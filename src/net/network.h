// The layer over the system's sockets: listeners, accepting clients,
// outbound connects with the DNS cache, socket options and recovery from
// descriptor exhaustion. Everything is blocking I/O
// with poll-based time-outs; every descriptor is close-on-exec.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>

#include "net/fd.h"
#include "util/hash.h"

// Listener table size.
constexpr int MAX_LISTENERS = 20;
// Seconds a DNS cache entry is believed.
constexpr time_t DNS_CACHE_TTL = 360;
// Longest host name the DNS cache keeps.
constexpr size_t DNS_NAME_MAX = 511;

// Result codes of net_connect (besides a descriptor >= 0).
constexpr int NET_CONNECT_BADARGS = -1;
constexpr int NET_CONNECT_FAILED = -2;
constexpr int NET_CONNECT_NODNS = -3;

// A resolved IPv4 address.
struct HOSTENT {
    struct in_addr address;
    int length = 4;
};

// Buckets of the DNS cache table.
constexpr int DNS_CACHE_BUCKETS = 8111;

// The DNS cache: lower-cased host name -> one IPv4 address in text form,
// stamped with the time it was stored (clock_now()). Guarded by its own
// mutex; the name lookup itself runs without it, so the later of two
// concurrent lookups of a name replaces the earlier entry.
struct DNS_CACHE {
    std::mutex lock;
    std::unique_ptr<HASH_TABLE<std::string>> table = hash_create<std::string>(DNS_CACHE_BUCKETS);
};

// Listening and accepting.
void net_init();
// Opens one listener in the first unused entry; returns its index or -1.
int net_listen(int port, const std::string &address);
void net_listen_closeall();
// Closes the listener on descriptor `fd`, if it is still open.
void net_listen_close(int fd);
// Number of active listeners (tests and the interface).
int net_listen_count();
// An open listener: its descriptor (non-blocking) and port.
struct ListenerSocket {
    int fd;
    int port;
};
std::vector<ListenerSocket> net_listeners();
// A client taken from a listen queue: its descriptor (the caller owns it),
// the listener's port and both ends' addresses.
struct AcceptedClient {
    int fd = -1;
    int port = 0;
    std::string ip;  // client address
    int client_port = 0;
    std::string interface;  // local address the client connected to
};
// Accepts one waiting client on `listener`; none when none is waiting (or
// after a failure, which is logged).
std::optional<AcceptedClient> net_accept_client(const ListenerSocket &listener);

// Connects to host:port, from `local` when not 0 (network byte order; an
// IPv4 source only), waiting at most `seconds` (-1: no limit). `host` is a
// name or IPv4 address (resolved to IPv4) or an IPv6 literal, bare or in
// brackets. Returns a blocking descriptor or
// NET_CONNECT_BADARGS, NET_CONNECT_FAILED or NET_CONNECT_NODNS; every failure
// purges the host from the DNS cache.
int net_connect(const std::string &host, int port, in_addr_t local, int seconds);
int net_connect(const std::string &host, int port, int seconds);
int net_connect(const std::string &host, int port);

// DNS.
// Resolves a host name (through the cache) or a dotted address (directly).
// Returns null when the name does not resolve (logged).
std::unique_ptr<HOSTENT> net_dns(const std::string &host);

// What one name lookup found.
enum class DnsOutcome {
    Found,   // an IPv4 address
    NoName,  // the name does not exist, or has no IPv4 address
    Failed,  // the resolver failed or did not answer in time
};
struct DnsAnswer {
    DnsOutcome outcome = DnsOutcome::Failed;
    struct in_addr address {};
    std::string reason;  // why there is no address (the resolver's words)
};
// As net_dns, through the same cache, but tells a name that does not exist
// from a resolver that failed, and logs nothing: for callers to whom a
// missing name is an ordinary answer.
DnsAnswer net_dns_lookup(const std::string &host);
void net_dns_purge(const std::string &host);
// Timer function: removes entries older than DNS_CACHE_TTL.
void dnscache_clean(void *unused = nullptr);
// Thread-safe lookup of the first IPv4 address of a name, without the cache;
// the resolver runs on the offload pool, so no lock may be held.
DnsAnswer p_gethostbyname(const std::string &host);
// The process's DNS cache (global's, or a private one before config()).
DNS_CACHE *dns_cache();

// Descriptor-exhaustion wrappers: on ENFILE/EMFILE free pooled connections
// once and retry. All open close-on-exec.
int s_socket(int domain, int type, int protocol);
int s_accept(int fd, struct sockaddr *address, socklen_t *length);
int s_open(const char *path, int flags, mode_t mode = 0);
int s_open64(const char *path, int flags, mode_t mode = 0);
FILE *s_fopen(const char *path, const char *mode);
DIR *s_opendir(const char *path);

// Frees pooled client and upstream connections when descriptors run out:
// the clients through what start-up installs (the client pool stands
// above this module), then the upstream sockets.
void fd_failure();
void fd_failure_install(void (*free_pooled_clients)());
void server_pool_failure();

// Creates every level of an absolute path (mode 0755). Returns 1, or -1.
int create_recursive_directory(const std::string &path);
