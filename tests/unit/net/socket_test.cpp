// Buffered socket: reads against the input buffer, lines, push-back, frozen
// and failed writes, callbacks, bandwidth groups and TLS with verification.
#include "net/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "net/network.h"
#include "net/ssl.h"
#include "support/net_fixtures.h"
#include "support/tls_fixture.h"
#include "util/filebuf.h"
#include "util/settings.h"

using namespace net_fixtures;

namespace {

// Each test gets a Socket on one end of a connected pair from tcp_pair and the raw other
// descriptor as `peer`, which the test writes to and reads from directly.
class SocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With SIGPIPE ignored, writing to a closed peer returns an error instead of ending the
        // test process, which the reset and send time-out tests rely on.
        signal(SIGPIPE, SIG_IGN);
        ring();
        auto [ours, theirs] = tcp_pair();
        socket = std::make_unique<Socket>(ours);
        peer = theirs;
    }
    void TearDown() override {
        socket.reset();
        // Tests that close the peer themselves set `peer` to -1, so it is not closed a second time
        // here.
        if (peer != -1) close(peer);
    }
    std::unique_ptr<Socket> socket;
    int peer = -1;
};

// Trace: 4 bytes are pushed back, then 20 arrive. A read of 10 takes the 4 buffered bytes, then
// fills from the descriptor, getting all 20, and copies 6 of them. That leaves 4 + 20 - 10 = 14 in
// the input buffer, and bytes_in counts only the 20 from the wire, not the pushed-back bytes.
TEST_F(SocketTest, ReadTakesBufferedBytesFirstAndKeepsTheExcess) {
    socket->PushFront("abcd", 4);
    write_all(peer, std::string(20, 'x'));
    char buffer[16] = {};
    EXPECT_EQ(socket->Read(buffer, 10, 5), 10);
    EXPECT_EQ(std::string(buffer, 10), "abcdxxxxxx");
    EXPECT_EQ(socket->inbuf_len, 14u);
    EXPECT_EQ(socket->bytes_in, 20u);
}

// With bytes already buffered, Read returns what it has at once, even though the caller asked for
// 64 bytes and gave no time limit.
TEST_F(SocketTest, ReadReturnsTheBufferedRestWithoutWaitingForMore) {
    socket->PushFront("tail", 4);
    char buffer[64];
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(socket->Read(buffer, sizeof(buffer)), 4) << "no time limit, yet no wait";
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    socket->PushFront("ab", 2);
    write_all(peer, "cd");
    // The pause lets "cd" reach the socket, so the second read finds it ready and returns 2
    // buffered + 2 arrived bytes without waiting for the rest of the 64.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(socket->Read(buffer, sizeof(buffer), 5), 4) << "what already arrived is taken too";
    EXPECT_EQ(std::string(buffer, 4), "abcd");
}

// A null buffer with length -1 asks Read only to fill the input buffer. With a zero time limit and
// nothing sent, the fill returns 0.
TEST_F(SocketTest, FillOnIdleSocketTimesOutAndOnClosedPeerReportsNothing) {
    EXPECT_EQ(socket->Read(nullptr, -1, 0), 0);
    close(peer);
    peer = -1;
    // After the peer closes, the fill may report 0 or -1; both are accepted, but -1 must also mark
    // the socket closed.
    ssize_t result = socket->Read(nullptr, -1, 1);
    EXPECT_LE(result, 0);
    if (result == -1) {
        EXPECT_TRUE(socket->closed);
    }
}

// The earlier timed read leaves the descriptor non-blocking, yet a later read with no time limit
// must still wait for data sent 100 ms later rather than return empty-handed.
TEST_F(SocketTest, ReadWithoutTimeLimitWaitsAfterATimedRead) {
    EXPECT_EQ(socket->Read(nullptr, -1, 0), 0);  // leaves the descriptor non-blocking
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        write_all(peer, "late");
    });
    char buffer[8];
    EXPECT_EQ(socket->Read(buffer, 4), 4);
    writer.join();
    EXPECT_EQ(std::string(buffer, 4), "late");
}

// A 9-byte line read into a 5-byte buffer yields "abcd" plus the terminator and returns 5. The
// rest of that line, "efgh\n", is consumed too, so the next call starts at "next". inbuf_len 0
// then shows both lines were taken whole.
TEST_F(SocketTest, GetLineCutsToTheBufferButConsumesTheWholeLine) {
    write_all(peer, "abcdefgh\nnext\n");
    char small[5];
    EXPECT_EQ(socket->GetLine(small, sizeof(small), 5), 5);
    EXPECT_STREQ(small, "abcd");
    char line[32];
    EXPECT_EQ(socket->GetLine(line, sizeof(line), 5), 5);
    EXPECT_STREQ(line, "next\n");
    EXPECT_EQ(socket->inbuf_len, 0u);
}

// The line arrives in two writes 50 ms apart. GetLine keeps reading until the newline and returns
// 16, the length of "GET / HTTP/1.1\r\n".
TEST_F(SocketTest, GetLineCollectsALineSplitOverSeveralReadsAndHonoursPushBack) {
    std::thread writer([this] {
        write_all(peer, "GET / HT");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        write_all(peer, "TP/1.1\r\n");
    });
    char line[64];
    EXPECT_EQ(socket->GetLine(line, sizeof(line), 5), 16);
    EXPECT_STREQ(line, "GET / HTTP/1.1\r\n");
    writer.join();
    socket->PushFront("back\n", 5);
    // A time limit of 0 is enough here: the pushed-back line is served from the input buffer
    // without reading the descriptor.
    EXPECT_EQ(socket->GetLine(line, sizeof(line), 0), 5);
    EXPECT_STREQ(line, "back\n");
}

TEST_F(SocketTest, GetLineRefusesAnEndlessLineInsteadOfGrowingForever) {
    // The writer runs on its own thread because a line this long can exceed what the kernel
    // buffers, and write_all would block until the socket reads.
    std::thread writer([this] { write_all(peer, std::string(SOCKET_LINE_MAX + 100, 'a')); });
    char line[64];
    ssize_t result = 0;
    // A single call may end before the limit is reached, so up to 100 calls are made, stopping at
    // the first SOCKET_LINE_TOO_LONG.
    for (int i = 0; i < 100 && result != SOCKET_LINE_TOO_LONG; i++)
        result = socket->GetLine(line, sizeof(line), 5);
    writer.join();
    EXPECT_EQ(result, SOCKET_LINE_TOO_LONG);
    // The input buffer may hold at most the line limit plus one BLOCKSIZE read, however long the
    // incoming line is.
    EXPECT_LE(socket->inbuf_len, SOCKET_LINE_MAX + static_cast<size_t>(BLOCKSIZE));
}

TEST_F(SocketTest, FrozenSocketSendsNothingUntilFlush) {
    socket->Freeze(true);
    // While frozen, Write returns 0 and only queues the 4 bytes in outbuf.
    EXPECT_EQ(socket->Write("held", 4), 0);
    EXPECT_EQ(socket->outbuf_len, 4u);
    char probe[8];
    // A non-blocking recv failing shows that nothing reached the peer before the flush.
    EXPECT_EQ(recv(peer, probe, sizeof(probe), MSG_DONTWAIT), -1);
    // Flush sends the queued bytes despite the freeze, and bytes_out then counts them.
    socket->Flush();
    EXPECT_EQ(read_some(peer, 4), "held");
    EXPECT_EQ(socket->bytes_out, 4u);
}

TEST_F(SocketTest, WriteAfterPeerResetFailsKeepsDataAndFlushDiscardsIt) {
    struct linger reset = {1, 0};
    // Linger on with a zero timeout makes close send a reset rather than a normal end of stream.
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(peer);
    peer = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The log ring is emptied so the check below sees only messages from these writes.
    ring_clear();
    ssize_t result = 0;
    // The first writes after the reset may still be accepted by the kernel, so up to five are
    // tried until one returns -1.
    for (int i = 0; i < 5 && result != -1; i++) result = socket->Write("data", 4);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(socket->closed);
    EXPECT_GT(socket->outbuf_len, 0u);
    EXPECT_TRUE(ring_contains("[socket write.")) << "write failure is logged";
    // On a closed socket, Flush discards the unsent data instead of keeping it, so outbuf_len
    // drops to 0.
    socket->Flush();
    EXPECT_EQ(socket->outbuf_len, 0u);
}

TEST_F(SocketTest, BuffersMoveToAndFromFilebufs) {
    Filebuf page;
    page.Add(std::string_view("HTTP/1.1 200 OK\r\n\r\nbody"));
    socket->Freeze(true);
    socket->Write("queued", 6);
    Filebuf taken;
    // Transferring SOCKET_OUTBUF moves the 6 queued bytes into the Filebuf, returns their count
    // and empties outbuf.
    EXPECT_EQ(socket->XfertoFilebuf(taken, SOCKET_OUTBUF), 6u);
    EXPECT_EQ(taken.view(), "queued");
    EXPECT_EQ(socket->outbuf_len, 0u);
    EXPECT_EQ(socket->WriteFilebuf(page), 0) << "still frozen until the flush";
    EXPECT_EQ(read_some(peer, page.size), std::string(page.view()));
    socket->PushFront("abc", 3);
    Filebuf input;
    // SOCKET_INBUF moves pushed-back input the same way.
    EXPECT_EQ(socket->XfertoFilebuf(input, SOCKET_INBUF), 3u);
    EXPECT_EQ(input.view(), "abc");
}

TEST_F(SocketTest, ReleaseFreesOnlyEmptyBuffersAndTheSocketStillReads) {
    socket->PushFront("pending", 7);
    // Release keeps the input buffer while it still holds the 7 pending bytes.
    socket->Release();
    EXPECT_EQ(socket->inbuf_len, 7u);
    EXPECT_GT(socket->inbuf_size, 0u) << "a buffer with bytes is kept";
    char buffer[16];
    EXPECT_EQ(socket->Read(buffer, 7), 7);
    // Once both buffers are empty, Release frees them, and the sizes drop to 0.
    socket->Release();
    EXPECT_EQ(socket->inbuf_size, 0u);
    EXPECT_EQ(socket->outbuf_size, 0u);
    write_all(peer, "again\n");
    // A released socket grows a new buffer on demand, so GetLine still returns the whole 6-byte
    // line.
    EXPECT_EQ(socket->GetLine(buffer, sizeof(buffer), 5), 6);
    EXPECT_STREQ(buffer, "again\n");
}

// Buffers given back on release serve the next sockets of the thread: each
// buffer one socket's at a time, whole, with only that socket's bytes.
TEST_F(SocketTest, BuffersGivenBackServeOneSocketAtATime) {
    // A second socket whose buffers can be handed the ones the fixture socket gives back on
    // release.
    auto [ours, theirs] = tcp_pair();
    Socket other(ours);
    const std::string mine(4096, 'm'), its(4096, 'o');
    char sink[4096];
    // Three rounds of fill, drain and release make the two sockets pass buffers back and forth.
    // Each must still see only its own 4096 bytes.
    for (int round = 0; round < 3; round++) {
        socket->PushFront(mine.data(), mine.size());
        other.PushFront(its.data(), its.size());
        EXPECT_EQ(socket->Buffered(), mine);
        EXPECT_EQ(other.Buffered(), its);
        EXPECT_EQ(socket->Read(sink, sizeof sink), 4096);
        EXPECT_EQ(other.Read(sink, sizeof sink), 4096);
        socket->Release();
        other.Release();
        EXPECT_EQ(socket->inbuf_size, 0u);
        EXPECT_EQ(other.inbuf_size, 0u);
    }
    // A larger buffer is freed, not kept, and the socket grows one again.
    const std::string large(10000, 'l');
    // 10000 bytes exceed the 4096-byte buffers reused above, so other has to grow a new buffer for
    // them.
    other.PushFront(large.data(), large.size());
    EXPECT_EQ(other.Buffered(), large);
    close(theirs);
}

TEST_F(SocketTest, FlushToAPeerThatStopsReadingGivesUp) {
    struct timeval limit = {};
    socklen_t length = sizeof(limit);
    getsockopt(socket->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &length);
    // The socket sets its send time-out at construction, and SO_SNDTIMEO reads it back as
    // SOCKET_SEND_TIMEOUT seconds.
    EXPECT_EQ(limit.tv_sec, SOCKET_SEND_TIMEOUT);
    limit = {1, 0};  // shortened for the test
    setsockopt(socket->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    socket->Freeze(true);
    // 16 MB is far more than the kernel buffers while the peer reads nothing, so Flush has to
    // block until the send time-out ends it.
    std::string big(16 * 1024 * 1024, 'b');
    socket->Write(big.data(), big.size());
    auto before = std::chrono::steady_clock::now();
    socket->Flush();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    // Giving up drops the unsent rest, and bytes_out shows that only part of the data left.
    EXPECT_EQ(socket->outbuf_len, 0u);
    EXPECT_LT(socket->bytes_out, big.size());
}

TEST_F(SocketTest, CallbacksSeeEventsInOrderAndCanRefuseARead) {
    struct Seen {
        std::string log;
        bool refuse = false;
    } seen;
    auto first = [](void *argument, ssize_t length, const char *) {
        auto *record = static_cast<Seen *>(argument);
        record->log += "1:" + std::to_string(length) + " ";
        return record->refuse ? -1 : 0;
    };
    auto second = [](void *argument, ssize_t length, const char *) {
        static_cast<Seen *>(argument)->log += "2:" + std::to_string(length) + " ";
        return 0;
    };
    // first watches reads and writes, and second watches reads only. Both get &seen as their
    // argument.
    int id = socket->CallBackAdd(first, &seen, SOCKET_EVENT_READ | SOCKET_EVENT_WRITE);
    socket->CallBackAdd(second, &seen, SOCKET_EVENT_READ);
    write_all(peer, "hello");
    char buffer[8];
    // A 5-byte read calls both callbacks in the order they were added, each with the length 5.
    EXPECT_EQ(socket->Read(buffer, 5, 5), 5);
    EXPECT_EQ(seen.log, "1:5 2:5 ");
    seen.log.clear();
    // A write calls only the callback whose mask includes SOCKET_EVENT_WRITE, with the length 1.
    socket->Write("x", 1);
    EXPECT_EQ(seen.log, "1:1 ");
    seen.refuse = true;
    write_all(peer, "more");
    // When a read callback returns -1, Read itself returns -1.
    EXPECT_EQ(socket->Read(buffer, 4, 5), -1);
    socket->CallBackMaskSet(id, 0);
    EXPECT_EQ(socket->CallBackMaskGet(id), 0);
    socket->CallBackRemove(id);
}

TEST(LimitGroupTest, AWindowPassesItsQuotaThenTheWriterWaitsForTheNext) {
    Socket socket;
    // 10000 bytes per second, checked in 100 ms windows of 1000 bytes each.
    auto group = std::make_shared<LimitGroup>(10000);
    // The first argument to SetRate is the download group, left null here, and the second is the
    // upload group.
    socket.SetRate(nullptr, group);
    // Throttle(1) asks about the upload direction and gets the whole window's 1000 bytes while
    // nothing is used.
    EXPECT_EQ(socket.Throttle(1), 1000u);
    EXPECT_EQ(socket.Throttle(0), 0u) << "no download group: unlimited";
    group->Incr(400);
    // After 400 bytes are counted against the window, 1000 - 400 = 600 remain.
    EXPECT_EQ(socket.Throttle(1), 600u);
    group->Incr(600);
    auto before = std::chrono::steady_clock::now();
    // With the window spent, Throttle waits for the next one and returns its full quota. At least
    // 30 ms are expected, since part of the window may already have passed.
    EXPECT_EQ(socket.Throttle(1), 1000u);
    auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, std::chrono::milliseconds(30));
    // The new window starts with nothing used; Throttle itself does not count the bytes it allows.
    EXPECT_EQ(group->used, 0u);
}

TEST(LimitGroupTest, ClaimsShareOneWindowAmongTheGroupsSockets) {
    LimitGroup group(10000);  // 1000 bytes per 100 ms window
    // Take hands out at most what is left of the window: 800, then the remaining 200, then 0.
    EXPECT_EQ(group.Take(800), 800u);
    EXPECT_EQ(group.Take(800), 200u) << "the window holds what is left";
    EXPECT_EQ(group.Take(1), 0u);
    // Give returns 150 claimed but unwritten bytes to the window, and a later Take can claim them
    // again.
    group.Give(150);  // claimed, not written
    EXPECT_EQ(group.Take(500), 150u);
}

TEST(LimitGroupTest, WaitingWritersAreServedInTurn) {
    // A writer that spent the window and asks again comes after the one
    // that waited meanwhile: it cannot take window after window.
    LimitGroup group(10000);  // 1000 bytes per 100 ms window
    // Claim takes the whole 1000-byte window, leaving the other thread nothing until the next
    // window.
    EXPECT_EQ(group.Claim(5000), 1000u);
    std::atomic<bool> other_served{false};
    std::thread other([&] {
        EXPECT_EQ(group.Claim(5000), 1000u);
        other_served = true;
    });
    // Reads the group's queue under its own mutex, so the check does not race with Claim.
    auto other_waits = [&group] {
        std::lock_guard guard(group.mutex);
        return !group.waiting.empty();
    };
    // Polls every millisecond, for up to about 5 s, until the other thread has queued.
    for (int i = 0; i < 5000 && !other_waits(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(other_waits());
    // This second Claim must queue behind the waiting thread, so by the time it returns, the other
    // has already been served.
    EXPECT_EQ(group.Claim(5000), 1000u);
    EXPECT_TRUE(other_served) << "the writer that waited first is served first";
    other.join();
    std::lock_guard guard(group.mutex);
    EXPECT_TRUE(group.waiting.empty());
}

TEST_F(SocketTest, TwoSocketsOfOneGroupWritingAtOnceKeepItsRate) {
    // 100000 bytes/s for both together: 2 x 40000 bytes need at least seven
    // further 100 ms windows, however the two writers interleave.
    auto group = std::make_shared<LimitGroup>(100000);
    int pair[2];
    // The second socket uses a Unix-domain pair, which is enough for a writer that shares the
    // group.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto other = std::make_unique<Socket>(pair[0]);
    socket->SetRate(nullptr, group);
    other->SetRate(nullptr, group);
    std::string payload(40000, 'z');
    // Writes whatever the socket accepts and drops the queued rest with Clear, so each byte is
    // offered once and the loop resends from `sent`. It stops on an error, and after at most 2000
    // tries.
    auto send_all = [&payload](Socket &writer) {
        size_t sent = 0;
        for (int i = 0; i < 2000 && sent < payload.size(); i++) {
            ssize_t n = writer.Write(payload.data() + sent, payload.size() - sent);
            if (n < 0) return sent;
            sent += static_cast<size_t>(n);
            // Without this, the unsent rest stays in outbuf while the loop offers those bytes
            // again.
            writer.Clear(SOCKET_OUTBUF);
        }
        return sent;
    };
    std::string first, second;
    // Readers drain both connections at the same time, so neither writer stalls on a full kernel
    // buffer instead of on the group.
    std::thread reader1([&] { first = read_some(peer, payload.size(), 20); });
    std::thread reader2([&] { second = read_some(pair[1], payload.size(), 20); });
    auto before = std::chrono::steady_clock::now();
    size_t sent_other = 0;
    std::thread writer([&] { sent_other = send_all(*other); });
    size_t sent = send_all(*socket);
    writer.join();
    auto elapsed = std::chrono::steady_clock::now() - before;
    reader1.join();
    reader2.join();
    EXPECT_EQ(sent, payload.size());
    EXPECT_EQ(sent_other, payload.size());
    EXPECT_EQ(first.size() + second.size(), 2 * payload.size());
    // 80000 bytes at 10000 per window take 8 windows, and the first starts at once, so at least 7
    // × 100 ms pass.
    EXPECT_GE(elapsed, std::chrono::milliseconds(700));
    other.reset();
    close(pair[1]);
}

TEST_F(SocketTest, UploadGroupCapsTheTransferRate) {
    // 100000 bytes/s: 60000 bytes need at least five further 100 ms windows.
    socket->SetRate(nullptr, std::make_shared<LimitGroup>(100000));
    std::string payload(60000, 'z');
    std::string received;
    std::thread reader([&] { received = read_some(peer, payload.size(), 20); });
    auto before = std::chrono::steady_clock::now();
    size_t sent = 0;
    for (int i = 0; i < 1000 && sent < payload.size(); i++) {
        ssize_t n = socket->Write(payload.data() + sent, payload.size() - sent);
        ASSERT_GE(n, 0);
        sent += static_cast<size_t>(n);
        socket->Clear(SOCKET_OUTBUF);  // the rest is offered again by this loop
    }
    auto elapsed = std::chrono::steady_clock::now() - before;
    reader.join();
    EXPECT_EQ(sent, payload.size());
    EXPECT_EQ(received.size(), payload.size());
    // 6 windows of 10000 bytes, the first at once, imply 500 ms; the 400 ms checked leaves room
    // for timing, and the 10 s upper bound catches writers that stall.
    EXPECT_GE(elapsed, std::chrono::milliseconds(400));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

// A CA, a server certificate for "localhost" and 127.0.0.1, and an
// `openssl s_server` answering on a free port.
class TlsTest : public ::testing::Test {
  protected:
    // Runs once for the suite: starts one openssl s_server with the shared certificate on a free
    // loopback port, then waits until it accepts.
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(shared_certificates().made);
        port = free_port();
        std::string accept = "127.0.0.1:" + std::to_string(port);
        std::string cert = shared_certificates().certificate(), key = shared_certificates().key();
        // -www makes s_server answer an HTTP GET with a status page, which handshake reads back.
        const char *argv[] = {"openssl", "s_server",     "-quiet", "-www",
                              "-accept", accept.c_str(), "-cert",  cert.c_str(),
                              "-key",    key.c_str(),    nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The server's stdout and stderr go to /dev/null, so its output does not mix with the test
        // output.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(
            posix_spawnp(&server, "openssl", &actions, nullptr, const_cast<char **>(argv), environ),
            0);
        posix_spawn_file_actions_destroy(&actions);
        // Tries to connect for up to 200 × 50 ms = 10 s, and fails the suite only if the server
        // never accepts.
        for (int i = 0; i < 200; i++) {
            int fd = connect_to(port);
            if (fd != -1) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "s_server did not start";
    }
    // Stops the server with SIGTERM and reaps it with waitpid.
    static void TearDownTestSuite() {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        ssl_set_ca_file("");
    }
    // Handshake result against the test server with the given trust and name.
    static int handshake(const std::string &ca, const std::string &name, std::string *status) {
        // The CA file is set on every call, before connecting, so each check runs with the trust
        // that was passed in.
        ssl_set_ca_file(ca);
        int fd = net_connect("127.0.0.1", port, 5);
        if (fd < 0) return -1;
        Socket socket(fd);
        socket.Set_timeout(5);
        int result = socket.Encrypt(1, name, 5);
        if (result == 1 && status) {
            socket.PutSock("GET / HTTP/1.0\r\n\r\n");
            char line[256];
            if (socket.GetLine(line, sizeof(line), 5) > 0) *status = line;
        }
        return result;
    }
    static inline int port = 0;
    static inline pid_t server = 0;
};

TEST_F(TlsTest, TrustedCertificateWithMatchingNameSucceeds) {
    std::string status;
    EXPECT_EQ(handshake(shared_certificates().ca(), "localhost", &status), 1);
    // rfind with position 0 tests that the reply starts with "HTTP/1.0 200".
    EXPECT_EQ(status.rfind("HTTP/1.0 200", 0), 0u) << status;
    EXPECT_EQ(handshake(shared_certificates().ca(), "127.0.0.1", nullptr), 1);
}

TEST_F(TlsTest, UntrustedCertificateOrWrongNameFails) {
    EXPECT_EQ(handshake("", "localhost", nullptr), 0);
    // A trusted certificate still fails when the expected name is not one it carries.
    EXPECT_EQ(handshake(shared_certificates().ca(), "other.example", nullptr), 0);
}

// A peer that completes the handshake, then neither reads nor answers the
// close alert until `release` is set (or 15 s pass), and then closes.
TEST_F(TlsTest, ClosingNeverWaitsForASilentPeer) {
    // Binding the loopback address with port 0 lets the kernel choose a port, which getsockname
    // then reads back.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    ASSERT_EQ(listen(listener, 1), 0);
    std::atomic<bool> release{false};
    // The peer completes the TLS handshake on the server side, then sleeps in 10 ms steps for up
    // to 1500 steps, never reading.
    std::thread silent([&] {
        int fd = accept(listener, nullptr, nullptr);
        SSL_CTX *context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context, shared_certificates().certificate().c_str());
        SSL_CTX_use_PrivateKey_file(context, shared_certificates().key().c_str(), SSL_FILETYPE_PEM);
        SSL *session = SSL_new(context);
        SSL_set_fd(session, fd);
        SSL_accept(session);
        for (int i = 0; i < 1500 && !release; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SSL_free(session);
        SSL_CTX_free(context);
        close(fd);
    });
    ssl_set_ca_file(shared_certificates().ca());
    int fd = net_connect("127.0.0.1", ntohs(address.sin_port), 5);
    ASSERT_GE(fd, 0);
    auto socket = std::make_unique<Socket>(fd, true);  // a blocking descriptor
    EXPECT_EQ(socket->Encrypt(1, "localhost", 5), 1);
    auto before = std::chrono::steady_clock::now();
    // Destroying the Socket ends its TLS session. This is the step being timed, and it must finish
    // in under 2 s even though the peer never answers.
    socket.reset();
    auto elapsed = std::chrono::steady_clock::now() - before;
    // The peer is released only after the timing, so it cannot have answered the close during the
    // measured span.
    release = true;
    silent.join();
    close(listener);
    EXPECT_LT(elapsed, std::chrono::seconds(2));
}

// The handshake is given the connect time-out it is called with, not the
// socket's read time-out.
TEST(TlsHandshakeTest, SilentPeerIsGivenTheConnectTimeOut) {
    // The peer never speaks TLS, so the handshake can end only when its time-out runs out.
    auto [ours, peer] = tcp_pair();
    Socket socket(ours);
    socket.Set_timeout(1);
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.Encrypt(1, "localhost", 3), 0);
    auto elapsed = std::chrono::steady_clock::now() - before;
    // 2.9 s or more, and under 6 s, shows that the 3 s passed to Encrypt applied, not the 1 s read
    // time-out.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_LT(elapsed, std::chrono::seconds(6));
    close(peer);
}

TEST(SocketModeTest, ServerModeIsNotSupported) {
    auto [ours, peer] = tcp_pair();
    Socket socket(ours);
    // Encrypt with 0 as its first argument returns 0 and leaves the socket without TLS.
    EXPECT_EQ(socket.Encrypt(0, {}, 5), 0);
    EXPECT_EQ(socket.tls, 0);
    close(peer);
}

}  // namespace
