#include "http/http_header.h"

#include "log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::unique_ptr<HEADER> request(const std::string &text, HeaderError *error = nullptr) {
    return http_header_parse_request(text, error);
}

TEST(RequestParse, AbsoluteFormWithCredentialsAndPort) {
    auto h = request("GET http://alice:p%40ss@Example.COM:8080/x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, HEADER_ABSOLUTE);
    EXPECT_EQ(h->user, "alice");
    EXPECT_EQ(h->password, "p@ss");
    EXPECT_EQ(h->host, "example.com");
    EXPECT_EQ(h->port, 8080);
    EXPECT_EQ(h->file, "/x");
    EXPECT_EQ(h->proto, "http");
    EXPECT_EQ(h->method, "GET");
    EXPECT_EQ(h->url, "http://example.com:8080/x");
    EXPECT_EQ(h->header_flags, HEADER_AUTH);
    EXPECT_EQ(h->version, 2);
    EXPECT_EQ(h->proxy_keepalive, 1);
    EXPECT_EQ(h->keepalive, -1);
}

TEST(RequestParse, FormsPortsAndVersions) {
    struct Case {
        std::string line;
        int type, version, keepalive, proxy_keepalive, port;
        std::string proto, host, file;
        int flags;
    };
    const std::vector<Case> cases = {
        {"GET /x HTTP/1.0", HEADER_ORIGIN, 1, -1, -1, 80, "http", "", "/x", 0},
        {"GET /x HTTP/1.1", HEADER_ORIGIN, 2, 1, -1, 80, "http", "", "/x", 0},
        {"get /a#frag HTTP/1.1", HEADER_ORIGIN, 2, 1, -1, 80, "http", "", "/a", 0},
        {"CONNECT example.com HTTP/1.1", HEADER_CONNECT, 2, -1, 1, 443, "connect", "example.com",
         "/", HEADER_NO_PORT},
        {"connect Example.com:8443 HTTP/1.0", HEADER_CONNECT, 1, -1, -1, 8443, "connect",
         "example.com", "/", 0},
        {"GET ftp://ftp.example.org/pub/ HTTP/1.0", HEADER_ABSOLUTE, 1, -1, -1, 21, "ftp",
         "ftp.example.org", "/pub/", HEADER_NO_PORT},
        {"GET https://example.com/ HTTP/1.1", HEADER_ABSOLUTE, 2, -1, 1, 0, "https", "example.com",
         "/", HEADER_NO_PORT},
        {"GET HTTP://example.com HTTP/1.1", HEADER_ABSOLUTE, 2, -1, 1, 80, "http", "example.com",
         "/", HEADER_NO_PORT},
        {"GET http://example.com?q=1 HTTP/1.1", HEADER_ABSOLUTE, 2, -1, 1, 80, "http",
         "example.com", "/?q=1", HEADER_NO_PORT},
        {"GET http://example.com#top HTTP/1.1", HEADER_ABSOLUTE, 2, -1, 1, 80, "http",
         "example.com", "/", HEADER_NO_PORT},
        {"GET http://example.com:/a?t=10:30 HTTP/1.1", HEADER_ABSOLUTE, 2, -1, 1, 80, "http",
         "example.com", "/a?t=10:30", HEADER_NO_PORT},
        {"GET http://[::1]:8080/ HTTP/1.1", HEADER_ABSOLUTE, 2, -1, 1, 8080, "http", "[::1]", "/",
         0},
        {"GET /x", HEADER_ORIGIN, 1, -1, -1, 80, "http", "", "/x", 0},
        // "+" in a host is itself, written or escaped.
        {"GET http://a+b.example/ HTTP/1.1", HEADER_ABSOLUTE, 2, -1, 1, 80, "http", "a+b.example",
         "/", HEADER_NO_PORT},
        {"GET http://a%2Bb.example/ HTTP/1.1", HEADER_ABSOLUTE, 2, -1, 1, 80, "http", "a+b.example",
         "/", HEADER_NO_PORT},
    };
    for (const Case &c : cases) {
        auto h = request(c.line + "\r\nHost: example.com\r\n\r\n");
        ASSERT_TRUE(h) << c.line;
        EXPECT_EQ(h->type, c.type) << c.line;
        EXPECT_EQ(h->version, c.version) << c.line;
        EXPECT_EQ(h->keepalive, c.keepalive) << c.line;
        EXPECT_EQ(h->proxy_keepalive, c.proxy_keepalive) << c.line;
        EXPECT_EQ(h->port, c.port) << c.line;
        EXPECT_EQ(h->proto, c.proto) << c.line;
        EXPECT_EQ(h->host, c.host) << c.line;
        EXPECT_EQ(h->file, c.file) << c.line;
        EXPECT_EQ(h->header_flags, c.flags) << c.line;
        EXPECT_EQ(h->host_header, "example.com") << c.line;
    }
}

TEST(RequestParse, LinesKeptInOrderWithTheirFlags) {
    auto h = request(
        "\r\n\r\nPOST http://example.com/form HTTP/1.1\r\n"
        "X-First: 1\r\n"
        "Host: other.example\r\n"
        "Cookie: a=b\r\n"
        "Content-Length: 12\r\n"
        "Connection: close\r\n"
        "X-Empty:\r\n"
        "no colon here\r\n"
        "X-Last:   padded value  \r\n"
        "Upgrade: h2c\r\n"
        "\r\nbody bytes!!");
    ASSERT_TRUE(h);
    std::vector<std::string> seen;
    for (const HTTP_HEADER &line : h->lines)
        seen.push_back(std::to_string(line.flag) + " " + line.name + "=" + line.value);
    EXPECT_EQ(seen, (std::vector<std::string>{"1 X-First=1", "0 Host=other.example", "1 Cookie=a=b",
                                              "0 Content-Length=12", "0 Connection=close",
                                              "1 X-Last=padded value", "0 Upgrade=h2c"}));
    EXPECT_EQ(h->host, "example.com");  // the URL names the host, not Host
    EXPECT_EQ(h->host_header, "other.example");
    EXPECT_EQ(h->content_length, 12u);
    EXPECT_EQ(h->header_flags, HEADER_CONTENT_LENGTH | HEADER_BODY_UNREAD | HEADER_NO_PORT);
    EXPECT_EQ(h->keepalive, 0);
    EXPECT_EQ(h->raw.substr(0, 4), "POST");
    EXPECT_EQ(h->raw.substr(h->raw.size() - 7), "h2c\r\n\r\n");
}

TEST(RequestParse, RefusedRequests) {
    const std::string get = "GET http://example.com/ HTTP/1.1\r\n";
    struct Case {
        std::string text;
        HeaderError error;
    };
    const std::vector<Case> cases = {
        // Smuggling: the body length must be read the same way by every peer.
        {get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", HeaderError::Framing},
        {get + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", HeaderError::Framing},
        {get + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", HeaderError::Framing},
        {get + "Content-Length: 5, 6\r\n\r\n", HeaderError::Framing},
        {get + "Content-Length: +5\r\n\r\n", HeaderError::Framing},
        {get + "Content-Length: 0x10\r\n\r\n", HeaderError::Framing},
        {get + "Content-Length: 99999999999999999999999\r\n\r\n", HeaderError::Framing},
        {get + "Transfer-Encoding: gzip\r\n\r\n", HeaderError::Framing},
        {get + "Transfer-Encoding: chunked, gzip\r\n\r\n", HeaderError::Framing},
        {get + "Transfer-Encoding: gzip, chunked\r\n\r\n", HeaderError::Framing},
        {get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         HeaderError::Framing},
        {get + "Transfer-Encoding: xchunked\r\n\r\n", HeaderError::Framing},
        {get + "X-A: one\r\n two\r\n\r\n", HeaderError::Framing},
        {get + "X-A: one\r\n\tContent-Length: 5\r\n\r\n", HeaderError::Framing},
        {get + "Transfer-Encoding : chunked\r\n\r\n", HeaderError::Malformed},
        {get + " Host: evil\r\n\r\n", HeaderError::Framing},
        {get + "X-A: a\rb\r\n\r\n", HeaderError::Malformed},
        {get + std::string("X-A: a\0b\r\n\r\n", 13), HeaderError::Malformed},
        {get + "Host: a.example\r\nHost: b.example\r\n\r\n", HeaderError::Malformed},
        {get + "X-Long: " + std::string(16400, 'a') + "\r\n\r\n", HeaderError::TooLong},
        // Request lines.
        {"GET\r\n\r\n", HeaderError::Malformed},
        {"\r\n\r\n", HeaderError::Malformed},
        {"G(T / HTTP/1.1\r\n\r\n", HeaderError::Malformed},
        {std::string(25, 'G') + " / HTTP/1.1\r\n\r\n", HeaderError::Malformed},
        {"GET / HTTP/1.1 extra\r\n\r\n", HeaderError::Malformed},
        {"GET / HTTP/1.1111111\r\n\r\n", HeaderError::Malformed},
        {"GET example.com/ HTTP/1.1\r\n\r\n", HeaderError::Malformed},
        {"GET http:// HTTP/1.1\r\n\r\n", HeaderError::Malformed},
        {"GET http:/x HTTP/1.1\r\n\r\n", HeaderError::Malformed},
        {"GET h%tp://x/ HTTP/1.1\r\n\r\n", HeaderError::Malformed},
        // URLs that could carry a second request line or header.
        {"GET /a\x01z HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"GET /a%0d%0aX-Injected:%201 HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"GET /a%00 HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"GET http://exa%0d%0ample.com/ HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"GET http://us%0aer:pw@example.com/ HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"GET ftp://user:p%0d%0aDELE%20x@example.com/ HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"GET http://a@b@c/ HTTP/1.1\r\n\r\n", HeaderError::None},  // last "@" ends userinfo
        {"GET http://exa mple.com/ HTTP/1.1\r\n\r\n", HeaderError::Malformed},
        {"GET http://:80/ HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        // Hosts that would name another host once written out again.
        {"GET http://a%2541.example/ HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"GET http://a%3a81.example/ HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"GET http://a%2fb.example/ HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"GET http://[::1%5d/ HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"GET http://example.com:0/ HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"GET http://example.com:65536/ HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"GET http://example.com:8o/ HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"GET http://" + std::string(130, 'u') + ":p@example.com/ HTTP/1.1\r\n\r\n",
         HeaderError::InvalidUrl},
        {"CONNECT example.com:99999 HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"CONNECT example.com:443/x HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"CONNECT user@example.com:443 HTTP/1.1\r\n\r\n", HeaderError::InvalidUrl},
        {"GET /" + std::string(2048, 'a') + " HTTP/1.1\r\n\r\n", HeaderError::UrlTooLong},
    };
    for (const Case &c : cases) {
        HeaderError error = HeaderError::None;
        auto h = request(c.text, &error);
        EXPECT_EQ(error, c.error) << c.text.substr(0, 120);
        EXPECT_EQ(h != nullptr, c.error == HeaderError::None) << c.text.substr(0, 120);
    }
    EXPECT_EQ(header_error_status(HeaderError::UrlTooLong), 414);
    EXPECT_EQ(header_error_status(HeaderError::Framing), 400);
    EXPECT_STREQ(header_error_reason(HeaderError::Malformed), "invalid headers");
    EXPECT_STREQ(header_error_reason(HeaderError::InvalidUrl), "invalid url");
}

TEST(RequestParse, RefusalsLogNoControlBytes) {
    LOGBUFFER ring(10);
    log_ring_set(&ring);
    request("GET /a\r\rX-Forged:\x01line HTTP/1.1\r\n\r\n");
    log_ring_set(nullptr);
    ASSERT_NE(ring.newest, nullptr);
    const std::string &line = ring.newest->text;
    EXPECT_NE(line.find("control bytes in URL: /a\\x0d\\x0dX-Forged:\\x01line"), std::string::npos)
        << line;
}

TEST(RequestParse, AcceptedFramings) {
    const std::string post = "POST http://example.com/ HTTP/1.1\r\n";
    for (const std::string &lines :
         {std::string("Content-Length: 5\r\nContent-Length: 5\r\n"),
          std::string("Content-Length: 5, 5\r\n"), std::string("Content-Length:5\r\n")}) {
        auto h = request(post + lines + "\r\n");
        ASSERT_TRUE(h) << lines;
        EXPECT_EQ(h->content_length, 5u);
        EXPECT_FALSE(h->chunked);
    }
    auto h = request(post + "Transfer-Encoding: Chunked\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->chunked, 1);
    EXPECT_TRUE(h->header_flags & HEADER_BODY_UNREAD);
    EXPECT_FALSE(h->header_flags & HEADER_CONTENT_LENGTH);
    // Bare LF line ends are read like CRLF.
    h = request("GET /x HTTP/1.1\nHost: a.example\nX-A: b\n\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->host_header, "a.example");
    EXPECT_EQ(h->lines.size(), 2u);
}

TEST(ResponseParse, StatusLines) {
    EXPECT_EQ(http_header_parse_response("HTTP/1.1 000 OK\r\n\r\n"), nullptr);
    EXPECT_EQ(http_header_parse_response(""), nullptr);
    EXPECT_EQ(http_header_parse_response("HTTP/1.1 200 " + std::string(260, 'x') + "\r\n\r\n"),
              nullptr);

    auto h = http_header_parse_response("<html>hello</html>");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, 0);
    EXPECT_EQ(h->code, 200);
    EXPECT_EQ(h->raw, "HTTP/1.1 200 OK\r\n\r\n");

    h = http_header_parse_response(
        "HTTP/1.0 404 Not Found\r\nContent-Type: text/html; charset=x\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, HEADER_RESPONSE);
    EXPECT_EQ(h->version, 1);
    EXPECT_EQ(h->code, 404);
    EXPECT_EQ(h->mime_type, "text/html");

    h = http_header_parse_response("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, 2);
    EXPECT_TRUE(h->header_flags & HEADER_AUTH);
}

TEST(ResponseParse, Framing) {
    // Chunked coding wins over Content-Length, which is dropped.
    auto h = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->chunked, 1);
    EXPECT_FALSE(h->header_flags & HEADER_CONTENT_LENGTH);
    for (const HTTP_HEADER &line : h->lines) EXPECT_NE(line.name, "Content-Length");

    // Another final coding: the body runs to the close.
    h = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: gzip\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->chunked, 0);
    EXPECT_FALSE(h->header_flags & HEADER_CONTENT_LENGTH);

    for (const char *bad :
         {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
          "HTTP/1.1 200 OK\r\nX-A: a\r\n folded\r\n\r\n", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\n\r\n"})
        EXPECT_EQ(http_header_parse_response(bad), nullptr) << bad;

    // A bad header name in a response is dropped, not obeyed.
    h = http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Length : 99\r\nX-B: c\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->header_flags & HEADER_CONTENT_LENGTH);
    ASSERT_EQ(h->lines.size(), 1u);
}

// Cache-Control is a list: its lines are joined, none is lost, and the
// writer sends the whole list once.
TEST(ResponseParse, CacheControlLinesMakeOneList) {
    auto h = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nCache-Control:\r\n"
        "Cache-Control: s-maxage=1, must-revalidate\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->cache_control, "max-age=3600, s-maxage=1, must-revalidate");
    HeaderWriteContext context;
    std::string text = header_build(*h, HEADER_TO_CLIENT, context);
    EXPECT_NE(text.find("\r\nCache-Control: max-age=3600, s-maxage=1, must-revalidate\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Cache-Control", text.find("Cache-Control") + 1), std::string::npos)
        << text;
}

TEST(HeaderBuild, RequestToOriginAndToProxy) {
    auto h = request(
        "GET http://alice:p%40ss@example.com:8080/x?y=1 HTTP/1.1\r\n"
        "Accept: */*\r\nUser-Agent: test/1\r\nProxy-Connection: keep-alive\r\n"
        "Cookie: a=b\r\nX-Second: 2\r\n\r\n");
    ASSERT_TRUE(h);
    HeaderWriteContext context;
    context.keepalive_server = 0;
    EXPECT_EQ(header_build(*h, HEADER_TO_ORIGIN, context),
              "GET /x?y=1 HTTP/1.1\r\n"
              "Accept: */*\r\nCookie: a=b\r\nX-Second: 2\r\n"
              "User-Agent: test/1\r\nHost: example.com:8080\r\nConnection: close\r\n\r\n");

    context.keepalive_server = 1;
    context.proxy_authorization = "Basic cXY6cXY=";
    EXPECT_EQ(header_build(*h, HEADER_TO_PROXY, context),
              "GET http://alice:p%40ss@example.com:8080/x?y=1 HTTP/1.1\r\n"
              "Accept: */*\r\nCookie: a=b\r\nX-Second: 2\r\n"
              "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic cXY6cXY=\r\n"
              "User-Agent: test/1\r\nHost: example.com:8080\r\nConnection: keep-alive\r\n\r\n");

    auto connect = request("CONNECT example.com HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
    ASSERT_TRUE(connect);
    EXPECT_EQ(header_build(*connect, HEADER_TO_PROXY, context),
              "CONNECT example.com:443 HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
              "Proxy-Authorization: Basic cXY6cXY=\r\nHost: example.com:443\r\n"
              "Connection: keep-alive\r\n\r\n");

    // A default port is left out of Host; the body length is the proxy's own.
    auto post = request("POST http://example.com/f HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(post);
    EXPECT_EQ(header_build(*post, HEADER_TO_ORIGIN, context),
              "POST /f HTTP/1.1\r\nContent-Length: 3\r\nHost: example.com\r\n"
              "Connection: keep-alive\r\n\r\n");
}

TEST(HeaderBuild, WrittenRequestParsesToTheSameLines) {
    auto h = request("GET /a HTTP/1.1\r\nHost: example.com\r\nX-A: 1\r\nX-B: 2\r\nX-A: 3\r\n\r\n");
    ASSERT_TRUE(h);
    h->host = "example.com";
    HeaderWriteContext context;
    auto again = request(header_build(*h, HEADER_TO_ORIGIN, context));
    ASSERT_TRUE(again);
    auto passed = [](const HEADER &header) {
        std::vector<std::string> kept;
        for (const HTTP_HEADER &line : header.lines)
            if (line.flag) kept.push_back(line.name + ": " + line.value);
        return kept;
    };
    EXPECT_EQ(passed(*again), (std::vector<std::string>{"X-A: 1", "X-B: 2", "X-A: 3"}));
    EXPECT_EQ(passed(*again), passed(*h));
    EXPECT_EQ(again->host_header, "example.com");
}

// The URL written for a parent proxy must read back as the same scheme,
// host, port, path and credentials; a request whose URL would not is refused
// (admit_by_form), so that a parent never fetches another host than the one
// checked.
TEST(HeaderBuild, UrlWrittenForAParentReadsBackTheSame) {
    const std::string raw_password(100, '\xce');  // each byte written as %ce
    const std::string long_path = "/" + std::string(1800, 'p');
    struct Case {
        const char *name;
        std::string target;
        HeaderError expected;
    } cases[] = {
        {"plain", "http://example.com/a?b=1", HeaderError::None},
        {"odd scheme without a port", "p://example.com/a", HeaderError::None},
        {"credentials with @, : and %", "http://u%40x:p%3a%25q@example.com/", HeaderError::None},
        {"user without password is not written", "http://u@example.com/", HeaderError::None},
        {"bytes >= 0x80 in the password", "ftp://u:" + raw_password + "@ftp/x", HeaderError::None},
        {"encoding grows the URL past the limit", "p://u:" + raw_password + "@ftp" + long_path,
         HeaderError::UrlTooLong},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto h = request("GET " + c.target + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(h);
        EXPECT_EQ(header_target_check(*h), c.expected);
        if (c.expected != HeaderError::None) continue;
        HeaderWriteContext context;
        auto again = request(header_build(*h, HEADER_TO_PROXY, context));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->proto, h->proto);
        EXPECT_EQ(again->host, h->host);
        EXPECT_EQ(again->port, h->port);
        EXPECT_EQ(again->file, h->file);
    }

    // A request changed after it was read (a rewrite, a module) is checked
    // as it would be written.
    auto h = request("GET http://example.com/ HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(h);
    h->user = "a";
    h->password = "b@evil.example/";
    EXPECT_EQ(header_target_check(*h), HeaderError::None) << "escaped, so it still reads back";
    h->host = "evil.example@example.com";
    EXPECT_EQ(header_target_check(*h), HeaderError::InvalidUrl);
    h->host = "example.com";
    h->file = "x";
    EXPECT_EQ(header_target_check(*h), HeaderError::InvalidUrl);
}

TEST(HeaderBuild, ResponseToClientDecidesKeepAlive) {
    auto h = http_header_parse_response(
        "HTTP/1.1 401 Who\r\nWWW-Authenticate: Basic realm=\"a\"\r\nWWW-Authenticate: NTLM\r\n"
        "Server: origin\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(h);
    HeaderWriteContext context;
    context.keepalive_client = 1;
    context.client_request_type = HEADER_ABSOLUTE;
    EXPECT_EQ(header_build(*h, HEADER_TO_CLIENT, context),
              "HTTP/1.1 401 Unauthorized\r\nServer: origin\r\n"
              "WWW-Authenticate: Basic realm=\"a\"\r\nWWW-Authenticate: NTLM\r\n"
              "Proxy-Connection: close\r\nProxy-support: Session-Based-Authentication\r\n\r\n");
    EXPECT_EQ(context.keepalive_client, 0);  // no length: the body ends at the close

    h = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok");
    ASSERT_TRUE(h);
    context.keepalive_client = 1;
    context.client_request_type = HEADER_ORIGIN;
    EXPECT_EQ(header_build(*h, HEADER_TO_CLIENT, context),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
              "Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(context.keepalive_client, 1);

    h = http_header_parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(header_build(*h, HEADER_TO_CLIENT, context),
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"
              "Connection: keep-alive\r\n\r\n");
}

// A status line carries the code as a number of any width, and the reason
// the proxy gives that code (not the peer's).
TEST(HeaderBuild, StatusLinesOfHttpAndIcapAnswers) {
    struct Case {
        int type, code;
        const char *line;
    } cases[] = {
        {HEADER_RESPONSE, 200, "HTTP/1.1 200 OK"},
        {HEADER_RESPONSE, 404, "HTTP/1.1 404 Not Found"},
        {HEADER_RESPONSE, 7, "HTTP/1.1 7 Unknown"},
        {HEADER_RESPONSE, 123456, "HTTP/1.1 123456 Unknown"},
        {HEADER_RESPONSE, -1, "HTTP/1.1 -1 Unknown"},
        {HEADER_ICAP_RESPONSE, 204, "ICAP/1.0 204 No Content"},
        {HEADER_ICAP_RESPONSE2, 200, "ICAP/1.0 200 OK"},
    };
    for (const Case &c : cases) {
        HEADER header;
        header.type = c.type;
        header.code = c.code;
        HeaderWriteContext context;
        std::string written = header_build(header, HEADER_TO_CLIENT, context);
        EXPECT_EQ(written.substr(0, written.find("\r\n")), c.line) << c.code;
    }
}

// Answers that carry no body keep the client connection although they have
// neither a length nor chunking; a body without either ends at the close.
TEST(HeaderBuild, BodylessAnswersKeepTheClientConnection) {
    struct Case {
        const char *response;
        bool head_request;
        int keepalive;
    } cases[] = {
        {"HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n", false, 1},
        {"HTTP/1.1 204 No Content\r\n\r\n", false, 1},
        {"HTTP/1.1 100 Continue\r\n\r\n", false, 1},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", true, 1},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", false, 0},
        {"HTTP/1.1 404 Not Found\r\n\r\n", false, 0},
    };
    for (const Case &c : cases) {
        auto h = http_header_parse_response(c.response);
        ASSERT_TRUE(h) << c.response;
        HeaderWriteContext context;
        context.keepalive_client = 1;
        context.client_request_type = HEADER_ORIGIN;
        context.head_request = c.head_request;
        std::string text = header_build(*h, HEADER_TO_CLIENT, context);
        EXPECT_EQ(context.keepalive_client, c.keepalive) << c.response;
        EXPECT_NE(text.find(c.keepalive ? "Connection: keep-alive\r\n" : "Connection: close\r\n"),
                  std::string::npos)
            << text;
    }
}

// A request's Cache-Control and Content-Encoding reach the origin or parent
// as the client sent them.
TEST(HeaderBuild, RequestKeepsCacheControlAndContentEncoding) {
    auto h = request(
        "POST http://example.com/up HTTP/1.1\r\nCache-Control: no-cache\r\n"
        "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\n");
    ASSERT_TRUE(h);
    for (int mode : {HEADER_TO_ORIGIN, HEADER_TO_PROXY}) {
        HeaderWriteContext context;
        std::string text = header_build(*h, mode, context);
        EXPECT_NE(text.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("Cache-Control", text.find("Cache-Control") + 1), std::string::npos)
            << "written once: " << text;
    }
}

// Every member the writer writes, set at once: each direction writes its
// lines in the order peers have always seen them.
TEST(HeaderBuild, EveryKnownLineInItsPlace) {
    HEADER h;
    h.method = "GET", h.proto = "http", h.host = "example.com", h.port = 8080, h.file = "/f";
    h.lines = {{1, "X-Passed", "on"}, {0, "X-Read", "kept"}};
    h.content_type = "text/html", h.content_length = 42, h.chunked = 1;
    h.header_flags |= HEADER_CONTENT_LENGTH;
    h.cache_control = "no-cache", h.expires = "E", h.last_modified = "L";
    h.location = "http://l/", h.content_encoding = "gzip", h.x_cache = "MISS from q";
    h.www_authenticate = "Basic realm=w", h.proxy_authenticate = "Basic realm=p";
    h.age = "5", h.warning = "110 q \"stale\"";
    h.authorization = "Basic YQ==", h.proxy_authorization = "Basic cA==";
    h.if_modified_since = "I", h.referer = "http://r/", h.user_agent = "ua/1";
    h.range = "bytes=0-1", h.accept_encoding = "br", h.x_forwarded_for = "10.0.0.1";
    h.via = "1.1 a", h.encapsulated = "req-hdr=0";

    const std::string body =
        "X-Passed: on\r\nContent-Type: text/html\r\nContent-Length: 42\r\n"
        "Transfer-Encoding: chunked\r\n";
    const std::string to_client_before =
        "HTTP/1.1 200 OK\r\n" + body +
        "Cache-Control: no-cache\r\nExpires: E\r\nLast-Modified: L\r\nLocation: http://l/\r\n"
        "WWW-Authenticate: Basic realm=w\r\nProxy-Authenticate: Basic realm=p\r\n"
        "Content-Encoding: gzip\r\n";
    const std::string to_client_after =
        "X-Cache: MISS from q\r\nAge: 5\r\nWarning: 110 q \"stale\"\r\n"
        "Proxy-support: Session-Based-Authentication\r\n\r\n";
    const std::string upstream =
        "Authorization: Basic YQ==\r\nCache-Control: no-cache\r\nContent-Encoding: gzip\r\n"
        "If-Modified-Since: I\r\nReferer: http://r/\r\nUser-Agent: ua/1\r\n"
        "Range: bytes=0-1\r\nAccept-Encoding: br\r\nHost: example.com:8080\r\n"
        "Connection: close\r\nX-Forwarded-For: 10.0.0.1\r\nVia: 1.1 a\r\n"
        "Encapsulated: req-hdr=0\r\n\r\n";
    struct Case {
        int type;
        int mode;
        int client_request_type;
        std::string expected;
    };
    const Case cases[] = {
        {HEADER_RESPONSE, HEADER_TO_CLIENT, HEADER_ABSOLUTE,
         to_client_before + "Proxy-Connection: keep-alive\r\n" + to_client_after},
        {HEADER_RESPONSE, HEADER_TO_CLIENT_CACHED, HEADER_ORIGIN,
         to_client_before + "Connection: keep-alive\r\n" + to_client_after},
        {HEADER_RESPONSE, HEADER_TO_ICAP, HEADER_ABSOLUTE, "HTTP/1.1 200 OK\r\n" + body + "\r\n"},
        {HEADER_ABSOLUTE, HEADER_TO_ORIGIN, HEADER_ABSOLUTE,
         "GET /f HTTP/1.1\r\n" + body + upstream},
        {HEADER_ABSOLUTE, HEADER_TO_PROXY, HEADER_ABSOLUTE,
         "GET http://example.com:8080/f HTTP/1.1\r\n" + body +
             "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic cA==\r\n" + upstream},
    };
    for (const Case &c : cases) {
        h.type = c.type;
        h.code = 200;
        HeaderWriteContext context;
        context.keepalive_server = 0;
        context.client_request_type = c.client_request_type;
        EXPECT_EQ(header_build(h, c.mode, context), c.expected) << "mode " << c.mode;
    }
}

// An interim answer goes on with its end-to-end fields only.
TEST(HeaderBuild, InterimAnswerLosesItsHopByHopFields) {
    struct Case {
        const char *received;
        const char *written;
    } cases[] = {
        {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\nX-Mine: 1\r\n\r\n",
         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\nX-Mine: 1\r\n\r\n"},
        {"HTTP/1.1 103 Hints\r\nConnection: x-hop, Keep-Alive\r\nX-Hop: 1\r\nLink: <b>\r\n"
         "Keep-Alive: timeout=5\r\nProxy-Connection: close\r\nTE: trailers\r\n"
         "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\nUpgrade: h2c\r\n"
         "Content-Length: 0\r\n\r\n",
         "HTTP/1.1 103 Early Hints\r\nLink: <b>\r\n\r\n"},
        {"HTTP/1.0 102 Whatever\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\n"},
        {"HTTP/1.1 199 Odd\r\nX-Odd: yes\r\n\r\n",
         "HTTP/1.1 199 Informational\r\nX-Odd: yes\r\n\r\n"},
    };
    for (const Case &c : cases) {
        auto h = http_header_parse_response(c.received);
        ASSERT_TRUE(h) << c.received;
        EXPECT_EQ(header_interim_build(*h), c.written) << c.received;
    }
}

// The known lines are found in any case, whatever their length (names of
// one to three words), and a name that differs in one byte, in length, or
// by a byte that is a letter's other case only as a bit pattern, is not.
TEST(HeaderHelpers, KnownLinesAreFoundInAnyCaseAndOnlyThem) {
    HEADER header;
    struct Case {
        std::string name;
        std::string *member;
        bool framing;
    };
    const Case cases[] = {
        {"Content-Type", &header.content_type, false},
        {"content-type", &header.content_type, false},
        {"CONTENT-TYPE", &header.content_type, false},
        {"cOnTeNt-TyPe", &header.content_type, false},
        {"x-forwarded-for", &header.x_forwarded_for, false},
        {"PROXY-AUTHORIZATION", &header.proxy_authorization, false},
        {"Proxy-Authenticate", &header.proxy_authenticate, false},
        {"www-authenticate", &header.www_authenticate, false},
        {"Via", &header.via, false},
        {"Transfer-Encoding", nullptr, true},
        {"host", nullptr, true},
        {"TE", nullptr, true},
        {"te", nullptr, true},
        {"Content-Typ", nullptr, false},
        {"Content-Typex", nullptr, false},
        {"Content_Type", nullptr, false},
        {"Content\rType", nullptr, false},  // CR | 0x20 is '-'
        {std::string("Content-Type\0", 13), nullptr, false},
        {"Contenu-Type", nullptr, false},
        {"Proxy-Authorizatioo", nullptr, false},
        {"Vi", nullptr, false},
        {"T", nullptr, false},
        {"", nullptr, false},
        {"Content-Type-And-Some-More-Words", nullptr, false},
        {"Accept", nullptr, false},
        {"Cookie", nullptr, false},
    };
    for (const Case &c : cases) {
        HeaderLineOwner owner = header_line_owner(header, c.name);
        EXPECT_EQ(owner.member, c.member) << c.name;
        EXPECT_EQ(owner.framing, c.framing) << c.name;
    }
}

TEST(HeaderHelpers, NewAndDuplicate) {
    auto empty = header_new();
    EXPECT_EQ(empty->code, -1);
    EXPECT_EQ(empty->keepalive, -1);
    EXPECT_EQ(empty->proxy_keepalive, -1);
    EXPECT_EQ(empty->header_flags, 0);
    EXPECT_TRUE(empty->lines.empty());

    auto original = request("GET http://a.example/x HTTP/1.1\r\nX-A: 1\r\nReferer: r\r\n\r\n");
    ASSERT_TRUE(original);
    auto copy = http_header_dup(*original);
    copy->lines[0].value = "changed";
    copy->referer = "other";
    EXPECT_EQ(original->lines[0].value, "1");
    EXPECT_EQ(original->referer, "r");
    EXPECT_EQ(copy->url, original->url);
}

// A record given back at the end of a request comes out of header_new as a
// new one: nothing of the message it held reaches the next one parsed into it.
TEST(HeaderHelpers, RecycledRecordsComeBackAsNewOnes) {
    auto fields = [](const HEADER &h) {
        std::string out = h.raw + "|" + h.url + "|" + h.method + "|" + h.proto + "|" + h.host +
                          "|" + h.file + "|" + h.user + "|" + h.password + "|" + h.referer + "|" +
                          h.content_type + "|" + h.mime_type + "|" + h.x_cache + "|" +
                          h.cache_control + "|" + h.host_header + "|" + h.warning + "|" + h.age;
        for (int number : {h.type, h.version, h.port, h.code, h.chunked, h.keepalive,
                           h.proxy_keepalive, h.header_flags})
            out += "|" + std::to_string(number);
        out += "|" + std::to_string(h.content_length);
        for (const auto *list : {&h.lines, &h.filtered_lines})
            for (const HTTP_HEADER &line : *list)
                out += "|" + std::to_string(line.flag) + line.name + ":" + line.value;
        return out;
    };
    const std::string previous[] = {
        "HTTP/1.1 401 Nope\r\nContent-Type: text/html; charset=x\r\nTransfer-Encoding: "
        "chunked\r\nCache-Control: no-store\r\nX-Cache: HIT from elsewhere\r\nX-A: 1\r\n\r\n",
        "GET http://u:p@old.example:8080/long/path?q HTTP/1.0\r\nReferer: r\r\nContent-Length: "
        "5\r\nHost: old.example\r\nProxy-Connection: close\r\n\r\n",
        // Every field a line fills, some longer than a short string's room.
        "GET http://old.example/ HTTP/1.1\r\nHost: old.example\r\nUser-Agent: an agent with a "
        "long name/1.0\r\nAccept-Encoding: gzip, deflate, br, zstd\r\nAuthorization: Basic "
        "dTpw\r\nProxy-Authorization: Basic dTpw\r\nRange: bytes=0-10\r\nIf-Modified-Since: "
        "Sun, 06 Nov 1994 08:49:37 GMT\r\nX-Forwarded-For: 10.0.0.1\r\nVia: 1.1 elsewhere\r\n"
        "Cache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n",
        "HTTP/1.1 302 Found\r\nLocation: http://elsewhere.example/a/long/place\r\n"
        "WWW-Authenticate: Basic realm=x\r\nProxy-Authenticate: Basic realm=y\r\n"
        "Content-Encoding: gzip\r\nExpires: Sun, 06 Nov 1994 08:49:37 GMT\r\nLast-Modified: Sun, "
        "06 Nov 1994 08:49:37 GMT\r\nAge: 5\r\nContent-Length: 0\r\n\r\n",
    };
    const std::string next_request = "GET /x HTTP/1.1\r\nHost: h.example\r\n\r\n";
    const std::string next_response = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
    // Parsed on a thread of its own: records new from the allocator.
    std::string fresh_request, fresh_response;
    std::thread([&] {
        fresh_request = fields(*request(next_request));
        fresh_response = fields(*http_header_parse_response(next_response));
    }).join();
    for (const std::string &text : previous) {
        auto old = text[0] == 'H' ? http_header_parse_response(text) : request(text);
        ASSERT_TRUE(old) << text;
        old->filtered_lines = old->lines;
        old->warning = "110 - stale";
        xcache_header_update(*old, true);
        header_recycle(std::move(old));
        std::unique_ptr<HEADER> recycled = header_new();
        EXPECT_EQ(fields(*recycled), fields(HEADER{})) << text;
        EXPECT_TRUE(*recycled == HEADER{}) << text;
        header_recycle(std::move(recycled));
        old = text[0] == 'H' ? http_header_parse_response(text) : request(text);
        header_recycle(std::move(old));
        EXPECT_EQ(fields(*request(next_request)), fresh_request) << text;
        old = text[0] == 'H' ? http_header_parse_response(text) : request(text);
        header_recycle(std::move(old));
        EXPECT_EQ(fields(*http_header_parse_response(next_response)), fresh_response) << text;
    }
}

TEST(HeaderHelpers, VariablesViaXCacheAndDates) {
    auto h = request("GET /a HTTP/1.1\r\nHost: h\r\nX-Mixed-Case: 1\r\nx-mixed-case: 2\r\n\r\n");
    ASSERT_TRUE(h);
    std::map<std::string, std::string> variables;
    header_variables(variables, "CLIENT", h->lines);
    EXPECT_EQ(variables.size(), 2u);
    EXPECT_EQ(variables["CLIENT[host]"], "h");
    EXPECT_EQ(variables["CLIENT[x-mixed-case]"], "2");

    via_header_update(*h, "one-00aa");
    via_header_update(*h, "two-00bb");
    EXPECT_EQ(h->via, std::string("one-00aa (Quillvane ") + QV_VERSION_TEXT +
                          "), two-00bb (Quillvane " + QV_VERSION_TEXT + ")");
    HEADER response;
    xcache_header_update(response, true);
    EXPECT_EQ(response.x_cache, std::string("MISS from Quillvane ") + QV_VERSION_TEXT);

    conditional_header(*h, 784111777);
    EXPECT_EQ(h->if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");  // TZ is not UTC

    const char block[] = "GET / HTTP/1.1\r\nA: b\r\n\r\nbody";
    EXPECT_EQ(header_length(block, sizeof(block) - 1), sizeof(block) - 5);
    EXPECT_TRUE(detect_end_of_headers(block, sizeof(block) - 6));
    EXPECT_FALSE(detect_end_of_headers(block, sizeof(block) - 7));
    EXPECT_EQ(header_type("http/1.1 200", 12), 1);
    EXPECT_EQ(header_type("GET /", 5), 3);
}

TEST(HeaderHelpers, SecretsAreHiddenInLogText) {
    EXPECT_EQ(header_log_text("GET http://bob:s3cret@example.com/a?x=b:c@d HTTP/1.1\r\n"
                              "Proxy-Authorization: Basic Ym9iOnMzY3JldA==\r\n"
                              "authorization: Digest x\r\nCookie: sid=1\r\nX-Cookie: shown\r\n"
                              "Set-Cookie: a=b\n\r\n"),
              "GET http://bob:[hidden]@example.com/a?x=b:c@d HTTP/1.1\r\n"
              "Proxy-Authorization: [hidden]\r\nauthorization: [hidden]\r\n"
              "Cookie: [hidden]\r\nX-Cookie: shown\r\nSet-Cookie: [hidden]\n\r\n");
    for (const char *plain : {"GET http://example.com/a@b:c HTTP/1.1\r\n\r\n",
                              "GET http://example.com:80/a@b HTTP/1.1\r\n\r\n",
                              "GET /x:y@z HTTP/1.1\r\n\r\n", "CONNECT a:443 HTTP/1.1\r\n\r\n"})
        EXPECT_EQ(header_log_text(plain), plain);
}

// What a peer wrote inside a header line cannot break the log line or forge
// another: control bytes are escaped as in the access log, line breaks kept.
TEST(HeaderHelpers, LogTextEscapesControlBytesInsideLines) {
    struct Case {
        const char *text, *shown;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nX-A: one\rforged\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-A: one\\x0dforged\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nX-B: bell\a and \\ and \x1b[31m\r\n",
         "HTTP/1.1 200 OK\r\nX-B: bell\\x07 and \\\\ and \\x1b[31m\r\n"},
        {"GET http://bob:pw@h/\r HTTP/1.1\r\nCookie: a\rb\r\n",
         "GET http://bob:[hidden]@h/\\x0d HTTP/1.1\r\nCookie: [hidden]\r\n"},
        {"GET / HTTP/1.1\nHost: h\n\n", "GET / HTTP/1.1\nHost: h\n\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(header_log_text(c.text), c.shown) << c.text;
}

TEST(HeaderAccumulatorTest, SkipsLeadingBlankLinesAndBoundsTheBlock) {
    HeaderAccumulator reader;
    EXPECT_EQ(reader.add("\r\n"), HeaderAccumulator::More);
    EXPECT_EQ(reader.add("\n"), HeaderAccumulator::More);
    EXPECT_EQ(reader.add("GET / HTTP/1.1\r\n"), HeaderAccumulator::More);
    EXPECT_EQ(reader.add("Host: a\r\n"), HeaderAccumulator::More);
    EXPECT_EQ(reader.add("\r\n"), HeaderAccumulator::Done);
    EXPECT_EQ(reader.text(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");

    HeaderAccumulator big;
    std::string line = "X-Fill: " + std::string(1000, 'x') + "\r\n";
    HeaderAccumulator::Result result = big.add("GET / HTTP/1.1\r\n");
    for (int i = 0; i < 200 && result == HeaderAccumulator::More; i++) result = big.add(line);
    EXPECT_EQ(result, HeaderAccumulator::TooLong);
    EXPECT_EQ(big.room(), 0u);
}

}  // namespace
