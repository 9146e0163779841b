// Upstream forwarding: the "forward" section's rules choose, per request, an
// upstream proxy (HTTP parent, SOCKS4, SOCKS5, or an HTTP parent used through
// CONNECT) and its credentials. Among the rules that fit, ICP queries (peers
// that have the object win) or CARP hashing over the member proxies decide.
// The ICP server answers other proxies' queries about this cache.
//
// Loops: a rule that names this proxy (its name, or a local address at one
// of its listening ports) is never chosen, and requests sent to a parent
// always carry this proxy's Via entry (http/protocol.cpp), so a request
// coming back is refused at the first proxy that sees its own name.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/rule_head.h"
#include "config/rulevalues.h"
#include "config/section.h"

struct CONNECTION_T;

// One forwarding rule.
struct Forward : RuleHead {
    explicit Forward(const Item &item);
    std::string proxy;  // empty: the request goes direct
    std::string username, password, domain;
    int port = -1;      // -1: 443 for type 3, else 3128
    int peertype = 0;   // 0 plain parent, 1 ICP parent, 2 ICP sibling
    int peerport = 0;   // UDP port of the peer's ICP service
    int type = 0;       // becomes the connection's proxy_type
    int protocols = 0;  // 0x1 http, 0x2 ftp, 0x4 CONNECT
    // Time of the peer's last failure (no ICP answer; for a CARP member, a
    // refused or timed-out connect), 0 while it counts as up. Shared by
    // every request that holds the rule.
    std::atomic<time_t> status{0};
};

constexpr int PEER_PLAIN = 0;
constexpr int PEER_ICP_PARENT = 1;
constexpr int PEER_ICP_SIBLING = 2;

// A rule that fits the request, with what the choice among them found.
struct ProxyCandidate {
    std::shared_ptr<Forward> rule;
    uint32_t priority = 0;
    uint32_t number = 0;  // request number of the ICP query sent to the peer
    int reply = -1;       // ICP opcode of its answer; ICP_NO_REPLY: none yet; -1: not queried
};

// ICP (RFC 2186). Queries go out as version 2, the version of the RFC:
// squid 5 dies on a version 3 query.
constexpr int ICP_VERSION = 2;
// The versions read: 2 (RFC 2186) and 3, whose layout is the same.
constexpr bool icp_version_known(int version) {
    return version == 2 || version == 3;
}
constexpr int ICP_OP_INVALID = 0;
constexpr int ICP_OP_QUERY = 1;
constexpr int ICP_OP_HIT = 2;
constexpr int ICP_OP_MISS = 3;
constexpr int ICP_OP_ERR = 4;
constexpr int ICP_NO_REPLY = 255;
constexpr size_t ICP_HEADER_SIZE = 20;
constexpr size_t ICP_MESSAGE_MAX = 65546;
// A peer that did not answer (a CARP member that refused or timed out the
// connect) is left out of queries (the array) this long.
constexpr time_t ICP_FAILED_SKIP = 30;

struct IcpPacket {
    int opcode = 0;
    int version = ICP_VERSION;
    uint32_t number = 0;
    uint32_t options = 0, option_data = 0;
    uint32_t sender = 0;     // network byte order
    uint32_t requester = 0;  // network byte order; queries only
    std::string url;
};

const char *icp_opcode_name(int opcode);
// The datagram of a packet: a query carries the requester address before
// the URL.
std::string icp_packet_build(const IcpPacket &packet);
// Reads one datagram. Null (with the reason in `*why`) when it is shorter
// than a header, its length field disagrees with its size, its version is
// not one of icp_version_known, or a query or reply lacks its NUL-terminated
// URL.
std::optional<IcpPacket> icp_packet_parse(std::string_view datagram, const char **why = nullptr);

// The CARP hash of `url` for the member `name` (signed bytes, unsigned
// 32-bit arithmetic), modulo `modulus` when not 0. Every member computes the
// same value, which is what makes them agree.
uint32_t carp_hash(std::string_view url, std::string_view name, uint32_t modulus = 0);

// This proxy's name: option -H, else what start-up hands in (the general
// section's host name).
extern std::function<std::string()> forward_hostname;
std::string forward_own_name();
// The name of this proxy's Via entries: its own name and a random token drawn
// at start. It does not depend on the address a request reached this proxy
// at, so a request that comes round again is known on its first lap.
std::string via_own_name();
// True when `via` holds an entry this process wrote.
bool via_names_this_proxy(std::string_view via);

class ForwardSection : public Section {
  public:
    ForwardSection();
    void update() override;
    // Chooses the upstream of the request: sets proxy_type, proxy_host,
    // proxy_port and the credentials, or leaves proxy_type direct. Returns 0.
    int forward_do(CONNECTION_T *connection);
    // The chosen candidate, or null (direct); sets the log's peer code.
    // Works without the section lock (ICP waits happen here).
    const ProxyCandidate *proxy_select(CONNECTION_T *connection,
                                       std::vector<ProxyCandidate> &candidates, bool carp,
                                       uint32_t modulus);
    void peer_select_icp(CONNECTION_T *connection, std::vector<ProxyCandidate> &candidates);
    void peer_select_carp(CONNECTION_T *connection, std::vector<ProxyCandidate> &candidates,
                          uint32_t modulus);
    // Notes that the parent at host:port refused or did not take a connect
    // made for a CARP choice: the member is left out of the array for
    // ICP_FAILED_SKIP seconds, its share going to the next member by hash.
    void member_failed(const std::string &host, int port);
    // True when the ICP server may answer `address` (dotted IPv4): a peer
    // named in the rules, or an address of the allow-list setting.
    bool icp_peer_allowed(const std::string &address);

  private:
    const int *enabled = nullptr;
    const int *carp = nullptr;
    const Field *carpmodulus = nullptr;
    const Field *icpallow = nullptr;
    std::vector<std::shared_ptr<Forward>> rules;  // guarded by the section lock
    std::vector<in_addr_t> peer_addresses;        // ICP peers given as addresses
};

extern ForwardSection *forward_section;

// The ICP server: answers queries about this cache on the cache section's
// ICP port until the process ends. Returns at once when the port is 0.
void icp_thread();
