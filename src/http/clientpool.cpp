#include "http/clientpool.h"

#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/connection.h"
#include "log/log.h"
#include "log/performance.h"
#include "net/global_t.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "util/clock.h"
#include "util/eventloop.h"
#include "util/fatal.h"
#include "util/wait.h"

namespace {

// The coarse clock (a tick of a few milliseconds, never ahead, so a
// header's deadline counted from it comes no later): read on every visit.
int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_coarse_now().time_since_epoch()).count();
}

// Whether `bytes` hold a header's end: an empty line.
bool header_whole(std::string_view bytes) {
    return bytes.find("\n\n") != std::string_view::npos ||
           bytes.find("\n\r\n") != std::string_view::npos;
}

}  // namespace

ClientPool::ClientPool(std::function<int(CONNECTION_T *)> dispatch,
                       std::function<void(CONNECTION_T *)> let_go)
    : dispatch(std::move(dispatch)), let_go(std::move(let_go)) {}

void ClientPool::Add(CONNECTION_T *connection) {
    connection->client->Blocking(true);
    // A parked client may stay for minutes: it keeps no read buffer meanwhile.
    connection->client->Release();
    EventLoop *loop = EventLoop::current();
    size_t size;
    {
        std::lock_guard guard(pool_lock);
        if (spare.empty()) spare.emplace_back();
        pool.splice(pool.end(), spare, spare.begin());
        auto entry = std::prev(pool.end());
        *entry = {connection, clock_now(), loop};
        entry->added_ms = steady_ms();
        entry->position = entry;
        connection->pool_entry = &*entry;
        size = pool.size();
    }
    bool watched = loop && loop->watch_callback(
                               connection->client->fd, EPOLLIN | EPOLLRDHUP,
                               [this, connection](uint32_t events) { ready(connection, events); });
    if (!watched) {
        putlog(LOG_ERRORS | LOG_NETWORK, "%s: [system: epoll_ctl:%d:%s] socket unavailable", "Add",
               errno, strerror(errno));
        {
            std::lock_guard guard(pool_lock);
            take(connection);
        }
        ADD_close_item(connection, "Add", __LINE__);
        closure_cond.notify_one();
        return;
    }
    performance_count(&PerformanceLog::set_clients_in_pool, size);
}

bool ClientPool::take(CONNECTION_T *connection) {
    clientpool_t *entry = std::exchange(connection->pool_entry, nullptr);
    if (!entry) return false;
    spare_entry(entry->position);
    return true;
}

void ClientPool::spare_entry(Entries::iterator entry) {
    // Enough for the visits of a few loop turns; the rest is freed.
    constexpr size_t SPARE_ENTRIES = 256;
    if (spare.size() >= SPARE_ENTRIES) {
        pool.erase(entry);
        return;
    }
    entry->header.clear();
    spare.splice(spare.end(), pool, entry);
}

void ClientPool::ready(CONNECTION_T *connection, uint32_t events) {
    EventLoop *loop = EventLoop::current();
    int fd = connection->client->fd;
    // The bytes go into a small buffer of the pool, not into a worker's
    // stack and read buffer, until the header is whole.
    char buffer[CLIENTPOOL_HEADER_MAX];
    ssize_t got = 0;
    // Hung up or failed; or the client ended its side, with these bytes or
    // before them: the watch is edge-triggered, so no later event says so.
    bool ended = !(events & EPOLLIN) || (events & EPOLLRDHUP);
    if (events & EPOLLIN) {
        got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) ended = true;
        if (got < 0) {
            ended = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            if (!ended) wait_fd_emptied(fd, POLLIN);
            got = 0;
        } else if (static_cast<size_t>(got) < sizeof buffer) {
            // All there was: the loop hears of the next bytes by itself.
            wait_fd_emptied(fd, POLLIN);
        }
    }
    std::string header;
    std::string_view bytes(buffer, static_cast<size_t>(got));
    int64_t first_byte_ms = -1;
    {
        std::lock_guard guard(pool_lock);
        if (!connection->pool_entry) {
            // Timed out or cleaned: the job that lets it go, posted to this
            // loop, runs after this callback (and a header it hands on puts
            // the bytes it holds before these).
            if (got > 0) connection->client->PushFront(buffer, static_cast<size_t>(got));
            return;
        }
        clientpool_t &entry = *connection->pool_entry;
        if (got > 0 && entry.header.empty()) {
            entry.first_byte = clock_now();
            entry.first_byte_ms = steady_ms();
        }
        // A header that came whole in one read goes on from the buffer.
        bool whole_now = entry.header.empty() && (ended || header_whole(bytes));
        if (!whole_now) {
            entry.header.append(bytes);
            if (!ended && !header_whole(entry.header) &&
                entry.header.size() < CLIENTPOOL_HEADER_MAX)
                return;
            header = std::move(entry.header);
            bytes = header;
        }
        first_byte_ms = entry.first_byte_ms;
        take(connection);
    }
    loop->unwatch_callback(fd);
    log_set_clientid(connection->client_id);
    if (bytes.empty()) {
        // Readable with nothing to read, or failed: the client closed.
        ADD_close_item(connection, "Poll", __LINE__);
        closure_cond.notify_one();
    } else {
        // A header cut short by the client's end is the worker's to judge.
        hand_over(connection, bytes, first_byte_ms);
    }
    log_set_clientid(0);
}

void ClientPool::hand_over(CONNECTION_T *connection, std::string_view header,
                           int64_t first_byte_ms) {
    connection->client->PushFront(header.data(), header.size());
    connection->header_first_byte_ms = first_byte_ms;
    if (dispatch(connection) != -1) return;
    performance_count(&PerformanceLog::set_threading_error, 1);
    ADD_close_item(connection, "Poll", __LINE__);
    closure_cond.notify_one();
}

void ClientPool::close_on_loop(const clientpool_t &entry, const char *caller, int line) {
    CONNECTION_T *connection = entry.connection;
    // Only the loop may change what it watches; the descriptor stays open
    // until the loop has let it go, so its number cannot be reused under it.
    entry.loop->post([this, connection, loop = entry.loop, caller, line] {
        loop->unwatch_callback(connection->client->fd);
        log_set_clientid(connection->client_id);
        ADD_close_item(connection, caller, line);
        log_set_clientid(0);
        closure_cond.notify_one();
    });
}

void ClientPool::ADD_close_item(CONNECTION_T *connection, const char *caller, int line) {
    if (let_go) let_go(connection);
    if (!(connection->req.flags & FLAG_CLIENT_GONE)) shutdown(connection->client->fd, SHUT_RDWR);
    putlog(LOG_DEBUGGING | LOG_NETWORK, "%s:%d closing pooled client %s", caller, line,
           connection->ip.c_str());
    std::lock_guard guard(closing_lock);
    closing.push_back(connection);
}

size_t ClientPool::size() {
    std::lock_guard guard(pool_lock);
    return pool.size();
}

size_t ClientPool::PollRound() {
    time_t now = clock_now();
    std::vector<clientpool_t> expired, overdue;
    size_t remaining;
    {
        std::lock_guard guard(pool_lock);
        for (auto it = pool.begin(); it != pool.end();) {
            CONNECTION_T *connection = it->connection;
            // A header begun must be whole within the request time-out of
            // its first byte; an idle client may wait for its own time-out.
            // A new client that never spoke is the worker's to time out, as
            // a header that never came (it logs the refusal).
            bool begun = !it->header.empty();
            bool fresh = connection->requests == 0;
            int limit = begun || fresh ? connection->timeout : connection->keepalive_timeout;
            if (now - (begun ? it->first_byte : it->time) < limit) {
                ++it;
                continue;
            }
            if (!begun) it->first_byte_ms = it->added_ms;
            (begun || fresh ? overdue : expired).push_back(std::move(*it));
            connection->pool_entry = nullptr;
            spare_entry(it++);
        }
        remaining = pool.size();
    }
    for (const clientpool_t &entry : expired) close_on_loop(entry, "Poll", __LINE__);
    for (clientpool_t &entry : overdue)
        entry.loop->post([this, connection = entry.connection, loop = entry.loop,
                          header = std::move(entry.header), since = entry.first_byte_ms] {
            loop->unwatch_callback(connection->client->fd);
            log_set_clientid(connection->client_id);
            hand_over(connection, header, since);
            log_set_clientid(0);
        });
    performance_count(&PerformanceLog::set_clients_in_pool, remaining);
    return remaining;
}

void ClientPool::Poll() {
    for (;;) {
        PollRound();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

size_t ClientPool::CloseRound(int seconds) {
    log_set_clientid(0);
    {
        std::unique_lock lock(closing_lock);
        if (closing.empty()) closure_cond.wait_for(lock, std::chrono::seconds(seconds));
        working.splice(working.end(), closing);
    }
    size_t count = 0;
    while (!working.empty()) {
        CONNECTION_T *connection = working.front();
        working.pop_front();
        log_set_clientid(connection->client_id);
        net_close(connection);
        count++;
        sched_yield();
    }
    log_set_clientid(0);
    return count;
}

void ClientPool::client_close() {
    for (;;) CloseRound(10);
}

void ClientPool::Clean() {
    putlog(LOG_DEBUGGING | LOG_NETWORK, "client pool: load shedding");
    Entries all;
    {
        std::lock_guard guard(pool_lock);
        all.swap(pool);
        for (clientpool_t &entry : all) entry.connection->pool_entry = nullptr;
    }
    for (const clientpool_t &entry : all) close_on_loop(entry, "Clean", __LINE__);
}

void ClientPool::show_connections(std::string &out) {
    // The rows first, so that the head can say how many there are.
    std::string rows;
    int count = 0;
    time_t now = clock_now();
    {
        std::lock_guard guard(pool_lock);
        for (const clientpool_t &entry : pool) {
            char row[512];
            snprintf(row, sizeof(row),
                     "<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
                     count % 2 == 0 ? "listeven" : "listodd", entry.connection->client_id,
                     entry.connection->ip.c_str(), entry.connection->requests,
                     static_cast<int>(now - entry.time));
            rows += row;
            count++;
        }
    }
    out += "<table class=\"list\">\n";
    out +=
        "<tr class=\"dialoghead\"><td id=\"clientpool\" colspan=\"4\" align=\"center\"><b>Total "
        "Client Connections in pool: " +
        std::to_string(count) + "</b></td></tr>\n";
    out +=
        "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n";
    out += rows;
    out += "</table>\n";
}

void clientpool_thread(ClientPool *pool) {
    pool->Poll();
}

void clientclose_thread(ClientPool *pool) {
    pool->client_close();
}

void client_pool_clean() {
    if (global && global->clientpool) global->clientpool->Clean();
}

void client_pool_failure() {
    putlog(LOG_ERRORS | LOG_NETWORK, "flushing client pool, attempting to free resources");
    if (global && global->clientpool) global->clientpool->Clean();
}
