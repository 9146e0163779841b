#include "http/clientpool.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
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

ClientPool::ClientPool(std::function<int(CONNECTION_T *)> dispatch)
    : dispatch(std::move(dispatch)) {}

void ClientPool::Add(CONNECTION_T *connection) {
    connection->client->Blocking(true);
    // A parked client may stay for minutes: it keeps no read buffer meanwhile.
    connection->client->Release();
    EventLoop *loop = EventLoop::current();
    size_t size;
    {
        std::lock_guard guard(pool_lock);
        auto entry = pool.insert(pool.end(), {connection, clock_now(), loop});
        entries.emplace(connection, entry);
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
    auto found = entries.find(connection);
    if (found == entries.end()) return false;
    pool.erase(found->second);
    entries.erase(found);
    return true;
}

void ClientPool::ready(CONNECTION_T *connection, uint32_t events) {
    EventLoop *loop = EventLoop::current();
    int fd = connection->client->fd;
    {
        std::lock_guard guard(pool_lock);
        // Timed out or cleaned meanwhile: the loop is told to let it go.
        if (!take(connection)) return;
    }
    loop->unwatch_callback(fd);
    log_set_clientid(connection->client_id);
    bool close_it = true;
    if (events & EPOLLIN) {
        int waiting = 0;
        if (net_get_unread(fd, &waiting) > 0) {
            if (dispatch(connection) != -1)
                close_it = false;
            else
                performance_count(&PerformanceLog::set_threading_error, 1);
        }
        // Otherwise readable with nothing to read: the client closed.
    }
    if (close_it) {
        ADD_close_item(connection, "Poll", __LINE__);
        closure_cond.notify_one();
    }
    log_set_clientid(0);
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
    std::vector<clientpool_t> expired;
    size_t remaining;
    {
        std::lock_guard guard(pool_lock);
        for (auto it = pool.begin(); it != pool.end();) {
            CONNECTION_T *connection = it->connection;
            int limit =
                connection->requests > 0 ? connection->keepalive_timeout : connection->timeout;
            if (now - it->time < limit) {
                ++it;
                continue;
            }
            expired.push_back(*it);
            entries.erase(connection);
            it = pool.erase(it);
        }
        remaining = pool.size();
    }
    for (const clientpool_t &entry : expired) close_on_loop(entry, "Poll", __LINE__);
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
        entries.clear();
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
