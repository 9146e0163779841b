// The proxy's own answer to a parent's 407: which challenges it takes up and
// what it sends back.
#include "http/proxy_auth.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/connection_t.h"
#include "http/http_header.h"
#include "net/socket.h"
#include "util/base64.h"

namespace {

TEST(ProxyAuth, BasicCredentials) {
    struct Case {
        const char *user, *password, *expected;
    } cases[] = {
        {"proxyuser", "proxypass", "Basic cHJveHl1c2VyOnByb3h5cGFzcw=="},
        // Without a password the text still ends with the colon.
        {"user", "", "Basic dXNlcjo="},
    };
    for (const Case &c : cases) EXPECT_EQ(basic_credentials(c.user, c.password), c.expected);
}

// What the parent receives after it answered 407 with `challenge`.
std::string answer_to(const std::string &challenge, const std::string &user = "alice") {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    CONNECTION_T connection;
    connection.server = std::make_unique<Socket>(ends[0], true);
    connection.req.request = http_header_parse_request("GET http://origin.test/ HTTP/1.1\r\n\r\n");
    connection.req.response = http_header_parse_response(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + challenge +
        "\r\nContent-Length: 0\r\n\r\n");
    connection.req.proxy_type = PROXY_HTTP;
    connection.req.proxy_user = user;
    connection.req.proxy_password = "secret";
    int resent = proxy_authenticate(&connection);
    if (connection.server) connection.server->Flush();
    std::string sent;
    char buffer[4096];
    struct pollfd watch = {ends[1], POLLIN, 0};
    while (poll(&watch, 1, 100) == 1) {
        ssize_t n = read(ends[1], buffer, sizeof(buffer));
        if (n <= 0) break;
        sent.append(buffer, static_cast<size_t>(n));
    }
    close(ends[1]);
    EXPECT_EQ(resent, sent.empty() ? 0 : 1) << challenge;
    return sent;
}

TEST(ProxyAuth, ChallengesTakenUp) {
    EXPECT_NE(
        answer_to("Basic realm=\"parent\"").find("Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n"),
        std::string::npos);
    EXPECT_NE(answer_to("basic realm=\"parent\"").find("Proxy-Authorization: Basic "),
              std::string::npos);
    // NTLM is matched as written: "ntlm" is neither NTLM nor Basic.
    EXPECT_EQ(answer_to("ntlm"), "");
    EXPECT_EQ(answer_to("Digest realm=\"parent\""), "");
    // Without a user of the forwarding rule the client gets the 407.
    EXPECT_EQ(answer_to("Basic realm=\"parent\"", ""), "");
}

// A parent that answers the NTLM negotiation on the new connection that the
// proxy opens through `reconnect_to_parent`: a challenge, then it takes the
// authenticate message. `parent_reachable` false: the new connection fails.
struct NewParentConnection {
    bool parent_reachable = true;
    std::string received;  // what the parent read on the new connection
    std::thread parent;
};
NewParentConnection *new_connection = nullptr;

std::string read_header(int fd) {
    std::string text;
    char c;
    while (text.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) text += c;
    return text;
}

int reconnect_to_parent(CONNECTION_T *connection) {
    connection->server.reset();
    if (!new_connection->parent_reachable) return -2;
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    connection->server = std::make_unique<Socket>(ends[0], true);
    new_connection->parent = std::thread([fd = ends[1]] {
        std::string challenge = std::string("NTLMSSP\0\2\0\0\0\0\0\0\0\x30\0\0\0", 20) +
                                std::string("\x01\x82\0\0\x01\x23\x45\x67\x89\xab\xcd\xef", 12) +
                                std::string(8, '\0') + std::string("\0\0\0\0\x30\0\0\0", 8);
        new_connection->received = read_header(fd);
        std::string answer =
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
            base64_encode(challenge) + "\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(write(fd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        new_connection->received += read_header(fd);
        close(fd);
    });
    return 1;
}

TEST(ProxyAuth, NtlmNegotiationMovesToANewConnectionWhenTheParentIsQuiet) {
    for (bool reachable : {true, false}) {
        NewParentConnection state;
        state.parent_reachable = reachable;
        new_connection = &state;
        int quiet[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quiet), 0);
        CONNECTION_T connection;
        connection.server = std::make_unique<Socket>(quiet[0], true);
        connection.keepalive_server = 1;  // the 407 said keep-alive
        connection.req.request = http_header_parse_request(
            "POST http://origin.test/ HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
        connection.req.response = http_header_parse_response(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
            "Content-Length: 7\r\n\r\n");
        // The 407's body, and then nothing more from the parent.
        ASSERT_EQ(write(quiet[1], "denied\n", 7), 7);
        connection.req.proxy_type = PROXY_HTTP;
        connection.req.proxy_user = "alice";
        connection.req.proxy_password = "secret";
        auto started = std::chrono::steady_clock::now();
        int resent = proxy_authenticate(&connection, reconnect_to_parent);
        // The quiet connection had its second; no longer.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        if (connection.server) connection.server->Flush();
        connection.server.reset();
        if (state.parent.joinable()) state.parent.join();
        close(quiet[1]);
        if (reachable) {
            EXPECT_EQ(resent, 1);
            size_t negotiate = state.received.find("GET http://origin.test");
            size_t authenticate = state.received.find("POST http://origin.test");
            EXPECT_NE(negotiate, std::string::npos) << state.received;
            EXPECT_NE(authenticate, std::string::npos) << state.received;
            EXPECT_LT(negotiate, authenticate);
            EXPECT_NE(state.received.find("Proxy-Authorization: NTLM ", authenticate),
                      std::string::npos);
        } else {
            // Nothing to pass on: the caller answers for the missing parent.
            EXPECT_EQ(resent, 0);
            EXPECT_EQ(connection.server, nullptr);
        }
    }
    new_connection = nullptr;
}

}  // namespace
