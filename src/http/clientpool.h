// Client pool: connections waiting for their next request header, new
// clients and idle keep-alive clients alike, wait here instead of holding a
// worker. Each is watched by an event loop, which reads what the client
// sends into a small buffer and hands the connection to a worker once the
// header is whole (or too long for the buffer, or the client ended it);
// connections that close, fail or stay idle too long go to a closing thread.
// A header that does not come whole within the request time-out of its
// first byte goes to a worker, which refuses it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

#include "http/connection_t.h"

class EventLoop;

// Bytes of a request header the pool holds for a client before a worker
// takes it: a longer header goes to a worker unfinished.
constexpr size_t CLIENTPOOL_HEADER_MAX = 4096;

struct clientpool_t {
    CONNECTION_T *connection;
    time_t time;      // clock_now() when it entered the pool
    EventLoop *loop;  // the loop watching its descriptor
    // What the client sent of its next request so far, and when its first
    // byte came: clock_now() for the time-out sweep, and steady-clock
    // milliseconds for the worker's header deadline.
    std::string header = {};
    time_t first_byte = 0;
    int64_t first_byte_ms = -1;
    int64_t added_ms = -1;  // steady-clock milliseconds when it entered
    // Its place in the pool (the connection points at the entry).
    std::list<clientpool_t>::iterator position = {};
};

class ClientPool {
  public:
    // `dispatch` hands a connection whose client sent again to a worker; it
    // returns -1 when no worker could take it (the pool then closes it).
    // `let_go` is called for every connection the pool closes, before it
    // is scheduled for closing (a new client's claimed worker slot is
    // freed there).
    explicit ClientPool(std::function<int(CONNECTION_T *)> dispatch,
                        std::function<void(CONNECTION_T *)> let_go = nullptr);
    ClientPool(const ClientPool &) = delete;
    ClientPool &operator=(const ClientPool &) = delete;

    // Takes over an idle connection (the worker's last step). Called on an
    // event loop, which watches the client from now on; elsewhere the
    // connection is closed.
    void Add(CONNECTION_T *connection);
    // Schedules every pooled connection for closing (resources ran out).
    void Clean();
    // Schedules one connection for closing; the caller signals the closer.
    void ADD_close_item(CONNECTION_T *connection, const char *caller, int line);

    // The time-out thread's loop: a sweep every second; never returns.
    [[noreturn]] void Poll();
    // One sweep: schedules the connections idle past their time-out for
    // closing, and hands those whose request header is overdue to a worker
    // (which refuses it), a new client that never sent a byte included.
    // Returns the pool size afterwards.
    size_t PollRound();
    // The closing thread's loop; never returns.
    [[noreturn]] void client_close();
    // One round of it: waits up to `seconds` for a signal, then closes what
    // is scheduled. Returns the number closed.
    size_t CloseRound(int seconds);

    // Connections being watched.
    size_t size();
    // Appends the pool as an HTML table (connections page).
    void show_connections(std::string &out);

  private:
    using Entries = std::list<clientpool_t>;
    // The loop saw the pooled client's descriptor ready (loop thread).
    void ready(CONNECTION_T *connection, uint32_t events);
    // Takes an entry out of the pool; false when it is gone already.
    // Called with pool_lock.
    bool take(CONNECTION_T *connection);
    // Has the entry's loop stop watching it and schedules it for closing.
    void close_on_loop(const clientpool_t &entry, const char *caller, int line);
    // Gives a connection taken out of the pool, with the header bytes it
    // held, to a worker; closes it when none can take it. Loop thread,
    // after the loop stopped watching it.
    void hand_over(CONNECTION_T *connection, std::string_view header, int64_t first_byte_ms);

    // Puts an emptied entry by for the next Add (pool_lock held): at ten
    // thousand clients every request visits the pool.
    void spare_entry(Entries::iterator entry);

    std::function<int(CONNECTION_T *)> dispatch;
    std::function<void(CONNECTION_T *)> let_go;
    std::mutex pool_lock;
    Entries pool;             // guarded by pool_lock; oldest first
    Entries spare;            // guarded by pool_lock: emptied entries, at most SPARE_ENTRIES
    std::mutex closing_lock;  // taken after pool_lock
    std::list<CONNECTION_T *> closing;     // guarded by closing_lock
    std::condition_variable closure_cond;  // signalled when closing gains entries
    std::list<CONNECTION_T *> working;     // touched only by the closing thread
};

void clientpool_thread(ClientPool *pool);
void clientclose_thread(ClientPool *pool);
// Frees the pooled clients: on running out of descriptors (installed with
// fd_failure_install at start-up) and from the relief list (with its log
// line).
void client_pool_clean();
void client_pool_failure();
