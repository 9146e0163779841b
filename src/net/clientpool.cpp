/*
 * Keeps idle keep-alive clients off the workers. Add queues a connection on `incoming` and wakes
 * the poll thread through a pipe. PollRound moves `incoming` into `pool`, polls every pooled
 * descriptor plus the pipe, and either returns a client that sent again through `dispatch` or
 * moves it to `closing`. CloseRound, on the closing thread, then calls net_close on each queued
 * connection. Clean and fd_failure push the whole pool to that queue when descriptors run short.
 */
#include "net/clientpool.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "main/global_t.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "util/clock.h"
#include "util/fatal.h"

namespace {

// The pool size and threading errors go to the performance log once it
// exists; the call sites stay here.
void performance_pool_size(size_t size) {
    (void)size;
}
void performance_threading_errors(int count) {
    (void)count;
}

}  // namespace

// The pipe's read end is entry 0 of every poll set, so a byte written to it ends a poll that does
// not yet watch newly added clients; failing to create it is fatal.
ClientPool::ClientPool(std::function<int(CONNECTION_T *)> dispatch)
    : dispatch(std::move(dispatch)) {
    if (pipe2(wake_pipe, O_CLOEXEC) != 0) QV_FATAL();
}

ClientPool::~ClientPool() {
    close(wake_pipe[0]);
    close(wake_pipe[1]);
}

// The time stored with the entry starts its idle timeout and feeds PollRound's wait computation.
void ClientPool::Add(CONNECTION_T *connection) {
    connection->client->Blocking(true);
    // A parked client may stay for minutes: it keeps no read buffer meanwhile.
    connection->client->Release();
    bool was_empty;
    {
        std::lock_guard guard(incoming_lock);
        was_empty = incoming.empty();
        incoming.push_back({connection, clock_now()});
    }
    // One wakeup per batch is enough: PollRound moves all of `incoming` into the pool in one
    // splice, so later Adds before that round need no extra byte.
    if (was_empty) Wakeup();
}

void ClientPool::Wakeup() {
    char zero = 0;
    // PollRound reads up to 64 bytes at once, so several wakeups are drained in one round.
    ssize_t ignored = write(wake_pipe[1], &zero, 1);
    (void)ignored;
}

// Only shuts the socket down so the peer sees the end at once; the descriptor is closed later by
// CloseRound. Both callers hold pool_lock here, which the declared lock order allows.
void ClientPool::ADD_close_item(CONNECTION_T *connection, const char *caller, int line) {
    if (!(connection->req.flags & FLAG_CLIENT_GONE)) shutdown(connection->client->fd, SHUT_RDWR);
    putlog(LOG_DEBUGGING | LOG_NETWORK, "%s:%d closing pooled client %s", caller, line,
           connection->ip.c_str());
    std::lock_guard guard(closing_lock);
    closing.push_back(connection);
}

// Takes the two locks in the declared order, pool_lock first.
size_t ClientPool::size() {
    std::lock_guard guard(pool_lock);
    std::lock_guard incoming_guard(incoming_lock);
    return pool.size() + incoming.size();
}

// The wait is the shortest time left before any pooled client reaches its keepalive_timeout,
// capped by the largest timeout among the clients that just arrived, or 60 s when none arrived.
// Example: one client added at t=100 with keepalive_timeout 15, polled at t=110, gives 5 s, so
// 5000 ms. An empty pool waits until Wakeup.
size_t ClientPool::PollRound(int max_wait_ms) {
    time_t now = clock_now();
    std::vector<struct pollfd> watch;
    int wait_ms;
    {
        std::lock_guard guard(pool_lock);
        int largest = -1;
        {
            std::lock_guard incoming_guard(incoming_lock);
            for (const clientpool_t &entry : incoming)
                largest = std::max(largest, entry.connection->keepalive_timeout);
            pool.splice(pool.end(), incoming);
        }
        watch.push_back({wake_pipe[0], POLLIN, 0});
        for (const clientpool_t &entry : pool)
            watch.push_back({entry.connection->client->fd, POLLIN, 0});
        if (pool.empty()) {
            wait_ms = -1;
        } else {
            long wait = largest != -1 ? largest : 60;
            for (const clientpool_t &entry : pool) {
                long remaining = entry.time + entry.connection->keepalive_timeout - now;
                // A client already past its timeout makes the poll return at once so the idle
                // check below can close it.
                if (remaining < 1) remaining = 0;
                wait = std::min(wait, remaining);
            }
            wait_ms = static_cast<int>(wait * 1000);
        }
        performance_pool_size(pool.size());
    }
    // Example: Poll passes -1, so there is no cap; a caller passing 100 waits at most 100 ms, even
    // with an empty pool.
    if (max_wait_ms >= 0 && (wait_ms < 0 || wait_ms > max_wait_ms)) wait_ms = max_wait_ms;

    int ready = poll(watch.data(), watch.size(), wait_ms);
    if (ready < 0) {
        // EINTR is only an interrupted wait; any other failure is treated as descriptor exhaustion
        // and empties this pool through fd_failure, which takes pool_lock itself, not held here.
        if (errno != EINTR) {
            putlog(LOG_ERRORS | LOG_NETWORK, "%s: [system: poll:%d:%s] socket unavailable", "Poll",
                   errno, strerror(errno));
            fd_failure();
        }
        return size();
    }
    if (watch[0].revents & POLLIN) {
        char bytes[64];
        ssize_t got = read(wake_pipe[0], bytes, sizeof(bytes));
        if (got < 0) {
            putlog(LOG_ERRORS | LOG_NETWORK,
                   "%s: [system: read:%d:%s] failed to read from wakepipe", "Poll", errno,
                   strerror(errno));
            putlog(LOG_NETWORK, "system unstable, please restart the service");
        } else {
            putlog(LOG_DEBUGGING | LOG_NETWORK,
                   "client pool: size:%zu poll received wakeup %d signals", pool.size(),
                   static_cast<int>(got));
        }
    }

    // Read again after the poll, which may have slept for seconds, so idle times are measured from
    // now.
    now = clock_now();
    int threading_errors = 0;
    bool closed_any = false;
    size_t remaining;
    {
        std::lock_guard guard(pool_lock);
        for (auto it = pool.begin(); it != pool.end();) {
            CONNECTION_T *connection = it->connection;
            int fd = connection->client->fd;
            // The search starts at index 1 because entry 0 is the wake pipe.
            auto slot = std::find_if(watch.begin() + 1, watch.end(),
                                     [fd](const struct pollfd &p) { return p.fd == fd; });
            if (slot == watch.end()) {
                ++it;  // joined after the poll set was built
                continue;
            }
            // Sets the client id so log lines from dispatch or the close carry it; it is reset to
            // 0 after each entry.
            log_set_clientid(connection->client_id);
            bool close_it = false;
            bool handed = false;
            if (slot->revents & POLLIN) {
                int waiting = 0;
                // POLLIN with an empty receive queue means end of file. A failed ioctl returns a
                // negative value, which also closes the client.
                if (net_get_unread(fd, &waiting) > 0) {
                    // A handed connection leaves the pool without being closed, because the worker
                    // now owns it. When dispatch returns -1, the pool still owns it and closes it.
                    if (dispatch(connection) != -1)
                        handed = true;
                    else {
                        threading_errors++;
                        close_it = true;
                    }
                } else {
                    close_it = true;  // readable with nothing to read: the client closed
                }
            } else if (slot->revents & (POLLERR | POLLHUP | POLLNVAL)) {
                close_it = true;
            } else {
                // A client that has had a request gets keepalive_timeout, and a fresh one gets
                // timeout. Example: requests 0, timeout 30, added at t=100, checked at t=131: idle
                // 31 >= 30, so it is closed.
                time_t idle = now - it->time;
                int limit =
                    connection->requests > 0 ? connection->keepalive_timeout : connection->timeout;
                close_it = idle >= limit;
            }
            if (close_it) {
                ADD_close_item(connection, "Poll", __LINE__);
                closed_any = true;
            }
            log_set_clientid(0);
            if (handed || close_it)
                it = pool.erase(it);
            else
                ++it;
        }
        remaining = pool.size();
    }
    if (threading_errors) performance_threading_errors(threading_errors);
    // One notify per round, after pool_lock is released, rather than one per closed client.
    if (closed_any) closure_cond.notify_one();
    performance_pool_size(remaining);
    return remaining;
}

void ClientPool::Poll() {
    for (;;) PollRound(-1);
}

// `closing` is checked before waiting, so entries queued while this thread was busy are taken
// without a signal. A timeout, or a wakeup that finds nothing, just returns 0.
size_t ClientPool::CloseRound(int seconds) {
    log_set_clientid(0);
    {
        std::unique_lock lock(closing_lock);
        if (closing.empty()) closure_cond.wait_for(lock, std::chrono::seconds(seconds));
        // The batch is closed from `working` without closing_lock held, so ADD_close_item can keep
        // queuing meanwhile.
        working.splice(working.end(), closing);
    }
    size_t count = 0;
    while (!working.empty()) {
        CONNECTION_T *connection = working.front();
        working.pop_front();
        log_set_clientid(connection->client_id);
        net_close(connection);
        count++;
        // Gives up the CPU after each close so a long batch does not hold it.
        sched_yield();
    }
    log_set_clientid(0);
    return count;
}

void ClientPool::client_close() {
    for (;;) CloseRound(10);
}

// Only `pool` is emptied. Clients still in `incoming` are watched as usual in the next round.
// Wakeup makes a running poll return so the next round's set no longer holds the removed
// descriptors.
void ClientPool::Clean() {
    putlog(LOG_DEBUGGING | LOG_NETWORK, "client pool: load shedding");
    bool any;
    {
        std::lock_guard guard(pool_lock);
        any = !pool.empty();
        for (const clientpool_t &entry : pool) {
            log_set_clientid(entry.connection->client_id);
            ADD_close_item(entry.connection, "Clean", __LINE__);
        }
        log_set_clientid(0);
        pool.clear();
    }
    Wakeup();
    if (any) closure_cond.notify_one();
}

// The row count is known only after the rows are written, so the header text is filled in by a
// script appended at the end, addressing the cell by its "client pool" id.
void ClientPool::show_connections(std::string &out) {
    out += "<table class=\"list\">\n";
    out +=
        "<tr class=\"dialoghead\"><td id=\"client pool\" colspan=\"4\" align=\"center\"><b>Total "
        "Client Connections in pool: </b></td></tr>\n";
    out +=
        "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n";
    time_t now = clock_now();
    int rows = 0;
    {
        std::lock_guard guard(pool_lock);
        for (const clientpool_t &entry : pool) {
            char row[512];
            snprintf(row, sizeof(row),
                     "<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
                     rows % 2 == 0 ? "listeven" : "listodd", entry.connection->client_id,
                     entry.connection->ip.c_str(), entry.connection->requests,
                     static_cast<int>(now - entry.time));
            out += row;
            rows++;
        }
    }
    out += "</table>\n";
    char script[256];
    snprintf(script, sizeof(script),
             "<script>document.getElementById(\"client pool\").innerHTML=\"<b>Total Client "
             "Connections in pool: %d</b>\";</script>\n",
             rows);
    out += script;
}

void clientpool_thread(ClientPool *pool) {
    pool->Poll();
}

void clientclose_thread(ClientPool *pool) {
    pool->client_close();
}

// Before `global` is set, it only logs.
void fd_failure() {
    putlog(LOG_ERRORS | LOG_NETWORK,
           "failure opening file descriptor, attempting to free resources");
    if (!global) return;
    if (global->clientpool) global->clientpool->Clean();
    if (global->serverpool) global->serverpool->Clean(1);
}

void client_pool_failure() {
    putlog(LOG_ERRORS | LOG_NETWORK, "flushing client pool, attempting to free resources");
    if (global && global->clientpool) global->clientpool->Clean();
}
