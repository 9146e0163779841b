// The proxy's own answer to a parent's 407: which challenges it takes up and
// what it sends back.
#include "http/proxy_auth.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "http/connection_t.h"
#include "http/http_header.h"
#include "net/socket.h"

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

}  // namespace
