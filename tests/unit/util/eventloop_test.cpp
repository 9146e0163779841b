// The event loop and the wait primitive: fibers interleaving across waits,
// descriptor readiness and time-outs, many parked fibers, posting from other
// threads, shutdown with fibers still waiting, and p_poll off the loop.
#include "util/eventloop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/fiber_local.h"
#include "util/wait.h"

namespace {

constexpr size_t kStack = 256 * 1024;
using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Both ends of a stream socketpair, closed at the end of the test.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        for (int each : fd)
            if (each >= 0) close(each);
    }
    void close_end(int i) {
        close(fd[i]);
        fd[i] = -1;
    }
};

// Reads what `fd` holds until it has nothing more, as a socket's reads do,
// telling the loop that it is empty.
std::string read_all(int fd) {
    std::string got;
    char block[256];
    ssize_t n;
    while ((n = recv(fd, block, sizeof block, MSG_DONTWAIT)) > 0) got.append(block, n);
    wait_fd_emptied(fd, POLLIN);
    return got;
}

// A wait for input on `fd` of up to `ms`, parking at once: what it returned
// and its revents.
std::pair<int, short> wait_input(int fd, int ms) {
    struct pollfd wait = {fd, POLLIN, 0};
    int result = p_poll_drained(&wait, 1, ms);
    return {result, wait.revents};
}

// Lets the loop take a few turns (and read epoll's events) meanwhile.
void let_the_loop_turn() {
    for (int i = 0; i < 3; i++) p_yield();
}

long resident_kib() {
    long pages_total = 0, pages_resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm) return -1;
    if (fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = -1;
    fclose(statm);
    return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(EventLoop, TwoFibersInterleaveAndKeepTheirOwnLocalsAcrossWaits) {
    static fiber_local<std::string> client;
    EventLoop loop(kStack);
    std::vector<std::string> trace;
    for (std::string name : {"a", "b"}) {
        loop.spawn([&trace, name] {
            *client = name;
            for (int round = 0; round < 3; round++) {
                trace.push_back(*client + std::to_string(round));
                if (round == 1) {
                    p_sleep_ms(5);
                } else {
                    p_yield();
                }
            }
        });
    }
    loop.run_until_idle();
    EXPECT_EQ(trace, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
    EXPECT_EQ(loop.fibers(), 0u);
    EXPECT_EQ(loop.stacks().in_use(), 0u);
}

TEST(EventLoop, PollWakesOnDataAndTimesOutOnSilence) {
    EventLoop loop(kStack);
    SocketPair quiet, talking;
    int quiet_result = -2, talk_result = -2;
    short talk_revents = 0;
    long quiet_ms = 0, talk_ms = 0;
    loop.spawn([&] {
        struct pollfd wait = {quiet.fd[0], POLLIN, 0};
        auto start = Clock::now();
        quiet_result = p_poll(&wait, 1, 60);
        quiet_ms = elapsed_ms(start);
    });
    loop.spawn([&] {
        struct pollfd wait = {talking.fd[0], POLLIN, 0};
        auto start = Clock::now();
        talk_result = p_poll(&wait, 1, -1);
        talk_revents = wait.revents;
        talk_ms = elapsed_ms(start);
    });
    loop.spawn([&] {
        p_sleep_ms(20);
        ASSERT_EQ(write(talking.fd[1], "x", 1), 1);
    });
    loop.run_until_idle();
    EXPECT_EQ(quiet_result, 0);
    EXPECT_GE(quiet_ms, 60);
    EXPECT_EQ(talk_result, 1);
    EXPECT_EQ(talk_revents, POLLIN);
    EXPECT_GE(talk_ms, 15);
    EXPECT_LT(talk_ms, 1000);
}

// The second descriptor also with numbers far from the first (the loop
// keeps its records by number).
TEST(EventLoop, PollWaitsOnSeveralDescriptorsAtOnce) {
    for (int at_least : {0, 520, 1000}) {
        SCOPED_TRACE(at_least);
        EventLoop loop(kStack);
        SocketPair client, server;
        int far = at_least ? fcntl(server.fd[0], F_DUPFD_CLOEXEC, at_least) : -1;
        ASSERT_TRUE(!at_least || far >= at_least);
        struct pollfd waits[2] = {{client.fd[0], POLLIN, 0},
                                  {at_least ? far : server.fd[0], POLLIN, 0}};
        int result = -2;
        loop.spawn([&] { result = p_poll(waits, 2, 5000); });
        loop.spawn([&] {
            p_sleep_ms(10);
            ASSERT_EQ(write(server.fd[1], "y", 1), 1);
        });
        loop.run_until_idle();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(waits[0].revents, 0);
        EXPECT_EQ(waits[1].revents, POLLIN);
        if (far != -1) close(far);
    }
}

TEST(EventLoop, SeveralFibersMayWaitOnOneDescriptor) {
    EventLoop loop(kStack);
    SocketPair pair;
    int woken = 0;
    for (int i = 0; i < 3; i++) {
        loop.spawn([&] {
            struct pollfd wait = {pair.fd[0], POLLIN, 0};
            if (p_poll(&wait, 1, 5000) == 1) woken++;
        });
    }
    loop.spawn([&] {
        p_sleep_ms(10);
        ASSERT_EQ(write(pair.fd[1], "z", 1), 1);
    });
    loop.run_until_idle();
    EXPECT_EQ(woken, 3);
}

// What p_poll reports must be what poll reports, on a fiber and off it.
TEST(PPoll, AnswersAsPollDoesOnAFiberAndOnAPlainThread) {
    struct Case {
        const char *name;
        std::function<int(SocketPair &)> prepare;  // returns the fd to watch
        short events;
    };
    const Case cases[] = {
        {"readable", [](SocketPair &p) { return write(p.fd[1], "d", 1) == 1 ? p.fd[0] : -1; },
         POLLIN},
        {"writable", [](SocketPair &p) { return p.fd[0]; }, POLLOUT},
        {"peer closed",
         [](SocketPair &p) {
             p.close_end(1);
             return p.fd[0];
         },
         POLLIN | POLLRDHUP},
        {"peer closed, no events asked",
         [](SocketPair &p) {
             p.close_end(1);
             return p.fd[0];
         },
         0},
        {"not open", [](SocketPair &) { return 1000; }, POLLIN},
        {"ignored negative", [](SocketPair &) { return -1; }, POLLIN},
        {"silent", [](SocketPair &p) { return p.fd[0]; }, POLLIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        int fd = c.prepare(pair);
        struct pollfd expected = {fd, c.events, 0};
        int expected_result = ::poll(&expected, 1, 0);

        struct pollfd on_thread = {fd, c.events, 0};
        EXPECT_EQ(p_poll(&on_thread, 1, 0), expected_result);
        EXPECT_EQ(on_thread.revents, expected.revents);

        EventLoop loop(kStack);
        struct pollfd on_fiber = {fd, c.events, 0};
        int fiber_result = -2;
        loop.spawn([&] { fiber_result = p_poll(&on_fiber, 1, 20); });
        loop.run_until_idle();
        EXPECT_EQ(fiber_result, expected_result);
        EXPECT_EQ(on_fiber.revents, expected.revents);
    }
}

TEST(PPoll, PlainThreadWaitsAndTimesOutLikePoll) {
    SocketPair pair;
    struct pollfd wait = {pair.fd[0], POLLIN, 0};
    auto start = Clock::now();
    EXPECT_EQ(p_poll(&wait, 1, 30), 0);
    EXPECT_GE(elapsed_ms(start), 30);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(write(pair.fd[1], "w", 1), 1);
    });
    EXPECT_EQ(p_poll(&wait, 1, -1), 1);
    EXPECT_EQ(wait.revents, POLLIN);
    writer.join();
    start = Clock::now();
    p_sleep_ms(20);
    EXPECT_GE(elapsed_ms(start), 20);
}

// A kept descriptor stays registered across waits: whatever happened
// between two waits, the second one wakes for input and only for input.
TEST(EventLoop, AKeptDescriptorWakesEveryWaitForInputAndNoOther) {
    struct Case {
        const char *name;
        // Runs on the fiber between the first wait and the second.
        std::function<void(SocketPair &)> between;
        bool input_waits;  // the second wait must see input at once
    };
    const Case cases[] = {
        {"nothing", [](SocketPair &) {}, false},
        {"input came while nobody waited and was read without a wait",
         [](SocketPair &p) {
             ASSERT_EQ(write(p.fd[1], "b", 1), 1);
             let_the_loop_turn();
             EXPECT_EQ(read_all(p.fd[0]), "b");
         },
         false},
        {"input came while nobody waited and is still unread",
         [](SocketPair &p) {
             ASSERT_EQ(write(p.fd[1], "c", 1), 1);
             let_the_loop_turn();
         },
         true},
        {"the first wait's input was left unread", [](SocketPair &) {}, true},
        {"the peer closed while nobody waited",
         [](SocketPair &p) {
             p.close_end(1);
             let_the_loop_turn();
         },
         true},
        // A client's last bytes and its end of the stream (a TCP FIN) in
        // one event: the read that takes the bytes does not take the end.
        {"the peer sent its last bytes and ended its side, and a read took the bytes",
         [](SocketPair &p) {
             ASSERT_EQ(write(p.fd[1], "b", 1), 1);
             ASSERT_EQ(shutdown(p.fd[1], SHUT_WR), 0);
             let_the_loop_turn();
             EXPECT_EQ(read_all(p.fd[0]), "b");
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop(kStack);
        SocketPair pair;
        wait_fd_kept(pair.fd[0]);
        bool leave_unread = std::string(c.name) == "the first wait's input was left unread";
        std::pair<int, short> first{-2, 0}, at_once{-2, 0}, later{-2, 0};
        std::string first_input;
        loop.spawn([&] {
            first = wait_input(pair.fd[0], 5000);
            if (!leave_unread) first_input = read_all(pair.fd[0]);
            c.between(pair);
            at_once = wait_input(pair.fd[0], 50);
            if (c.input_waits) return;
            later = wait_input(pair.fd[0], 5000);
        });
        loop.spawn([&] {
            p_sleep_ms(10);
            ASSERT_EQ(write(pair.fd[1], "a", 1), 1);
            // After the second wait has timed out.
            p_sleep_ms(150);
            if (!c.input_waits) ASSERT_EQ(write(pair.fd[1], "z", 1), 1);
        });
        loop.run_until_idle();
        EXPECT_EQ(first, std::make_pair(1, short{POLLIN}));
        if (!leave_unread) EXPECT_EQ(first_input, "a");
        if (c.input_waits) {
            EXPECT_EQ(at_once.first, 1);
            EXPECT_TRUE(at_once.second & (POLLIN | POLLHUP)) << at_once.second;
        } else {
            EXPECT_EQ(at_once.first, 0) << "woken without input: " << at_once.second;
            EXPECT_EQ(later, std::make_pair(1, short{POLLIN}));
        }
        wait_fd_closing(pair.fd[0]);
    }
}

// The classic fault of kept registrations: a descriptor closed and its number
// given to a new one, while the loop still holds the old registration.
TEST(EventLoop, ANumberReusedAfterAnAnnouncedCloseIsWatchedAfresh) {
    struct Case {
        const char *name;
        bool new_one_kept;
        bool old_file_lives_on;  // a duplicate keeps the old registration alive
    };
    const Case cases[] = {
        {"by a kept socket", true, false},
        {"by a socket that is not kept", false, false},
        {"by a kept socket, the old one open elsewhere", true, true},
        {"by a socket that is not kept, the old one open elsewhere", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop(kStack);
        SocketPair old_pair, new_pair;
        int number = old_pair.fd[0];
        int duplicate = -1;
        std::pair<int, short> old_wait{-2, 0}, quiet{-2, 0}, fresh{-2, 0};
        loop.spawn([&] {
            wait_fd_kept(number);
            old_wait = wait_input(number, 5000);
            read_all(number);
            if (c.old_file_lives_on) duplicate = dup(number);
            wait_fd_closing(number);
            close(number);
            ASSERT_EQ(dup2(new_pair.fd[0], number), number);
            close(new_pair.fd[0]);
            new_pair.fd[0] = number;
            old_pair.fd[0] = duplicate;
            if (c.new_one_kept) wait_fd_kept(number);
            // Input for the old socket must not wake a wait on the new one.
            if (c.old_file_lives_on) ASSERT_EQ(write(old_pair.fd[1], "o", 1), 1);
            quiet = wait_input(number, 50);
            fresh = wait_input(number, 5000);
            wait_fd_closing(number);
        });
        loop.spawn([&] {
            p_sleep_ms(10);
            ASSERT_EQ(write(old_pair.fd[1], "a", 1), 1);
            p_sleep_ms(150);
            ASSERT_EQ(write(new_pair.fd[1], "n", 1), 1);
        });
        loop.run_until_idle();
        EXPECT_EQ(old_wait, std::make_pair(1, short{POLLIN}));
        EXPECT_EQ(quiet.first, 0) << "woken for the old socket: " << quiet.second;
        EXPECT_EQ(fresh, std::make_pair(1, short{POLLIN}));
    }
}

// A kept descriptor watched by a callback (a client waiting in the client
// pool) keeps its registration, edge-triggered: input that came before the
// watch must still reach the callback, and the next wait after it still wakes.
TEST(EventLoop, ACallbackOnAKeptDescriptorHearsOfInputBeforeAndAfterItsWatch) {
    struct Case {
        const char *name;
        bool read_before_watch;                  // the first input read, or left
        std::function<void(SocketPair &)> then;  // while watched
        size_t calls_at_once, calls_after;
    };
    const Case cases[] = {
        {"input left unread before the watch", false, [](SocketPair &) {}, 1, 1},
        {"input read before the watch, more after", true,
         [](SocketPair &p) { ASSERT_EQ(write(p.fd[1], "b", 1), 1); }, 0, 1},
        {"input before and after the watch", false,
         [](SocketPair &p) { ASSERT_EQ(write(p.fd[1], "b", 1), 1); }, 1, 2},
        {"the peer closed while watched", true, [](SocketPair &p) { shutdown(p.fd[1], SHUT_WR); },
         0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop(kStack);
        SocketPair pair;
        wait_fd_kept(pair.fd[0]);
        std::vector<uint32_t> calls;
        std::string heard;
        size_t at_once = 0;
        std::pair<int, short> next_wait{-2, 0};
        loop.spawn([&] {
            ASSERT_EQ(write(pair.fd[1], "a", 1), 1);
            ASSERT_EQ(wait_input(pair.fd[0], 5000).first, 1);
            if (c.read_before_watch) heard = read_all(pair.fd[0]);
            ASSERT_TRUE(loop.watch_callback(pair.fd[0], EPOLLIN | EPOLLRDHUP, [&](uint32_t events) {
                calls.push_back(events);
                heard += read_all(pair.fd[0]);
            }));
            let_the_loop_turn();
            at_once = calls.size();
            c.then(pair);
            for (int i = 0; i < 500 && calls.size() < c.calls_after; i++) p_sleep_ms(10);
            let_the_loop_turn();
            loop.unwatch_callback(pair.fd[0]);
            // The registration still serves a fiber's wait.
            if (send(pair.fd[1], "z", 1, MSG_NOSIGNAL) == 1)
                next_wait = wait_input(pair.fd[0], 5000);
        });
        loop.run_until_idle();
        EXPECT_EQ(at_once, c.calls_at_once);
        EXPECT_EQ(calls.size(), c.calls_after);
        for (uint32_t events : calls) EXPECT_TRUE(events & (EPOLLIN | EPOLLRDHUP)) << events;
        EXPECT_EQ(heard.substr(0, 1), "a");
        if (next_wait.first != -2) EXPECT_EQ(next_wait, std::make_pair(1, short{POLLIN}));
        wait_fd_closing(pair.fd[0]);
    }
}

// A kept socket waited on by one loop, then another (an upstream connection
// pooled by one loop and taken by the other), then watched by a callback:
// each wait wakes on its own loop.
TEST(EventLoop, AKeptDescriptorFollowsTheLoopThatWaitsOnIt) {
    EventLoop first(kStack), second(kStack);
    std::thread first_thread([&] { first.run(); });
    std::thread second_thread([&] { second.run(); });
    SocketPair pair;
    wait_fd_kept(pair.fd[0]);
    // Waits on `loop` for input written meanwhile; true when it came.
    auto wait_on = [&](EventLoop &loop, char sent) {
        std::promise<std::string> got;
        loop.spawn([&] {
            std::pair<int, short> waited = wait_input(pair.fd[0], 5000);
            got.set_value(waited.first == 1 ? read_all(pair.fd[0]) : "");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(write(pair.fd[1], &sent, 1), 1);
        return got.get_future().get() == std::string(1, sent);
    };
    EXPECT_TRUE(wait_on(first, 'a'));
    EXPECT_TRUE(wait_on(second, 'b'));
    EXPECT_TRUE(wait_on(first, 'c'));
    EXPECT_TRUE(wait_on(second, 'd'));
    // The callback's loop is not the one the socket was kept by last.
    std::promise<uint32_t> called;
    first.post([&] {
        first.watch_callback(pair.fd[0], EPOLLIN, [&](uint32_t events) {
            first.unwatch_callback(pair.fd[0]);
            called.set_value(events);
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(write(pair.fd[1], "e", 1), 1);
    EXPECT_TRUE(called.get_future().get() & EPOLLIN);
    wait_fd_closing(pair.fd[0]);
    first.stop();
    second.stop();
    first_thread.join();
    second_thread.join();
}

TEST(EventLoop, ThousandsOfParkedFibersCostLittleMemory) {
    constexpr int kFibers = 2000;
    constexpr size_t kBigStack = 1024 * 1024;  // the default worker stack
    EventLoop loop(kBigStack);
    SocketPair pair;
    int parked = 0, woken = 0;
    long resident_before = resident_kib();
    long resident_parked = 0;
    for (int i = 0; i < kFibers; i++) {
        ASSERT_TRUE(loop.spawn([&, i] {
            parked++;
            if (i % 2 == 0) {
                struct pollfd wait = {pair.fd[0], POLLIN, 0};
                if (p_poll(&wait, 1, 10000) == 1) woken++;
            } else {
                p_sleep_ms(100);
                woken++;
            }
        }));
    }
    loop.spawn([&] {
        while (parked < kFibers) p_yield();
        resident_parked = resident_kib();
        EXPECT_EQ(loop.stacks().in_use(), size_t(kFibers) + 1);
        ASSERT_EQ(write(pair.fd[1], "go", 2), 2);
    });
    loop.run_until_idle();
    EXPECT_EQ(woken, kFibers);
    // 2 GiB of stack address space, but only the pages touched are resident.
    EXPECT_LT(resident_parked - resident_before, 200 * 1024) << "KiB resident for parked fibers";
    EXPECT_EQ(loop.stacks().in_use(), 0u);
    EXPECT_LE(loop.stacks().cached(), 256u);
}

TEST(EventLoop, OtherThreadsPostWorkSpawnFibersAndStopTheLoop) {
    EventLoop loop(kStack);
    std::atomic<std::thread::id> posted_ran_on{};
    std::atomic<int> fibers_ran{0};
    std::thread loop_thread([&] { loop.run(); });
    std::thread::id loop_id = loop_thread.get_id();
    loop.post([&] { posted_ran_on = std::this_thread::get_id(); });
    for (int i = 0; i < 10; i++)
        loop.spawn([&] {
            p_sleep_ms(1);
            fibers_ran++;
        });
    for (int tries = 0; tries < 2000 && fibers_ran < 10; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    loop.stop();
    loop_thread.join();
    EXPECT_EQ(posted_ran_on.load(), loop_id);
    EXPECT_EQ(fibers_ran, 10);
}

// The count other threads read (the interface's metrics) follows fibers as
// they end, also when the loop then has nothing to do and sleeps.
TEST(EventLoop, TheFiberCountOthersReadFallsWhenFibersEndAndTheLoopGoesIdle) {
    EventLoop loop(kStack);
    SocketPair many, last;
    constexpr size_t kMany = 50;
    std::atomic<size_t> ended{0};
    auto wait_then_end = [&](int fd) {
        struct pollfd wait = {fd, POLLIN, 0};
        p_poll(&wait, 1, -1);
        ended++;
    };
    std::thread loop_thread([&] { loop.run(); });
    for (size_t i = 0; i < kMany; i++) loop.spawn([&] { wait_then_end(many.fd[0]); });
    loop.spawn([&] { wait_then_end(last.fd[0]); });
    // Waits up to 5 s for the count to be `alive`; what it was then.
    auto count_settles_at = [&](size_t alive) {
        for (int tries = 0; tries < 5000 && loop.fiber_count() != alive; tries++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return loop.fiber_count();
    };
    EXPECT_EQ(count_settles_at(kMany + 1), kMany + 1);
    // One event ends the many in one round, after which the loop sleeps.
    ASSERT_EQ(write(many.fd[1], "a", 1), 1);
    for (int tries = 0; tries < 5000 && ended < kMany; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(ended, kMany);
    EXPECT_EQ(count_settles_at(1), 1u);
    ASSERT_EQ(write(last.fd[1], "b", 1), 1);
    EXPECT_EQ(count_settles_at(0), 0u);
    loop.stop();
    loop_thread.join();
}

// Wakes name fibers by address, and may come late (wait queues post theirs
// from other threads): a wake for a fiber that has ended is ignored, one for
// a fiber that is not parked leaves it alone, and a parked fiber is made
// ready once however many wakes come.
TEST(EventLoop, WakesForEndedRunningOrAlreadyWokenFibersAreHarmless) {
    EventLoop loop(kStack);
    Fiber *ended = nullptr, *sleeper = nullptr;
    int sleeper_turns = 0, runner_turns = 0;
    loop.spawn([&] { ended = Fiber::current(); });
    loop.spawn([&] {
        sleeper = Fiber::current();
        sleeper_turns++;
        EventLoop::current()->park_until_woken();
        sleeper_turns++;
    });
    loop.spawn([&] {
        p_yield();  // the first fiber has ended, the sleeper is parked
        EventLoop *here = EventLoop::current();
        here->wake(ended);
        here->wake(Fiber::current());
        here->wake(sleeper);
        here->wake(sleeper);
        runner_turns++;
    });
    loop.run_until_idle();
    EXPECT_EQ(sleeper_turns, 2);
    EXPECT_EQ(runner_turns, 1);
    EXPECT_EQ(loop.fibers(), 0u);
}

TEST(EventLoop, ShuttingDownUnwindsWaitingFibers) {
    struct Witness {
        std::atomic<int> *count;
        ~Witness() { (*count)++; }
    };
    std::atomic<int> unwound{0};
    bool returned_from_wait = false;
    SocketPair pair;
    {
        auto loop = std::make_unique<EventLoop>(kStack);
        loop->spawn([&] {
            Witness witness{&unwound};
            struct pollfd wait = {pair.fd[0], POLLIN, 0};
            p_poll(&wait, 1, -1);
            returned_from_wait = true;
        });
        loop->spawn([&] {
            Witness witness{&unwound};
            try {
                p_sleep_ms(60 * 1000);
            } catch (const std::exception &) {
                // Ordinary error handlers do not stop the unwinding.
            }
            returned_from_wait = true;
        });
        loop->spawn([&] {
            p_sleep_ms(5);
            EventLoop::current()->stop();
        });
        loop->run();
        EXPECT_EQ(loop->fibers(), 2u);
    }
    EXPECT_EQ(unwound, 2);
    EXPECT_FALSE(returned_from_wait);
}

TEST(EventLoop, ASpawnWithoutAStackFailsAndSaysWhy) {
    EventLoop loop(1);  // what -z 0 asks for
    bool spawned = true;
    int error = 0;
    loop.post([&] {
        spawned = loop.spawn([] {});
        error = errno;
    });
    loop.run_until_idle();
    EXPECT_FALSE(spawned);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(loop.fibers(), 0u);
}

TEST(EventLoop, AnExceptionEscapingAFiberReachesWhoeverRunsTheLoop) {
    EventLoop loop(kStack);
    loop.spawn([] {
        p_yield();
        throw std::runtime_error("worker failed");
    });
    EXPECT_THROW(loop.run_until_idle(), std::runtime_error);
    EXPECT_EQ(loop.fibers(), 0u);
}

}  // namespace
