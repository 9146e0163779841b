// The "forward" section over the shipped schema: which rule chooses the
// upstream of a request, and what it leaves in the connection record.
#include "http/forward.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "http/connection_t.h"
#include "http/http_header.h"
#include "util/settings.h"

namespace {

std::string rule(bool enabled, const std::string &proxy, int type, int port = 3128,
                 const std::string &profiles = "", int protocols = 7, int peertype = 0,
                 const std::string &user = "", const std::string &password = "",
                 int peerport = 3130) {
    // Builds one forward rule as XML text, with the elements in a fixed order; the values go in
    // unescaped, so they must not contain markup characters. The defaults describe a plain peer
    // (peertype 0) on port 3128 with protocols mask 7, no profiles and no credentials. Type 0
    // yields PROXY_HTTP and type 2 PROXY_SOCKS5 in the tests below.
    return "<rule><enabled>" + std::string(enabled ? "true" : "false") +
           "</enabled><comment/><ldapprofiles/><profiles>" + profiles + "</profiles><proxy>" +
           proxy + "</proxy><username>" + user + "</username><password>" + password +
           "</password><domain/><port>" + std::to_string(port) + "</port><peertype>" +
           std::to_string(peertype) + "</peertype><peerport>" + std::to_string(peerport) +
           "</peerport><type>" + std::to_string(type) + "</type><protocols>" +
           std::to_string(protocols) + "</protocols></rule>";
}

// Each test gets a fresh ForwardSection and points the global sectionxml at the shipped schema,
// which the fixture owns for the test's lifetime.
class ForwardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        schema = std::make_unique<tinyxml2::XMLDocument>();
        // ASSERT in SetUp stops the test before any rule is loaded when the schema file cannot be
        // read.
        ASSERT_EQ(schema->LoadFile(QV_ETC_DIR "section.xml"), tinyxml2::XML_SUCCESS);
        sectionxml = schema.get();
        section = std::make_unique<ForwardSection>();
    }
    void TearDown() override {
        // proxyhost is global and some tests set it to a member's name; clearing it keeps that
        // name from affecting the next test's choices.
        proxyhost.clear();
        section.reset();
        sectionxml = nullptr;
    }
    // Wraps the rules in a forward section with carpmodulus 0 and the given enabled, carp and
    // icpallow values. Tests call this repeatedly on one section and rely on each call replacing
    // the rules of the previous one.
    void load(const std::string &rules, bool enabled = true, bool carp = false,
              const std::string &icpallow = "") {
        tinyxml2::XMLDocument config;
        std::string text = "<quillvane><forward><enabled>" +
                           std::string(enabled ? "true" : "false") + "</enabled><carp>" +
                           (carp ? "true" : "false") +
                           "</carp><carpmodulus>0</carpmodulus><icpallow>" + icpallow +
                           "</icpallow>" + rules + "</forward></quillvane>";
        ASSERT_EQ(config.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
        section->load(config, 1);
    }
    // Each call replaces the previous CONNECTION_T, so a reference returned by an earlier call
    // dangles once choose runs again. proxy_type starts as PROXY_DIRECT, as when a request first
    // arrives.
    CONNECTION_T &choose(const std::string &request_text) {
        connection = std::make_unique<CONNECTION_T>();
        connection->req.request = http_header_parse_request(request_text);
        EXPECT_NE(connection->req.request, nullptr);
        connection->req.proxy_type = PROXY_DIRECT;
        section->forward_do(connection.get());
        return *connection;
    }
    std::unique_ptr<tinyxml2::XMLDocument> schema;
    std::unique_ptr<ForwardSection> section;
    std::unique_ptr<CONNECTION_T> connection;
};

// The disabled rule is passed over, and the "staff" rule is passed over because the request
// carries no profile. The SOCKS rule is the first that fits, and its port and credentials are
// copied into req.
TEST_F(ForwardTest, FirstFittingRuleSetsTypeHostPortAndCredentials) {
    load(rule(false, "disabled.test", 0) + rule(true, "profiled.test", 0, 3128, "staff") +
         rule(true, "socks.test", 2, 1080, "", 7, 0, "user", "secret"));
    CONNECTION_T &chosen = choose("GET http://origin.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(chosen.req.proxy_type, PROXY_SOCKS5);
    EXPECT_EQ(chosen.req.proxy_host, "socks.test");
    EXPECT_EQ(chosen.req.proxy_port, 1080);
    EXPECT_EQ(chosen.req.proxy_user, "user");
    EXPECT_EQ(chosen.req.proxy_password, "secret");
}

// Each case leaves the request direct with an empty host. An empty proxy stops the walk even
// though a fitting rule follows it. Mask 0x4 leaves out the bit http needs. The ICP parent gets no
// answer because no test peer listens on its ICP port.
TEST_F(ForwardTest, DirectWhenNothingFits) {
    struct Case {
        const char *name;
        std::string rules;
        bool enabled;
    } cases[] = {
        {"section disabled", rule(true, "parent.test", 0), false},
        {"empty proxy ends the walk", rule(true, "", 0) + rule(true, "parent.test", 0), true},
        {"http not among the protocols", rule(true, "parent.test", 0, 3128, "", 0x4), true},
        {"ICP peer", rule(true, "parent.test", 0, 3128, "", 7, 1), true},
    };
    // The same section is reused; load replaces the rules between cases.
    for (const Case &c : cases) {
        load(c.rules, c.enabled);
        CONNECTION_T &chosen = choose("GET http://origin.test/ HTTP/1.1\r\n\r\n");
        EXPECT_EQ(chosen.req.proxy_type, PROXY_DIRECT) << c.name;
        EXPECT_TRUE(chosen.req.proxy_host.empty()) << c.name;
    }
}

// A request whose first parent could not be reached chooses again: what was
// chosen for that parent (its credentials, the Proxy-Authorization made from
// them) must not go to the parent chosen next or to the origin.
TEST_F(ForwardTest, EachChoiceForgetsTheParentTriedBefore) {
    struct Case {
        const char *name;
        std::string rules;
        bool enabled;
        int type;
    } cases[] = {
        {"parent without credentials", rule(true, "plain.test", 0), true, PROXY_HTTP},
        {"socks parent without credentials", rule(true, "socks.test", 2, 1080), true, PROXY_SOCKS5},
        {"direct: forwarding off", rule(true, "plain.test", 0), false, PROXY_DIRECT},
        {"direct: no rule fits", rule(true, "plain.test", 0, 3128, "staff"), true, PROXY_DIRECT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first choice fills in a user and password, which the next choice must clear.
        load(rule(true, "first.test", 0, 3128, "", 7, 0, "alice", "secret"));
        CONNECTION_T &first = choose("GET http://origin.test/ HTTP/1.1\r\n\r\n");
        ASSERT_EQ(first.req.proxy_user, "alice");
        // forward_do does not set these two fields in this test, so they are filled by hand to
        // stand for what later steps derive from the first parent's credentials.
        first.req.proxy_domain = "CORP";
        first.req.proxy_authorization = "Basic YWxpY2U6c2VjcmV0";

        load(c.rules, c.enabled);
        // Only proxy_type is reset, as a request that chooses again would have it. Every other
        // field keeps the first parent's values, so the checks below show that forward_do clears
        // them itself.
        first.req.proxy_type = PROXY_DIRECT;
        section->forward_do(&first);
        EXPECT_EQ(first.req.proxy_type, c.type);
        EXPECT_EQ(first.req.proxy_user, "");
        EXPECT_EQ(first.req.proxy_password, "");
        EXPECT_EQ(first.req.proxy_domain, "");
        EXPECT_EQ(first.req.proxy_authorization, "");
        // A direct choice must also drop the host; a proxied one has the new parent's host
        // instead.
        if (c.type == PROXY_DIRECT) {
            EXPECT_EQ(first.req.proxy_host, "");
        }
    }
}

// Port -1 asks for the default of the rule's type: type 3 gives 443 and type 0 gives 3128.
TEST_F(ForwardTest, DefaultPortsByType) {
    load(rule(true, "parent.test", 3, -1));
    EXPECT_EQ(choose("GET http://origin.test/ HTTP/1.1\r\n\r\n").req.proxy_port, 443);
    load(rule(true, "parent.test", 0, -1));
    EXPECT_EQ(choose("GET http://origin.test/ HTTP/1.1\r\n\r\n").req.proxy_port, 3128);
}

// Reference values worked out by hand from the CARP formula: bytes count as
// signed chars, arithmetic wraps at 32 bits. Members that differ here choose
// differently for the same URL.
// This proxy knows its own Via entry by its name, whatever came before or
// after it and whether a proxy on the way kept its comment; another
// process's entry (another token) is not its own.
TEST(ViaName, OwnEntryIsKnownByItsToken) {
    std::string own = via_own_name();
    // The token is what follows the last '-' of this proxy's own Via name, and it must be 16
    // characters long.
    std::string token = own.substr(own.rfind('-') + 1);
    ASSERT_EQ(token.size(), 16u);
    // The own name is accepted alone with a comment, after another proxy's entry, with a protocol
    // version in front, and before another entry.
    for (const std::string &via :
         {own + " (Quillvane 1.0.0)", "1.1 squid-test (squid/5.7), " + own + " (Quillvane 1.0.0)",
          "1.1 " + own, "1.1 " + own + ", 1.1 other"})
        EXPECT_TRUE(via_names_this_proxy(via)) << via;
    // other differs from own only in its last character, flipped between '0' and '1', so only an
    // exact token match may count.
    std::string other = own;
    other.back() = other.back() == '0' ? '1' : '0';
    // Refused: an empty header, a one-character difference, the own name with a character
    // appended, and a name ending in the token plus one more character. The last two show that a
    // prefix match is not enough.
    for (const std::string &via :
         {std::string(), other + " (Quillvane 1.0.0)", own + "0", "1.1 proxy-" + token + "x"})
        EXPECT_FALSE(via_names_this_proxy(via)) << via;
}

// Modulus 0 gives the whole 32-bit hash. A non-zero modulus keeps results below it, for example
// 470 for modulus 1000 and 6 for modulus 7. Bytes above 0x7f appear in one URL, and an empty URL
// and an empty name each have a value too.
TEST(CarpHash, KnownValues) {
    struct Case {
        const char *url, *name;
        uint32_t modulus, hash;
    } cases[] = {
        {"http://example.com/", "proxy-a", 0, 1330625621u},
        {"http://example.com/", "proxy-b", 0, 286398348u},
        {"http://example.com/", "", 0, 2890823847u},
        {"", "proxy-a", 0, 587264071u},
        {"http://h\xe9.test/\xff", "127.0.0.1", 0, 3695795257u},
        {"http://example.com/index.html", "127.0.0.2", 1000, 470u},
        {"http://example.com/x", "parent.test", 7, 6u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(carp_hash(c.url, c.name, c.modulus), c.hash) << c.url << " " << c.name;
}

TEST_F(ForwardTest, RuleNamingThisProxyIsNeverChosen) {
    // The rule whose proxy equals proxyhost must be skipped every time; twenty tries show it is
    // never picked.
    proxyhost = "self.test";
    load(rule(true, "self.test", 0) + rule(true, "other.test", 0));
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(choose("GET http://origin.test/ HTTP/1.1\r\n\r\n").req.proxy_host, "other.test");
    // With only the self-naming rule left nothing fits, so the request goes direct.
    load(rule(true, "self.test", 0));
    EXPECT_EQ(choose("GET http://origin.test/ HTTP/1.1\r\n\r\n").req.proxy_type, PROXY_DIRECT);
}

// Three members, each configured with all three, choose the same member for
// every URL, and each keeps its own share (goes direct for it).
TEST_F(ForwardTest, CarpMembersAgreeAndKeepTheirOwnShare) {
    const std::vector<std::string> members = {"127.0.0.1", "127.0.0.2", "127.0.0.4"};
    std::string rules;
    // Every member's section holds all three members as rules, as each would be configured in a
    // real array.
    for (const std::string &member : members) rules += rule(true, member, 0, 3128);
    std::vector<std::map<std::string, std::string>> choices(members.size());
    // The same 1000 URLs, spread over 37 hosts, are chosen once as each member in turn, by setting
    // proxyhost and reloading with carp on.
    for (size_t m = 0; m < members.size(); m++) {
        proxyhost = members[m];
        load(rules, true, true);
        for (int i = 0; i < 1000; i++) {
            std::string url =
                "http://site" + std::to_string(i % 37) + ".test/page/" + std::to_string(i);
            CONNECTION_T &chosen = choose("GET " + url + " HTTP/1.1\r\n\r\n");
            // Direct means the URL falls in this member's own share, so the member itself is
            // recorded. That makes the three maps comparable.
            if (chosen.req.proxy_type == PROXY_DIRECT) {
                EXPECT_FALSE(chosen.req.flags & FLAG_UPSTREAM_SELECTED);
                choices[m][url] = members[m];
            } else {
                // A CARP choice sets FLAG_UPSTREAM_SELECTED, never picks the member itself, and
                // logs peer_code 20.
                EXPECT_TRUE(chosen.req.flags & FLAG_UPSTREAM_SELECTED);
                EXPECT_NE(chosen.req.proxy_host, members[m]);
                EXPECT_EQ(chosen.log.peer_code, 20);
                choices[m][url] = chosen.req.proxy_host;
            }
        }
    }
    // Equal maps mean the three members assign every URL to the same member.
    EXPECT_EQ(choices[0], choices[1]);
    EXPECT_EQ(choices[0], choices[2]);
    std::map<std::string, int> shares;
    for (const auto &[url, member] : choices[0]) shares[member]++;
    // An even split would give each member about 333 of the 1000 URLs; more than 200 rules out a
    // member that is starved.
    for (const std::string &member : members) EXPECT_GT(shares[member], 200) << member;
    // A CONNECT has no CARP share: it goes direct.
    proxyhost = members[0];
    load(rules, true, true);
    EXPECT_EQ(choose("CONNECT origin.test:443 HTTP/1.1\r\n\r\n").req.proxy_type, PROXY_DIRECT);
}

// Builds a valid query, then damages copies of it. Each damaged copy must be refused with a
// reason.
TEST(IcpPacket, BadDatagramsAreRefused) {
    IcpPacket query;
    query.opcode = ICP_OP_QUERY;
    query.number = 0x01020304;
    query.requester = htonl(0x7f000001);
    query.url = "http://origin.test/";
    std::string good = icp_packet_build(query);
    // A 20-byte header, a 4-byte requester address, the URL and a NUL: for the 19-character URL
    // this makes 44 bytes.
    ASSERT_EQ(good.size(), query.url.size() + 25);
    std::optional<IcpPacket> parsed = icp_packet_parse(good);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->number, 0x01020304u);
    EXPECT_EQ(parsed->url, query.url);
    EXPECT_EQ(parsed->requester, htonl(0x7f000001));

    std::string no_nul = good;
    no_nul.back() = 'x';
    std::string long_field = good;
    // Bytes 2 and 3 hold the length field. Raising its low byte makes it claim one byte more than
    // the datagram holds (45 against 44).
    long_field[3] = static_cast<char>(long_field[3] + 1);
    std::string short_field = good;
    // Sets the length field to 10, below the 20-byte header.
    short_field[2] = 0;
    short_field[3] = 10;
    IcpPacket empty_query;
    empty_query.opcode = ICP_OP_QUERY;
    // An empty query is cut to its header, and its length is set to 20 so the field agrees with
    // the size. Only the payload is missing.
    std::string header_only = icp_packet_build(empty_query).substr(0, 20);
    header_only[3] = 20;
    std::string unknown_version = good;
    // Byte 1 is the version field.
    unknown_version[1] = 7;
    struct Case {
        const char *name;
        std::string datagram;
    } cases[] = {
        {"shorter than a header", good.substr(0, 12)},
        {"URL without its end", no_nul},
        {"length field over the size", long_field},
        {"length field below a header", short_field},
        {"query without payload", header_only},
        {"cut datagram", good.substr(0, good.size() - 3)},
        {"unknown version", unknown_version},
    };
    for (const Case &c : cases) {
        const char *why = nullptr;
        EXPECT_FALSE(icp_packet_parse(c.datagram, &why)) << c.name;
        EXPECT_NE(why, nullptr) << c.name;
    }
}

// A UDP peer on loopback that answers each query as `answer` says, and a
// second socket that sends a spoofed answer from another port.
class FakeIcpPeer {
  public:
    // `answer`: the opcode to answer, or -1 to stay silent. `spoof_hit`:
    // first send an ICP_OP_HIT with the right number from another port.
    FakeIcpPeer(int answer, bool spoof_hit, int delay_ms = 0) {
        // fd answers queries, and spoof sends forged replies. Both bind to loopback port 0, so
        // each gets its own port and spoofed replies come from a port other than the one queried.
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        spoof = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)), 0);
        EXPECT_EQ(bind(spoof, reinterpret_cast<sockaddr *>(&local), sizeof(local)), 0);
        socklen_t length = sizeof(local);
        // Reads back the port the system picked, so rules can point their ICP port at this peer.
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
        port = ntohs(local.sin_port);
        timeval wait{.tv_sec = 0, .tv_usec = 100000};
        // The 100 ms receive time-out makes recvfrom return regularly, so the worker sees stop and
        // the destructor's join finishes.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        worker = std::thread([this, answer, spoof_hit, delay_ms] {
            char buffer[2048];
            while (!stop) {
                sockaddr_in from{};
                socklen_t from_length = sizeof(from);
                ssize_t got = recvfrom(fd, buffer, sizeof(buffer), 0,
                                       reinterpret_cast<sockaddr *>(&from), &from_length);
                // A time-out returns -1 and simply loops back to check stop.
                if (got <= 0) continue;
                std::optional<IcpPacket> query = icp_packet_parse(std::string_view(buffer, got));
                // Only datagrams that parse as ICP count as queries and have their numbers
                // recorded.
                if (!query) continue;
                queries++;
                numbers.insert(query->number);
                IcpPacket reply;
                reply.number = query->number;
                reply.url = query->url;
                // The forged hit carries the query's own number, so only its source port tells it
                // apart. A 10-byte cut of it follows, which is shorter than a header.
                if (spoof_hit) {
                    reply.opcode = ICP_OP_HIT;
                    std::string bytes = icp_packet_build(reply);
                    sendto(spoof, bytes.data(), bytes.size(), 0,
                           reinterpret_cast<sockaddr *>(&from), from_length);
                    // A malformed one too.
                    sendto(spoof, bytes.data(), 10, 0, reinterpret_cast<sockaddr *>(&from),
                           from_length);
                }
                // -1 means never answer, which lets the forwarder's time-out run out.
                if (answer < 0) continue;
                // The delay blocks the worker, so later queries wait until this answer has gone
                // out.
                if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                reply.opcode = answer;
                std::string bytes = icp_packet_build(reply);
                // The real answer comes from fd, the port the forwarder sent its query to.
                sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&from),
                       from_length);
            }
        });
    }
    // Setting stop and joining takes at most one receive time-out plus any pending delay before
    // the sockets close.
    ~FakeIcpPeer() {
        stop = true;
        worker.join();
        close(fd);
        close(spoof);
    }
    int fd, spoof, port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> queries{0};
    std::set<uint32_t> numbers;  // written by the worker only until stop
    std::thread worker;
};

TEST_F(ForwardTest, IcpPrefersPeersThatHaveTheObject) {
    struct Case {
        const char *name;
        int sibling_answer, parent_answer;
        bool spoof;
        const char *chosen;  // nullptr: direct
        int peercode;
    } cases[] = {
        {"sibling hit wins over parent hit", ICP_OP_HIT, ICP_OP_HIT, false, "sibling", 6},
        {"parent hit over sibling miss", ICP_OP_MISS, ICP_OP_HIT, false, "parent", 9},
        {"parent miss still goes to the parent", ICP_OP_MISS, ICP_OP_MISS, false, "parent", 3},
        {"spoofed sibling hit from another port is ignored", ICP_OP_MISS, ICP_OP_MISS, true,
         "parent", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // New peers for each case, destroyed at the end of the iteration, so no answers carry over
        // between cases.
        FakeIcpPeer sibling(c.sibling_answer, c.spoof);
        FakeIcpPeer parent(c.parent_answer, false);
        // Both peers are on loopback; their HTTP ports tell them apart.
        load(rule(true, "127.0.0.1", 0, 3001, "", 7, 2, "", "", sibling.port) +
             rule(true, "127.0.0.1", 0, 3002, "", 7, 1, "", "", parent.port));
        CONNECTION_T &chosen = choose("GET http://origin.test/object HTTP/1.1\r\n\r\n");
        // Every case goes to one of the two peers over HTTP, never direct.
        ASSERT_EQ(chosen.req.proxy_type, PROXY_HTTP);
        EXPECT_EQ(chosen.req.proxy_port, std::string(c.chosen) == "sibling" ? 3001 : 3002);
        EXPECT_EQ(chosen.log.peer_code, c.peercode);
    }
}

TEST_F(ForwardTest, SilentIcpPeerIsSkippedForAWhile) {
    FakeIcpPeer silent(-1, false);
    load(rule(true, "127.0.0.1", 0, 3001, "", 7, 1, "", "", silent.port) +
         rule(true, "127.0.0.1", 0, 3002, "", 7, 0));
    // The plain parent is used when the ICP parent stays silent.
    EXPECT_EQ(choose("GET http://origin.test/a HTTP/1.1\r\n\r\n").req.proxy_port, 3002);
    // The silent ICP parent was asked exactly once before the plain parent was used.
    EXPECT_EQ(silent.queries.load(), 1);
    // Within the next 30 seconds the silent peer is not asked again.
    EXPECT_EQ(choose("GET http://origin.test/b HTTP/1.1\r\n\r\n").req.proxy_port, 3002);
    // The second request does not query the silent peer again.
    EXPECT_EQ(silent.queries.load(), 1);
}

TEST_F(ForwardTest, IcpRequestNumbersDiffer) {
    FakeIcpPeer peer(ICP_OP_MISS, false);
    load(rule(true, "127.0.0.1", 0, 3001, "", 7, 1, "", "", peer.port));
    for (int i = 0; i < 5; i++) choose("GET http://origin.test/ HTTP/1.1\r\n\r\n");
    while (peer.queries.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // numbers is not atomic, so the worker is stopped and joined before the set is read. A
    // trivially finished thread replaces it so the destructor still has a thread to join.
    peer.stop = true;
    peer.worker.join();
    peer.worker = std::thread([] {});
    // Five distinct numbers mean no two queries reused a request number.
    EXPECT_EQ(peer.numbers.size(), 5u);
}

// A configured peer's address and any address inside the icpallow range are allowed.
TEST_F(ForwardTest, IcpServerAnswersOnlyPeers) {
    load(rule(true, "127.0.0.7", 0, 3128, "", 7, 2) + rule(true, "", 0), true, false,
         "10.1.0.0-10.1.255.255");
    EXPECT_TRUE(section->icp_peer_allowed("127.0.0.7"));
    EXPECT_TRUE(section->icp_peer_allowed("10.1.2.3"));
    // An address that is neither a peer nor in the range is refused, as is text that is not an
    // address.
    EXPECT_FALSE(section->icp_peer_allowed("127.0.0.8"));
    EXPECT_FALSE(section->icp_peer_allowed("not an address"));
}

// An answer that comes after the ICP time-out counts for nothing: the peer
// is taken as silent, and the late answer is dropped as unknown when it
// arrives (it cannot be taken for the answer to a later query).
TEST_F(ForwardTest, LateIcpAnswerIsDropped) {
    // The peer answers with a hit only after 2300 ms.
    FakeIcpPeer late(ICP_OP_HIT, false, 2300);
    load(rule(true, "127.0.0.1", 0, 3001, "", 7, 2, "", "", late.port) +
         rule(true, "127.0.0.1", 0, 3002, "", 7, 0));
    // No answer came in time, so the plain parent on 3002 is used.
    EXPECT_EQ(choose("GET http://origin.test/late HTTP/1.1\r\n\r\n").req.proxy_port, 3002);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The peer now counts as silent and is not queried again, so the late hit cannot be matched to
    // a new query. The count stays at 1 and the plain parent is chosen again.
    EXPECT_EQ(choose("GET http://origin.test/late HTTP/1.1\r\n\r\n").req.proxy_port, 3002);
    EXPECT_EQ(late.queries.load(), 1);
}

}  // namespace
