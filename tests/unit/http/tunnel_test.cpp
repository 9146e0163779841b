// CONNECT tunnels over loopback TCP pairs: the relay with bytes held behind
// the CONNECT header, half-close in both directions, resets, the idle
// time-out and the byte limit, each on a plain thread and as a worker fiber
// on an event loop (whose waits trust what the loop knows of the sockets);
// a target reached over TLS whose records come in parts or outgrow a read;
// the exchange with an HTTP parent that accepts, refuses or does not answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "http/connection.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/tunnel.h"
#include "net/network.h"
#include "net/socket.h"
#include "support/log_capture.h"
#include "support/net_fixtures.h"
#include "support/tls_fixture.h"
#include "util/eventloop.h"

using namespace net_fixtures;

namespace {

const std::string ESTABLISHED =
    "HTTP/1.1 200 Connection Established\r\nConnection: Keep-Alive\r\n"
    "Proxy-Connection: Keep-Alive\r\n\r\n";

// A connection whose client and server sockets are loopback pairs; the test
// plays the client (`client_peer`) and the target or parent (`server_peer`).
struct Tunnel {
    CONNECTION_T *connection = connection_new();
    int client_peer = -1, server_peer = -1;

    explicit Tunnel(const std::string &target = "CONNECT target.test:443 HTTP/1.1\r\n\r\n") {
        auto [ours, peer] = tcp_pair();
        connection->client = std::make_unique<Socket>(ours);
        client_peer = peer;
        auto [upstream, far] = tcp_pair();
        connection->server = std::make_unique<Socket>(upstream);
        server_peer = far;
        connection->ip = "127.0.0.1";
        connection->req.request = http_header_parse_request(target);
        connection->timeout = 30;
    }
    ~Tunnel() {
        if (loop_thread.joinable()) loop_thread.join();
        connection->client.reset();
        connection->server.reset();
        connection_free(connection);
        if (client_peer >= 0) close(client_peer);
        if (server_peer >= 0) close(server_peer);
    }
    // Runs protocol_connect in its own thread, or as a fiber on an event
    // loop of its own (as a worker does).
    std::future<int> start(bool on_loop = false) {
        return run([this] { return protocol_connect(connection); }, on_loop);
    }
    template <class Fn>
    auto run(Fn fn, bool on_loop) -> std::future<decltype(fn())> {
        if (!on_loop) return std::async(std::launch::async, std::move(fn));
        auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
        auto result = task->get_future();
        loop_thread = std::thread([task] {
            EventLoop loop(256 * 1024);
            loop.spawn([task] { (*task)(); });
            loop.run_until_idle();
        });
        return result;
    }
    std::thread loop_thread;
};

// The relay's tests run on a plain thread and on an event loop.
class Relay : public testing::TestWithParam<bool> {
  protected:
    bool on_loop() const { return GetParam(); }
};

// Waits for the tunnel thread; fails the test instead of hanging.
void finish(std::future<int> &done, int seconds = 20) {
    ASSERT_EQ(done.wait_for(std::chrono::seconds(seconds)), std::future_status::ready)
        << "tunnel did not end";
    EXPECT_EQ(done.get(), 0);
}

// Reads from `fd` until its stream ends (or `seconds` pass).
std::string read_to_end(int fd, int seconds = 10) {
    return read_some(fd, static_cast<size_t>(-1), seconds);
}

// The tunnel's server socket speaks TLS with its target (an origin reached
// over TLS); the test plays the target's end of the session.
struct TlsTarget {
    explicit TlsTarget(Tunnel &tunnel) : end(tunnel.server_peer, shared_certificates()) {
        // The proxy's socket sends its close alert after the relay shut its
        // writing side: in the program that write fails without a signal.
        signal(SIGPIPE, SIG_IGN);
        ready = tls_handshake(*tunnel.connection->server, end, shared_certificates());
    }
    TlsServerEnd end;
    bool ready = false;
};

}  // namespace

TEST_P(Relay, DirectRelayKeepsEarlyBytesAndFlowsAfterEachHalfClose) {
    Tunnel tunnel;
    // Sent right behind the CONNECT header: already in the client's buffer.
    tunnel.connection->client->PushFront("early", 5);
    auto done = tunnel.start(on_loop());

    EXPECT_EQ(read_some(tunnel.client_peer, ESTABLISHED.size()), ESTABLISHED);
    EXPECT_EQ(read_some(tunnel.server_peer, 5), "early");

    // The target answers and ends its side; the client still talks after
    // seeing the end, and the target still hears it.
    std::string answer(300000, 'a');
    for (size_t i = 0; i < answer.size(); i++) answer[i] = static_cast<char>('a' + i % 26);
    write_all(tunnel.server_peer, answer);
    shutdown(tunnel.server_peer, SHUT_WR);
    EXPECT_EQ(read_to_end(tunnel.client_peer), answer);
    write_all(tunnel.client_peer, "after the target's end");
    EXPECT_EQ(read_some(tunnel.server_peer, 22), "after the target's end");
    shutdown(tunnel.client_peer, SHUT_WR);
    EXPECT_EQ(read_to_end(tunnel.server_peer), "");

    finish(done);
    EXPECT_EQ(tunnel.connection->log.status, 200);
    EXPECT_EQ(tunnel.connection->log.size, 5 + answer.size() + 22);
    EXPECT_EQ(tunnel.connection->keepalive_client, 0);
    EXPECT_EQ(tunnel.connection->keepalive_server, 0);
}

TEST_P(Relay, ClientHalfCloseStillDeliversTheTargetsAnswer) {
    Tunnel tunnel;
    auto done = tunnel.start(on_loop());
    EXPECT_EQ(read_some(tunnel.client_peer, ESTABLISHED.size()), ESTABLISHED);
    write_all(tunnel.client_peer, "question");
    shutdown(tunnel.client_peer, SHUT_WR);
    EXPECT_EQ(read_to_end(tunnel.server_peer), "question");
    write_all(tunnel.server_peer, "answer");
    close(tunnel.server_peer);
    tunnel.server_peer = -1;
    EXPECT_EQ(read_to_end(tunnel.client_peer), "answer");
    finish(done);
    EXPECT_EQ(tunnel.connection->log.size, 14u);
}

TEST_P(Relay, ClientThatDoesNotReadHoldsBackOnlyItsOwnDirection) {
    Tunnel tunnel;
    auto done = tunnel.start(on_loop());
    EXPECT_EQ(read_some(tunnel.client_peer, ESTABLISHED.size()), ESTABLISHED);
    // Far more than the sockets' buffers on the way hold, while the client
    // reads nothing.
    const size_t size = 64 << 20;
    std::string flood(size, 'f');
    auto flooding = std::async(std::launch::async, [&] {
        write_all(tunnel.server_peer, flood);
        shutdown(tunnel.server_peer, SHUT_WR);
    });
    // The other direction still flows.
    write_all(tunnel.client_peer, "still heard");
    EXPECT_EQ(read_some(tunnel.server_peer, 11), "still heard");
    EXPECT_EQ(read_to_end(tunnel.client_peer, 30).size(), size);
    flooding.wait();
    shutdown(tunnel.client_peer, SHUT_WR);
    finish(done);
    EXPECT_EQ(tunnel.connection->log.size, size + 11);
}

TEST_P(Relay, ResetByEitherSideEndsTheRelay) {
    for (bool client_resets : {true, false}) {
        SCOPED_TRACE(client_resets ? "client resets" : "target resets");
        Tunnel tunnel;
        auto done = tunnel.start(on_loop());
        EXPECT_EQ(read_some(tunnel.client_peer, ESTABLISHED.size()), ESTABLISHED);
        int &gone = client_resets ? tunnel.client_peer : tunnel.server_peer;
        net_linger_off(gone);
        close(gone);
        gone = -1;
        finish(done);
    }
}

// An idle tunnel (SSH, WebSockets, IMAP IDLE) outlives the general time-out;
// TCP keep-alive on both ends finds a peer that died.
TEST_P(Relay, IdleTunnelOutlivesTheTimeout) {
    Tunnel tunnel;
    tunnel.connection->timeout = 1;
    auto done = tunnel.start(on_loop());
    EXPECT_EQ(read_some(tunnel.client_peer, ESTABLISHED.size()), ESTABLISHED);
    write_all(tunnel.client_peer, "ping");
    EXPECT_EQ(read_some(tunnel.server_peer, 4), "ping");
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(2500)), std::future_status::timeout)
        << "the tunnel ended while idle";
    for (int fd : {tunnel.connection->client->fd, tunnel.connection->server->fd}) {
        int keepalive = 0;
        socklen_t length = sizeof(keepalive);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &length), 0);
        EXPECT_EQ(keepalive, 1);
    }
    write_all(tunnel.server_peer, "pong");
    EXPECT_EQ(read_some(tunnel.client_peer, 4), "pong");
    close(tunnel.client_peer);
    tunnel.client_peer = -1;
    close(tunnel.server_peer);
    tunnel.server_peer = -1;
    finish(done);
    EXPECT_EQ(tunnel.connection->log.size, 8u);
}

TEST_P(Relay, RelayStopsAtTheLimit) {
    Tunnel tunnel;
    write_all(tunnel.client_peer, "0123456789");
    auto done = tunnel.run([&] { return net_proxy(tunnel.connection, 4); }, on_loop());
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(done.get(), 4u);
    EXPECT_EQ(read_some(tunnel.server_peer, 4), "0123");
}

// A record that arrives in parts leaves the relay with nothing to pass on
// after reading the first part; the other direction must not wait for the
// rest.
TEST_P(Relay, TlsRecordInPartsHoldsBackNeitherDirection) {
    Tunnel tunnel;
    TlsTarget target(tunnel);
    ASSERT_TRUE(target.ready);
    auto done = tunnel.start(on_loop());
    EXPECT_EQ(read_some(tunnel.client_peer, ESTABLISHED.size()), ESTABLISHED);

    std::string record = target.end.record("answer");
    write_all(tunnel.server_peer, record.substr(0, 3));
    int relay_side = tunnel.connection->server->fd;
    EXPECT_TRUE(eventually([&] { return unread(relay_side) == 0; })) << "the part was not read";
    write_all(tunnel.client_peer, "question");
    EXPECT_EQ(target.end.read(8, 3000), "question");
    write_all(tunnel.server_peer, record.substr(3));
    EXPECT_EQ(read_some(tunnel.client_peer, 6), "answer");

    write_all(tunnel.server_peer, target.end.close_alert());
    EXPECT_EQ(read_to_end(tunnel.client_peer), "");
    shutdown(tunnel.client_peer, SHUT_WR);
    finish(done);
    EXPECT_EQ(tunnel.connection->log.size, 14u);
}

// A record larger than the relay's block leaves its rest decrypted in the
// TLS library, where no poll of the descriptor sees it.
TEST_P(Relay, TlsBytesHeldByTheLibraryGoOutWithoutMoreInput) {
    Tunnel tunnel;
    TlsTarget target(tunnel);
    ASSERT_TRUE(target.ready);
    auto done = tunnel.start(on_loop());
    EXPECT_EQ(read_some(tunnel.client_peer, ESTABLISHED.size()), ESTABLISHED);

    std::string answer(16000, 'a');
    for (size_t i = 0; i < answer.size(); i++) answer[i] = static_cast<char>('a' + i % 26);
    write_all(tunnel.server_peer, target.end.record(answer));
    std::string got = read_some(tunnel.client_peer, answer.size(), 3);
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);

    write_all(tunnel.server_peer, target.end.close_alert());
    shutdown(tunnel.client_peer, SHUT_WR);
    finish(done);
    EXPECT_EQ(tunnel.connection->log.size, answer.size());
}

// The target's close alert is the end of its stream, passed on while the
// client still talks; a record that does not decrypt is a failure.
TEST_P(Relay, TlsTargetsEndAndBrokenRecordAreToldApart) {
    for (bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "broken record" : "close alert");
        LogCapture log;
        Tunnel tunnel;
        TlsTarget target(tunnel);
        ASSERT_TRUE(target.ready);
        auto done = tunnel.start(on_loop());
        EXPECT_EQ(read_some(tunnel.client_peer, ESTABLISHED.size()), ESTABLISHED);

        std::string ending = broken ? target.end.record("spoilt") : target.end.close_alert();
        if (broken) ending.back() ^= 0x01;  // the authentication tag no longer matches
        write_all(tunnel.server_peer, ending);
        if (broken) {
            finish(done);
            EXPECT_TRUE(log.contains("active outgoing socket lost"));
            continue;
        }
        EXPECT_EQ(read_to_end(tunnel.client_peer), "");
        write_all(tunnel.client_peer, "late");
        EXPECT_EQ(target.end.read(4, 3000), "late");
        shutdown(tunnel.client_peer, SHUT_WR);
        finish(done);
        EXPECT_FALSE(log.contains("socket lost"));
        EXPECT_EQ(tunnel.connection->log.size, 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(Tunnel, Relay, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "OnALoop" : "OnAThread";
                         });

TEST(TunnelParent, AcceptedConnectIsForwardedWithCredentials) {
    Tunnel tunnel("CONNECT target.test:8443 HTTP/1.1\r\nUser-Agent: test\r\n\r\n");
    tunnel.connection->req.proxy_type = PROXY_HTTP;
    tunnel.connection->req.proxy_authorization = "Basic dXNlcjpwYXNz";
    auto done = tunnel.start();

    std::string sent = read_some(tunnel.server_peer, 1);
    for (int i = 0; i < 1000 && sent.find("\r\n\r\n") == std::string::npos; i++)
        sent += read_some(tunnel.server_peer, 1);
    EXPECT_EQ(sent.rfind("CONNECT target.test:8443 HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_NE(sent.find("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos) << sent;
    // Bytes of the target may follow the parent's answer in the same packet.
    write_all(tunnel.server_peer, "HTTP/1.1 200 Connection established\r\n\r\nbanner");
    EXPECT_EQ(read_some(tunnel.client_peer, ESTABLISHED.size() + 6), ESTABLISHED + "banner");
    shutdown(tunnel.client_peer, SHUT_WR);
    shutdown(tunnel.server_peer, SHUT_WR);
    finish(done);
    EXPECT_EQ(tunnel.connection->log.status, 200);
    EXPECT_EQ(tunnel.connection->log.size, 6u);
}

TEST(TunnelParent, RefusalIsRelayedAsTheParentsAnswer) {
    struct Case {
        std::string answer;
        std::string status_line;
        std::string body;
        int status;
    } cases[] = {
        {"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\n"
         "denied\n",
         "HTTP/1.1 403 ", "denied\n", 403},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n"
         "Proxy-Authenticate: Basic realm=\"parent\"\r\nContent-Length: 4\r\n\r\nauth",
         "HTTP/1.1 407 ", "auth", 407},
        // A body without a length is not passed on.
        {"HTTP/1.0 502 Bad Gateway\r\n\r\nsomething", "HTTP/1.1 502 ", "", 502},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.status_line);
        Tunnel tunnel;
        tunnel.connection->req.proxy_type = PROXY_HTTP;
        auto done = tunnel.start();
        read_some(tunnel.server_peer, 20);
        write_all(tunnel.server_peer, test.answer);
        if (test.status == 502) shutdown(tunnel.server_peer, SHUT_WR);
        finish(done);
        tunnel.connection->client.reset();
        std::string got = read_to_end(tunnel.client_peer);
        EXPECT_EQ(got.rfind(test.status_line, 0), 0u) << got;
        EXPECT_EQ(got.find("Connection Established"), std::string::npos);
        EXPECT_EQ(got.find("Proxy-Authenticate"), std::string::npos) << got;
        EXPECT_NE(got.find("Proxy-Connection: close\r\n"), std::string::npos) << got;
        EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), test.body);
        const LogEntry &log = tunnel.connection->log;
        EXPECT_EQ(log.status, test.status);
        EXPECT_EQ(log.size, test.body.size());
        EXPECT_EQ(log.cache_code, CACHECODE_TCP_CONNECTION_FAILED);
        EXPECT_EQ(tunnel.connection->keepalive_client, 0);
    }
}

TEST(TunnelParent, NoAnswerIsNoconnectWithStatus503) {
    for (const char *answer : {"", "garbage without an end\r\n"}) {
        SCOPED_TRACE(answer);
        LogCapture log;
        Tunnel tunnel;
        tunnel.connection->req.proxy_type = PROXY_HTTP;
        tunnel.connection->timeout = 2;
        auto done = tunnel.start();
        read_some(tunnel.server_peer, 20);
        write_all(tunnel.server_peer, answer);
        close(tunnel.server_peer);
        tunnel.server_peer = -1;
        finish(done);
        EXPECT_EQ(tunnel.connection->log.status, 503);
        EXPECT_EQ(tunnel.connection->log.cache_code, CACHECODE_TCP_CONNECTION_FAILED);
        EXPECT_TRUE(log.contains("failed CONNECT to target.test:443"));
        tunnel.connection->client.reset();
        EXPECT_EQ(read_to_end(tunnel.client_peer).find("200"), std::string::npos);
    }
}

TEST(TunnelParent, RefusalAfterTheParentSocketWasDroppedGoesOutWithoutBody) {
    // Connection set-up through a parent used by CONNECT keeps the answer but
    // not the socket.
    Tunnel tunnel;
    tunnel.connection->server.reset();
    tunnel.connection->req.response = http_header_parse_response(
        "HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\nProxy-Authenticate: Basic\r\n\r\n");
    EXPECT_EQ(tunnel_refusal_relay(tunnel.connection), 0u);
    tunnel.connection->client.reset();
    std::string got = read_to_end(tunnel.client_peer);
    EXPECT_EQ(got.rfind("HTTP/1.1 403 ", 0), 0u) << got;
    EXPECT_NE(got.find("Content-Length: 0\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("Proxy-Authenticate"), std::string::npos) << got;
    EXPECT_EQ(tunnel.connection->log.status, 403);
}
