// Connection set-up towards origins and upstream proxies (bytes on the wire
// checked against scripted peers), the HTTP exchange's decisions and the
// internal fetch.
#include "http/protocol.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <csignal>

#include <atomic>
#include <functional>
#include <thread>

#include "http/connection_t.h"
#include "http/fetch.h"
#include "http/http_header.h"
#include "http/processors.h"
#include "net/global_t.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "support/log_capture.h"
#include "support/net_fixtures.h"
#include "util/html.h"
#include "util/settings.h"
#include "util/status.h"

using namespace net_fixtures;

namespace {

// A loopback peer that runs `script` on each accepted connection (at most
// `connections` of them), each in a thread of its own.
class ScriptedPeer {
  public:
    using Script = std::function<void(int fd, int index)>;
    // Waits on the listener for up to 10 seconds per connection. A timeout or a failed accept ends
    // the worker early, so a test that expects more connections than arrive still finishes. Each
    // accepted socket goes to the script with its index (0, 1, ...) and is closed when the script
    // returns. The client under test sees that close as the peer hanging up.
    ScriptedPeer(Script script, int connections = 1) : script(std::move(script)) {
        auto [fd, listening_port] = listener();
        listen_fd = fd;
        port = listening_port;
        worker = std::thread([this, connections] {
            for (int i = 0; i < connections; i++) {
                struct pollfd watch = {listen_fd, POLLIN, 0};
                if (poll(&watch, 1, 10000) != 1) return;
                int peer = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0) return;
                // Tests compare this count with the number of requests to tell a reused pooled
                // socket from a new one.
                accepted++;
                sessions.emplace_back([this, peer, i] {
                    this->script(peer, i);
                    close(peer);
                });
            }
        });
    }
    // Shutting down the listener ends the worker's wait instead of letting it sit out the
    // 10-second poll. The worker is joined before the sessions because it is the thread that
    // appends to `sessions`. Each session join waits for its script, which can block up to take's
    // 5-second limit per read.
    ~ScriptedPeer() {
        shutdown(listen_fd, SHUT_RDWR);
        worker.join();
        for (std::thread &session : sessions) session.join();
        close(listen_fd);
    }
    int port = 0;
    std::atomic<int> accepted{0};

  private:
    Script script;
    int listen_fd = -1;
    std::thread worker;
    // Written only by the worker; the destructor reads it only after the worker has been joined.
    std::vector<std::thread> sessions;  // one per accepted connection
};

// Reads exactly `count` bytes (or fewer when the peer stops).
std::string take(int fd, size_t count) {
    std::string data;
    char block[512];
    // Sets a 5-second receive limit on every call, so a silent peer yields a short result instead
    // of blocking; n <= 0 covers close, error and time-out alike.
    struct timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    while (data.size() < count) {
        // The read size is capped at what is still missing, so bytes past `count` stay in the
        // socket for the next fixed-length step of the script.
        ssize_t n = recv(fd, block, std::min(sizeof(block), count - data.size()), 0);
        if (n <= 0) break;
        data.append(block, static_cast<size_t>(n));
    }
    return data;
}

// Reads up to the end of a header block.
std::string take_header(int fd) {
    std::string data;
    // Reads one byte at a time so that nothing after the blank line, such as a body or the next
    // request, is consumed. The result is empty when the peer closed before sending anything, and
    // scripts use that to notice the proxy hanging up.
    while (data.find("\r\n\r\n") == std::string::npos) {
        std::string byte = take(fd, 1);
        if (byte.empty()) break;
        data += byte;
    }
    return data;
}

// The client_id of 7 is the value the private-pool test later expects as pool_owner; both timeouts
// are 5 seconds unless a test lowers them.
std::unique_ptr<CONNECTION_T> connection_for(const std::string &request_text) {
    auto connection = std::make_unique<CONNECTION_T>();
    connection->ip = "127.0.0.1";
    connection->client_id = 7;
    connection->connect_timeout = 5;
    connection->timeout = 5;
    connection->req.request = http_header_parse_request(request_text);
    return connection;
}

// Each int becomes one char, so wire data with 0 bytes or values above 127 (0x1f, 0xff) can be
// written and compared.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Each step reads a fixed length. The greeting is 4 bytes: version 5, two methods, and the no-auth
// and user/password codes. The login is 2+4+1+6 bytes: version, the length and text of "user",
// then the length and text of "secret". The connect request is 4+1+11+2 bytes: the header, the
// length of "origin.test", the name, and port 8080, sent as 0x1f 0x90.
TEST(SocksFive, UserPasswordNegotiationOnTheWire) {
    std::string greeting, login, connect;
    ScriptedPeer socks([&](int fd, int) {
        greeting = take(fd, 4);
        // Picks method 2, user/password, so the proxy must go on to send the login.
        write_all(fd, bytes({5, 2}));
        login = take(fd, 2 + 4 + 1 + 6);
        write_all(fd, bytes({1, 0}));
        connect = take(fd, 4 + 1 + 11 + 2);
        // The reply uses the domain address type with a 4-byte name. The proxy must read exactly
        // 5+4+2 bytes of it for "through" to remain as the first origin data.
        write_all(fd, bytes({5, 0, 0, 3, 4}) + "bind" + bytes({0, 80}));
        write_all(fd, "through");
    });
    auto connection = connection_for("GET http://origin.test:8080/ HTTP/1.1\r\n\r\n");
    connection->req.proxy_type = PROXY_SOCKS5;
    connection->req.proxy_host = "127.0.0.1";
    connection->req.proxy_port = socks.port;
    connection->req.proxy_user = "user";
    connection->req.proxy_password = "secret";
    ASSERT_GE(protocol_start(connection.get()), 0);
    EXPECT_EQ(greeting, bytes({5, 2, 0, 2}));
    EXPECT_EQ(login, bytes({1, 4}) + "user" + bytes({6}) + "secret");
    EXPECT_EQ(connect, bytes({5, 1, 0, 3, 11}) + "origin.test" + bytes({0x1f, 0x90}));
    // The bound address is consumed; what follows belongs to the origin.
    char after[8] = {};
    // `after` was zero-filled with one spare byte, so the 7 bytes read form a terminated string
    // for EXPECT_STREQ.
    EXPECT_EQ(connection->server->Read(after, 7, 5), 7);
    EXPECT_STREQ(after, "through");
}

// One handshake the proxy must reject. `type` picks SOCKS 4 or 5, `reply` is sent after the
// opening request is read, `with_user` sets credentials, and `host` goes into the request URL.
struct SocksFailure {
    const char *name;
    int type;
    std::string reply;
    bool with_user;
    std::string host;
};

// gtest calls this to print the parameter in test output, so a failure shows the case's name
// rather than raw bytes.
void PrintTo(const SocksFailure &c, std::ostream *out) {
    *out << c.name;
}

class SocksFailureTest : public ::testing::TestWithParam<SocksFailure> {};

TEST_P(SocksFailureTest, FailsWithNoConnect) {
    const SocksFailure &c = GetParam();
    ScriptedPeer socks([&](int fd, int) {
        // Reads the opening request (up to 4 bytes for SOCKS 5, 9 for SOCKS 4) before answering,
        // so the reply lands where the proxy expects the server's first answer.
        take(fd, c.type == PROXY_SOCKS5 ? 4 : 9);
        write_all(fd, c.reply);
    });
    auto connection = connection_for("GET http://" + c.host + "/ HTTP/1.1\r\n\r\n");
    ASSERT_NE(connection->req.request, nullptr) << c.name;
    connection->req.proxy_type = c.type;
    connection->req.proxy_host = "127.0.0.1";
    connection->req.proxy_port = socks.port;
    if (c.with_user) {
        connection->req.proxy_user = "u";
        connection->req.proxy_password = "p";
    }
    // Every failure maps to PROTOCOL_NOCONNECT, and no half-negotiated server socket may be left
    // on the connection.
    EXPECT_EQ(protocol_start(connection.get()), PROTOCOL_NOCONNECT) << c.name;
    EXPECT_EQ(connection->server, nullptr);
}

// Traces: {5,2} picks user/password although none is set; 0xff is the standard's "no acceptable
// method"; {5,2,1,1} accepts the login method and then returns a nonzero status; {5} stops after
// one byte; a short SOCKS 4 reply gives 3 of its 8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Replies, SocksFailureTest,
    ::testing::Values(SocksFailure{"socks5 wants a password that is not configured", PROXY_SOCKS5,
                                   bytes({5, 2}), false, "127.0.0.1"},
                      SocksFailure{"socks5 offers no acceptable method", PROXY_SOCKS5,
                                   bytes({5, 0xff}), true, "127.0.0.1"},
                      SocksFailure{"socks5 refuses the password", PROXY_SOCKS5, bytes({5, 2, 1, 1}),
                                   true, "127.0.0.1"},
                      SocksFailure{"socks5 closes during the greeting", PROXY_SOCKS5, bytes({5}),
                                   true, "127.0.0.1"},
                      // Its length unknown, the reply could not be told apart
                      // from the origin's answer that follows it.
                      SocksFailure{"socks5 answers with an unknown address type", PROXY_SOCKS5,
                                   bytes({5, 0, 5, 0, 0, 9, 0, 80}), false, "127.0.0.1"},
                      SocksFailure{"socks4 rejects (91)", PROXY_SOCKS4,
                                   bytes({0, 91, 0, 0, 0, 0, 0, 0}), false, "127.0.0.1"},
                      SocksFailure{"socks4 identity failure (92)", PROXY_SOCKS4,
                                   bytes({0, 92, 0, 0, 0, 0, 0, 0}), false, "127.0.0.1"},
                      SocksFailure{"socks4 short reply", PROXY_SOCKS4, bytes({0, 90, 0}), false,
                                   "127.0.0.1"}));

// The host is set after parsing because SOCKS 5 carries the name length in one byte, so 256
// characters cannot be encoded. The peer only reads the greeting and never answers.
TEST(SocksFive, HostNameLongerThan255IsRefused) {
    ScriptedPeer socks([&](int fd, int) { take(fd, 4); });
    auto connection = connection_for("GET http://x/ HTTP/1.1\r\n\r\n");
    connection->req.request->host = std::string(256, 'a');
    connection->req.proxy_type = PROXY_SOCKS5;
    connection->req.proxy_host = "127.0.0.1";
    connection->req.proxy_port = socks.port;
    EXPECT_EQ(protocol_start(connection.get()), PROTOCOL_NOCONNECT);
}

TEST(SocksFour, RequestCarriesPortAddressAndUserId) {
    std::string request;
    ScriptedPeer socks([&](int fd, int) {
        // The request is the 8-byte header plus the global ::username and its terminating NUL.
        request = take(fd, 8 + ::username.size() + 1);
        write_all(fd, bytes({0, 90, 0, 0, 0, 0, 0, 0}));
    });
    auto connection = connection_for("GET http://127.0.0.2:81/ HTTP/1.1\r\n\r\n");
    connection->req.proxy_type = PROXY_SOCKS4;
    connection->req.proxy_host = "127.0.0.1";
    connection->req.proxy_port = socks.port;
    ASSERT_GE(protocol_start(connection.get()), 0);
    EXPECT_EQ(request, bytes({4, 1, 0, 81, 127, 0, 0, 2}) + ::username + bytes({0}));
}

// The parent accepts two connections: the first gets "200 Connection established" and the second
// gets 403. The loop makes one connection per answer.
TEST(ParentConnect, TunnelIsOpenedWithCredentialsAndRefusalsAreKept) {
    std::vector<std::string> seen;
    ScriptedPeer parent(
        [&](int fd, int index) {
            seen.push_back(take_header(fd));
            write_all(fd, index == 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                     : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        },
        2);
    for (int i = 0; i < 2; i++) {
        auto connection = connection_for("GET http://origin.test/ HTTP/1.1\r\n\r\n");
        connection->req.proxy_type = PROXY_HTTP_CONNECT;
        connection->req.proxy_host = "127.0.0.1";
        connection->req.proxy_port = parent.port;
        connection->req.proxy_user = "alice";
        connection->req.proxy_password = "pw";
        int result = protocol_start(connection.get());
        if (i == 0) {
            EXPECT_GE(result, 0);
        } else {
            // A refused tunnel still fails, but the parent's 403 answer stays on the connection
            // for the caller.
            EXPECT_EQ(result, PROTOCOL_NOCONNECT);
            ASSERT_NE(connection->req.response, nullptr);
            EXPECT_EQ(connection->req.response->code, 403);
        }
    }
    ASSERT_EQ(seen.size(), 2u);
    // The URL had no port, so the CONNECT target carries 80; only the first request's lines are
    // checked.
    EXPECT_EQ(seen[0].rfind("CONNECT origin.test:80 HTTP/1.1\r\n", 0), 0u) << seen[0];
    EXPECT_NE(seen[0].find("Proxy-Authorization: Basic YWxpY2U6cHc=\r\n"), std::string::npos)
        << seen[0];
}

TEST(Connect, UnreachableAndUnknownHostsGiveTheirCodes) {
    auto connection = connection_for("GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n");
    // free_port yields a port with nothing listening, so the connect is refused rather than timed
    // out.
    connection->req.request->port = free_port();
    EXPECT_EQ(protocol_start(connection.get()), PROTOCOL_NOCONNECT);
    EXPECT_STREQ(error_to_template(PROTOCOL_NOCONNECT), "noconnect");
    // The .invalid top-level domain is reserved and never resolves, which gives the DNS failure
    // code.
    auto unknown = connection_for("GET http://no-such-host.invalid/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(protocol_start(unknown.get()), PROTOCOL_NODNS);
    EXPECT_STREQ(error_to_template(PROTOCOL_NODNS), "nodns");
}

// The exchange against a scripted origin, with a client at the other end.
class ExchangeTest : public ::testing::Test {
  protected:
    // `global` is created once and kept for the whole test binary. Each test points its server
    // pool at the fixture's own pool, so pooling starts empty, and TearDown unhooks it before the
    // pool is destroyed.
    void SetUp() override {
        // As in the proxy, a write to a peer that left fails with EPIPE.
        signal(SIGPIPE, SIG_IGN);
        if (!global) global = new GLOBAL_T;
        global->serverpool = &pool;
    }
    void TearDown() override { global->serverpool = nullptr; }

    // Serves one request on `connection` as the pipeline would; returns what
    // the client received.
    std::string serve(CONNECTION_T &connection, int origin_port) {
        auto [client_fd, browser] = tcp_pair();
        connection.client = std::make_unique<Socket>(client_fd);
        connection.req.request->port = origin_port;
        header_complete(*connection.req.request);
        connection.req.flags |= FLAG_PROCESS;
        keepalive_check_client(&connection);
        EXPECT_GE(protocol_start(&connection), 0);
        protocol_http(&connection);
        protocol_release_server(&connection);
        connection.client.reset();
        std::string got = read_some(browser, 1 << 20);
        close(browser);
        return got;
    }
    ServerPool pool;
};

TEST_F(ExchangeTest, UpstreamConnectionIsPooledAndReused) {
    std::vector<std::string> requests;
    // The script serves two requests on one connection, so a second request arriving on a new
    // connection would never be answered.
    ScriptedPeer origin([&](int fd, int) {
        for (int i = 0; i < 2; i++) {
            requests.push_back(take_header(fd));
            write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    for (int i = 0; i < 2; i++) {
        auto connection = connection_for("GET http://127.0.0.1/a HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string got = serve(*connection, origin.port);
        EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
        EXPECT_EQ(got.substr(got.size() - 2), "ok");
        // FLAG_FROM_POOL is clear on the first request and set on the second, which reused the
        // socket.
        EXPECT_EQ(connection->req.flags & FLAG_FROM_POOL, i == 0 ? 0 : FLAG_FROM_POOL);
    }
    EXPECT_EQ(origin.accepted.load(), 1);
    ASSERT_EQ(requests.size(), 2u);
    // The reused socket carries the path form "/a", not the absolute URL the client sent.
    EXPECT_EQ(requests[1].rfind("GET /a HTTP/1.1\r\n", 0), 0u) << requests[1];
}

TEST_F(ExchangeTest, ConnectionAnswered401StaysPrivateToItsClient) {
    std::atomic<int> served{0};
    // `served` is shared by both sessions, so only the very first answer overall is the 401; every
    // later request gets 200.
    ScriptedPeer origin(
        [&](int fd, int) {
            for (;;) {
                if (take_header(fd).empty()) return;
                write_all(fd, served++ == 0 ? "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: "
                                              "Basic realm=x\r\nContent-Length: 0\r\n\r\n"
                                            : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            }
        },
        2);
    auto first = connection_for("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
    serve(*first, origin.port);
    // The socket that answered 401 is pooled but tagged with client 7 as its owner.
    EXPECT_EQ(first->req.pool_owner, 7);
    EXPECT_EQ(pool.size(), 1u);
    // Another client does not get the authenticated connection.
    auto other = connection_for("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
    // Client 8 cannot take client 7's socket, so it opens a second connection, which answers 200.
    other->client_id = 8;
    serve(*other, origin.port);
    EXPECT_FALSE(other->req.flags & FLAG_FROM_POOL);
    // Its own client does, in a later request.
    auto again = connection_for("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
    serve(*again, origin.port);
    EXPECT_TRUE(again->req.flags & FLAG_FROM_POOL);
    EXPECT_EQ(origin.accepted.load(), 2);
    // Closing client 7's private sockets makes the origin's loops read an empty header and return,
    // so the peer's destructor can join them.
    pool.CloseMyTunnel(7);  // lets the origin's sessions end
    pool.Clean(1);
}

TEST_F(ExchangeTest, FinalAnswerToExpectIsRelayedAndTheBodyNotSent) {
    std::string after;
    auto connection = connection_for(
        "POST http://127.0.0.1/ HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: "
        "5\r\n\r\n");
    // The body is already buffered, so the proxy could send it at once; the test checks that it
    // waits for the origin's verdict instead.
    connection->req.postbody = std::make_unique<Filebuf>();
    connection->req.postbody->Add("hello");
    {
        ScriptedPeer origin([&](int fd, int) {
            take_header(fd);
            write_all(fd, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
            // Collects whatever the origin receives after its 417; it must be empty, showing
            // "hello" was never sent.
            after = read_some(fd, 100, 1);
        });
        std::string got = serve(*connection, origin.port);
        EXPECT_EQ(got.rfind("HTTP/1.1 417", 0), 0u) << got;
        // The origin still expects the unsent body, so the server connection is not kept alive.
        EXPECT_EQ(connection->keepalive_server, 0);
    }  // the origin has seen everything it will get
    EXPECT_EQ(after, "");
}

TEST_F(ExchangeTest, AnswerDuringAStreamedUploadIsRelayed) {
    ScriptedPeer origin([&](int fd, int) {
        take_header(fd);
        write_all(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig");
        shutdown(fd, SHUT_RDWR);
    });
    auto connection =
        connection_for("POST http://127.0.0.1/ HTTP/1.1\r\nContent-Length: 50000000\r\n\r\n");
    connection->req.postbody = std::make_unique<Filebuf>();
    connection->req.flags |= FLAG_STREAM_UPLOAD;
    auto [client_fd, browser] = tcp_pair();
    // The sender stops at the first failed send. MSG_NOSIGNAL keeps a closed socket from raising
    // SIGPIPE in this thread.
    std::thread sender([browser = browser] {
        std::string block(65536, 'x');
        for (int i = 0; i < 100; i++)
            if (send(browser, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
    });
    connection->client = std::make_unique<Socket>(client_fd);
    connection->req.request->port = origin.port;
    header_complete(*connection->req.request);
    ASSERT_GE(protocol_start(connection.get()), 0);
    protocol_http(connection.get());
    // Closing the proxy's client end makes the sender's next send fail, so the thread can be
    // joined below.
    connection->client.reset();
    shutdown(browser, SHUT_WR);
    std::string got = read_some(browser, 1 << 20);
    sender.join();
    close(browser);
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 200);
    // Part of the upload is still unread on the client connection, so the client cannot be kept
    // alive.
    EXPECT_EQ(connection->keepalive_client, 0);
}

TEST_F(ExchangeTest, DeadPooledConnectionIsReplacedAndClientSeesOneAnswer) {
    // Each session answers one request and returns, which closes the socket right after the
    // answer, so the pooled socket from the first request is dead by the second.
    ScriptedPeer origin(
        [&](int fd, int index) {
            take_header(fd);
            write_all(fd, index == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"
                                     : "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
            // The first connection closes right after its answer.
        },
        2);
    auto first = connection_for("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
    EXPECT_NE(serve(*first, origin.port).find("first"), std::string::npos);
    // Gives the origin's close time to reach the pooled socket before the second request picks it
    // up.
    usleep(100 * 1000);
    auto second = connection_for("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
    std::string got = serve(*second, origin.port);
    EXPECT_NE(got.find("second"), std::string::npos) << got;
    // The second client must see only its own answer, never bytes from the first exchange.
    EXPECT_EQ(got.find("first"), std::string::npos);
}

TEST_F(ExchangeTest, LateAnswerNeverReachesTheNextClient) {
    ScriptedPeer origin(
        [&](int fd, int index) {
            take_header(fd);
            if (index == 0) {
                // Answers after the proxy gave up on it.
                usleep(2500 * 1000);
                write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
                take_header(fd);
            } else {
                write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
            }
        },
        2);
    auto first = connection_for("GET http://127.0.0.1/a HTTP/1.1\r\n\r\n");
    // Only connect_timeout is lowered, and the test expects that to end the wait for the answer
    // after 1 second, well before the origin's 2.5-second delay.
    first->connect_timeout = 1;
    serve(*first, origin.port);
    EXPECT_EQ(first->log.status, 503);
    // A socket whose answer is still in flight must not be pooled, or the "late" body would reach
    // whichever client used it next.
    EXPECT_EQ(pool.size(), 0u) << "the socket still owes an answer";
    auto second = connection_for("GET http://127.0.0.1/b HTTP/1.1\r\n\r\n");
    std::string got = serve(*second, origin.port);
    EXPECT_NE(got.find("fresh"), std::string::npos) << got;
    EXPECT_EQ(got.find("late"), std::string::npos) << got;
}

// Upstream answers that end the exchange before the response was read whole:
// the socket is closed, never pooled.
TEST_F(ExchangeTest, SocketIsPooledOnlyAfterAWholeResponse) {
    struct Case {
        const char *name, *answer;
        // A stall makes the origin wait for one more byte, so any close is the proxy's doing; take
        // gives up after 5 seconds.
        bool stall;  // keeps the connection open (silent) after the answer
    } cases[] = {
        {"no answer within the time-out", "", true},
        {"header cut off", "HTTP/1.1 200 OK\r\nContent-Le", true},
        {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true},
        {"chunked body cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
         true},
        {"unparsable answer", "HTTP/1.1 9999 Out of range\r\n\r\n", true},
        {"whole answer (pooled)", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
    };
    for (const Case &c : cases) {
        ScriptedPeer origin([&](int fd, int) {
            take_header(fd);
            write_all(fd, c.answer);
            if (c.stall) take(fd, 1);
        });
        auto connection = connection_for("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
        connection->connect_timeout = 1;
        connection->timeout = 1;
        serve(*connection, origin.port);
        // Only the last case's name starts with "whole", and only that case may leave a pooled
        // socket.
        bool whole = std::string(c.name).find("whole") == 0;
        EXPECT_EQ(pool.size(), whole ? 1u : 0u) << c.name;
        pool.Clean(1);
    }
}

// A request is sent again only when a pooled socket closed before any byte
// of the answer, and only once.
TEST_F(ExchangeTest, OnlyAPooledSocketClosedBeforeAnswerIsRetriedOnce) {
    struct Case {
        const char *name;
        // Each case first pools a socket with a complete answer, then sends a second request whose
        // fate the case controls.
        const char *pooled_reply;  // what the pooled connection does with the second request
        bool close_pooled;
        bool fresh_answers;  // a new connection answers the request
        int sends;           // times the second request reached the origin
        bool answered;
    } cases[] = {
        {"closed before any byte: one retry", "", true, true, 2, true},
        {"closed on the retry too: no third send", "", true, false, 2, false},
        {"silent past the time-out: no retry", "", false, true, 1, false},
        {"closed inside the header: no retry", "HTTP/1.1 200 OK\r\nConte", true, true, 1, false},
    };
    for (const Case &c : cases) {
        std::atomic<int> sends{0};
        ScriptedPeer origin(
            [&](int fd, int index) {
                // Session 0 serves the first request and then receives the second request on the
                // pooled socket. It counts that arrival, sends the case's reply, and closes unless
                // it is told to stall.
                if (index == 0) {
                    take_header(fd);
                    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                    // An empty read means the proxy closed the pooled socket without sending the
                    // second request, so nothing is counted.
                    if (take_header(fd).empty()) return;
                    sends++;
                    write_all(fd, c.pooled_reply);
                    if (!c.close_pooled) take(fd, 1);
                    return;
                }
                // Later connections count the request. They answer "retry" only when fresh_answers
                // is set; otherwise they return and close without a byte.
                if (take_header(fd).empty()) return;
                sends++;
                if (c.fresh_answers)
                    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nretry");
            },
            3);
        auto first = connection_for("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
        serve(*first, origin.port);
        // The whole first answer must leave exactly one pooled socket for the second request to
        // hit.
        ASSERT_EQ(pool.size(), 1u) << c.name;
        auto second = connection_for("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
        second->connect_timeout = 1;
        second->timeout = 1;
        std::string got = serve(*second, origin.port);
        EXPECT_EQ(sends.load(), c.sends) << c.name;
        EXPECT_EQ(got.find("retry") != std::string::npos, c.answered) << c.name << got;
        pool.Clean(1);
    }
}

// A socket pooled by a direct request is not used by one whose rule says to
// go through a parent, nor the other way round.
TEST_F(ExchangeTest, PooledSocketServesOnlyItsRoute) {
    struct Case {
        const char *name;
        int type;
        const char *user, *password;
    } cases[] = {
        {"socks4 parent", PROXY_SOCKS4, "", ""},
        {"socks5 parent", PROXY_SOCKS5, "user", "wrong"},
        {"http parent", PROXY_HTTP, "", ""},
        {"parent through CONNECT", PROXY_HTTP_CONNECT, "", ""},
    };
    ScriptedPeer origin([&](int fd, int) {
        take_header(fd);
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // Keeps the direct connection open, so it stays usable in the pool throughout the cases.
        take(fd, 1);
    });
    auto first = connection_for("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
    serve(*first, origin.port);
    ASSERT_EQ(pool.size(), 1u);
    // Every parent points at a port with nothing listening, so going through the parent can only
    // end in NOCONNECT. Taking the pooled direct socket instead would show up as FLAG_FROM_POOL.
    int absent_parent = free_port();
    for (const Case &c : cases) {
        auto connection = connection_for("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
        connection->req.request->port = origin.port;
        connection->req.proxy_type = c.type;
        connection->req.proxy_host = "127.0.0.1";
        connection->req.proxy_port = absent_parent;
        connection->req.proxy_user = c.user;
        connection->req.proxy_password = c.password;
        EXPECT_EQ(protocol_start(connection.get()), PROTOCOL_NOCONNECT) << c.name;
        EXPECT_FALSE(connection->req.flags & FLAG_FROM_POOL) << c.name;
    }
    // The direct socket was neither taken nor dropped by the parent-routed requests.
    EXPECT_EQ(pool.size(), 1u);
    pool.Clean(1);
}

TEST_F(ExchangeTest, RawOriginBytesAreEscapedInTheLog) {
    LogCapture log;
    ScriptedPeer origin([&](int fd, int) {
        take_header(fd);
        // The answer has no status line. Its second line is shaped like a log entry, to check that
        // it cannot appear as a line of its own in the log.
        write_all(fd, "not http\r\n2026 01 01 00:00:00 [0] error: forged\r\n\r\nrest");
    });
    auto connection = connection_for("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
    serve(*connection, origin.port);
    // CR and LF from the origin are written as \x0d\x0a escapes, keeping the origin's bytes on the
    // proxy's own log line.
    EXPECT_TRUE(log.contains("possibly HTTP/0.9 response from 127.0.0.1: not http\\x0d\\x0a2026"));
    EXPECT_FALSE(log.contains("\n2026 01 01"));
}

// An HTTP/1.1 client gets the interim answers (not an unasked 100) before
// the final one; an HTTP/1.0 client only the final one.
TEST_F(ExchangeTest, InterimAnswersGoOnToHttp11ClientsOnly) {
    for (const char *version : {"1.1", "1.0"}) {
        SCOPED_TRACE(version);
        ScriptedPeer origin([&](int fd, int) {
            take_header(fd);
            // All three answers arrive in one write, so the proxy must split them by their header
            // ends.
            write_all(fd,
                      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
        });
        auto connection =
            connection_for(std::string("GET http://127.0.0.1/ HTTP/") + version + "\r\n\r\n");
        std::string got = serve(*connection, origin.port);
        std::string early = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
        std::string final_answer =
            std::string(version) == "1.1" ? early + "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
        EXPECT_EQ(got.rfind(final_answer, 0), 0u) << got;
        // The 100 is dropped for both versions because the client sent no Expect header.
        EXPECT_EQ(got.find("Continue"), std::string::npos) << got;
        EXPECT_EQ(got.substr(got.size() - 4), "body");
        // The logged status is that of the final answer, never of an interim one.
        EXPECT_EQ(connection->log.status, 200);
    }
}

TEST_F(ExchangeTest, HeaderVariablesAreMadeOnlyForAPageAndShowTheReceivedLines) {
    const std::string final_answer =
        "HTTP/1.1 200 OK\r\nX-Origin: first\r\nx-ORIGIN: second\r\nLink: </b>\r\n"
        "Content-Length: 4\r\n\r\nbody";
    struct Case {
        const char *what;
        std::string answer;
        size_t made;  // map entries before the page: what an interim answer left
        const char *early;
    };
    const Case cases[] = {
        {"plain answer", final_answer, 0, ""},
        // Lines of an interim answer stay unless the final one has them too.
        {"after an interim answer",
         "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nX-Early: 1\r\n\r\n" + final_answer, 2, "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer origin([&](int fd, int) {
            take_header(fd);
            write_all(fd, c.answer);
        });
        auto connection = connection_for(
            "GET http://127.0.0.1/ HTTP/1.1\r\nUser-Agent: Tester/1.0\r\nAccept: */*\r\n\r\n");
        // As the request pipeline records them.
        header_variables_defer(connection->req.variables, "CLIENT", connection->req.request);
        connection->req.variables["IP"] = connection->ip;
        std::string got = serve(*connection, origin.port);
        ASSERT_EQ(got.substr(got.size() - 4), "body") << got;

        // The request made no header variable of its own answer or request.
        TemplateVariables &variables = connection->req.variables;
        // Two deferred groups remain pending and none was built during the exchange.
        EXPECT_EQ(variables.pending(), 2u);
        // The interim case leaves entries built from its lines, which the final answer did not
        // replace.
        EXPECT_EQ(variables.made().size(), c.made);
        EXPECT_EQ(variables.made().count("CLIENT[user-agent]"), 0u);
        EXPECT_EQ(variables.count("IP"), 1u);

        // The answer has given way (as to a generated page) before the page
        // is rendered: the page still shows the lines as they were received.
        EXPECT_FALSE(connection->req.response);
        // The stored response is replaced by one with a different Link. The page below must still
        // show "</b>", the value received from the origin.
        connection->req.response =
            http_header_parse_response("HTTP/1.1 200 OK\r\nLink: <x>\r\n\r\n");
        // Expected values: x-origin gives "second", the later of two lines whose names differ only
        // in case. x-early is "1" only after the interim answer. The mixed-case
        // @CLIENT[User-Agent]@ renders empty, which is why the expected text ends in " .".
        std::string page =
            variables_parse(variables.all(),
                            "@CLIENT[user-agent]@ @CLIENT[accept]@ @SERVER[x-origin]@ "
                            "@SERVER[link]@ @SERVER[x-early]@ @CLIENT[User-Agent]@.");
        EXPECT_EQ(page, std::string("Tester/1.0 */* second </b> ") + c.early + " .");
        // Rendering built every deferred group, so none stays pending.
        EXPECT_EQ(variables.pending(), 0u);
    }
}

TEST_F(ExchangeTest, ParentChallengeRemovedForTheClientStaysInTheServerVariables) {
    ScriptedPeer parent([&](int fd, int) {
        take_header(fd);
        write_all(fd,
                  "HTTP/1.1 407 Proxy Authentication Required\r\n"
                  "Proxy-Authenticate: Basic realm=\"parent\"\r\nContent-Length: 2\r\n\r\nno");
    });
    auto connection = connection_for("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
    connection->req.proxy_type = PROXY_HTTP;
    connection->req.proxy_host = "127.0.0.1";
    connection->req.proxy_port = parent.port;
    // These credentials belong to the proxy's rule, so the parent's challenge is meant for the
    // proxy and not for the client.
    connection->req.proxy_user = "rule";
    connection->req.proxy_password = "secret";
    // The request port is the parent's, because the parent is the only listener in this test.
    std::string got = serve(*connection, parent.port);
    EXPECT_EQ(got.find("Proxy-Authenticate"), std::string::npos) << got;
    // The stripped challenge is still readable through the SERVER variables, for use in a page.
    EXPECT_EQ(connection->req.variables["SERVER[proxy-authenticate]"], "Basic realm=\"parent\"");
}

TEST_F(ExchangeTest, GzipIsDecodedForAClientThatDoesNotAcceptIt) {
    Filebuf packed;
    packed.Add("plain text body");
    // Compress returns 1 on success; the compressed bytes are then copied out as the gzip body.
    ASSERT_EQ(packed.Compress(1, FILEBUF_NO_LIMIT), 1);
    std::string gz(packed.data, packed.size);
    ScriptedPeer origin([&](int fd, int) {
        take_header(fd);
        write_all(fd,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: "
                  "gzip\r\nContent-Length: " +
                      std::to_string(gz.size()) + "\r\n\r\n" + gz);
    });
    // The request sends no Accept-Encoding, so the proxy must decode the body before sending it.
    auto connection = connection_for("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
    std::string got = serve(*connection, origin.port);
    // 15 is the length of "plain text body", so the length is recomputed for the decoded body.
    EXPECT_NE(got.find("Content-Length: 15\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("Content-Encoding"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.size() - 15), "plain text body");
}

TEST_F(ExchangeTest, ChunkedAnswerToAnHttp10ClientGetsALength) {
    ScriptedPeer origin([&](int fd, int) {
        take_header(fd);
        write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    });
    // An HTTP/1.0 client cannot take chunked coding, so the body is unchunked and sent with its
    // length (3 for "abc").
    auto connection = connection_for("GET http://127.0.0.1/ HTTP/1.0\r\n\r\n");
    std::string got = serve(*connection, origin.port);
    EXPECT_NE(got.find("Content-Length: 3\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.size() - 3), "abc");
}

// The general rule's download buffer bounds a buffered body and its
// decoding: over it the transfer fails or the body goes out as it came,
// never cut short.
TEST_F(ExchangeTest, DownloadBufferBoundsBufferingAndDecoding) {
    Filebuf packed;
    packed.Add(std::string(4000, 'a'));
    ASSERT_EQ(packed.Compress(1, FILEBUF_NO_LIMIT), 1);
    std::string gz(packed.data, packed.size);
    // 4000 repeated bytes compress to under 100, so the packed body fits a 200-byte buffer while
    // its 4000-byte inflation does not.
    ASSERT_LT(gz.size(), 100u);
    std::string big(300, 'b');
    char head[32];
    // The chunk-size line is hex: 300 bytes is written as "12c".
    snprintf(head, sizeof(head), "%zx\r\n", big.size());
    struct Case {
        const char *name;
        std::string answer, request;
        bool failed;
        std::string body;  // the body the client gets when the transfer did not fail
    } cases[] = {
        {"chunked body over the buffer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(head) + big +
             "\r\n0\r\n\r\n",
         "GET http://127.0.0.1/ HTTP/1.0\r\n\r\n", true, ""},
        {"gzip inflating past the buffer",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
         "Content-Length: " +
             std::to_string(gz.size()) + "\r\n\r\n" + gz,
         "GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", false, gz},
    };
    for (const Case &c : cases) {
        ScriptedPeer origin([&](int fd, int) {
            take_header(fd);
            write_all(fd, c.answer);
        });
        auto connection = connection_for(c.request);
        connection->general.maxdbuffer = 200;
        std::string got = serve(*connection, origin.port);
        EXPECT_EQ((connection->req.flags & FLAG_TRANSFER_FAILED) != 0, c.failed) << c.name;
        if (c.failed) {
            EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << c.name << got;
        } else {
            EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.body) << c.name;
            EXPECT_NE(got.find("Content-Encoding: gzip\r\n"), std::string::npos) << got;
        }
    }
}

// Returns 1 for every response. It is registered at STAGE_BUFFCHECK together with block_body
// below.
int buffer_everything(CONNECTION_T *, Filebuf *) {
    return 1;
}

// Blocks the body, as a virus scanner or content filter does, with a page of
// its own that it logs.
int block_body(CONNECTION_T *connection, Filebuf *) {
    connection->log.size = 11;
    connection->log.mime = "text/html";
    return 1;
}

TEST_F(ExchangeTest, BodyBlockedByAStageKeepsTheRefusalInTheRecord) {
    // `processors` is the global registry; both entries are removed right after serve and before
    // any check, so later tests start without them.
    processors.Add(buffer_everything, STAGE_BUFFCHECK);
    processors.Add(block_body, STAGE_RESPCHECK);
    ScriptedPeer origin([&](int fd, int) {
        take_header(fd);
        write_all(fd,
                  "HTTP/1.1 202 Accepted\r\nContent-Type: application/x-bad\r\n"
                  "Content-Length: 7\r\n\r\nEICAR!!");
    });
    auto connection = connection_for("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
    std::string got = serve(*connection, origin.port);
    processors.Remove(buffer_everything);
    processors.Remove(block_body);
    EXPECT_EQ(got.find("EICAR"), std::string::npos) << got;
    EXPECT_EQ(connection->log.status, 403);
    // Blocking at the response-check stage is logged as a 403 denial, with the stage's own size
    // and mime kept.
    EXPECT_EQ(connection->log.cache_code, CACHECODE_TCP_DENIED);
    EXPECT_EQ(connection->log.size, 11u);
    EXPECT_EQ(connection->log.mime, "text/html");
    // The body was refused, so the server socket is not pooled.
    EXPECT_EQ(pool.size(), 0u);
}

TEST_F(ExchangeTest, ShortBufferedBodyIsNeverSentAsComplete) {
    ScriptedPeer origin([&](int fd, int) {
        take_header(fd);
        // The chunk declares 5 bytes but only 2 arrive before the origin closes, so the buffered
        // body for the HTTP/1.0 client is short.
        write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
    });
    auto connection = connection_for("GET http://127.0.0.1/ HTTP/1.0\r\n\r\n");
    std::string got = serve(*connection, origin.port);
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got;
    EXPECT_TRUE(connection->req.flags & FLAG_TRANSFER_FAILED);
    // A failed transfer ends the client connection and the server socket alike, with nothing
    // pooled.
    EXPECT_EQ(connection->keepalive_client, 0);
    EXPECT_EQ(pool.size(), 0u);
}

TEST_F(ExchangeTest, HeadAnswerHasNoBodyAndUnparsableAnswerGetsBadResponse) {
    ScriptedPeer origin(
        [&](int fd, int index) {
            take_header(fd);
            write_all(fd, index == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"
                                     : "HTTP/1.1 9999 Out of range\r\n\r\n");
        },
        2);
    auto head = connection_for("HEAD http://127.0.0.1/ HTTP/1.1\r\n\r\n");
    // The HEAD flag is set by hand, so the proxy knows not to wait for the 100 bytes the length
    // announces.
    head->req.flags |= FLAG_HEAD;
    std::string got = serve(*head, origin.port);
    EXPECT_NE(got.find("Content-Length: 100\r\n"), std::string::npos) << got;
    // The relayed answer ends at the blank line after the header: no body bytes follow.
    EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n");
    auto bad = connection_for("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
    // The unparsable answer never reaches the client; the "badresponse" page
    // takes its place (sent by the templates section, not built in this test).
    EXPECT_EQ(serve(*bad, origin.port).find("9999"), std::string::npos);
    // An unparsable status line is logged as a 500.
    EXPECT_EQ(bad->log.status, 500);
}

TEST(Keepalive, ServerDecisions) {
    struct Case {
        const char *response;
        int expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", 1},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", 0},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n", 1},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n", 0},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\n", 0},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 1\r\n\r\n", 1},
        {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 1\r\n\r\n", 0},
        {"HTTP/1.1 200 OK\r\n\r\n", 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 1},
    };
    for (const Case &c : cases) {
        auto connection = connection_for("GET http://x/ HTTP/1.1\r\n\r\n");
        // Gives the connection a real server socket, so the decision is made on a live connection.
        auto [ours, peer] = tcp_pair();
        connection->server = std::make_unique<Socket>(ours);
        connection->req.response = http_header_parse_response(c.response);
        keepalive_check_server(connection.get());
        EXPECT_EQ(connection->keepalive_server, c.expected) << c.response;
        close(peer);
    }
}

TEST(Fetch, GetsTheBodyAndRefusesIncompleteOnes) {
    std::vector<std::string> requests;
    ScriptedPeer origin(
        [&](int fd, int index) {
            requests.push_back(take_header(fd));
            // The first answer is chunked in two pieces ("<xml" and "/>") that join into "<xml/>".
            // The second announces 50 bytes but sends 3 before the session closes.
            write_all(fd, index == 0
                              ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n<xml\r\n"
                                "2\r\n/>\r\n0\r\n\r\n"
                              : "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\ncut");
        },
        2);
    // The user and password embedded in the URL must be sent as a Basic Authorization header.
    std::string base = "http://admin:pw@127.0.0.1:" + std::to_string(origin.port);
    std::unique_ptr<HTTPRESPONSE> fetched = http_fetch(base + "/config.xml");
    ASSERT_NE(fetched, nullptr);
    EXPECT_EQ(fetched->header->code, 200);
    EXPECT_EQ(fetched->body.view(), "<xml/>");
    // A body shorter than its declared length gives no result at all, rather than a partial one.
    EXPECT_EQ(http_fetch(base + "/other"), nullptr);
    ASSERT_GE(requests.size(), 1u);
    // The request uses the path form of the URL, not the absolute URL.
    EXPECT_EQ(requests[0].rfind("GET /config.xml HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("Authorization: Basic YWRtaW46cHc=\r\n"), std::string::npos)
        << requests[0];
    EXPECT_NE(requests[0].find("User-Agent: Mozilla/4.0"), std::string::npos);
}

}  // namespace
