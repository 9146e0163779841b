// Client keep-alive pool: idle keep-alive client connections wait here
// instead of holding a worker thread. One poll thread watches them all and
// hands a connection that sends again back to a worker; connections that
// close, fail or stay idle too long go to a second thread that closes them.
#pragma once

#include <condition_variable>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "http/connection_t.h"

struct clientpool_t {
    CONNECTION_T *connection;
    time_t time;  // clock_now() when it entered the pool
};

class ClientPool {
  public:
    // `dispatch` hands a connection whose client sent again to a worker; it
    // returns -1 when no worker could take it (the pool then closes it).
    explicit ClientPool(std::function<int(CONNECTION_T *)> dispatch);
    ~ClientPool();
    ClientPool(const ClientPool &) = delete;
    ClientPool &operator=(const ClientPool &) = delete;

    // Takes over an idle connection (the worker loop's last step).
    void Add(CONNECTION_T *connection);
    // Wakes the poll loop.
    void Wakeup();
    // Schedules every pooled connection for closing (resources ran out).
    void Clean();
    // Schedules one connection for closing; the caller signals the closer.
    void ADD_close_item(CONNECTION_T *connection, const char *caller, int line);

    // The poll thread's loop; never returns.
    [[noreturn]] void Poll();
    // One round of it: waits at most `max_wait_ms` (-1: as long as the pool
    // asks) and acts on what happened. Returns the pool size afterwards.
    size_t PollRound(int max_wait_ms);
    // The closing thread's loop; never returns.
    [[noreturn]] void client_close();
    // One round of it: waits up to `seconds` for a signal, then closes what
    // is scheduled. Returns the number closed.
    size_t CloseRound(int seconds);

    // Connections being watched (pool and incoming lists).
    size_t size();
    // Appends the pool as an HTML table (connections page).
    void show_connections(std::string &out);

  private:
    std::function<int(CONNECTION_T *)> dispatch;
    int wake_pipe[2] = {-1, -1};
    std::mutex pool_lock;          // taken before incoming_lock
    std::list<clientpool_t> pool;  // guarded by pool_lock; oldest first
    std::mutex incoming_lock;
    std::list<clientpool_t> incoming;      // guarded by incoming_lock
    std::mutex closing_lock;               // may be taken inside pool_lock
    std::list<CONNECTION_T *> closing;     // guarded by closing_lock
    std::condition_variable closure_cond;  // signalled when closing gains entries
    std::list<CONNECTION_T *> working;     // touched only by the closing thread
};

void clientpool_thread(ClientPool *pool);
void clientclose_thread(ClientPool *pool);
