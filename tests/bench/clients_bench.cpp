// Many keep-alive clients in their steady state (not a test: it prints
// figures for scripts/bench.py). Opens --connections connections to
// --port, at most --opening at a time still waiting for their first answer
// (so that the listen queue never overflows and no figure counts the
// kernel's connection retries), each sending its next request as soon as
// the answer to the last one is whole. Once every connection had an
// answer, it lets --warmup seconds pass and then counts the answers that
// complete within --seconds, with the latency of each (from its request's
// first byte to its answer's last). Prints one line of name=value figures.
//
//   bench_clients --port P --url http://host:port/path [--proxy]
//                 [--connections N] [--threads T] [--warmup S] [--seconds S]
//                 [--opening N] [--connect-limit S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    std::string url;
    bool proxy = false;
    int connections = 10000;
    int threads = 2;
    double warmup = 3;
    double seconds = 10;
    int opening = 256;
    double connect_limit = 120;
};

// Phases every thread follows: opening (until each connection had one
// answer), warming up, measuring, done.
enum Phase : int { OPENING, WARMING, MEASURING, DONE };
// Only the main thread stores this, in the order OPENING, WARMING, MEASURING, DONE; workers read
// it relaxed on each turn, and the 50 ms epoll timeout bounds how late they notice DONE.
std::atomic<int> phase{OPENING};
// Each connection adds one at most, even across reopens (see counted); main waits until this
// reaches options.connections or connect_limit runs out.
std::atomic<int> answered_once{0};  // connections that had their first answer

struct Connection {
    int fd = -1;
    // Goes into the high 32 bits of each epoll tag, so events that were already fetched for a
    // closed socket are dropped once the slot has been failed or reopened.
    uint32_t generation = 0;  // tells a reopened connection's events from the last one's
    bool counted = false;     // counted in answered_once (kept when reopened)
    bool connected = false;
    bool had_answer = false;
    Clock::time_point sent;
    std::string in;
};

struct Figures {
    uint64_t answers = 0;  // completed within the window
    uint64_t errors = 0;
    uint64_t reconnects = 0;
    std::vector<uint32_t> latencies_us;
};

// Returns the Content-Length value, or -1 when there is none; the first match of "\r\n" ends the
// status line, so only header lines are tested. Example: "HTTP/1.1 200 OK\r\nContent-Length:
// 5\r\n" gives the line "Content-Length: 5", and strtoll skips the space and returns 5.
int64_t content_length(std::string_view head) {
    // Header names are matched without letter case.
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        std::string_view line = head.substr(at, head.find("\r\n", at) - at);
        constexpr std::string_view name = "content-length:";
        // The line must be longer than the name, so an empty value never matches.
        if (line.size() > name.size() &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                // The name is already lower case, so only the header's letters are folded.
                return a == std::tolower(static_cast<unsigned char>(b));
            }))
            return std::strtoll(std::string(line.substr(name.size())).c_str(), nullptr, 10);
    }
    return -1;
}

class Worker {
  public:
    Worker(const Options &options, const std::string &request, const sockaddr_in &address,
           int count)
        : options(options), request(request), address(address), connections(count) {
        epoll = epoll_create1(0);
    }
    ~Worker() {
        for (Connection &c : connections)
            if (c.fd >= 0) close(c.fd);
        close(epoll);
    }

    void run() {
        for (size_t i = 0; i < connections.size(); i++) to_open.push_back(i);
        std::vector<epoll_event> events(1024);
        while (phase.load(std::memory_order_relaxed) != DONE) {
            // Open more while few are still waiting for their first answer.
            while (!to_open.empty() && opening < options.opening) {
                open(to_open.front());
                to_open.pop_front();
            }
            int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
            Clock::time_point now = Clock::now();
            for (int i = 0; i < n; i++) {
                uint64_t tag = events[i].data.u64;
                // Low 32 bits are the slot index and high 32 bits the generation, as packed by
                // watch().
                size_t index = tag & 0xffffffffu;
                if (connections[index].generation == tag >> 32) event(index, events[i].events, now);
            }
        }
    }

    Figures figures;

  private:
    void open(size_t index) {
        Connection &c = connections[index];
        // Clears connected, had_answer and the buffer but keeps counted, and bumps the generation
        // again so nothing left of the last socket is taken for this one.
        c = Connection{-1, c.generation + 1, c.counted};
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            perror("bench_clients: socket");
            std::exit(2);
        }
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Counts connections still waiting for their first answer; fail() or the first answer
        // takes it back, which keeps the cap in run() accurate.
        opening++;
        if (connect(c.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            fail(index);
            return;
        }
        // Level-triggered EPOLLOUT reports that the non-blocking connect has finished; event()
        // then reads SO_ERROR to tell success from refusal.
        watch(index, EPOLLOUT | EPOLLIN, EPOLL_CTL_ADD);
    }

    void watch(size_t index, uint32_t events, int operation) {
        Connection &c = connections[index];
        epoll_event watch{events, {}};
        watch.data.u64 = index | static_cast<uint64_t>(c.generation) << 32;
        epoll_ctl(epoll, operation, c.fd, &watch);
    }

    // A connection failed or was closed: counted, and opened anew on the
    // next turn.
    void fail(size_t index) {
        Connection &c = connections[index];
        // Errors count only inside the window, while reconnects count in every phase.
        if (phase.load(std::memory_order_relaxed) == MEASURING) figures.errors++;
        figures.reconnects++;
        // Once a connection has had an answer, open() no longer counts it as opening, so the
        // decrement happens only before that.
        if (!c.had_answer) opening--;
        close(c.fd);
        c.fd = -1;
        // Events still queued in this batch for the old socket now fail the generation check in
        // run().
        c.generation++;
        to_open.push_back(index);
    }

    void send_request(size_t index, Clock::time_point now) {
        Connection &c = connections[index];
        // Latency is measured from here, and now is the time of the epoll batch that triggered the
        // send.
        c.sent = now;
        // Small enough for an empty socket buffer: sent whole or not at all.
        if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            fail(index);
    }

    void event(size_t index, uint32_t what, Clock::time_point now) {
        Connection &c = connections[index];
        // The first event after connect() means the connect finished, either way.
        if (!c.connected) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0 || (what & (EPOLLERR | EPOLLHUP))) {
                fail(index);
                return;
            }
            c.connected = true;
            // Drops EPOLLOUT; level-triggered, it would fire on every wait while the socket is
            // writable.
            watch(index, EPOLLIN, EPOLL_CTL_MOD);
            send_request(index, now);
            return;
        }
        char block[16384];
        for (;;) {
            // Reads until EAGAIN so the whole answer that has arrived is buffered; a read of 0
            // means the peer closed.
            ssize_t got = recv(c.fd, block, sizeof block, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                fail(index);
                return;
            }
            if (got < 0) break;
            c.in.append(block, static_cast<size_t>(got));
        }
        size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) return;
        // The head passed in keeps the last header's "\r\n", so content_length() sees every header
        // line whole.
        int64_t length = content_length(std::string_view(c.in).substr(0, end + 2));
        bool ok =
            c.in.compare(0, 12, "HTTP/1.1 200") == 0 || c.in.compare(0, 12, "HTTP/1.0 200") == 0;
        if (length < 0 || !ok) {
            // Only answers of a known length keep the connection usable.
            fail(index);
            return;
        }
        // Waits until the head, the blank line and length bytes of body have all arrived.
        if (c.in.size() < end + 4 + static_cast<size_t>(length)) return;
        c.in.erase(0, end + 4 + static_cast<size_t>(length));
        if (!c.had_answer) {
            c.had_answer = true;
            opening--;
            // exchange returns the old flag, so a reopened connection that was counted before is
            // not counted twice.
            if (!std::exchange(c.counted, true))
                answered_once.fetch_add(1, std::memory_order_relaxed);
        }
        if (phase.load(std::memory_order_relaxed) == MEASURING) {
            figures.answers++;
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent).count();
            // Latencies above UINT32_MAX microseconds are clamped so they fit the vector's element
            // type.
            figures.latencies_us.push_back(
                static_cast<uint32_t>(std::min<int64_t>(us, UINT32_MAX)));
        }
        // Each connection has only one request in flight: the next one is sent as soon as the
        // answer is whole.
        send_request(index, now);
    }

    // These refer to main's objects, which outlive the workers because main joins every thread
    // before it returns.
    const Options &options;
    const std::string &request;
    const sockaddr_in &address;
    std::vector<Connection> connections;
    std::deque<size_t> to_open;
    int epoll;
    int opening = 0;
};

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string name = argv[i];
        auto value = [&] {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "bench_clients: %s needs a value\n", name.c_str());
                std::exit(2);
            }
            return std::string(argv[++i]);
        };
        if (name == "--port")
            o.port = std::stoi(value());
        else if (name == "--url")
            o.url = value();
        else if (name == "--proxy")
            o.proxy = true;
        else if (name == "--connections")
            o.connections = std::stoi(value());
        else if (name == "--threads")
            o.threads = std::stoi(value());
        else if (name == "--warmup")
            o.warmup = std::stod(value());
        else if (name == "--seconds")
            o.seconds = std::stod(value());
        else if (name == "--opening")
            o.opening = std::stoi(value());
        else if (name == "--connect-limit")
            o.connect_limit = std::stod(value());
        else {
            std::fprintf(stderr, "bench_clients: unknown option %s\n", name.c_str());
            std::exit(2);
        }
    }
    // Each thread needs at least one connection, so connections may not be fewer than threads.
    if (o.port <= 0 || o.url.rfind("http://", 0) != 0 || o.threads < 1 ||
        o.connections < o.threads) {
        std::fprintf(stderr,
                     "usage: bench_clients --port P --url http://host:port/path [--proxy] ...\n");
        std::exit(2);
    }
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    Options options = parse(argc, argv);
    std::string rest = options.url.substr(7);
    std::string host = rest.substr(0, rest.find('/'));
    std::string path = rest.find('/') == std::string::npos ? "/" : rest.substr(rest.find('/'));
    // With --proxy the request line carries the absolute URL, as a client talking to a proxy sends
    // it.
    std::string request = "GET " + (options.proxy ? options.url : path) +
                          " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: bench_clients\r\n\r\n";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    // Connections always go to loopback on --port; the URL's host appears only in the Host header.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < options.threads; t++) {
        // Spreads the remainder over the first threads: 10 connections on 3 threads gives 4, 3 and
        // 3.
        int count =
            options.connections / options.threads + (t < options.connections % options.threads);
        workers.push_back(std::make_unique<Worker>(options, request, address, count));
    }
    std::vector<std::thread> threads;
    for (auto &worker : workers) threads.emplace_back([&worker] { worker->run(); });

    auto started = Clock::now();
    auto since = [](Clock::time_point from) {
        return std::chrono::duration<double>(Clock::now() - from).count();
    };
    // Polls every 20 ms until every connection has had an answer or connect_limit seconds have
    // passed; the run then goes on with whatever did open.
    while (answered_once.load() < options.connections && since(started) < options.connect_limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double open_seconds = since(started);
    int opened = answered_once.load();
    phase = WARMING;
    std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup));
    phase = MEASURING;
    auto window = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    phase = DONE;
    // The rate divides by the elapsed time actually measured, not by --seconds.
    double measured = since(window);
    for (auto &thread : threads) thread.join();

    Figures all;
    for (auto &worker : workers) {
        all.answers += worker->figures.answers;
        all.errors += worker->figures.errors;
        all.reconnects += worker->figures.reconnects;
        all.latencies_us.insert(all.latencies_us.end(), worker->figures.latencies_us.begin(),
                                worker->figures.latencies_us.end());
    }
    // Index floor(p·n), capped at n−1: with 1000 samples, p99 is the element at 990. nth_element
    // only partly orders the vector, which is enough for a second call. The result is converted to
    // milliseconds.
    auto percentile = [&](double p) {
        if (all.latencies_us.empty()) return 0.0;
        size_t at = std::min(all.latencies_us.size() - 1,
                             static_cast<size_t>(p * static_cast<double>(all.latencies_us.size())));
        std::nth_element(all.latencies_us.begin(), all.latencies_us.begin() + static_cast<long>(at),
                         all.latencies_us.end());
        return all.latencies_us[at] / 1000.0;
    };
    double p50 = percentile(0.50), p99 = percentile(0.99);
    std::printf(
        "connections=%d opened=%d open_seconds=%.2f answers=%llu seconds=%.2f rps=%.1f p50_ms=%.2f "
        "p99_ms=%.2f errors=%llu reconnects=%llu\n",
        options.connections, opened, open_seconds, static_cast<unsigned long long>(all.answers),
        measured, all.answers / measured, p50, p99, static_cast<unsigned long long>(all.errors),
        static_cast<unsigned long long>(all.reconnects));
    // Exits with 1 when some connection never got an answer within connect_limit.
    return opened == options.connections ? 0 : 1;
}
