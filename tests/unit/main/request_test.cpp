#include "main/request.h"
#include "http/connection.h"
#include "http/urlcommand.h"

#include "http/protocol.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/section.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/processors.h"
#include "main/threads.h"
#include "net/global_t.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "policy/general.h"
#include "policy/profiles.h"
#include "policy/templates.h"
#include "support/policy_fixture.h"

namespace {

// Configuration documents written from the schema, as the policy tests use.
struct SectionDocuments : PolicyFixture {
    using PolicyFixture::entry;
    using PolicyFixture::load;
};

// A client connection on one end of a socket pair; the test talks on the
// other end. The policy sections the pipeline consults exist, unconfigured.
class Pipeline : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(schema.LoadFile(QV_ETC_DIR "section.xml"), tinyxml2::XML_SUCCESS);
        sectionxml = &schema;
        general = std::make_unique<GeneralSection>();
        profiles = std::make_unique<ProfileSection>();
        templates = std::make_unique<TemplateSection>();
        general_section = general.get();
        profile_section = profiles.get();
        template_section = templates.get();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = fds[1];
        connection = connection_new();
        connection->client = std::make_unique<Socket>(fds[0]);
        connection->ip = "127.0.0.1";
        connection->interface = "127.0.0.1";
        connection->port = 3128;
        connection->client_id = 7;
        connection->timeout = 5;
    }
    void TearDown() override {
        close(peer);
        connection->client.reset();
        connection->server.reset();
        connection_free(connection);
        for (ProcessorFunction function : registered) processors.Remove(function);
        general_section = nullptr;
        profile_section = nullptr;
        template_section = nullptr;
        sectionxml = nullptr;
    }

    void send(const std::string &text) {
        ASSERT_EQ(write(peer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Everything the proxy has written so far.
    std::string answer() {
        connection->client->Flush();
        std::string text;
        char buffer[8192];
        ssize_t n;
        while ((n = recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) text.append(buffer, n);
        return text;
    }
    // One request through the pipeline, with the worker's reset after it.
    std::string serve(const std::string &text) {
        if (!text.empty()) send(text);
        connection->keepalive_client = -1;
        connection->req.flags = 0;
        handle_request(connection);
        // The worker's request_finish ends the request's stage: without it
        // each request stays in progress for the rest of the process.
        if (std::exchange(connection->log.request_stage, false)) request_stage_leave();
        connection->server.reset();
        return answer();
    }
    void on_stage(ProcessorFunction function, int stage) {
        processors.Add(function, stage);
        registered.push_back(function);
    }

    tinyxml2::XMLDocument schema;
    std::unique_ptr<GeneralSection> general;
    std::unique_ptr<ProfileSection> profiles;
    std::unique_ptr<TemplateSection> templates;
    int peer = -1;
    CONNECTION_T *connection = nullptr;
    std::vector<ProcessorFunction> registered;
};

// A port on 127.0.0.1 that refuses connections.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::string status_line(const std::string &answer) {
    return answer.substr(0, answer.find("\r\n"));
}

TEST_F(Pipeline, UnreadableRequestsGet400AndEndTheConnection) {
    const std::vector<std::string> requests = {
        "GARBAGE\r\n\r\n",
        "GET http://example.com/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: "
        "chunked\r\n\r\n",
        "GET http://example.com/ HTTP/1.1\r\nX-A: a\r\n folded\r\n\r\n",
        "GET /a%0d%0aX:%201 HTTP/1.1\r\nHost: example.com\r\n\r\n",
    };
    for (const std::string &text : requests) {
        std::string reply = serve(text);
        EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request") << text;
        EXPECT_NE(reply.find("Proxy-Connection: close"), std::string::npos) << text;
        EXPECT_EQ(connection->keepalive_client, 0) << text;
        EXPECT_EQ(connection->log.status, 400) << text;
        EXPECT_EQ(connection->log.cache_code, 9) << text;
        EXPECT_EQ(connection->log.filter, "security-restrictions") << text;
    }
    EXPECT_EQ(connection->log.reason, "invalid url");
}

TEST_F(Pipeline, OverlongHeaderIsRefused) {
    std::string text = "GET http://example.com/ HTTP/1.1\r\n";
    for (int i = 0; i < 100; i++)
        text += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'x') + "\r\n";
    std::string reply = serve(text + "\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(connection->keepalive_client, 0);
    EXPECT_EQ(connection->log.reason, "header too long");
}

TEST_F(Pipeline, OriginFormNeedsHostAndThePermission) {
    std::string reply = serve("GET /index.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 404 Not Found");
    EXPECT_NE(reply.find("nofile"), std::string::npos);
    EXPECT_EQ(connection->log.status, 403);
    EXPECT_EQ(connection->log.filter, "security");
    EXPECT_EQ(connection->log.reason, "malformatted request");
    EXPECT_EQ(connection->keepalive_client, 0);

    // An access rule without host-from-Host refuses even with Host.
    on_stage(
        [](CONNECTION_T *c, Filebuf *) {
            c->req.access_flags &= ~ACCESS_HOST_HEADER;
            return 0;
        },
        STAGE_AUTH);
    reply = serve("GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(connection->log.reason, "malformatted request");
}

TEST_F(Pipeline, RequestsForTheProxyItselfAreRefused) {
    for (const std::string &text :
         {std::string("GET /x HTTP/1.1\r\nHost: www.example.com:3128\r\n\r\n"),
          std::string("GET http://127.0.0.1:3128/x HTTP/1.1\r\n\r\n"),
          std::string("GET http://localhost:3128/x HTTP/1.0\r\n\r\n")}) {
        std::string reply = serve(text);
        EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << text;
        EXPECT_NE(reply.find("\r\nX-Template: nofile\r\n"), std::string::npos) << text;
        EXPECT_EQ(connection->log.status, 405) << text;
        EXPECT_EQ(connection->log.reason, "request to 3128") << text;
        EXPECT_EQ(connection->keepalive_client, 0) << text;
    }
}

TEST_F(Pipeline, ConnectAdmission) {
    // The page goes with an error status (a success would read as an open
    // tunnel), and the connection ends after it.
    std::string reply = serve("CONNECT example.com:8443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 404 Not Found");
    EXPECT_NE(reply.find("\r\nX-Template: noaccess\r\n"), std::string::npos);
    EXPECT_NE(reply.find("\r\nProxy-Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(connection->log.status, 403);
    EXPECT_EQ(connection->log.filter, "security-restrictions");
    EXPECT_EQ(connection->log.reason, "CONNECT:8443");
    EXPECT_EQ(connection->keepalive_client, 0);

    on_stage(
        [](CONNECTION_T *c, Filebuf *) {
            c->req.access_flags &= ~ACCESS_CONNECT;
            return 0;
        },
        STAGE_AUTH);
    reply = serve("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(connection->log.reason, "CONNECT Method");
    EXPECT_EQ(connection->log.filter, "security");
}

TEST_F(Pipeline, UnreachableOriginGets503AndKeepsTheConnection) {
    int port = closed_port();
    std::string request = "GET http://127.0.0.1:" + std::to_string(port) + "/a HTTP/1.1\r\n\r\n";
    // Two requests in one packet are both served.
    send(request + request);
    for (int i = 0; i < 2; i++) {
        std::string reply = serve("");
        EXPECT_EQ(status_line(reply), "HTTP/1.1 503 Connection Failed") << i;
        EXPECT_NE(reply.find("noconnect"), std::string::npos) << i;
        EXPECT_NE(reply.find("Proxy-Connection: keep-alive"), std::string::npos) << i;
        EXPECT_EQ(connection->keepalive_client, 1) << i;
        EXPECT_EQ(connection->log.cache_code, 16) << i;
        EXPECT_EQ(connection->log.status, 503) << i;
        EXPECT_EQ(connection->log.url, "http://127.0.0.1:" + std::to_string(port) + "/a") << i;
        connection->requests++;
    }
}

TEST_F(Pipeline, UnreadBodyIsDiscardedBeforeTheErrorPage) {
    int port = closed_port();
    // Without a general rule nothing is buffered: the body is still unread
    // when the origin turns out to be unreachable.
    ASSERT_EQ(general_section->maxubuffer_get(connection), 0u);
    std::string post = "POST http://127.0.0.1:" + std::to_string(port) +
                       "/form HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    std::string reply =
        serve(post + "GET http://127.0.0.1:" + std::to_string(port) + "/next HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 503 Connection Failed");
    EXPECT_TRUE(connection->req.flags & FLAG_STREAM_UPLOAD);
    EXPECT_EQ(connection->req.bytes_uploaded, 5u);
    // The body was read away, so what follows is read as the next request.
    EXPECT_EQ(connection->keepalive_client, 1);
    serve("");
    EXPECT_EQ(connection->log.url, "http://127.0.0.1:" + std::to_string(port) + "/next");

    // A body that never arrives whole ends the connection.
    send("POST http://127.0.0.1:" + std::to_string(port) +
         "/form HTTP/1.1\r\nContent-Length: 50\r\n\r\nshort");
    shutdown(peer, SHUT_WR);
    reply = serve("");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 503 Connection Failed");
    EXPECT_EQ(connection->keepalive_client, 0);
}

// The general rule's upload buffer bounds every buffered request body;
// credentials (in the URL or an Authorization header) do not lift it: a
// longer body is streamed.
TEST_F(Pipeline, BodyWithCredentialsIsBufferedWholeWithinTheUploadBuffer) {
    SectionDocuments::load(
        *general, "<general>" + SectionDocuments::entry(*general, "rule", {{"maxubuffer", "8"}}) +
                      "</general>");
    int port = closed_port();
    struct Case {
        const char *credentials, *authorization, *body;
        bool buffered;
    } cases[] = {
        {"alice:secret@", "", "hello", true},
        {"", "Authorization: Basic YTpi\r\n", "hello", true},
        {"alice:secret@", "", "longer than the buffer", false},
        {"", "Authorization: Basic YTpi\r\n", "longer than the buffer", false},
    };
    for (const Case &c : cases) {
        std::string body = c.body;
        std::string reply =
            serve("POST http://" + std::string(c.credentials) +
                  "127.0.0.1:" + std::to_string(port) + "/form HTTP/1.1\r\n" + c.authorization +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(status_line(reply), "HTTP/1.1 503 Connection Failed") << body;
        ASSERT_TRUE(connection->req.postbody);
        EXPECT_EQ(connection->req.postbody->view(), c.buffered ? body : "") << body;
        EXPECT_EQ((connection->req.flags & FLAG_STREAM_UPLOAD) != 0, !c.buffered) << body;
        EXPECT_EQ(connection->keepalive_client, 1);  // the body has been read
    }
}

TEST_F(Pipeline, IdleUpstreamThatClosesIsDroppedWhileTheRequestIsRead) {
    int upstream[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, upstream), 0);
    connection->server = std::make_unique<Socket>(upstream[0]);
    close(upstream[1]);
    HeaderGetResult result;
    auto text = header_get(connection, Direction::REQUEST, 1, &result);
    EXPECT_EQ(result, HeaderGetResult::Timeout);
    EXPECT_EQ(connection->server, nullptr);
    send("GET /a HTTP/1.1\r\nHost: example.com\r\n\r\n");
    text = header_get(connection, Direction::REQUEST, 5, &result);
    EXPECT_EQ(result, HeaderGetResult::Complete);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "GET /a HTTP/1.1\r\nHost: example.com\r\n\r\n");

    // Reading a response: the client going away ends the wait.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, upstream), 0);
    connection->server = std::make_unique<Socket>(upstream[0]);
    shutdown(peer, SHUT_WR);
    text = header_get(connection, Direction::RESPONSE, 5, &result);
    EXPECT_FALSE(text);
    EXPECT_EQ(result, HeaderGetResult::Closed);
    EXPECT_TRUE(connection->client->closed);
    EXPECT_EQ(connection->keepalive_client, 0);
    close(upstream[1]);
}

TEST_F(Pipeline, TrickledHeaderEndsAtTheTimeout) {
    // A line every 300 ms never trips the per-line wait, but the header is
    // not finished within the 2 s time-out; it is completed only at 3.6 s.
    std::thread slow_client([this] {
        send("GET /a HTTP/1.1\r\n");
        for (int i = 0; i < 12; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            send("X-Slow: " + std::to_string(i) + "\r\n");
        }
        send("\r\n");
    });
    HeaderGetResult result;
    auto text = header_get(connection, Direction::REQUEST, 2, &result);
    slow_client.join();
    EXPECT_FALSE(text);
    EXPECT_EQ(result, HeaderGetResult::Timeout);
}

TEST_F(Pipeline, AHeaderThatCameWholeInTimeIsReadHoweverLateItsWorkerStarts) {
    // The pool read the first byte 10 s ago; the time-out is 2 s. A busy
    // loop may start the worker that late: what came in time is read, and
    // only a header still unfinished is refused.
    struct Case {
        const char *sent;
        HeaderGetResult result;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: example.com\r\n\r\n", HeaderGetResult::Complete},
        {"GET /a HTTP/1.1\r\nHost: exa", HeaderGetResult::Timeout},
    };
    for (const Case &c : cases) {
        connection->client->Clear(SOCKET_INBUF);
        send(c.sent);
        connection->header_first_byte_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count() -
                                           10000;
        HeaderGetResult result;
        auto text = header_get(connection, Direction::REQUEST, 2, &result);
        EXPECT_EQ(result, c.result) << c.sent;
        EXPECT_EQ(text.has_value(), c.result == HeaderGetResult::Complete) << c.sent;
    }
}

// A header that is in the socket's buffer whole is taken line by line from
// it; what follows the block (a body, the next request) stays for its
// reader, and a block past its limit is refused as when read line by line.
TEST_F(Pipeline, AHeaderAlreadyBufferedLeavesWhatFollowsItsBlock) {
    std::string padded = "GET /a HTTP/1.1\r\n";
    for (int i = 0; padded.size() <= HEADER_BLOCK_MAX; i++)
        padded += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    padded += "\r\n";
    struct Case {
        std::string sent;
        HeaderGetResult result;
        std::string block, left;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHo", HeaderGetResult::Complete,
         "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "GET /b HTTP/1.1\r\nHo"},
        {"\r\n\r\nPOST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", HeaderGetResult::Complete,
         "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "abc"},
        {"GET /a HTTP/1.1\nHost: h\n\n\n", HeaderGetResult::Complete,
         "GET /a HTTP/1.1\nHost: h\n\n", "\n"},
        {padded, HeaderGetResult::TooLong, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent.substr(0, 40));
        connection->client->Clear(SOCKET_INBUF);
        send(c.sent);
        HeaderGetResult result;
        std::optional<std::string> text = header_get(connection, Direction::REQUEST, 2, &result);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(text.value_or(""), c.block);
        if (c.result == HeaderGetResult::Complete) {
            EXPECT_EQ(connection->client->Buffered(), c.left);
        }
    }
}

TEST_F(Pipeline, UnknownSchemeIsRefused) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    std::string reply = serve("GET gopher://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                              "/ HTTP/1.1\r\n\r\n");
    close(listener);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find("badprotocol"), std::string::npos);
    EXPECT_EQ(connection->log.reason, "bad protocol");
    EXPECT_EQ(connection->log.status, 403);
}

TEST_F(Pipeline, SilentClientTimesOut) {
    connection->timeout = 1;
    EXPECT_EQ(serve(""), "");
    EXPECT_EQ(connection->log.status, 0);
    EXPECT_EQ(connection->log.reason, "keepalive timeout");
    EXPECT_EQ(connection->keepalive_client, 0);
    connection->requests = 3;
    serve("");
    EXPECT_EQ(connection->log.reason, "header timeout");
}

TEST_F(Pipeline, RequestHeaderStageRewritesTheRequest) {
    on_stage(
        [](CONNECTION_T *, Filebuf *buffer) {
            std::string text(buffer->data, buffer->size - 1);
            size_t at = text.find("/old");
            if (at != std::string::npos) text.replace(at, 4, "/new");
            buffer->Resize(0);
            buffer->Add(text.c_str(), text.size() + 1);
            return 0;
        },
        STAGE_REQHEADER);
    int port = closed_port();
    serve("GET http://127.0.0.1:" + std::to_string(port) + "/old HTTP/1.1\r\n\r\n");
    EXPECT_EQ(connection->req.request->file, "/new");
    EXPECT_EQ(connection->log.status, 503);
}

TEST_F(Pipeline, HeaderWritersFollowTheConnection) {
    connection->req.request = http_header_parse_request("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    connection->keepalive_client = 1;
    HEADER response;
    response.type = HEADER_RESPONSE;
    response.code = 200;
    Filebuf page;
    header_send_filebuf(page, response, connection, HEADER_TO_CLIENT);
    EXPECT_EQ(page.view(), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(connection->keepalive_client, 0);  // no length: the body ends at the close

    // Nothing is written to a client that is gone.
    connection->req.flags |= FLAG_CLIENT_GONE;
    EXPECT_EQ(header_send(response, connection, Direction::RESPONSE, HEADER_TO_CLIENT), 0);
    EXPECT_EQ(answer(), "");
    connection->req.flags = 0;
    response.header_flags = HEADER_CONTENT_LENGTH;
    connection->keepalive_client = 1;
    EXPECT_EQ(header_send(response, connection, Direction::RESPONSE, HEADER_TO_CLIENT), 1);
    EXPECT_EQ(answer(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
}

TEST_F(Pipeline, RewrittenHeaderKeepsTheClientsFraming) {
    on_stage(
        [](CONNECTION_T *, Filebuf *buffer) {
            std::string text(buffer->data, buffer->size - 1);
            text.insert(text.find("\r\n") + 2, "Content-Length: 40\r\n");
            buffer->Resize(0);
            buffer->Add(text.c_str(), text.size() + 1);
            return 0;
        },
        STAGE_REQHEADER);
    int port = closed_port();
    std::string request = "GET http://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.1\r\n\r\n";
    send(request + request);
    for (int i = 0; i < 2; i++) {
        std::string reply = serve("");
        EXPECT_EQ(status_line(reply), "HTTP/1.1 503 Connection Failed") << i;
        EXPECT_FALSE(connection->req.request->header_flags & HEADER_CONTENT_LENGTH) << i;
        EXPECT_EQ(connection->req.request->content_length, 0u) << i;
        EXPECT_EQ(connection->keepalive_client, 1) << i;
    }
}

TEST_F(Pipeline, FinishPoolsAReusableUpstreamAndResetsTheRequest) {
    ServerPool pool;
    GLOBAL_T *saved = global;
    GLOBAL_T record;
    record.serverpool = &pool;
    global = &record;

    int upstream[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, upstream), 0);
    connection->req.request =
        http_header_parse_request("GET http://origin.example:8080/a HTTP/1.1\r\n\r\n");
    connection->server = std::make_unique<Socket>(upstream[0]);
    connection->keepalive_server = 1;
    connection->req.bypass = BYPASS_ALL;
    connection->req.proxy_user = "parent-user";
    connection->req.proxy_authorization = "Basic cGFyZW50LXVzZXI6cHc=";
    connection->req.pool_owner = 7;
    connection->req.variables["FILTER"] = "x";
    request_finish(connection);
    EXPECT_EQ(connection->server, nullptr);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_NE(pool.Find("http", "origin.example", 8080, std::nullopt, std::nullopt, 7), nullptr);
    EXPECT_EQ(connection->req.request, nullptr);
    EXPECT_EQ(connection->req.bypass, 0);
    EXPECT_EQ(connection->req.proxy_user, "");
    EXPECT_EQ(connection->req.proxy_authorization, "") << "the next request sends its own";
    EXPECT_EQ(connection->req.pool_owner, POOL_COMMON);
    EXPECT_TRUE(connection->req.variables.empty());

    close(upstream[1]);

    // Not reusable: destroyed.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, upstream), 0);
    connection->req.request = http_header_parse_request("GET http://b.example/ HTTP/1.1\r\n\r\n");
    connection->server = std::make_unique<Socket>(upstream[0]);
    connection->keepalive_server = 0;
    request_finish(connection);
    EXPECT_EQ(connection->server, nullptr);
    EXPECT_EQ(pool.size(), 0u);
    close(upstream[1]);
    global = saved;
    record.serverpool = nullptr;
}

// Every header record of a request goes back to the thread's spares at its
// end, also one that template variables read and that gave way to another
// (or to none) during the request, and comes out of header_new as new.
TEST_F(Pipeline, FinishGivesBackEveryHeaderRecordOfTheRequest) {
    for (int i = 0; i < 16; i++) header_new();  // the thread's spares emptied
    std::set<const HEADER *> records;
    auto parsed = [&](const char *text) {
        auto header =
            text[0] == 'H' ? http_header_parse_response(text) : http_header_parse_request(text);
        records.insert(header.get());
        return header;
    };
    connection->req.request = parsed("GET http://a.example/x HTTP/1.1\r\nX-A: 1\r\n\r\n");
    header_variables_defer(connection->req.variables, "CLIENT", connection->req.request);
    connection->req.request = parsed("GET http://b.example/y HTTP/1.1\r\n\r\n");
    connection->req.response = parsed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    header_variables_defer(connection->req.variables, "SERVER", connection->req.response);
    connection->req.response.reset();
    request_finish(connection);
    std::set<const HEADER *> given_back;
    for (size_t i = 0; i < records.size(); i++) {
        std::unique_ptr<HEADER> next = header_new();
        EXPECT_TRUE(next->raw.empty() && next->lines.empty() && next->host.empty());
        EXPECT_EQ(next->code, -1);
        given_back.insert(next.release());
    }
    EXPECT_EQ(given_back, records);
    for (const HEADER *record : given_back) delete record;
}

// A client that is closed with input left is drained for a short while only:
// one that keeps trickling bytes does not hold the worker.
TEST_F(Pipeline, LingeringOnATricklingClientEndsAtItsDeadline) {
    std::atomic<bool> stop{false};
    send("unread ");
    std::thread trickle([this, &stop] {
        for (int i = 0; i < 40 && !stop; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (write(peer, "x", 1) != 1) return;
        }
    });
    connection->keepalive_client = 0;
    auto started = std::chrono::steady_clock::now();
    request_finish(connection);
    auto took = std::chrono::steady_clock::now() - started;
    stop = true;
    trickle.join();
    EXPECT_GE(took, std::chrono::milliseconds(1500)) << "the client is drained for a while";
    EXPECT_LT(took, std::chrono::milliseconds(3500));
}

// What the second request saw of upstream credentials the first one set.
int credential_requests = 0;
std::string seen_credentials;

int credentials_on_first_request(CONNECTION_T *connection, Filebuf *) {
    RequestState &req = connection->req;
    if (credential_requests++ == 0) {
        req.proxy_user = "parent-user";
        req.proxy_password = "parent-secret";
        req.proxy_domain = "PARENT";
        req.proxy_authorization = "Basic cGFyZW50LXVzZXI6cGFyZW50LXNlY3JldA==";
        req.bypass = BYPASS_ALL;
        req.pool_owner = 7;
    } else {
        seen_credentials = req.proxy_user + "|" + req.proxy_password + "|" + req.proxy_domain +
                           "|" + req.proxy_authorization + "|" + std::to_string(req.bypass) + "|" +
                           std::to_string(req.pool_owner);
    }
    return 0;
}

TEST_F(Pipeline, UpstreamCredentialsDoNotReachTheNextRequest) {
    credential_requests = 0;
    seen_credentials = "unseen";
    on_stage(credentials_on_first_request, STAGE_REQMOD);
    int port = closed_port();
    std::string request = "GET http://127.0.0.1:" + std::to_string(port) + "/a HTTP/1.1\r\n\r\n";
    send(request + request);
    for (int i = 0; i < 2; i++) {
        std::string reply = serve("");
        EXPECT_EQ(status_line(reply), "HTTP/1.1 503 Connection Failed") << i;
        if (i == 0) {
            EXPECT_EQ(connection->req.proxy_user, "parent-user");
        }
        request_finish(connection);
        EXPECT_EQ(connection->req.proxy_user, "") << i;
        EXPECT_EQ(connection->req.proxy_authorization, "") << i;
        connection->requests++;
    }
    EXPECT_EQ(credential_requests, 2);
    EXPECT_EQ(seen_credentials, "||||0|" + std::to_string(POOL_COMMON));
}

TEST(BypassCheck, LettersAddAndRemoveBits) {
    struct Case {
        int access;
        bool command;
        std::string value;
        int before, after;
    };
    const std::vector<Case> cases = {
        {ACCESS_BYPASS, true, "-f+k", BYPASS_URLFILTER, BYPASS_KEYWORDS},
        {ACCESS_BYPASS, true, "", 0, BYPASS_ALL},
        {ACCESS_BYPASS, true, "fhx?d", 0, BYPASS_URLFILTER | BYPASS_HEADERFILTER | BYPASS_DNSBL},
        {ACCESS_BYPASS, false, "", BYPASS_ICAP, BYPASS_ICAP},
        {0, true, "", 0, 0},
    };
    for (const Case &c : cases) {
        CONNECTION_T *connection = connection_new();
        connection->req.access_flags = c.access;
        connection->req.bypass = c.before;
        if (c.command) connection->req.url_commands.push_back({"bypass", c.value});
        bypass_check(connection);
        EXPECT_EQ(connection->req.bypass, c.after) << c.value;
        connection_free(connection);
    }
}

TEST(InterfaceRequest, ByHostPathOrHostHeader) {
    CONNECTION_T *connection = connection_new();
    auto check = [&](const std::string &text) {
        connection->req.request = http_header_parse_request(text);
        return isthis_interface_request(connection);
    };
    EXPECT_TRUE(check("GET http://Quillvane.INVALID/status HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(check("GET http://quillvane.invalid.example/ HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(check("GET /quillvane.invalid/status HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(check("GET /status HTTP/1.1\r\nHost: example.com\r\n\r\n"));
    EXPECT_TRUE(check("GET /status HTTP/1.1\r\nHost: quillvane.invalid\r\n\r\n"));
    EXPECT_EQ(connection->req.request->type, HEADER_ABSOLUTE);
    connection->req.request.reset();
    EXPECT_FALSE(isthis_interface_request(connection));
    connection_free(connection);
}

}  // namespace
