// Thread table and workers: connections served by fibers on an event loop,
// slots freed when a connection ends, the MAXTHREADS cap, pipelined requests
// and workers that wait side by side on one loop.
#include "main/threads.h"
#include "http/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/connection_t.h"
#include "net/global_t.h"
#include "net/network.h"
#include "net/socket.h"
#include "support/loop_fixture.h"
#include "support/net_fixtures.h"
#include "util/settings.h"
#include "util/wait.h"

using namespace net_fixtures;
using loop_fixture::on_loop;

namespace {

std::atomic<bool> hold_requests{false};
std::atomic<bool> hold_held_lines{false};  // holds only requests whose line starts "held"
std::atomic<int> requests_seen{0};
// The request lines in the order their workers read them.
std::mutex seen_lock;
std::vector<std::string> seen_lines;

// Scripted request pipeline: one line per request, answered with the
// serving slot and the line; "close" ends the connection.
void echo_request(CONNECTION_T *connection) {
    char line[256];
    ssize_t length = connection->client->GetLine(line, sizeof(line), 5);
    if (length < 1) {
        connection->keepalive_client = 0;
        return;
    }
    requests_seen++;
    {
        std::lock_guard guard(seen_lock);
        seen_lines.emplace_back(line);
    }
    // Held requests park their fiber; the loop serves the others meanwhile.
    bool held_line = strncmp(line, "held", 4) == 0;
    for (int i = 0; i < 500 && (hold_requests || (held_line && hold_held_lines)); i++)
        p_sleep_ms(10);
    if (thread_get_clientid() != connection->client_id) line[0] = '!';
    thread_request_start(connection);
    thread_request_set("GET", line);
    {
        std::lock_guard guard(threadlistlock);
        thread_slot_t &slot = threads[connection->thread_index];
        std::lock_guard info(slot.info_lock);
        if (slot.state != THREAD_CLIENT || slot.url != line || slot.ip != connection->ip)
            line[0] = '?';  // the peer sees that the slot was not filled in
    }
    connection->client->PutSock("%d:%s", connection->thread_index, line);
    connection->keepalive_client = strncmp(line, "close", 5) == 0 ? 0 : 1;
}

void finish_nothing(CONNECTION_T *) {}

thread_repo_t report() {
    thread_repo_t counts;
    thread_report(&counts);
    return counts;
}

class ThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ring();
        MAXTHREADS = 4;
        CLIENT_POOL_TIMEOUT = 1;
        threads_init();
        loop_fixture::test_loop();
        worker_handle_request = echo_request;
        worker_request_finish = finish_nothing;
        hold_requests = false;
        hold_held_lines = false;
        requests_seen = 0;
        seen_lines.clear();
    }
    void TearDown() override {
        hold_requests = false;
        threads_drain_reset();
        // Every worker ends with its connection.
        EXPECT_TRUE(eventually([] { return report().unused == MAXTHREADS - 1; }));
        worker_handle_request = handle_request;
        worker_request_finish = request_finish;
        loop_requests_bound_set();
        settings_reset();
    }
    // A connection record over one end of a loopback pair; returns the peer.
    static int add(CONNECTION_T *connection) {
        return on_loop([connection] { return add_new_connection(connection); });
    }
    static CONNECTION_T *connection(int *peer, unsigned id) {
        auto [ours, theirs] = tcp_pair();
        CONNECTION_T *record = connection_new();
        record->client = std::make_unique<Socket>(ours);
        record->client_id = id;
        record->ip = "127.0.0.1";
        *peer = theirs;
        return record;
    }
};

TEST_F(ThreadsTest, ConnectionsGoToWorkersWhoseSlotIsFreedWhenTheyEnd) {
    CLIENT_POOL_TIMEOUT = 5;  // slot 1 of 4 waits (4-1)*5/(4+1) = 3 s for the next request
    int peer;
    int slot = add(connection(&peer, 7));
    ASSERT_GE(slot, 1) << "slot 0 is the main thread's";
    write_all(peer, "hello\n");
    EXPECT_EQ(read_some(peer, 8), std::to_string(slot) + ":hello\n");
    write_all(peer, "close\n");
    EXPECT_EQ(read_some(peer, 100), std::to_string(slot) + ":close\n") << "then end of stream";
    close(peer);
    EXPECT_TRUE(eventually([] { return report().unused == MAXTHREADS - 1; }));

    // The freed slot serves the next connection.
    int second;
    EXPECT_EQ(add(connection(&second, 8)), slot);
    write_all(second, "close\n");
    EXPECT_EQ(read_some(second, 100), std::to_string(slot) + ":close\n");
    close(second);
}

TEST_F(ThreadsTest, WorkersOnOneLoopWaitSideBySideAndKeepTheirClientIds) {
    hold_held_lines = true;
    int held, quick;
    int held_slot = add(connection(&held, 21));
    write_all(held, "held\n");
    ASSERT_TRUE(eventually([] { return requests_seen == 1; }));
    // The first worker is parked in its request; the loop serves another.
    int quick_slot = add(connection(&quick, 22));
    EXPECT_NE(quick_slot, held_slot);
    write_all(quick, "close\n");
    EXPECT_EQ(read_some(quick, 100), std::to_string(quick_slot) + ":close\n");
    hold_held_lines = false;
    EXPECT_EQ(read_some(held, 100), std::to_string(held_slot) + ":held\n")
        << "the client id survived the other worker's run";
    close(quick);
    close(held);
}

TEST_F(ThreadsTest, MaxThreadsCapsTheWorkersAndASurplusConnectionIsClosed) {
    MAXTHREADS = 3;  // the main thread and two workers
    threads_init();
    hold_requests = true;
    int peers[3];
    EXPECT_GE(add(connection(&peers[0], 1)), 1);
    EXPECT_GE(add(connection(&peers[1], 2)), 1);
    write_all(peers[0], "close\n");
    write_all(peers[1], "close\n");
    ASSERT_TRUE(eventually([] { return requests_seen == 2; }));
    EXPECT_EQ(add(connection(&peers[2], 3)), -1);
    EXPECT_EQ(read_some(peers[2], 1), "") << "the surplus client sees the close at once";
    hold_requests = false;
    for (int peer : {peers[0], peers[1]}) EXPECT_NE(read_some(peer, 100), "");
    for (int peer : peers) close(peer);
}

TEST_F(ThreadsTest, WithOneThreadEveryConnectionIsClosed) {
    MAXTHREADS = 1;
    threads_init();
    int peer;
    EXPECT_EQ(add(connection(&peer, 1)), -1);
    EXPECT_EQ(read_some(peer, 1), "");
    close(peer);
}

TEST_F(ThreadsTest, PipelinedRequestsAreServedByTheSameThread) {
    CLIENT_POOL_TIMEOUT = 0;  // no quick wait: only the buffered input keeps the connection
    int peer;
    int slot = add(connection(&peer, 9));
    ASSERT_GE(slot, 1);
    write_all(peer, "a\nb\nclose\n");
    std::string expected = std::to_string(slot) + ":a\n" + std::to_string(slot) + ":b\n" +
                           std::to_string(slot) + ":close\n";
    EXPECT_EQ(read_some(peer, 100), expected);
    close(peer);
}

TEST_F(ThreadsTest, AClientHandedToAWorkerIsInProgressUntilItsRequestEnds) {
    // The worker's fiber cannot run before the loop's job that handed the
    // client over returns: the drain used to find nothing in progress then,
    // and the process ended between an answer's header and its body.
    struct Case {
        const char *ending;
        int maxthreads;
        const char *sends;  // nullptr: the client closes
        const char *answer;
    } cases[] = {
        {"answered before the request stage", 4, "close\n", ":close\n"},
        {"client gone before its request", 4, nullptr, ""},
        {"no worker for it", 1, nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ending);
        MAXTHREADS = c.maxthreads;
        threads_init();
        int before = requests_in_progress();
        int peer;
        CONNECTION_T *record = connection(&peer, 31);
        auto [slot, counted] = on_loop([record] {
            int slot = add_new_connection(record);
            return std::pair{slot, requests_in_progress()};
        });
        EXPECT_EQ(counted, slot == -1 ? before : before + 1);
        if (c.sends) {
            write_all(peer, c.sends);
            EXPECT_EQ(read_some(peer, 100), c.answer[0] ? std::to_string(slot) + c.answer : "");
        } else {
            shutdown(peer, SHUT_WR);
        }
        EXPECT_TRUE(eventually([&] { return requests_in_progress() == before; }));
        EXPECT_TRUE(eventually([] { return report().unused == MAXTHREADS - 1; }));
        close(peer);
    }
}

TEST_F(ThreadsTest, TheDrainWaitsForAHandedOverClientThenClosesLaterOnes) {
    CLIENT_POOL_TIMEOUT = 5;  // the kept client's worker waits 3 s for its next request
    int kept, held;
    int kept_slot = add(connection(&kept, 41));
    write_all(kept, "one\n");
    EXPECT_EQ(read_some(kept, 6), std::to_string(kept_slot) + ":one\n");
    hold_requests = true;
    int held_slot = add(connection(&held, 42));
    write_all(held, "held\n");
    ASSERT_TRUE(eventually([] { return requests_seen == 2; }));

    threads_drain_begin();
    auto drain = std::async(std::launch::async, [] {
        return threads_drain_wait(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    });
    EXPECT_EQ(drain.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the held request is in progress";
    hold_requests = false;
    EXPECT_EQ(read_some(held, 100), std::to_string(held_slot) + ":held\n")
        << "answered whole, then closed";
    EXPECT_EQ(drain.get(), 0);

    // Once the drain has ended, a client handed over is closed unserved:
    // the kept client's next request, a new client.
    write_all(kept, "two\n");
    EXPECT_EQ(read_some(kept, 100), "");
    int late;
    EXPECT_EQ(add(connection(&late, 43)), -1);
    EXPECT_EQ(read_some(late, 1), "");
    EXPECT_EQ(requests_in_progress(), 0);
    close(kept);
    close(held);
    close(late);
}

// Whether the peer has been answered anything yet, without waiting.
bool answered(int peer) {
    char byte;
    return recv(peer, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

TEST_F(ThreadsTest, ClientsBeyondTheLoopsRequestsWaitInTheOrderTheyCame) {
    // Ten thousand clients each had a worker, a stack and an upstream
    // connection waiting at the origin: a loop begins so many requests at
    // once, and the clients beyond them wait in its queue.
    MAXTHREADS = 8;
    threads_init();
    loop_requests_bound_set(1, 3600 * 1000);
    hold_held_lines = true;
    int held;
    int held_slot = add(connection(&held, 51));
    write_all(held, "held\n");
    ASSERT_TRUE(eventually([] { return requests_seen == 1; }));

    int peers[3];
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(add(connection(&peers[i], 52 + i)), 0) << "queued, no slot taken";
    // Their requests come in the other order: the order they came decides.
    for (const char *line : {"c\n", "b\n", "a\n"}) write_all(peers[line[0] - 'a'], line);
    EXPECT_EQ(report().unused, MAXTHREADS - 2) << "only the held request has a worker";
    EXPECT_FALSE(answered(peers[0]));

    hold_held_lines = false;
    EXPECT_EQ(read_some(held, 7), std::to_string(held_slot) + ":held\n");
    for (int i = 0; i < 3; i++) {
        std::string answer = read_some(peers[i], 4);
        EXPECT_EQ(answer.substr(answer.find(':')), std::string(":") + char('a' + i) + "\n");
    }
    {
        std::lock_guard guard(seen_lock);
        EXPECT_EQ(seen_lines, (std::vector<std::string>{"held\n", "a\n", "b\n", "c\n"}));
    }
    for (int peer : {held, peers[0], peers[1], peers[2]}) close(peer);
}

TEST_F(ThreadsTest, LongRequestsPastTheirAgeDoNotKeepANewClientOut) {
    // Long polls, tunnels and slow origins fill the loop's requests for good:
    // they stop counting once they are old, and a new client is served.
    MAXTHREADS = 8;
    threads_init();
    loop_requests_bound_set(2, 1);
    hold_held_lines = true;
    int held[2];
    for (int i = 0; i < 2; i++) {
        add(connection(&held[i], 61 + i));
        write_all(held[i], "held\n");
    }
    ASSERT_TRUE(eventually([] { return requests_seen == 2; }));
    int fresh;
    add(connection(&fresh, 63));
    write_all(fresh, "fresh\n");
    std::string answer = read_some(fresh, 8);
    EXPECT_NE(answer.find(":fresh\n"), std::string::npos) << answer;
    EXPECT_FALSE(answered(held[0]) || answered(held[1])) << "served while the long ones still run";
    hold_held_lines = false;
    for (int peer : held) EXPECT_NE(read_some(peer, 7).find(":held\n"), std::string::npos);
    for (int peer : {held[0], held[1], fresh}) close(peer);
}

TEST(QuickWaitTest, ShrinksWithTheSlotAndTheOverloadFactor) {
    struct Case {
        int maxthreads, overload, index, timeout, wait;
    } cases[] = {
        {16384, 1, 0, 1, 1000},   {16384, 1, 1, 1, 999},           {16384, 1, 16383, 1, 0},
        {100, 1, 10, 60, 49090},  {100, 3, 10, 60, 41538},         {100, 0, 10, 60, 49090},
        {100, -2, 10, 60, 49090}, {100, 1, 99, 60, 301},           {100, 1, 100, 60, 0},
        {100, 1, 10, 0, 0},       {16384, 1, 10, 86400, 86294595},
    };
    for (const Case &c : cases) {
        MAXTHREADS = c.maxthreads;
        overload_factor = c.overload;
        EXPECT_EQ(thread_quick_wait(c.index, c.timeout), c.wait)
            << c.maxthreads << " " << c.overload << " " << c.index;
    }
    settings_reset();
}

TEST_F(ThreadsTest, ServiceThreadsTakeASlotAndSeeTheirIndex) {
    std::atomic<int> seen{-2};
    std::atomic<bool> release{false};
    int slot = thread_create_internal("test service", [&seen, &release] {
        seen = thread_find();
        thread_set_clientid(42);
        EXPECT_EQ(thread_get_clientid(), 42u);
        while (!release) usleep(1000);
    });
    ASSERT_GE(slot, SERVICE_SLOT_FIRST) << "service threads stay out of the worker slots";
    EXPECT_TRUE(eventually([&] { return seen == slot; }));
    EXPECT_EQ(thread_find(), 0) << "the main thread owns slot 0";
    EXPECT_EQ(report().unused, MAXTHREADS - 1);
    int special = report().special;
    // A service thread that returns (a timer job) gives its slot back.
    release = true;
    EXPECT_TRUE(eventually([&] { return report().special == special - 1; }));
    std::lock_guard guard(threadlistlock);
    EXPECT_EQ(threads[slot].state, THREAD_UNUSED);
}

// However small -t is, every service thread runs and no worker slot goes to
// one: -t N leaves N-1 workers.
TEST_F(ThreadsTest, ServiceThreadsRunWhateverTheWorkerCount) {
    for (int maxthreads : {1, 2, 5}) {
        MAXTHREADS = maxthreads;
        threads_init();
        int special = report().special;
        std::atomic<int> ran{0};
        std::atomic<bool> release{false};
        auto service = [&ran, &release] {
            ran++;
            while (!release) usleep(1000);
        };
        for (int i = 0; i < 6; i++)
            EXPECT_GE(thread_create_internal("service", service), SERVICE_SLOT_FIRST);
        EXPECT_TRUE(eventually([&] { return ran == 6; })) << maxthreads;
        EXPECT_EQ(report().unused, maxthreads - 1) << maxthreads;
        EXPECT_EQ(report().special, special + 6) << maxthreads;

        std::vector<int> peers(maxthreads - 1);
        for (size_t i = 0; i < peers.size(); i++)
            EXPECT_GE(add(connection(&peers[i], 10 + static_cast<int>(i))), 1) << maxthreads;
        int surplus;
        EXPECT_EQ(add(connection(&surplus, 99)), -1) << maxthreads;
        close(surplus);
        for (int peer : peers) {
            write_all(peer, "close\n");
            EXPECT_NE(read_some(peer, 100), "");
            close(peer);
        }
        EXPECT_TRUE(eventually([] { return report().unused == MAXTHREADS - 1; }));
        release = true;
        EXPECT_TRUE(eventually([&] { return report().special == special; })) << maxthreads;
    }
}

// Service threads that end (timer jobs) give their slots back, so jobs
// started one after another never fill the service range.
TEST_F(ThreadsTest, FinishedServiceThreadsLeaveNoSlotBehind) {
    int before = report().special;
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; i++)
        ASSERT_GE(thread_create_internal("timer job", [&ran] { ran++; }), SERVICE_SLOT_FIRST);
    EXPECT_TRUE(eventually([&] { return ran == 20 && report().special == before; }));
}

}  // namespace
