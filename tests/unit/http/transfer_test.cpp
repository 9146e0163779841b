// Body framing and movement between the two sockets of a connection: what
// the origin sends, what the client receives, and when a transfer fails,
// also with an origin reached over TLS whose records come in parts.
#include "http/transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "http/connection_t.h"
#include "http/http_header.h"
#include "net/socket.h"
#include "support/log_capture.h"
#include "support/net_fixtures.h"
#include "support/tls_fixture.h"
#include "util/log_levels.h"
#include "util/settings.h"

using namespace net_fixtures;

namespace {

// A connection whose client and upstream sockets lead to test peers.
struct Exchange {
    // The connection under test: its server socket is the proxy's end of the upstream pair and its
    // client socket the proxy's end of the client pair, each owned by a Socket.
    CONNECTION_T connection;
    int origin = -1;   // the origin's end of the upstream socket
    int browser = -1;  // the client's end of the client socket

    // Each tcp_pair gives two connected descriptors: the first is handed to a Socket inside the
    // connection, the second stays a raw descriptor for the test to play the peer with.
    Exchange() {
        // The proxy blocks SIGPIPE in every thread: a write (or splice) to a
        // peer that left fails with EPIPE.
        signal(SIGPIPE, SIG_IGN);
        auto [server_fd, origin_fd] = tcp_pair();
        auto [client_fd, browser_fd] = tcp_pair();
        connection.server = std::make_unique<Socket>(server_fd);
        connection.client = std::make_unique<Socket>(client_fd);
        origin = origin_fd;
        browser = browser_fd;
        connection.ip = "127.0.0.1";
        // Both keep-alive flags start at 1, so a test can see a failed transfer clear them.
        connection.keepalive_client = 1;
        connection.keepalive_server = 1;
        connection.connect_timeout = 5;
        connection.timeout = 5;
        // A default request so response-direction transfers have one; its host, origin.test, is
        // what the log lines name.
        connection.req.request = http_header_parse_request(
            "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n");
    }
    // Only descriptors still open are closed; -1 marks one that origin_sends or a test has already
    // closed, while the Socket-owned ends go with the connection.
    ~Exchange() {
        if (origin != -1) close(origin);
        if (browser != -1) close(browser);
    }
    // A parse failure records a fatal failure but returns only from this helper, not from the
    // test.
    void respond_with(const std::string &header) {
        connection.req.response = http_header_parse_response(header);
        ASSERT_NE(connection.req.response, nullptr);
    }
    // Sends `bytes` from the origin and closes its end when asked.
    void origin_sends(const std::string &bytes, bool then_close) {
        // The bytes are written before any transfer starts, so they wait in the socket buffer for
        // the proxy to read.
        write_all(origin, bytes);
        if (then_close) {
            // Closing gives the proxy end of stream, which is what ends a close-delimited body; -1
            // keeps the destructor from closing it twice.
            close(origin);
            origin = -1;
        }
    }
    // What the client end received, after the client socket is closed.
    std::string browser_got() {
        // Drops the proxy's client socket before reading, so the peer can reach the end of the
        // stream instead of waiting on more bytes.
        connection.client.reset();
        return read_some(browser, 1 << 24, 5);
    }
    // Failure is read from the FLAG_TRANSFER_FAILED bit of the request's flags.
    bool failed() const { return connection.req.flags & FLAG_TRANSFER_FAILED; }
};

// One framing row: the header is parsed as the response, from_origin is written before the
// transfer, and close_after says whether the origin then closes.
struct FramingCase {
    const char *name;
    const char *header;
    std::string from_origin;
    bool close_after;
    std::string to_client;  // expected bytes at the client
    bool fails;
};

// Lets gtest name a failing row by its name rather than print its raw bytes.
void PrintTo(const FramingCase &c, std::ostream *out) {
    *out << c.name;
}

// Twenty-six letters, so it fills a chunk whose size is written 1a or 1A in hex.
const std::string kLetters = "abcdefghijklmnopqrstuvwxyz";

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

// A failed transfer must also clear both keep-alive flags, so neither connection is reused after a
// body that ended badly.
TEST_P(FramingTest, ClientReceivesExactlyTheFramedBody) {
    const FramingCase &c = GetParam();
    Exchange exchange;
    exchange.respond_with(c.header);
    exchange.origin_sends(c.from_origin, c.close_after);
    http_transfer(&exchange.connection, Direction::RESPONSE);
    EXPECT_EQ(exchange.failed(), c.fails) << c.name;
    if (c.fails) {
        EXPECT_EQ(exchange.connection.keepalive_client, 0);
        EXPECT_EQ(exchange.connection.keepalive_server, 0);
    }
    // Comes last because browser_got destroys the connection's client socket.
    EXPECT_EQ(exchange.browser_got(), c.to_client) << c.name;
}

// The rows show that chunk extensions are dropped ("5;name=value" reaches the client as "5") while
// trailers pass as sent, that a size the parser rejects sends nothing, and that
// "10000000000000005" has seventeen hex digits, more than 64 bits hold, so it fails too.
INSTANTIATE_TEST_SUITE_P(
    Bodies, FramingTest,
    ::testing::Values(
        FramingCase{"content-length stops at its length",
                    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "helloEXTRA", false, "hello",
                    false},
        FramingCase{
            "chunked with extension and trailers",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
            "5;name=value\r\nhello\r\n1a\r\n" + kLetters +
                "\r\n0\r\nX-Digest: abc\r\nX-Other: 1\r\n\r\n",
            false,
            "5\r\nhello\r\n1a\r\n" + kLetters + "\r\n0\r\nX-Digest: abc\r\nX-Other: 1\r\n\r\n",
            false},
        FramingCase{"chunked wins over content-length",
                    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "5\r\nhello\r\n0\r\n\r\n", false, "5\r\nhello\r\n0\r\n\r\n", false},
        FramingCase{"close-delimited ends at close", "HTTP/1.1 200 OK\r\n\r\n", "all of it", true,
                    "all of it", false},
        FramingCase{"close before the announced length",
                    "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "short", true, "short", true},
        FramingCase{"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "zz\r\nhello\r\n0\r\n\r\n", true, "", true},
        FramingCase{"overflowing chunk size",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "10000000000000005\r\nhello\r\n0\r\n\r\n", true, "", true},
        FramingCase{"negative-looking chunk size",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "-5\r\nhello\r\n0\r\n\r\n", true, "", true},
        FramingCase{"chunk data without its line end",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "5\r\nhelloX\r\n0\r\n\r\n", true, "5\r\nhello", true},
        FramingCase{"close inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "a\r\nhello", true, "a\r\nhello", true},
        FramingCase{"close inside the trailer",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "5\r\nhello\r\n0\r\nX-Digest: abc\r\n", true,
                    "5\r\nhello\r\n0\r\nX-Digest: abc\r\n", true},
        // A NUL or a bare CR in a trailer line would cut the line short for
        // the client: the stream would no longer split the same way there.
        FramingCase{"NUL inside a trailer line",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                    std::string("5\r\nhello\r\n0\r\nX-A: a\0b\r\n\r\n", 25), false,
                    "5\r\nhello\r\n0\r\n", true},
        FramingCase{"bare CR inside a trailer line",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "5\r\nhello\r\n0\r\nX-A: a\rb\r\n\r\n", false, "5\r\nhello\r\n0\r\n", true},
        FramingCase{"close before the last chunk",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n", true,
                    "5\r\nhello\r\n", true}));

// The buffered variant returns the body with chunk sizes, extensions and trailers taken out, and
// leaves bytes after the trailer's empty line in the server's input buffer.
TEST(TransferFilebuf, ChunkFramingIsRemovedAndTrailersAreRead) {
    Exchange exchange;
    exchange.respond_with("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    exchange.origin_sends(
        "5;x=y\r\nhello\r\n1A\r\n" + kLetters + "\r\n0\r\nA: 1\r\nB: 2\r\n\r\nNEXT", false);
    std::unique_ptr<Filebuf> body =
        http_transfer_filebuf(&exchange.connection, Direction::RESPONSE);
    EXPECT_FALSE(exchange.failed());
    EXPECT_EQ(body->view(), "hello" + kLetters);
    // Everything after the trailer's empty line is left for the next answer.
    EXPECT_EQ(
        std::string(exchange.connection.server->inbuf.get(), exchange.connection.server->inbuf_len),
        "NEXT");
    // bytes_downloaded counts decoded body bytes: 5 from the first chunk plus 0x1A = 26 from the
    // second is 31, fewer than the bytes on the wire.
    EXPECT_EQ(exchange.connection.req.bytes_downloaded, 31u);
}

// A body shorter than its Content-Length still returns the part that came, but the transfer is
// flagged failed.
TEST(TransferFilebuf, ShortBodyIsMarkedFailed) {
    Exchange exchange;
    exchange.respond_with("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    exchange.origin_sends("only part", true);
    std::unique_ptr<Filebuf> body =
        http_transfer_filebuf(&exchange.connection, Direction::RESPONSE);
    EXPECT_TRUE(exchange.failed());
    EXPECT_EQ(body->view(), "only part");
}

// With timeout 1 and the origin neither sending nor closing, the wait runs out; a close-delimited
// body only ends well at a real close, so this counts as failure and the upstream connection is
// not kept.
TEST(TransferFilebuf, IdleCloseDelimitedBodyIsAFailureNotAnEnd) {
    Exchange exchange;
    exchange.connection.timeout = 1;
    exchange.respond_with("HTTP/1.1 200 OK\r\n\r\n");
    exchange.origin_sends("partial", false);
    std::unique_ptr<Filebuf> body =
        http_transfer_filebuf(&exchange.connection, Direction::RESPONSE);
    EXPECT_TRUE(exchange.failed());
    EXPECT_EQ(exchange.connection.keepalive_server, 0);
}

// An allowance of 4 against a 10-byte body runs out mid-body, which aborts the transfer and ends
// the client's keep-alive.
TEST(TransferLimits, DownloadAllowanceUsedUpAbortsTheTransfer) {
    Exchange exchange;
    exchange.connection.download_limit = 4;
    exchange.respond_with("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    exchange.origin_sends("0123456789", false);
    http_transfer(&exchange.connection, Direction::RESPONSE);
    EXPECT_TRUE(exchange.failed());
    EXPECT_EQ(exchange.connection.keepalive_client, 0);
}

// The test sets HEADER_BODY_UNREAD itself, standing for a request whose body the proxy has not
// read yet; the transfer must clear it and pass the chunked framing to the origin unchanged.
TEST(TransferUpload, ChunkedRequestBodyIsRelayedAndMarkedRead) {
    Exchange exchange;
    exchange.connection.req.request = http_header_parse_request(
        "POST http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nTransfer-Encoding: "
        "chunked\r\n\r\n");
    ASSERT_NE(exchange.connection.req.request, nullptr);
    exchange.connection.req.request->header_flags |= HEADER_BODY_UNREAD;
    write_all(exchange.browser, "3\r\nabc\r\n0\r\n\r\n");
    http_transfer(&exchange.connection, Direction::REQUEST);
    EXPECT_FALSE(exchange.failed());
    EXPECT_FALSE(exchange.connection.req.request->header_flags & HEADER_BODY_UNREAD);
    // Dropping the upstream socket lets the origin's read end at end of stream.
    exchange.connection.server.reset();
    EXPECT_EQ(read_some(exchange.origin, 1 << 16), "3\r\nabc\r\n0\r\n\r\n");
}

// The client sends 10 of 20 announced bytes and then nothing; connect_timeout lowered to 1 keeps
// the stalled wait short before the upload fails.
TEST(TransferUpload, ClientThatStopsSendingFailsTheUpload) {
    Exchange exchange;
    exchange.connection.connect_timeout = 1;
    exchange.connection.req.request = http_header_parse_request(
        "POST http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nContent-Length: 20\r\n\r\n");
    write_all(exchange.browser, "0123456789");
    http_transfer(&exchange.connection, Direction::REQUEST);
    EXPECT_TRUE(exchange.failed());
    EXPECT_EQ(exchange.connection.keepalive_client, 0);
}

// The client sends its next request while the body is still incomplete; those bytes must stay in
// the client's input buffer for the next request instead of being read away and lost.
TEST(TransferDownload, PipelinedClientInputIsKept) {
    Exchange exchange;
    exchange.respond_with("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
    exchange.origin_sends("abc", false);
    std::thread late([&exchange] {
        write_all(exchange.browser, "GET http://origin.test/next HTTP/1.1\r\n\r\n");
        // The pause lets the pipelined request arrive while the transfer still waits for the last
        // three body bytes.
        usleep(200 * 1000);
        write_all(exchange.origin, "def");
    });
    http_transfer(&exchange.connection, Direction::RESPONSE);
    late.join();
    EXPECT_FALSE(exchange.failed());
    EXPECT_EQ(
        std::string(exchange.connection.client->inbuf.get(), exchange.connection.client->inbuf_len),
        "GET http://origin.test/next HTTP/1.1\r\n\r\n");
}

// A moved body's debugging lines (its start, and its size and rate at the
// end) come when network debugging is wanted, and only then.
TEST(TransferDownload, DebuggingLinesOfAMoveOnlyWhenWanted) {
    // Lines are expected only when both LOG_DEBUGGING and LOG_NETWORK are set; either bit alone
    // gives none.
    struct Case {
        int loglevel;
        bool lines;
    } cases[] = {{LOG_DEBUGGING | LOG_NETWORK, true}, {LOG_NETWORK, false}, {LOG_DEBUGGING, false}};
    // loglevel and daemonize are globals, so they are saved here and restored after the capture,
    // keeping other tests unaffected.
    int saved_level = loglevel, saved_daemonize = daemonize;
    daemonize = 0;  // lines echoed on standard output
    for (const Case &c : cases) {
        SCOPED_TRACE(c.loglevel);
        Exchange exchange;
        exchange.respond_with("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
        exchange.origin_sends("0123456789", false);
        loglevel = c.loglevel;
        // The debugging lines are echoed on standard output, so capturing it is how the test sees
        // them.
        testing::internal::CaptureStdout();
        http_transfer(&exchange.connection, Direction::RESPONSE);
        std::string out = testing::internal::GetCapturedStdout();
        loglevel = saved_level;
        EXPECT_FALSE(exchange.failed());
        EXPECT_EQ(out.find("starting download of 10 bytes from origin.test to 127.0.0.1") !=
                      std::string::npos,
                  c.lines)
            << out;
        EXPECT_EQ(
            out.find("127.0.0.1 downloaded from origin.test 10 bytes in") != std::string::npos,
            c.lines)
            << out;
        EXPECT_EQ(exchange.browser_got(), "0123456789");
    }
    daemonize = saved_daemonize;
}

// A client that shuts down only its sending side gives the proxy end of stream on the client
// socket; the transfer must not take that as the client leaving and still deliver all six bytes.
TEST(TransferDownload, ClientThatHalfClosesStillGetsTheBody) {
    Exchange exchange;
    exchange.respond_with("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
    exchange.origin_sends("abc", false);
    shutdown(exchange.browser, SHUT_WR);
    std::thread late([&exchange] {
        usleep(200 * 1000);
        write_all(exchange.origin, "def");
    });
    http_transfer(&exchange.connection, Direction::RESPONSE);
    late.join();
    EXPECT_FALSE(exchange.failed());
    EXPECT_EQ(exchange.browser_got(), "abcdef");
}

// The client is closed before the transfer; the origin offers at most 1000 blocks of 65536 bytes,
// about 65.5 million, short of the announced 100000000, so only failed writes to the client can
// end the transfer, which must then be marked failed and client gone.
TEST(TransferDownload, ClientThatGoesAwayEndsTheTransfer) {
    Exchange exchange;
    exchange.respond_with("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
    close(exchange.browser);
    exchange.browser = -1;
    std::thread origin([&exchange] {
        std::string block(65536, 'x');
        for (int i = 0; i < 1000; i++)
            if (send(exchange.origin, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
    });
    http_transfer(&exchange.connection, Direction::RESPONSE);
    exchange.connection.server.reset();  // lets the origin's sends fail
    origin.join();
    EXPECT_TRUE(exchange.failed());
    EXPECT_TRUE(exchange.connection.req.flags & FLAG_CLIENT_GONE);
}

// With FLAG_HEAD set, http_send_body sends nothing and returns 0; cleared, it returns 4, the
// length of "body", and the client receives exactly that.
TEST(TransferSend, HeadRequestGetsNoBody) {
    Exchange exchange;
    exchange.connection.req.flags |= FLAG_HEAD;
    Filebuf body;
    body.Add("body");
    EXPECT_EQ(http_send_body(&exchange.connection, body), 0);
    exchange.connection.req.flags &= ~FLAG_HEAD;
    EXPECT_EQ(http_send_body(&exchange.connection, body), 4);
    EXPECT_EQ(exchange.browser_got(), "body");
}

// An origin reached over TLS: the test plays its end of the session and
// sends its records in parts.
struct TlsExchange : Exchange {
    // The base Exchange is built before the member end, so origin already holds the descriptor
    // that the test's side of the session uses; the handshake then runs over the upstream pair.
    TlsExchange() : end(origin, shared_certificates()) {
        ready = tls_handshake(*connection.server, end, shared_certificates());
    }
    TlsServerEnd end;
    bool ready = false;
};

// All but the last two bytes of one record are sent, so the TLS layer cannot decrypt anything;
// with connect_timeout 1 the transfer must give up well within the five-second wait and log "no
// data from".
TEST(TransferTls, OriginStoppingInsideARecordTimesOut) {
    LogCapture log;
    TlsExchange exchange;
    ASSERT_TRUE(exchange.ready);
    exchange.connection.connect_timeout = 1;
    exchange.respond_with("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
    std::string record = exchange.end.record("abcdef");
    write_all(exchange.origin, record.substr(0, record.size() - 2));
    auto done = std::async(std::launch::async, [&exchange] {
        http_transfer(&exchange.connection, Direction::RESPONSE);
    });
    bool ended = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the transfer waited past its time limit";
    // If the transfer is still waiting, the rest of the record is sent so the task can end and
    // done.get() does not hang the test.
    if (!ended) write_all(exchange.origin, record.substr(record.size() - 2));
    done.get();
    EXPECT_TRUE(exchange.failed());
    EXPECT_TRUE(log.contains("no data from"));
}

// While uploading, a partial record arriving from the origin must be read off the socket without
// stopping the relay of the client's remaining bytes.
TEST(TransferTls, PartOfARecordFromTheOriginHoldsBackNoUpload) {
    TlsExchange exchange;
    ASSERT_TRUE(exchange.ready);
    exchange.connection.req.request = http_header_parse_request(
        "POST http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nContent-Length: 10\r\n\r\n");
    write_all(exchange.browser, "01234");
    auto done = std::async(std::launch::async, [&exchange] {
        http_transfer(&exchange.connection, Direction::REQUEST);
    });
    EXPECT_EQ(exchange.end.read(5, 3000), "01234");
    // The origin answers early, and its first record comes in part.
    std::string record = exchange.end.record("early");
    write_all(exchange.origin, record.substr(0, 3));
    int upstream = exchange.connection.server->fd;
    // unread polls the bytes still queued on the upstream descriptor; reaching zero shows the
    // proxy took in the three-byte part.
    EXPECT_TRUE(eventually([&] { return unread(upstream) == 0; })) << "the part was not read";
    write_all(exchange.browser, "56789");
    EXPECT_EQ(exchange.end.read(5, 3000), "56789");
    // The rest of the record lets the session finish decoding the early answer, after which the
    // upload can end without failure.
    write_all(exchange.origin, record.substr(3));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    done.get();
    EXPECT_FALSE(exchange.failed());
}

}  // namespace
