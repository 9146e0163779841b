// Client keep-alive pool and server connection pool.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/clientpool.h"
#include "http/connection.h"
#include "http/connection_t.h"
#include "main/threads.h"
#include "net/global_t.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "support/loop_fixture.h"
#include "support/net_fixtures.h"
#include "util/clock.h"
#include "util/eventloop.h"
#include "util/settings.h"
#include "util/wait.h"

using namespace net_fixtures;
using loop_fixture::on_loop;

namespace {

time_t fake_now = 2000000;
time_t fake_clock() {
    return fake_now;
}

std::atomic<int> served{0};
// The request lines in the order their workers served them.
std::mutex served_lock;
std::vector<std::string> served_lines;
// What the last request's worker was told of its header's first byte.
std::atomic<int64_t> first_byte_seen{-2};

// Scripted request pipeline: a request is a line and an empty line; each is
// answered with its line and the connection kept.
void keepalive_request(CONNECTION_T *connection) {
    if (connection->header_first_byte_ms >= 0)
        first_byte_seen = std::exchange(connection->header_first_byte_ms, -1);
    char line[256], blank[8];
    if (connection->client->GetLine(line, sizeof(line), 5) < 1 ||
        connection->client->GetLine(blank, sizeof(blank), 5) < 1) {
        connection->keepalive_client = 0;
        return;
    }
    // The header is whole: the real pipeline counts the request in its
    // stage from here, which this one leaves out.
    request_handover_end(connection);
    {
        std::lock_guard guard(served_lock);
        served_lines.push_back(line);
    }
    served++;
    connection->client->PutSock("got %s", line);
    connection->keepalive_client = 1;
}

void finish_nothing(CONNECTION_T *) {}

CONNECTION_T *make_connection(int *peer, unsigned id) {
    auto [ours, theirs] = tcp_pair();
    CONNECTION_T *record = connection_new();
    record->client = std::make_unique<Socket>(ours);
    record->client_id = id;
    record->ip = "127.0.0.1";
    *peer = theirs;
    return record;
}

class ClientPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ring();
        MAXTHREADS = 8;
        CLIENT_POOL_TIMEOUT = 0;  // no quick wait: a finished request parks at once
        threads_init();
        loop_fixture::test_loop();
        worker_handle_request = keepalive_request;
        worker_request_finish = finish_nothing;
        served = 0;
        served_lines.clear();
        first_byte_seen = -2;
        pool = new ClientPool(process_new);
        if (!global) global = new GLOBAL_T;
        global->clientpool = pool;
        fake_now = 2000000;
        clock_set_source(fake_clock);
    }
    void TearDown() override {
        pool->Clean();
        // The loop lets the pooled clients go, then the closer closes them.
        on_loop([] {});
        while (pool->CloseRound(0) > 0) {
        }
        thread_repo_t counts;
        EXPECT_TRUE(eventually([&] {
            thread_report(&counts);
            return counts.unused == MAXTHREADS - 1;
        }));
        global->clientpool = nullptr;
        delete pool;
        clock_set_source(nullptr);
        worker_handle_request = handle_request;
        worker_request_finish = request_finish;
        settings_reset();
    }
    void add(CONNECTION_T *connection) {
        on_loop([&] { pool->Add(connection); });
    }
    // Returns once the loop has read what a client wrote before the call:
    // the second call runs after a turn whose wait saw the bytes.
    static void settle() {
        on_loop([] {});
        on_loop([] {});
    }
    // Closes what the pool scheduled until `expected` are closed.
    bool closes(size_t expected) {
        size_t closed = 0;
        bool reached = eventually([&] {
            closed += pool->CloseRound(0);
            return closed >= expected;
        });
        return reached && closed == expected;
    }
    ClientPool *pool = nullptr;
};

TEST_F(ClientPoolTest, ParkedClientThatSendsAgainGoesBackToAWorker) {
    int peer;
    CONNECTION_T *connection = make_connection(&peer, 11);
    ASSERT_GE(on_loop([&] { return add_new_connection(connection); }), 1);
    write_all(peer, "one\n\n");
    EXPECT_EQ(read_some(peer, 8), "got one\n");
    ASSERT_TRUE(eventually([&] { return pool->size() == 1; })) << "the worker parks it";

    std::string page;
    pool->show_connections(page);
    EXPECT_NE(page.find("<td>11</td><td>127.0.0.1</td><td>1</td>"), std::string::npos) << page;

    write_all(peer, "two\n\n");
    EXPECT_EQ(read_some(peer, 8), "got two\n") << "the loop hands it to a new worker";
    EXPECT_EQ(served, 2);
    EXPECT_TRUE(eventually([&] { return pool->size() == 1; })) << "parked again";
    close(peer);
    EXPECT_TRUE(eventually([&] { return pool->size() == 0; }));
    EXPECT_TRUE(closes(1));
}

TEST_F(ClientPoolTest, ParkedClientThatClosesIsClosedWithoutAWorker) {
    int peer;
    CONNECTION_T *connection = make_connection(&peer, 12);
    connection->requests = 1;
    add(connection);
    EXPECT_EQ(pool->size(), 1u);
    close(peer);
    EXPECT_TRUE(eventually([&] { return pool->size() == 0; }));
    EXPECT_TRUE(closes(1));
    EXPECT_EQ(served, 0);
}

TEST_F(ClientPoolTest, AClientGetsAWorkerOnlyOnceItsHeaderIsWhole) {
    // The pieces a client sends, and what the worker then reads: a header
    // ends with an empty line, or the pool's buffer is full, or the client
    // ended it (the worker judges a header cut short).
    struct Case {
        std::vector<std::string> waiting;  // sent, then still no worker
        std::string last;                  // sent, then a worker
        std::string answer;
        bool close_after = false;
    };
    std::string long_line(CLIENTPOOL_HEADER_MAX, 'x');
    const Case cases[] = {
        {{"on", "e\r", "\n"}, "\r\n", "got one\r\n"},
        {{"two\n"}, "\n", "got two\n"},
        {{}, "three\n\nfour\n\n", "got three\ngot four\n"},  // pipelined
        {{long_line.substr(0, 100)}, long_line.substr(100) + "\n\n", ""},
        {{"five\n"}, "", "", true},
        // The last bytes and the end of the stream in one event.
        {{}, "six", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.last.substr(0, 20));
        int peer;
        CONNECTION_T *connection = make_connection(&peer, 16);
        connection->requests = 1;
        int before = served;
        first_byte_seen = -2;
        add(connection);
        for (const std::string &piece : c.waiting) {
            write_all(peer, piece);
            settle();
            EXPECT_EQ(served, before);
            EXPECT_EQ(pool->size(), 1u);
        }
        if (c.close_after) {
            // The worker reads what came and finds the end of the stream.
            // Sent from the loop's thread, so that the loop hears of both
            // at once.
            on_loop([&] {
                if (!c.last.empty()) write_all(peer, c.last);
                shutdown(peer, SHUT_WR);
            });
            EXPECT_TRUE(eventually([&] { return pool->size() == 0 && first_byte_seen >= 0; }));
            EXPECT_EQ(served, before);
            close(peer);
            continue;
        }
        write_all(peer, c.last);
        if (!c.answer.empty()) {
            EXPECT_EQ(read_some(peer, c.answer.size()), c.answer);
            EXPECT_GE(first_byte_seen, 0) << "the worker counts from the first byte";
        } else {
            EXPECT_TRUE(eventually([&] { return served == before + 1; }));
        }
        close(peer);
        EXPECT_TRUE(eventually([&] { return pool->size() == 0 && pool->CloseRound(0) == 1; }));
    }
}

TEST_F(ClientPoolTest, AHeaderNotWholeWithinTheTimeOutOfItsFirstByteGoesToAWorker) {
    int peer;
    CONNECTION_T *connection = make_connection(&peer, 17);
    connection->requests = 1;
    connection->keepalive_timeout = 600;
    connection->timeout = 5;
    add(connection);
    fake_now += 100;  // idle within its keep-alive time
    write_all(peer, "slo");
    settle();
    EXPECT_EQ(pool->PollRound(), 1u);
    fake_now += 4;
    EXPECT_EQ(pool->PollRound(), 1u) << "4 s after its first byte";
    fake_now += 1;
    EXPECT_EQ(pool->PollRound(), 0u) << "5 s after its first byte";
    // The worker gets the bytes and the first byte's time; this scripted
    // one reads on and is answered when the rest comes.
    EXPECT_TRUE(eventually([&] { return first_byte_seen >= 0; }));
    write_all(peer, "w\n\n");
    EXPECT_EQ(read_some(peer, 9), "got slow\n");
    close(peer);
    EXPECT_TRUE(eventually([&] { return pool->size() == 0 && pool->CloseRound(0) == 1; }));
}

TEST_F(ClientPoolTest, IdleClientsAreClosedAfterTheirTimeOut) {
    int kept_peer, fresh_peer;
    CONNECTION_T *kept = make_connection(&kept_peer, 13);
    kept->requests = 1;
    kept->keepalive_timeout = 15;
    CONNECTION_T *fresh = make_connection(&fresh_peer, 14);
    fresh->requests = 0;  // no request yet: the request time-out applies
    fresh->timeout = 5;
    add(kept);
    add(fresh);
    EXPECT_EQ(pool->PollRound(), 2u);
    fake_now += 5;
    EXPECT_EQ(pool->PollRound(), 1u);
    // A new client that never spoke goes to a worker, which times its
    // header out from when the client came (and logs it).
    EXPECT_TRUE(eventually([] { return first_byte_seen >= 0; }));
    close(fresh_peer);
    fake_now += 9;  // 14 s in the pool
    EXPECT_EQ(pool->PollRound(), 1u);
    fake_now += 1;  // 15 s
    EXPECT_EQ(pool->PollRound(), 0u);
    EXPECT_TRUE(closes(1));
    EXPECT_EQ(read_some(kept_peer, 1), "");
    close(kept_peer);
}

TEST_F(ClientPoolTest, CleanSchedulesEveryPooledConnection) {
    pool->Clean();  // empty pool: nothing to do
    EXPECT_EQ(pool->CloseRound(0), 0u);
    int peer;
    add(make_connection(&peer, 15));
    EXPECT_EQ(pool->size(), 1u);
    pool->Clean();
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_TRUE(closes(1));
    close(peer);
}

// Fibers that only yield keep the loop's ready queue long, until `busy` is
// cleared; `running` counts them. Not in a test: the fibers may outlive a
// failed assertion of the test. True once the loop counts itself behind.
std::atomic<bool> busy;
std::atomic<int> running;
bool hold_loop_behind() {
    busy = true;
    running = 0;
    on_loop([] {
        for (int i = 0; i < 200; i++)
            loop_fixture::test_loop()->spawn([] {
                running++;
                while (busy) p_yield();
                running--;
            });
    });
    return eventually([] { return loop_fixture::test_loop()->ready_depth() >= 128; });
}

TEST_F(ClientPoolTest, AClientWhoseLoopIsBehindWaitsForRoomAndIsServed) {
    ASSERT_TRUE(hold_loop_behind());
    int peer;
    CONNECTION_T *connection = make_connection(&peer, 18);
    connection->requests = 1;
    add(connection);
    int before = requests_in_progress();
    write_all(peer, "queued\n\n");
    EXPECT_TRUE(eventually([&] {
        return pool->size() == 0 && requests_in_progress() == before + 1;
    })) << "it waits for a worker, counted as a request in progress";
    EXPECT_EQ(served, 0);
    busy = false;
    EXPECT_EQ(read_some(peer, 11), "got queued\n");
    EXPECT_TRUE(eventually([] { return running == 0; }));
    EXPECT_EQ(requests_in_progress(), before);
    close(peer);
    EXPECT_TRUE(eventually([&] { return pool->size() == 0 && pool->CloseRound(0) == 1; }));
}

TEST_F(ClientPoolTest, ClientsAreServedInTheOrderTheirRequestsCameWhileTheLoopIsBehind) {
    // A kept client whose worker waits for its next request must not be
    // served ahead of clients whose requests came before: at ten thousand
    // clients a few were served again and again while the rest waited.
    CLIENT_POOL_TIMEOUT = 5;  // the kept client's worker waits seconds for it
    int kept;
    CONNECTION_T *kept_client = make_connection(&kept, 30);
    ASSERT_NE(on_loop([&] { return add_new_connection(kept_client); }), -1);
    write_all(kept, "k1\n\n");
    EXPECT_EQ(read_some(kept, 7), "got k1\n");

    ASSERT_TRUE(hold_loop_behind());
    int before = requests_in_progress();
    int peers[2];
    const char *lines[] = {"a", "b"};
    for (int i = 0; i < 2; i++) {
        CONNECTION_T *connection = make_connection(&peers[i], 31 + i);
        connection->requests = 1;
        add(connection);
        write_all(peers[i], std::string(lines[i]) + "\n\n");
        ASSERT_TRUE(eventually([&] { return requests_in_progress() == before + i + 1; }));
    }
    write_all(kept, "k2\n\n");
    ASSERT_TRUE(eventually([&] { return served == 2 || requests_in_progress() == before + 3; }));
    busy = false;
    EXPECT_EQ(read_some(peers[0], 6), "got a\n");
    EXPECT_EQ(read_some(peers[1], 6), "got b\n");
    EXPECT_EQ(read_some(kept, 7), "got k2\n");
    {
        std::lock_guard guard(served_lock);
        EXPECT_EQ(served_lines, (std::vector<std::string>{"k1\n", "a\n", "b\n", "k2\n"}));
    }
    EXPECT_TRUE(eventually([] { return running == 0; }));
    EXPECT_TRUE(eventually([&] { return requests_in_progress() == before; }));
    for (int peer : {peers[0], peers[1], kept}) close(peer);
}

TEST_F(ClientPoolTest, ClientsParkedOnALoopAreWatchedByIt) {
    // A pooled client costs the loop one registration and no worker.
    int peers[20];
    size_t before = on_loop([] { return loop_fixture::test_loop()->callbacks(); });
    for (int i = 0; i < 20; i++) {
        CONNECTION_T *connection = make_connection(&peers[i], 100 + i);
        connection->requests = 1;
        add(connection);
    }
    EXPECT_EQ(on_loop([] { return loop_fixture::test_loop()->callbacks(); }), before + 20);
    thread_repo_t counts;
    thread_report(&counts);
    EXPECT_EQ(counts.unused, MAXTHREADS - 1);
    write_all(peers[7], "seven\n\n");
    EXPECT_EQ(read_some(peers[7], 10), "got seven\n");
    EXPECT_TRUE(eventually([&] { return served == 1 && pool->size() == 20; }));
    for (int peer : peers) close(peer);
    EXPECT_TRUE(eventually([&] { return pool->size() == 0; }));
    EXPECT_TRUE(closes(20));
    EXPECT_EQ(on_loop([] { return loop_fixture::test_loop()->callbacks(); }), before);
}

// ---------------------------------------------------------------- server pool

class ServerPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ring();
        ring_clear();
        fake_now = 2000000;
        clock_set_source(fake_clock);
    }
    void TearDown() override {
        for (int peer : peers) close(peer);
        clock_set_source(nullptr);
    }
    // An upstream socket whose far end the test keeps.
    std::unique_ptr<Socket> upstream(int *peer_out = nullptr) {
        auto [ours, theirs] = tcp_pair();
        peers.push_back(theirs);
        if (peer_out) *peer_out = theirs;
        return std::make_unique<Socket>(ours);
    }
    std::vector<int> peers;
    ServerPool pool;
};

TEST_F(ServerPoolTest, OldestIsEvictedWhenFullAndTheWarningComesOnce) {
    pool.set_limits(2, 60);
    pool.Add(upstream(), "http", "a.example", 80, std::nullopt, std::nullopt, POOL_COMMON);
    pool.Add(upstream(), "http", "b.example", 80, std::nullopt, std::nullopt, POOL_COMMON);
    pool.Add(upstream(), "http", "c.example", 80, "user", "secret", POOL_COMMON);
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.Find("http", "a.example", 80, std::nullopt, std::nullopt, POOL_COMMON), nullptr);
    EXPECT_TRUE(ring_contains("Connection Pool: size:2 is inadequate"));
    EXPECT_FALSE(ring_contains("secret")) << "the key's password is never logged";
    ring_clear();
    pool.Add(upstream(), "http", "d.example", 80, std::nullopt, std::nullopt, POOL_COMMON);
    EXPECT_FALSE(ring_contains("is inadequate")) << "same size: no second warning";
    pool.Clean(0);  // re-arms the warning
    pool.Add(upstream(), "http", "e.example", 80, std::nullopt, std::nullopt, POOL_COMMON);
    EXPECT_TRUE(ring_contains("is inadequate"));
}

TEST_F(ServerPoolTest, TheNewestIdleSocketIsReusedAndASurplusAgesOut) {
    // Handing out the oldest kept every pooled socket in turn: none ever
    // stayed idle long enough to expire, the pool never shrank after a
    // burst, and the socket reused was the one the origin was likeliest
    // to have closed.
    pool.set_limits(10, 30);
    std::unique_ptr<Socket> first = upstream(), second = upstream();
    int second_fd = second->fd;
    pool.Add(std::move(first), "http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON);
    fake_now += 20;
    pool.Add(std::move(second), "http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON);
    for (int request = 0; request < 4; request++) {
        fake_now += 5;
        std::unique_ptr<Socket> reused =
            pool.Find("http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON);
        ASSERT_NE(reused, nullptr);
        EXPECT_EQ(reused->fd, second_fd);
        pool.Add(std::move(reused), "http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON);
    }
    pool.Clean(0);
    EXPECT_EQ(pool.size(), 1u) << "the socket unused for 40 s is closed";
}

TEST_F(ServerPoolTest, PrivateEntriesBelongToOneClient) {
    pool.Add(upstream(), "http", "origin", 80, std::nullopt, std::nullopt, 7);
    EXPECT_EQ(pool.Find("http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON), nullptr);
    EXPECT_EQ(pool.Find("http", "origin", 80, std::nullopt, std::nullopt, 8), nullptr);
    EXPECT_NE(pool.Find("http", "origin", 80, std::nullopt, std::nullopt, 7), nullptr);

    pool.Add(upstream(), "http", "origin", 80, std::nullopt, std::nullopt, 7);
    pool.Add(upstream(), "http", "other", 80, std::nullopt, std::nullopt, 7);
    EXPECT_EQ(pool.size(), 1u) << "a client keeps one private upstream connection";
    EXPECT_EQ(pool.CloseMyTunnel(POOL_COMMON), 0);
    EXPECT_EQ(pool.CloseMyTunnel(7), 1);
    EXPECT_EQ(pool.size(), 0u);

    // Whichever way private entries left, a new one is found again (the
    // pool skips the look-up for a client's own while it holds none).
    pool.set_limits(1, 60);
    pool.Add(upstream(), "http", "origin", 80, std::nullopt, std::nullopt, 7);
    pool.Add(upstream(), "http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON);
    EXPECT_EQ(pool.Find("http", "origin", 80, std::nullopt, std::nullopt, 7), nullptr)
        << "evicted by the common one";
    pool.Add(upstream(), "http", "origin", 80, std::nullopt, std::nullopt, 7);
    EXPECT_NE(pool.Find("http", "origin", 80, std::nullopt, std::nullopt, 7), nullptr);
    EXPECT_EQ(pool.Find("http", "origin", 80, std::nullopt, std::nullopt, 7), nullptr);
    pool.Add(upstream(), "http", "origin", 80, std::nullopt, std::nullopt, 8);
    EXPECT_NE(pool.Find("http", "origin", 80, std::nullopt, std::nullopt, 8), nullptr);
}

TEST_F(ServerPoolTest, ASocketPooledOnOneLoopIsReusedOnAnother) {
    auto [ours, theirs] = tcp_pair();
    write_all(theirs, "first");
    std::promise<std::string> first_read;
    on_loop([&, fd = ours] {
        loop_fixture::test_loop()->spawn([&, fd] {
            auto socket = std::make_unique<Socket>(fd, true);
            char text[5];
            ssize_t got = socket->Read(text, 5, 5);
            first_read.set_value(got == 5 ? std::string(text, 5) : "");
            pool.Add(std::move(socket), "http", "origin", 80, std::nullopt, std::nullopt,
                     POOL_COMMON);
        });
    });
    EXPECT_EQ(first_read.get_future().get(), "first");
    ASSERT_TRUE(eventually([&] { return pool.size() == 1; }));

    // A second loop takes it: its waits on the socket park there.
    EventLoop other(1 << 16);
    std::promise<std::string> second_read;
    other.spawn([&] {
        std::unique_ptr<Socket> socket =
            pool.Find("http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON);
        if (!socket) {
            second_read.set_value("no socket");
            return;
        }
        char text[6];
        ssize_t got = socket->Read(text, 6, 5);  // the peer writes after a pause
        socket->PutSock("reply");
        socket->Flush();
        second_read.set_value(got == 6 ? std::string(text, 6) : "");
    });
    std::thread runner([&] { other.run_until_idle(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write_all(theirs, "second");
    runner.join();
    EXPECT_EQ(second_read.get_future().get(), "second");
    EXPECT_EQ(read_some(theirs, 5), "reply");
    close(theirs);
}

// On a loop, the entry it last waited on comes first (its registration
// stays where it is), and one whose peer closed meanwhile is still dropped
// though the loop asks the kernel about none of them.
TEST_F(ServerPoolTest, OnALoopItsOwnEntryComesFirstAndAStaleOneStillGoes) {
    int far_peer, closed_peer, local_peer;
    std::promise<std::string> chosen;
    on_loop([&] {
        loop_fixture::test_loop()->spawn([&] {
            auto far = upstream(&far_peer);
            auto closed = upstream(&closed_peer);
            auto local = upstream(&local_peer);
            // A wait on a socket registers it with this loop.
            for (Socket *waited : {closed.get(), local.get()}) {
                struct pollfd watch = {waited->fd, POLLIN, 0};
                p_poll_drained(&watch, 1, 1);
            }
            // The stale one newest: it is looked at before the others.
            for (auto *socket : {&far, &local, &closed})
                pool.Add(std::move(*socket), "http", "origin", 80, std::nullopt, std::nullopt,
                         POOL_COMMON);
            shutdown(closed_peer, SHUT_WR);
            p_sleep_ms(20);
            std::unique_ptr<Socket> first =
                pool.Find("http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON);
            size_t left = pool.size();
            std::unique_ptr<Socket> second =
                pool.Find("http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON);
            if (!first || !second || left != 1) {
                chosen.set_value("missing");
                return;
            }
            first->PutSock("1");
            second->PutSock("2");
            first->Flush();
            second->Flush();
            chosen.set_value("ok");
        });
    });
    ASSERT_EQ(chosen.get_future().get(), "ok");
    EXPECT_EQ(read_some(local_peer, 1), "1") << "this loop's own entry first";
    EXPECT_EQ(read_some(far_peer, 1), "2") << "then the other, the closed one dropped";
}

TEST_F(ServerPoolTest, ClosingAClientRecordClosesItsPrivateEntries) {
    if (!global) global = new GLOBAL_T;
    global->serverpool = &pool;
    pool.Add(upstream(), "http", "origin", 80, std::nullopt, std::nullopt, 21);
    pool.Add(upstream(), "http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON);
    int peer;
    CONNECTION_T *connection = make_connection(&peer, 21);
    connection->req.pool_owner = POOL_COMMON;  // reset after the request that pooled it
    net_close(connection);
    EXPECT_EQ(pool.size(), 1u);
    global->serverpool = nullptr;
    close(peer);
}

TEST_F(ServerPoolTest, CleanerExpiresCommonEntriesAndKeepsPrivateOnes) {
    pool.set_limits(10, 30);
    pool.Add(upstream(), "http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON);
    pool.Add(upstream(), "http", "origin", 80, std::nullopt, std::nullopt, 5);
    fake_now += 29;
    pool.Clean(0);
    EXPECT_EQ(pool.size(), 2u);
    fake_now += 1;
    pool.Clean(0);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_NE(pool.Find("http", "origin", 80, std::nullopt, std::nullopt, 5), nullptr);
}

TEST_F(ServerPoolTest, SchemeAndHostIgnoreCaseAndCredentialsMatchExactly) {
    struct Case {
        const char *scheme, *host;
        int port;
        std::optional<std::string> user, password;
        bool found;
    } cases[] = {
        {"HTTP", "Origin.Example", 80, "bob", std::nullopt, true},
        {"http", "origin.example", 80, "Bob", std::nullopt, false},
        {"http", "origin.example", 80, "bob", "", false},
        {"http", "origin.example", 80, std::nullopt, std::nullopt, false},
        {"http", "origin.example", 81, "bob", std::nullopt, false},
        {"ftp", "origin.example", 80, "bob", std::nullopt, false},
    };
    for (const Case &c : cases) {
        pool.Add(upstream(), "http", "origin.example", 80, "bob", std::nullopt, POOL_COMMON);
        bool found =
            pool.Find(c.scheme, c.host, c.port, c.user, c.password, POOL_COMMON) != nullptr;
        EXPECT_EQ(found, c.found) << c.scheme << "://" << c.host << ":" << c.port;
        pool.Clean(1);
    }
}

// A socket pooled for one way to the origin is never handed to a request
// that takes another.
TEST_F(ServerPoolTest, TheRouteIsPartOfTheKey) {
    PoolRoute pooled{PROXY_SOCKS5, "10.0.0.1", 1080, "alice", "secret", false};
    struct Case {
        const char *name;
        PoolRoute route;
        bool found;
    } cases[] = {
        {"same parent and credentials", pooled, true},
        {"other password", {PROXY_SOCKS5, "10.0.0.1", 1080, "alice", "Secret", false}, false},
        {"other user", {PROXY_SOCKS5, "10.0.0.1", 1080, "bob", "secret", false}, false},
        {"other parent", {PROXY_SOCKS5, "10.0.0.2", 1080, "alice", "secret", false}, false},
        {"other parent port", {PROXY_SOCKS5, "10.0.0.1", 1081, "alice", "secret", false}, false},
        {"socks4 parent", {PROXY_SOCKS4, "10.0.0.1", 1080, "", "", false}, false},
        {"http parent", {PROXY_HTTP, "10.0.0.1", 1080, "alice", "secret", false}, false},
        {"direct", PoolRoute{}, false},
        {"same way with TLS", {PROXY_SOCKS5, "10.0.0.1", 1080, "alice", "secret", true}, false},
    };
    for (const Case &c : cases) {
        pool.Add(upstream(), "http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON, pooled);
        bool found = pool.Find("http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON,
                               c.route) != nullptr;
        EXPECT_EQ(found, c.found) << c.name;
        pool.Clean(1);
    }
}

// The record of an entry taken out is filled again by the next Add: nothing
// of the earlier key stays with it.
TEST_F(ServerPoolTest, AnEntryTakenOutLeavesNothingOfItsKeyToTheNextOne) {
    PoolRoute parent{PROXY_SOCKS5, "10.0.0.1", 1080, "alice", "secret", false};
    int first_peer = -1, second_peer = -1;
    pool.Add(upstream(&first_peer), "https", "a.example", 443, "bob", "pw", 7, parent);
    ASSERT_NE(pool.Find("https", "a.example", 443, "bob", "pw", 7, parent), nullptr);
    pool.Add(upstream(&second_peer), "http", "b.example", 80, std::nullopt, std::nullopt,
             POOL_COMMON);
    EXPECT_EQ(pool.Find("https", "a.example", 443, "bob", "pw", 7, parent), nullptr);
    EXPECT_EQ(pool.Find("http", "b.example", 80, "bob", "pw", POOL_COMMON), nullptr);
    ASSERT_EQ(pool.list().size(), 1u);
    EXPECT_EQ(pool.list()[0].user, std::nullopt);
    EXPECT_EQ(pool.list()[0].owner, POOL_COMMON);
    std::unique_ptr<Socket> again =
        pool.Find("http", "b.example", 80, std::nullopt, std::nullopt, POOL_COMMON);
    ASSERT_NE(again, nullptr);
    // The socket handed out is the one pooled with that key.
    ASSERT_EQ(write(second_peer, "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(again->Read(&byte, 1, 5), 1);
    EXPECT_EQ(byte, 'x');
}

TEST_F(ServerPoolTest, ASocketThePeerClosedOrWroteToIsNeverHandedOut) {
    int closed_peer, chatty_peer, healthy_peer;
    // The stale ones are the newest: each is looked at before it is used.
    pool.Add(upstream(&healthy_peer), "http", "origin", 80, std::nullopt, std::nullopt,
             POOL_COMMON);
    pool.Add(upstream(&closed_peer), "http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON);
    pool.Add(upstream(&chatty_peer), "http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON);
    shutdown(closed_peer, SHUT_WR);
    write_all(chatty_peer, "HTTP/1.1 408 Request Timeout\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::unique_ptr<Socket> socket =
        pool.Find("http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(pool.size(), 0u) << "the two stale sockets were discarded on the way";
    socket->PutSock("ping");
    EXPECT_EQ(read_some(healthy_peer, 4), "ping") << "the healthy one is handed out";

    pool.Add(upstream(), "http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON);
    auto closed = upstream();
    closed->closed = true;
    pool.Add(std::move(closed), "http", "origin", 81, std::nullopt, std::nullopt, POOL_COMMON);
    EXPECT_EQ(pool.size(), 1u) << "a closed socket is not pooled";
}

TEST_F(ServerPoolTest, RunningOutOfDescriptorsEmptiesThePoolAndRetriesOnce) {
    if (!global) global = new GLOBAL_T;
    global->serverpool = &pool;
    pool.Add(upstream(), "http", "origin", 80, std::nullopt, std::nullopt, POOL_COMMON);
    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit lowered = saved;
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    for (int i = 0; i < 512; i++) {
        int fd = dup(0);
        if (fd == -1) break;
        filler.push_back(fd);
    }
    ring_clear();
    int fd = s_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(fd, -1) << "the pooled socket's descriptor was freed for it";
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_TRUE(ring_contains("failure opening file descriptor, attempting to free resources"));
    if (fd != -1) close(fd);
    for (int f : filler) close(f);
    setrlimit(RLIMIT_NOFILE, &saved);
    global->serverpool = nullptr;
}

}  // namespace
