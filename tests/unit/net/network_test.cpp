// Listeners, accepting, outbound connect and the DNS cache.
#include "net/network.h"
#include "http/connection.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "net/socket.h"
#include "support/net_fixtures.h"
#include "util/clock.h"
#include "util/compat.h"
#include "util/settings.h"

using namespace net_fixtures;

namespace {

time_t fake_now = 1000000;
time_t fake_clock() {
    return fake_now;
}

class NetworkTest : public ::testing::Test {
  protected:
    // A fresh DNS cache table, installed under the cache lock, keeps entries from earlier tests
    // out. The fake clock starts at a fixed time so cache ages can be set exactly.
    void SetUp() override {
        ring();
        ring_clear();
        net_init();
        clock_set_source(fake_clock);
        fake_now = 1000000;
        std::lock_guard guard(dns_cache()->lock);
        dns_cache()->table = hash_create<std::string>(DNS_CACHE_BUCKETS);
    }
    void TearDown() override {
        net_listen_closeall();
        clock_set_source(nullptr);
    }
    // Looks up a name in the DNS cache under its lock and optionally reports the time stored with
    // it. Tests use it to see whether a call stored or purged a name.
    static bool cached(const std::string &name, time_t *stored = nullptr) {
        DNS_CACHE *cache = dns_cache();
        std::lock_guard guard(cache->lock);
        HASH_ENTRY<std::string> *entry = hash_search(cache->table.get(), name);
        if (!entry) return false;
        if (stored) *stored = entry->time;
        return true;
    }
};

TEST_F(NetworkTest, TwentyListenersOpenAndTheTwentyFirstFails) {
    std::vector<int> ports;
    for (int i = 0; i < MAX_LISTENERS; i++) {
        int port = free_port();
        // Each successful open returns the index of the listener entry it took, counting from 0.
        ASSERT_EQ(net_listen(port, "127.0.0.1"), i);
        ports.push_back(port);
    }
    EXPECT_EQ(net_listen_count(), MAX_LISTENERS);
    int extra = free_port();
    EXPECT_EQ(net_listen(extra, "127.0.0.1"), -1);
    // The log names the address and port that could not be bound.
    EXPECT_TRUE(ring_contains("failed to bind to 127.0.0.1:" + std::to_string(extra)));
    for (int port : ports) {
        int fd = connect_to(port);
        EXPECT_NE(fd, -1) << port;
        close(fd);
    }
    EXPECT_EQ(connect_to(extra), -1) << "nothing listens on the refused port";
}

TEST_F(NetworkTest, PortInUseFailsAtBindAndLeavesTheEntryUnused) {
    int port = free_port();
    ASSERT_EQ(net_listen(port, "127.0.0.1"), 0);
    // The second bind to a port already in use fails, and the count stays at 1.
    EXPECT_EQ(net_listen(port, "127.0.0.1"), -1);
    EXPECT_EQ(net_listen_count(), 1);
    // The failed attempt took no entry, so the next open gets index 1.
    EXPECT_EQ(net_listen(free_port(), "127.0.0.1"), 1) << "the next open takes the next entry";
    EXPECT_EQ(net_listen(port, "not-an-address"), -1);
}

TEST_F(NetworkTest, AcceptMakesARecordWithAddressesAndAWorkingClientSocket) {
    int port = free_port();
    ASSERT_EQ(net_listen(port, "127.0.0.1"), 0);
    // With nothing waiting and a zero argument, no record is returned.
    EXPECT_EQ(net_accept(0), nullptr) << "nothing waiting";
    int peer = connect_to(port);
    // The new record carries the peer and local addresses, the listening port, and the defaults
    // checked below. Its client descriptor is close-on-exec.
    CONNECTION_T *connection = net_accept(5);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->ip, "127.0.0.1");
    EXPECT_EQ(connection->interface, "127.0.0.1");
    EXPECT_EQ(connection->port, port);
    EXPECT_EQ(connection->keepalive_client, -1);
    EXPECT_EQ(connection->req.proxy_type, PROXY_DIRECT);
    EXPECT_EQ(connection->req.pool_owner, POOL_COMMON);
    EXPECT_EQ(connection->req.categories[31], -1);
    EXPECT_EQ(connection->connect_timeout, 60);
    EXPECT_NE(fcntl(connection->client->fd, F_GETFD) & FD_CLOEXEC, 0);
    write_all(peer, "ping\n");
    char line[16];
    // The length returned for "ping\n" is 5.
    EXPECT_EQ(connection->client->GetLine(line, sizeof(line), 5), 5);
    net_close(connection);
    // Closing the record closes the client socket, so the peer reads end of stream.
    EXPECT_EQ(read_some(peer, 1, 5), "") << "closing the record closes the client";
    close(peer);
}

TEST_F(NetworkTest, ConnectByNameFillsTheCacheByAddressDoesNot) {
    auto [listen_fd, port] = listener();
    // A numeric address is used as given and leaves the cache empty.
    int fd = net_connect("127.0.0.1", port, 5);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::lock_guard guard(dns_cache()->lock);
        EXPECT_EQ(hash_count(dns_cache()->table.get()), 0u);
    }
    // The mixed-case name is resolved, and the socket is returned close-on-exec and in blocking
    // mode.
    fd = net_connect("LocalHost", port, 5);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "handed back in blocking mode";
    close(fd);
    EXPECT_TRUE(cached("localhost")) << "names are cached lower-cased";
    close(listen_fd);
}

TEST_F(NetworkTest, ConnectBindsTheChosenLocalAddressOrGoesOnUnbound) {
    auto [listen_fd, port] = listener();
    int fd = net_connect("127.0.0.1", port, inet_addr("127.0.0.2"), 5);
    ASSERT_GE(fd, 0);
    struct sockaddr_in local = {};
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &length);
    EXPECT_EQ(local.sin_addr.s_addr, inet_addr("127.0.0.2"));
    close(fd);

    // An address this host does not have: logged, and the connect goes on.
    fd = net_connect("127.0.0.1", port, inet_addr("192.0.2.77"), 5);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(ring_contains("failed to bind on 192.0.2.77 for outgoing connection"));
    if (fd >= 0) close(fd);
    close(listen_fd);
}

TEST_F(NetworkTest, FailedConnectPurgesTheName) {
    auto [listen_fd, port] = listener();
    int fd = net_connect("localhost", port, 5);
    ASSERT_GE(fd, 0);
    close(fd);
    close(listen_fd);
    ASSERT_TRUE(cached("localhost"));
    // With the listener closed, connecting to the cached name fails, and the name is removed from
    // the cache and logged.
    EXPECT_EQ(net_connect("localhost", port, 5), NET_CONNECT_FAILED);
    EXPECT_FALSE(cached("localhost"));
    EXPECT_TRUE(ring_contains("purged dns: localhost"));
}

TEST_F(NetworkTest, BadArgumentsAndUnresolvableNames) {
    // An empty host or port 0 is rejected before any lookup.
    EXPECT_EQ(net_connect("", 80, 1), NET_CONNECT_BADARGS);
    EXPECT_EQ(net_connect("127.0.0.1", 0, 1), NET_CONNECT_BADARGS);
    EXPECT_EQ(net_dns("256.1.1.1.invalid-name-that-has-no-dots-problem..."), nullptr);
}

// Trace: the entry is stored at time T. At T+359 it is served as is; at T+361 it is resolved again
// and stamped T+361. Measured from that stamp, dnscache_clean keeps it at age 359 and drops it at
// age 360.
TEST_F(NetworkTest, EntriesExpireAfter360Seconds) {
    ASSERT_NE(net_dns("localhost"), nullptr);
    time_t stored = 0;
    ASSERT_TRUE(cached("localhost", &stored));
    fake_now += 359;
    ASSERT_NE(net_dns("localhost"), nullptr);
    time_t again = 0;
    ASSERT_TRUE(cached("localhost", &again));
    EXPECT_EQ(again, stored) << "a 359 s old entry is served from the cache";
    fake_now += 2;  // 361 s
    ASSERT_NE(net_dns("localhost"), nullptr);
    ASSERT_TRUE(cached("localhost", &again));
    EXPECT_EQ(again, fake_now) << "a 361 s old entry is resolved again";

    fake_now += 359;
    dnscache_clean();
    EXPECT_TRUE(cached("localhost"));
    fake_now += 1;
    dnscache_clean();
    EXPECT_FALSE(cached("localhost"));
}

TEST_F(NetworkTest, ConnectTimeOutEndsWithFailure) {
    // A listener whose queue is full leaves the next SYN unanswered.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
    // A backlog of 0 lets the queue fill after very few connects, and later SYNs go unanswered.
    listen(fd, 0);
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length);
    int port = ntohs(address.sin_port);
    std::vector<int> fillers;
    int result = 0;
    // Each attempt waits up to 1 s. The loop stops at the first failure, and at most 8 attempts
    // are made.
    for (int i = 0; i < 8 && result >= 0; i++) {
        result = net_connect("127.0.0.1", port, 1);
        if (result >= 0) fillers.push_back(result);
    }
    EXPECT_EQ(result, NET_CONNECT_FAILED);
    EXPECT_TRUE(ring_contains("net_connect: failed to 127.0.0.1"));
    // The connections that got in are closed only after the failure has been seen, so the queue
    // stays full until then.
    for (int filler : fillers) close(filler);
    close(fd);
}

TEST(CompatTest, ErrorTextsCarryTheSymbolicName) {
    // A known errno yields text that starts with its symbolic name; 0 yields an empty string and
    // 500 yields "OK".
    EXPECT_EQ(std::string(wsa_strerror(ECONNRESET)).rfind("ECONNRESET: ", 0), 0u);
    EXPECT_STREQ(wsa_strerror(0), "");
    EXPECT_STREQ(wsa_strerror(500), "OK");
}

TEST(DirectoryTest, CreatesEveryLevel) {
    char pattern[] = "/tmp/qv-dir-XXXXXX";
    // mkdtemp creates a unique base directory.
    std::string base = mkdtemp(pattern);
    // create_recursive_directory returns 1 after creating all three missing levels, and again when
    // they already exist.
    EXPECT_EQ(create_recursive_directory(base + "/a/b/c"), 1);
    struct stat st;
    EXPECT_EQ(stat((base + "/a/b/c").c_str(), &st), 0);
    EXPECT_EQ(create_recursive_directory(base + "/a/b/c"), 1) << "existing levels are fine";
    std::string cmd = "rm -rf " + base;
    // Removes the whole tree so nothing is left in /tmp.
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
