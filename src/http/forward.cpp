/*
 * Decides, for each proxied request, whether it goes direct or through one of the configured peer
 * proxies, and answers other caches' ICP queries about this cache. forward_do filters the
 * forwarding rules into candidates under the section's read lock. proxy_select then ranks them by
 * CARP hash (peer_select_carp) or by ICP replies (peer_select_icp) and writes the chosen peer's
 * host, port and credentials into the request state. Outgoing ICP queries share one UDP socket
 * owned by IcpQueries, whose receiver thread files the replies; icp_thread is a separate server
 * loop on the configured ICP port. A peer that fails is stamped with the time in its rule's status
 * and left out for ICP_FAILED_SKIP seconds.
 */
#include "http/forward.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "cache/cache.h"
#include "config/fields/cache.h"
#include "config/fields/forward.h"
#include "http/connection_t.h"
#include "log/log.h"
#include "net/global_t.h"
#include "net/network.h"
#include "util/clock.h"
#include "util/held_lock.h"
#include "util/settings.h"
#include "util/text.h"
#include "util/url.h"
#include "util/wait.h"
#include "util/wait_queue.h"

// Set elsewhere; icp_thread checks it for null before use, since queries may arrive before or
// without a forward section.
ForwardSection *forward_section = nullptr;
// Consulted by forward_own_name only when proxyhost is empty; if it is unset too, the own name is
// empty.
std::function<std::string()> forward_hostname;

namespace {

// ICP time-out when no cache section says otherwise, in milliseconds.
constexpr int ICP_TIMEOUT_DEFAULT = 2000;

// Bits of rule.protocols: 0x1 http, 0x2 ftp, 0x4 CONNECT. CONNECT is tested first, so a CONNECT
// needs bit 0x4 whatever its proto says. Any other protocol passes every rule.
bool protocol_allowed(const Forward &rule, const HEADER &request) {
    if (request.type == HEADER_CONNECT) return rule.protocols & 0x4;
    if (strcasecmp(request.proto.c_str(), "http") == 0) return rule.protocols & 0x1;
    if (strcasecmp(request.proto.c_str(), "ftp") == 0) return rule.protocols & 0x2;
    return true;
}

// True when `proxy` at `port` is this proxy itself: its own name, or a local
// address (or the one the client reached) at one of its listening ports.
bool names_this_proxy(const Forward &rule, int port, const std::string &own,
                      const CONNECTION_T *connection) {
    // An empty own name never matches, so an unnamed proxy is recognised only by address.
    if (!own.empty() && rule.proxy == own) return true;
    // Maps only the literal name "localhost"; other host names are never resolved here and can
    // only match by the own-name test.
    std::string proxy = rule.proxy == "localhost" ? "127.0.0.1" : rule.proxy;
    for (const ListenerSocket &listener : net_listeners()) {
        if (listener.port != port) continue;
        sockaddr_in bound{};
        socklen_t length = sizeof(bound);
        // A listener whose bound address cannot be read is skipped rather than counted as a match.
        if (getsockname(listener.fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0) continue;
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &bound.sin_addr, address, sizeof(address));
        if (proxy == address) return true;
        // A listener on every address is reached at any local one.
        if (bound.sin_addr.s_addr == htonl(INADDR_ANY) &&
            (proxy.starts_with("127.") || proxy == "0.0.0.0" ||
             (!connection->interface.empty() && proxy == connection->interface)))
            return true;
    }
    // Reached when no listener on `port` matches, including when nothing listens on that port at
    // all.
    return false;
}

// A rule port of -1 means unset. The fallback is 443 for rule type 3 and 3128 otherwise, so an
// unset port on a type-2 rule gives 3128.
int default_port(const Forward &rule) {
    return rule.port != -1 ? rule.port : rule.type == 3 ? 443 : 3128;
}

// Called here only with 19 and 21, within 1..31, where both shifts stay below the 32-bit width.
uint32_t rotl(uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

// Adds each byte, as a signed char, the way every CARP member does.
uint32_t carp_string_hash(std::string_view text) {
    // Example: for "a", hash starts at 0, rotl(0,19) is 0, plus 97 gives 97. A byte such as 0xE9
    // is sign-extended first, adding 0xFFFFFFE9.
    uint32_t hash = 0;
    for (char c : text)
        hash += rotl(hash, 19) +
                static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    return hash;
}

uint32_t random_number() {
    uint32_t number;
    // A short or failed getrandom read falls through to the per-thread generator rather than
    // blocking or retrying.
    if (getrandom(&number, sizeof(number), 0) == sizeof(number)) return number;
    // Drawn from with no wait in between.
    static thread_local std::mt19937 fallback(std::random_device{}());
    return fallback();
}

int icp_timeout_ms() {
    // With no cache section, a zero or negative setting, the wait is 2000 ms.
    if (!cache_section) return ICP_TIMEOUT_DEFAULT;
    SectionReadLock lock(*cache_section);
    int value = cache_section->field_get(CACHE_ICPTIMEOUT).value;
    return value > 0 ? value : ICP_TIMEOUT_DEFAULT;
}

std::optional<in_addr_t> peer_address(const std::string &host) {
    in_addr address{};
    // A dotted IPv4 literal is used as is; only other names go to DNS, and then only when the
    // global DNS cache exists.
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) return address.s_addr;
    if (!global || !global->dnscache) return std::nullopt;
    std::unique_ptr<HOSTENT> resolved = net_dns(host);
    if (!resolved) return std::nullopt;
    // Returned in network byte order, ready for sockaddr_in.sin_addr.
    return resolved->address.s_addr;
}

// The ICP queries of every request go out on one UDP socket; a receiver
// thread files each answer with the query whose request number it carries,
// when it came from the address and port that query went to and wakes the
// waiting requests, so no request has a socket of its own and no lock is
// held while waiting.
class IcpQueries {
  public:
    // One outstanding query: its number, the address it went to, and the first opcode received for
    // it.
    struct Query {
        uint32_t number;
        sockaddr_in peer;
        // Stays ICP_NO_REPLY until file() records an answer; later answers never overwrite it.
        int reply = ICP_NO_REPLY;
    };

    // Sends `packet` to `peer` with a fresh, unpredictable request number.
    // Returns the number, or nullopt when nothing could be sent.
    std::optional<uint32_t> send(IcpPacket packet, const sockaddr_in &peer) {
        // The socket is made lazily on the first send; if that set-up failed, every send returns
        // nullopt.
        int fd = socket_get();
        if (fd < 0) return std::nullopt;
        {
            HeldLock guard(lock);
            // Redraws until the number is unused, so two live queries never share a number and
            // replies cannot be filed to the wrong one.
            do {
                packet.number = random_number();
            } while (queries.count(packet.number));
            // Registered before sending, so a reply that beats sendto's return still finds its
            // entry.
            queries[packet.number] = Query{packet.number, peer};
        }
        std::string datagram = icp_packet_build(packet);
        if (sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr *>(&peer), sizeof(peer)) < 0) {
            // A query that never left must not stay in the map or keep its number reserved.
            forget(packet.number);
            return std::nullopt;
        }
        return packet.number;
    }

    // The opcode answered to query `number` so far.
    int reply(uint32_t number) {
        // A forgotten or never-issued number reads as ICP_NO_REPLY.
        HeldLock guard(lock);
        auto found = queries.find(number);
        return found == queries.end() ? ICP_NO_REPLY : found->second.reply;
    }

    // Callers must forget every number send returned, or its entry stays in the map.
    void forget(uint32_t number) {
        HeldLock guard(lock);
        queries.erase(number);
    }

    // Take a ticket before looking at the replies, then wait with it: a
    // reply filed in between is not missed.
    uint64_t ticket() { return arrived.ticket(); }
    // Returns once a reply has been filed after `ticket` was taken, or when timeout_ms passes.
    void wait(uint64_t ticket, int timeout_ms) { arrived.wait(ticket, timeout_ms); }

  private:
    int socket_get() {
        // Runs once per process; if the socket cannot be made or bound, the once-flag still
        // completes, so fd stays -1 for good.
        std::call_once(started, [this] {
            int made = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // Zero port and address: the kernel picks an ephemeral port on every local address.
            sockaddr_in any{};
            any.sin_family = AF_INET;
            if (made >= 0 && bind(made, reinterpret_cast<sockaddr *>(&any), sizeof(any)) != 0) {
                close(made);
                made = -1;
            }
            if (made < 0) {
                putlog(LOG_ERRORS | LOG_ICP, "failed to open the ICP query socket: %s",
                       strerror(errno));
                return;
            }
            fd = made;
            // Detached: the receiver runs for the life of the process, which is why the object is
            // never destroyed.
            std::thread(&IcpQueries::receive, this).detach();
        });
        return fd;
    }

    void receive() {
        // One buffer reused for every datagram; recvfrom truncates anything longer than
        // ICP_MESSAGE_MAX.
        std::string datagram(ICP_MESSAGE_MAX, '\0');
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            ssize_t got = recvfrom(fd, datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), &length);
            if (got < 0) {
                if (errno == EINTR) continue;
                putlog(LOG_ERRORS | LOG_ICP, "failed to receive ICP packet");
                // The pause keeps a persistent error from turning the loop into a busy spin that
                // floods the log.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            file(std::string_view(datagram.data(), static_cast<size_t>(got)), from);
        }
    }

    void file(std::string_view datagram, const sockaddr_in &from) {
        char address[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address));
        const char *why = nullptr;
        // Malformed packets are logged with the parser's reason and dropped; no waiter is woken.
        std::optional<IcpPacket> packet = icp_packet_parse(datagram, &why);
        if (!packet) {
            putlog(LOG_ERRORS | LOG_ICP, "%s from %s:%d", why, address, ntohs(from.sin_port));
            return;
        }
        putlog(LOG_ICP, "response opcode from %s:%d: %s", address, ntohs(from.sin_port),
               icp_opcode_name(packet->opcode));
        HeldLock guard(lock);
        auto found = queries.find(packet->number);
        // A reply counts only when its number is live and it came from the exact address and port
        // the query was sent to; a QUERY opcode is never taken as an answer.
        if (found == queries.end() || found->second.peer.sin_addr.s_addr != from.sin_addr.s_addr ||
            found->second.peer.sin_port != from.sin_port || packet->opcode == ICP_OP_QUERY) {
            putlog(LOG_ERRORS | LOG_ICP, "received unknown ICP response number from %s:%d", address,
                   ntohs(from.sin_port));
            return;
        }
        // First answer wins: a duplicate or later reply for the same number is ignored but still
        // wakes waiters.
        if (found->second.reply == ICP_NO_REPLY) found->second.reply = packet->opcode;
        arrived.notify_all();
    }

    std::once_flag started;
    int fd = -1;
    std::mutex lock;
    std::map<uint32_t, Query> queries;  // guarded by `lock`
    WaitQueue arrived;                  // woken for every reply filed
};

IcpQueries &icp_queries() {
    // Heap-allocated and never deleted, so exit-time destructors cannot pull the object out from
    // under the receiver thread.
    static IcpQueries *queries = new IcpQueries;  // lives as long as its thread
    return *queries;
}

// The URL as ICP peers key it: without the port when it is the default.
std::string icp_url(const HEADER &request) {
    // Any non-default port keeps the URL exactly as received.
    if (request.port != protocol_port(request.proto)) return request.url;
    std::string url = request.proto + "://" + request.host + request.file;
    // Caps the rebuilt URL at 1023 bytes; a URL kept at 278 is not capped.
    if (url.size() > 1023) url.resize(1023);
    return url;
}

}  // namespace

// Opcodes outside the listed ones, such as 5, log as ICP_OP_UNKNOWN.
const char *icp_opcode_name(int opcode) {
    switch (opcode) {
        case 0:
            return "ICP_OP_INVALID";
        case 1:
            return "ICP_OP_QUERY";
        case 2:
            return "ICP_OP_HIT";
        case 3:
            return "ICP_OP_MISS";
        case 4:
            return "ICP_OP_ERR";
        case 10:
            return "ICP_OP_SECHO";
        case 11:
            return "ICP_OP_DECHO";
        case 21:
            return "ICP_OP_MISS_NOFETCH";
        case 22:
            return "ICP_OP_DENIED";
        case 23:
            return "ICP_OP_HIT_OBJ";
        default:
            return "ICP_OP_UNKNOWN";
    }
}

namespace {

// Writes the four bytes as they lie in memory, so the caller must already have put the value in
// network order.
void put32(std::string &out, uint32_t value_network) {
    out.append(reinterpret_cast<const char *>(&value_network), 4);
}

// Raw copy with no byte-order change; callers apply ntohl where needed and must ensure four bytes
// remain past `at`.
uint32_t get32(std::string_view in, size_t at) {
    uint32_t value;
    memcpy(&value, in.data() + at, 4);
    return value;
}

}  // namespace

// Header layout: opcode byte, version byte, 16-bit total length, then number, options, option data
// and sender as 32-bit fields from offset 4.
std::string icp_packet_build(const IcpPacket &packet) {
    std::string body;
    // Only a QUERY carries the requester address before the URL, copied without conversion as it
    // is already network order.
    if (packet.opcode == ICP_OP_QUERY) put32(body, packet.requester);
    // A QUERY always gets a NUL-terminated URL, even an empty one; other opcodes get one only when
    // a URL is set.
    if (!packet.url.empty() || packet.opcode == ICP_OP_QUERY) {
        body += packet.url;
        body += '\0';
    }
    size_t length = std::min(ICP_HEADER_SIZE + body.size(), size_t{0xffff});
    body.resize(length - ICP_HEADER_SIZE);
    std::string out;
    out += static_cast<char>(packet.opcode);
    out += static_cast<char>(packet.version);
    uint16_t length_network = htons(static_cast<uint16_t>(length));
    out.append(reinterpret_cast<const char *>(&length_network), 2);
    put32(out, htonl(packet.number));
    put32(out, htonl(packet.options));
    put32(out, htonl(packet.option_data));
    // The sender address is copied as already in network order, like requester.
    put32(out, packet.sender);
    return out + body;
}

std::optional<IcpPacket> icp_packet_parse(std::string_view datagram, const char **why) {
    // Every refusal stores its reason in *why when the caller passed a place for it.
    auto refuse = [why](const char *reason) -> std::optional<IcpPacket> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (datagram.size() < ICP_HEADER_SIZE) return refuse("ICP packet too short");
    uint16_t length_network;
    memcpy(&length_network, datagram.data() + 2, 2);
    size_t length = ntohs(length_network);
    // Checked separately from the datagram size: a header declaring less than its own size is
    // refused too.
    if (length < ICP_HEADER_SIZE) return refuse("ICP packet too short");
    // Trailing bytes beyond the declared length, or a short datagram, are both refused.
    if (length != datagram.size()) return refuse("ICP packet length disagrees with its size");
    IcpPacket packet;
    packet.opcode = static_cast<unsigned char>(datagram[0]);
    packet.version = static_cast<unsigned char>(datagram[1]);
    if (!icp_version_known(packet.version)) return refuse("ICP packet of unknown version");
    packet.number = ntohl(get32(datagram, 4));
    packet.options = ntohl(get32(datagram, 8));
    packet.option_data = ntohl(get32(datagram, 12));
    packet.sender = get32(datagram, 16);
    std::string_view payload = datagram.substr(ICP_HEADER_SIZE);
    if (packet.opcode == ICP_OP_QUERY) {
        // At least five payload bytes: the four-byte requester plus the URL's terminating NUL.
        if (payload.size() < 5) return refuse("received ICP QUERY with no payload");
        packet.requester = get32(payload, 0);
        payload.remove_prefix(4);
    }
    // An empty payload leaves the URL empty, which is valid for answers.
    if (!payload.empty()) {
        size_t end = payload.find('\0');
        if (end == std::string_view::npos) return refuse("ICP packet URL without its end");
        // Stops at the first NUL; any bytes after it are ignored.
        packet.url.assign(payload.substr(0, end));
    }
    return packet;
}

// An empty name adds no member hash, giving the URL's own CARP value; a modulus of 0 returns the
// full 32-bit result.
uint32_t carp_hash(std::string_view url, std::string_view name, uint32_t modulus) {
    uint32_t member = 0;
    if (!name.empty()) {
        member = carp_string_hash(name);
        member *= 0x62531966u;
        member = rotl(member, 21);
    }
    uint32_t combined = carp_string_hash(url) ^ member;
    combined *= 0x62531966u;
    combined = rotl(combined, 21);
    return modulus ? combined % modulus : combined;
}

std::string forward_own_name() {
    // The configured proxy host name wins over the callback.
    if (!proxyhost.empty()) return proxyhost;
    return forward_hostname ? forward_hostname() : std::string();
}

namespace {

// The token in this process's Via entries: 16 hex digits, drawn once.
const std::string &via_token() {
    // Drawn once per process, so every Via entry this process writes ends with the same 16 hex
    // digits until it restarts.
    static const std::string token = [] {
        char text[17];
        snprintf(text, sizeof text, "%08x%08x", random_number(), random_number());
        return std::string(text);
    }();
    return token;
}

}  // namespace

// Example: "proxy one(x)" becomes "proxy_one_x_" followed by "-" and the token; an empty name gets
// a fixed default name before the token.
std::string via_own_name() {
    std::string name = forward_own_name();
    // A Via name is one token: no blanks, commas or parentheses.
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
    return (name.empty() ? std::string("quillvane") : name) + "-" + via_token();
}

bool via_names_this_proxy(std::string_view via) {
    if (via.empty()) return false;  // most requests: no name to make
    // The name alone: a proxy on the way may have dropped the comment.
    const std::string name_end = "-" + via_token();
    // Searches on from one past each hit, so an earlier occurrence followed by another character
    // does not hide a later, properly ended one.
    for (size_t at = via.find(name_end); at != std::string_view::npos;
         at = via.find(name_end, at + 1)) {
        size_t after = at + name_end.size();
        // The suffix must end the text or be followed by a blank, comma or tab, so a longer token
        // that merely starts with this one does not match.
        if (after == via.size() || via[after] == ' ' || via[after] == ',' || via[after] == '\t')
            return true;
    }
    return false;
}

// Reads each rule field once; later changes to the item need a new Forward, which update() builds.
Forward::Forward(const Item &item)
    : RuleHead(item, {.enabled = FORWARD_RULE_ENABLED,
                      .comment = FORWARD_RULE_COMMENT,
                      .ldapprofiles = FORWARD_RULE_LDAPPROFILES,
                      .profiles = FORWARD_RULE_PROFILES}),
      proxy(item.text(FORWARD_RULE_PROXY)),
      username(item.text(FORWARD_RULE_USERNAME)),
      password(item.text(FORWARD_RULE_PASSWORD)),
      domain(item.text(FORWARD_RULE_DOMAIN)),
      port(item.number(FORWARD_RULE_PORT)),
      peertype(item.number(FORWARD_RULE_PEERTYPE)),
      peerport(item.number(FORWARD_RULE_PEERPORT)),
      type(item.number(FORWARD_RULE_TYPE)),
      protocols(item.number(FORWARD_RULE_PROTOCOLS)) {}

ForwardSection::ForwardSection() : Section("forward") {
    // Pointers into the section's own fields, so readers see updated values without looking them
    // up again; read them under the section lock.
    enabled = &field_get(FORWARD_ENABLED).value;
    carp = &field_get(FORWARD_CARP).value;
    carpmodulus = &field_get(FORWARD_CARPMODULUS);
    icpallow = &field_get(FORWARD_ICPALLOW);
    // update() expects the write lock, even in the constructor.
    SectionWriteLock lock(*this);
    update();
}

// Rebuilds both lists from scratch; the caller holds the write lock. Rules are shared pointers so
// candidates copied out by forward_do stay valid across a later update.
void ForwardSection::update() {
    rules.clear();
    peer_addresses.clear();
    if (const Subsection *subsection = subsection_get("rule"))
        for (const Item &item : subsection->items) {
            rules.push_back(std::make_shared<Forward>(item));
            in_addr address{};
            // Only IPv4 literals go in here; named peers are resolved at query time by
            // icp_peer_allowed.
            if (inet_pton(AF_INET, rules.back()->proxy.c_str(), &address) == 1)
                peer_addresses.push_back(address.s_addr);
        }
}

// Returns 0 on every path; the result is carried in connection->req.
int ForwardSection::forward_do(CONNECTION_T *connection) {
    // No parsed request: nothing to forward, and the earlier state is left as it was.
    if (!connection->req.request) return 0;
    // Each choice starts from nothing: the parent, its credentials and the
    // Proxy-Authorization made for it belong to that parent alone, never to
    // the next parent tried or to a direct connection.
    RequestState &state = connection->req;
    state.proxy_host.clear();
    state.proxy_port = 0;
    state.proxy_user.clear();
    state.proxy_password.clear();
    state.proxy_domain.clear();
    state.proxy_authorization.clear();
    state.flags &= ~FLAG_UPSTREAM_SELECTED;
    const HEADER &request = *connection->req.request;
    // This bypass bit skips forwarding entirely, after the state above has already been cleared.
    if (state.bypass & 0x80000000) return 0;
    std::string own = forward_own_name();
    std::vector<ProxyCandidate> candidates;
    bool by_carp;
    uint32_t modulus;
    {
        // The rules are copied; ICP waits happen after the lock is gone.
        SectionReadLock lock(*this);
        // A disabled section returns while the read lock is still held, with the state cleared to
        // direct.
        if (!*enabled) return 0;
        by_carp = *carp != 0;
        modulus = carpmodulus->uvalue;
        for (const std::shared_ptr<Forward> &rule : rules) {
            if (!rule->enabled) continue;
            if (!protocol_allowed(*rule, request)) continue;
            if (!rule->applies_to(state.ldap_profiles, state.profiles)) continue;
            // An empty proxy means direct, whatever this proxy's name is.
            if (rule->proxy.empty()) break;
            // Skipping rules that point back at this proxy avoids forwarding a request to itself.
            if (names_this_proxy(*rule, default_port(*rule), own, connection)) continue;
            // HTTP-type parents are never used for requests flagged as HTTPS.
            if (rule->type == PROXY_HTTP && (state.flags & FLAG_HTTPS)) continue;
            // A revalidation goes through an HTTP-type parent only when that parent is plain, not
            // an ICP peer.
            if (rule->type == PROXY_HTTP && (state.flags & FLAG_REVALIDATE) &&
                rule->peertype != PEER_PLAIN)
                continue;
            candidates.push_back(ProxyCandidate{.rule = rule});
        }
    }
    // No candidate, or no choice made, leaves the cleared state: the request goes direct.
    if (candidates.empty()) return 0;
    const ProxyCandidate *chosen = proxy_select(connection, candidates, by_carp, modulus);
    if (!chosen) return 0;
    const Forward &rule = *chosen->rule;
    // Copies from the rule; proxy_authorization stays empty here and is not made by this function.
    state.proxy_type = rule.type;
    state.proxy_host = rule.proxy;
    state.proxy_user = rule.username;
    state.proxy_password = rule.password;
    state.proxy_domain = rule.domain;
    state.proxy_port = default_port(rule);
    putlog(LOG_FORWARD, "[IP:%s] proxy %s:%d", connection->ip.c_str(), state.proxy_host.c_str(),
           state.proxy_port);
    return 0;
}

// A read lock suffices because status is atomic. Only rules with no failure stamp get one, so the
// first failure time holds until the skip period ends and the stamp is cleared.
void ForwardSection::member_failed(const std::string &host, int port) {
    SectionReadLock lock(*this);
    for (const std::shared_ptr<Forward> &rule : rules)
        if (rule->proxy == host && default_port(*rule) == port && rule->status.load() == 0) {
            rule->status.store(clock_now());
            putlog(LOG_WARNINGS | LOG_FORWARD,
                   "CARP member %s:%d did not take the connection: left out for %d s", host.c_str(),
                   port, static_cast<int>(ICP_FAILED_SKIP));
        }
}

const ProxyCandidate *ForwardSection::proxy_select(CONNECTION_T *connection,
                                                   std::vector<ProxyCandidate> &candidates,
                                                   bool by_carp, uint32_t modulus) {
    const HEADER &request = *connection->req.request;
    // A CONNECT gets no ICP query or CARP hash; plain peers may still be chosen when CARP is off.
    if (request.type != HEADER_CONNECT) {
        if (by_carp)
            peer_select_carp(connection, candidates, modulus);
        else
            peer_select_icp(connection, candidates);
    }
    // Without CARP, plain peers rank 1, below any ICP hit or parent miss (10 or more) and above
    // peers whose ICP answer brought no priority.
    if (!by_carp)
        for (ProxyCandidate &candidate : candidates)
            if (candidate.rule->peertype == PEER_PLAIN) candidate.priority = 1;
    uint32_t highest = 0;
    for (const ProxyCandidate &candidate : candidates)
        highest = std::max(highest, candidate.priority);
    if (by_carp) {
        // A CONNECT has no CARP hash among the members: it goes direct, and
        // so does a URL whose share is this proxy's own.
        if (request.type == HEADER_CONNECT) return nullptr;
        uint32_t own = carp_hash(request.url, forward_own_name(), modulus);
        // Ties go to this proxy. Example: member hashes 700 and 300 with an own hash of 800 keep
        // the URL here. If every member was dropped, highest is 0 and the URL also stays here.
        if (own >= highest) {
            putlog(LOG_FORWARD, "[IP:%s] CARP: %s is served here", connection->ip.c_str(),
                   request.url.c_str());
            return nullptr;
        }
        // Marks that a CARP member was chosen; forward_do cleared this flag at its start.
        connection->req.flags |= FLAG_UPSTREAM_SELECTED;
    } else if (highest == 0) {
        // Without CARP, a highest priority of 0 means no peer earned a place: direct.
        return nullptr;
    }
    putlog(LOG_DEBUGGING | LOG_FORWARD, "[IP:%s] highest peer priority: %u", connection->ip.c_str(),
           highest);
    // Never empty here: highest came from these same candidates, so the modulo below cannot divide
    // by zero.
    std::vector<const ProxyCandidate *> best;
    for (const ProxyCandidate &candidate : candidates)
        if (candidate.priority == highest) best.push_back(&candidate);
    // Drawn from with no wait in between.
    static thread_local std::minstd_rand random(std::random_device{}());
    // Ties among equal priorities are broken at random to spread load.
    const ProxyCandidate *chosen = best[random() % best.size()];
    int code = PEERCODE_DEFAULT_PARENT;
    // The peer code logged depends on how the peer was chosen and, for ICP parents, whether the
    // reply was a hit.
    if (by_carp)
        code = 20;
    else if (chosen->rule->peertype == PEER_ICP_PARENT)
        code = chosen->reply == ICP_OP_HIT ? PEERCODE_PARENT_HIT : PEERCODE_FIRST_PARENT_MISS;
    else if (chosen->rule->peertype == PEER_ICP_SIBLING)
        code = PEERCODE_SIBLING_HIT;
    connection->log.set_peercode(code);
    return chosen;
}

void ForwardSection::peer_select_carp(CONNECTION_T *connection,
                                      std::vector<ProxyCandidate> &candidates, uint32_t modulus) {
    // A member that failed lately is no member: the URLs it would serve go
    // to the member with the next highest hash, this proxy included.
    time_t now = clock_now();
    // Removes members stamped less than ICP_FAILED_SKIP seconds ago; an older stamp is cleared and
    // the member rejoins.
    std::erase_if(candidates, [now](const ProxyCandidate &candidate) {
        time_t failed = candidate.rule->status.load();
        if (failed == 0) return false;
        if (now - failed < ICP_FAILED_SKIP) return true;
        candidate.rule->status.store(0);
        return false;
    });
    // Each member's priority is its CARP hash for this URL; proxy_select compares them with this
    // proxy's own hash.
    for (ProxyCandidate &candidate : candidates)
        candidate.priority =
            carp_hash(connection->req.request->url, candidate.rule->proxy, modulus);
}

void ForwardSection::peer_select_icp(CONNECTION_T *connection,
                                     std::vector<ProxyCandidate> &candidates) {
    const HEADER &request = *connection->req.request;
    // One packet is built and sent to every peer, each send giving it its own number.
    IcpPacket query;
    query.opcode = ICP_OP_QUERY;
    query.version = ICP_VERSION;
    in_addr address{};
    // The sender is the local address the client reached, and the requester the client's address,
    // left zero when either is not an IPv4 literal.
    if (inet_pton(AF_INET, connection->interface.c_str(), &address) == 1)
        query.sender = address.s_addr;
    if (inet_pton(AF_INET, connection->ip.c_str(), &address) == 1) query.requester = address.s_addr;
    query.url = icp_url(request);

    IcpQueries &queries = icp_queries();
    time_t now = time(nullptr);
    int sent = 0;
    for (ProxyCandidate &candidate : candidates) {
        Forward &rule = *candidate.rule;
        // Plain peers are never queried; they rank in proxy_select.
        if (rule.peertype == PEER_PLAIN) continue;
        time_t failed = rule.status.load();
        // A peer that failed recently is skipped; an expired failure stamp is cleared so it is
        // tried again.
        if (failed != 0 && now - failed < ICP_FAILED_SKIP) continue;
        if (failed != 0) rule.status.store(0);
        // Peers with no valid ICP port, or whose address cannot be found, are not queried.
        if (rule.peerport <= 0 || rule.peerport > 65535) continue;
        std::optional<in_addr_t> peer = peer_address(rule.proxy);
        if (!peer) continue;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = *peer;
        to.sin_port = htons(static_cast<uint16_t>(rule.peerport));
        std::optional<uint32_t> number = queries.send(query, to);
        if (!number) continue;
        candidate.number = *number;
        candidate.reply = ICP_NO_REPLY;
        sent++;
    }
    // Nothing sent means no wait at all.
    if (sent == 0) return;

    // One deadline for all peers: the total wait is one ICP time-out, not one per peer.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(icp_timeout_ms());
    for (;;) {
        // The ticket is taken before reading replies, so a reply filed during the scan makes the
        // wait return at once.
        uint64_t ticket = queries.ticket();
        int waiting = 0;
        for (ProxyCandidate &candidate : candidates) {
            if (candidate.reply != ICP_NO_REPLY) continue;
            candidate.reply = queries.reply(candidate.number);
            // Only candidates still without an answer are re-read; an answer once seen is kept.
            waiting += candidate.reply == ICP_NO_REPLY;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (waiting == 0 || left.count() <= 0) break;
        // The extra millisecond keeps a rounded-down remainder from waking just before the
        // deadline and looping for nothing.
        queries.wait(ticket, static_cast<int>(left.count()) + 1);
    }
    for (ProxyCandidate &candidate : candidates) {
        if (candidate.reply == -1) continue;
        // Every queried number is dropped from the shared map, answered or not, so entries do not
        // pile up.
        queries.forget(candidate.number);
        Forward &rule = *candidate.rule;
        if (candidate.reply == ICP_NO_REPLY) {
            putlog(LOG_ERRORS | LOG_FORWARD, "[IP:%s] no ICP response received from %s",
                   connection->ip.c_str(), rule.proxy.c_str());
            // A silent peer is stamped failed and left out of queries for ICP_FAILED_SKIP seconds.
            rule.status.store(time(nullptr));
        } else if (rule.peertype == PEER_ICP_SIBLING && candidate.reply == ICP_OP_HIT) {
            candidate.priority = 1000;
        } else if (rule.peertype == PEER_ICP_PARENT && candidate.reply == ICP_OP_HIT) {
            candidate.priority = 100;
        } else if (rule.peertype == PEER_ICP_PARENT && candidate.reply == ICP_OP_MISS) {
            candidate.priority = 10;
        }
    }
}

// An address that is not IPv4 dotted text is refused before any list is checked.
bool ForwardSection::icp_peer_allowed(const std::string &address) {
    in_addr_t sender;
    if (inet_pton(AF_INET, address.c_str(), &sender) != 1) return false;
    std::vector<std::string> named;
    {
        SectionReadLock lock(*this);
        // The allow list only widens access: an address outside it may still pass as a configured
        // peer.
        if (!icpallow->ip_ranges.ranges.empty()) {
            try {
                if (icpallow->ip_ranges.has(address)) return true;
            } catch (...) {
                // A failing range check refuses the address outright instead of falling through to
                // the peer lists.
                return false;
            }
        }
        // Literal peers of every rule, enabled or not, are accepted as built by update.
        if (std::find(peer_addresses.begin(), peer_addresses.end(), sender) != peer_addresses.end())
            return true;
        // Named peers are copied out so DNS lookups run after the lock is released.
        for (const std::shared_ptr<Forward> &rule : rules)
            if (rule->enabled && !rule->proxy.empty()) named.push_back(rule->proxy);
    }
    // Peers named by host name: resolved without the lock.
    for (const std::string &name : named) {
        std::optional<in_addr_t> resolved = peer_address(name);
        if (resolved && *resolved == sender) return true;
    }
    return false;
}

void icp_thread() {
    int port = 0;
    if (cache_section) {
        SectionReadLock lock(*cache_section);
        port = cache_section->field_get(CACHE_ICPPORT).value;
    }
    // No usable port configured: no ICP server runs and the function returns at once.
    if (port <= 0 || port > 65535) return;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Bound on every local address at the configured port.
    any.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof(any)) != 0) {
        putlog(LOG_ERRORS | LOG_ICP, "failed to start ICP thread");
        if (fd >= 0) close(fd);
        return;
    }
    putlog(LOG_ICP, "network: listening on port *:%d", port);
    std::string datagram(ICP_MESSAGE_MAX, '\0');
    for (;;) {
        struct pollfd watch = {fd, POLLIN, 0};
        // Waits with no time-out; a poll failure or interruption just goes round again.
        if (p_poll(&watch, 1, -1) <= 0) continue;
        sockaddr_in from{};
        socklen_t from_length = sizeof(from);
        ssize_t got = recvfrom(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &from_length);
        // Empty or failed reads are ignored; MSG_DONTWAIT keeps a vanished datagram from blocking
        // the loop.
        if (got <= 0) continue;
        char address[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address));
        // Packets from unknown senders get no answer at all, not even an INVALID one.
        if (!forward_section || !forward_section->icp_peer_allowed(address)) {
            putlog(LOG_SECURITY | LOG_ICP, "ICP query from %s ignored: not a peer", address);
            continue;
        }
        // A version this server does not speak gets no answer: its layout,
        // and so what an answer would mean, is unknown.
        if (got >= 2 && !icp_version_known(static_cast<unsigned char>(datagram[1]))) {
            putlog(LOG_ERRORS | LOG_ICP, "ICP packet of unknown version %d from %s ignored",
                   static_cast<unsigned char>(datagram[1]), address);
            continue;
        }
        const char *why = nullptr;
        std::optional<IcpPacket> query =
            icp_packet_parse(std::string_view(datagram.data(), static_cast<size_t>(got)), &why);
        IcpPacket answer;
        std::optional<URL> url;
        if (query) {
            // The answer echoes the query's number and version so the asker can match it.
            answer.number = query->number;
            answer.version = query->version;
            // Any opcode other than QUERY is answered INVALID.
            if (query->opcode != ICP_OP_QUERY) {
                why = "unhandled ICP opcode";
                putlog(LOG_ERRORS | LOG_ICP, "unhandled ICP opcode: %s",
                       icp_opcode_name(query->opcode));
            } else if (has_control_bytes(query->url) || !(url = url_parse(query->url))) {
                // A line end in the URL would start a forged line in the log.
                why = "received invalid URL in query";
            }
        } else if (got >= 8) {
            // Still echo the number when the header is there.
            uint32_t number;
            // A packet that failed to parse but holds the number field still gets an INVALID
            // answer carrying that number.
            memcpy(&number, datagram.data() + 4, 4);
            answer.number = ntohl(number);
        }
        if (url) {
            answer.url = query->url;
            // Stored under the URL as requested; peers may also spell out
            // the default port.
            std::string key = query->url;
            // Checked under both spellings; without a cache section every query is a miss.
            bool hit = cache_section &&
                       (cache_section->exists(key) || cache_section->exists(url_create(*url)));
            putlog(LOG_ICP, "%s: %s", hit ? "hit" : "miss", log_escape(key).c_str());
            answer.opcode = hit ? ICP_OP_HIT : ICP_OP_MISS;
        } else {
            if (why) putlog(LOG_ERRORS | LOG_ICP, "%s from %s", why, address);
            // Every allowed, known-version packet gets an answer; anything not a usable query gets
            // INVALID.
            answer.opcode = ICP_OP_INVALID;
        }
        std::string reply = icp_packet_build(answer);
        // The send result is not checked; a lost answer looks to the asker like a peer that stayed
        // silent.
        sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
               sizeof(from));
    }
}
