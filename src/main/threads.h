// Workers and connection dispatch: the event loops (one per CPU, loop 0 on
// the main thread), the thread table, the workers (fibers on the loop that
// accepted their connection) around the request pipeline, and service
// threads.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "util/settings.h"

struct CONNECTION_T;

// Most event loops started, one per online CPU up to this many.
constexpr int MAX_EVENT_LOOPS = 1024;
// The thread table: slots 0 .. MAXTHREADS-1 are slot 0 (the main thread) and
// the workers; the service range after MAXTHREADS_LIMIT holds loops 1.. and
// the service threads, so that they never compete with workers for a slot
// and `-t N` means at most N-1 workers whatever N is.
constexpr int SERVICE_SLOT_FIRST = MAXTHREADS_LIMIT;
constexpr int SERVICE_SLOTS = MAX_EVENT_LOOPS + 256;
constexpr int THREAD_TABLE_SIZE = SERVICE_SLOT_FIRST + SERVICE_SLOTS;
// Stack of a service thread.
constexpr size_t INTERNAL_STACK_SIZE = 10485760;

// Slot states.
constexpr int THREAD_UNUSED = 0;
constexpr int THREAD_CLIENT = 1;   // serving a connection
constexpr int THREAD_WAITING = 2;  // idle, can take a connection
constexpr int THREAD_SPECIAL = 3;  // service thread, or a connection handed over
constexpr int THREAD_PREFETCH = 4;

// One slot of the thread table. The slot's own thread describes its request
// under `info_lock` (each request, so no lock shared by all threads); the
// rest is guarded by threadlistlock, which is taken before `info_lock`.
struct thread_slot_t {
    pthread_t thread_id{};
    std::condition_variable cond;      // the slot's thread waits here while idle
    CONNECTION_T *handover = nullptr;  // connection given to the thread, not yet taken
    int state = THREAD_UNUSED;

    std::mutex info_lock;
    unsigned client_id = 0;  // 0 = none
    int requests = 0;
    std::string ip, url, method;  // of the current request; empty = none
    time_t request_start = 0;
};

struct thread_repo_t {
    int unused, client, waiting, special, prefetch;
};

extern thread_slot_t threads[THREAD_TABLE_SIZE];
extern std::mutex threadlistlock;

// Resets the worker slots; slot 0 becomes the calling (main) thread's.
// Service slots belong to their threads and are left alone.
void threads_init();
// Starts a worker running start(connection): a fiber on the calling thread's
// event loop (loop 0 from elsewhere). Returns its slot, or -1 when no slot is
// free or no fiber could be started.
int thread_create(void (*start)(CONNECTION_T *), CONNECTION_T *connection);
// Starts a service thread (10 MiB stack) that runs `body` in a slot of the
// service range; `name` shows in the system's thread list. The slot is free
// again when `body` returns. Returns its slot, or -1 when the thread could
// not be started or the service range is full (logged).
int thread_create_internal(const std::string &name, std::function<void()> body);
// Slot of the calling thread (a fatal failure when it has none).
int thread_find();
// Client id of the connection the calling thread serves (0 for service
// threads); putlog writes it on every line.
unsigned int thread_get_clientid();
void thread_set_clientid(unsigned int id);
// The calling prefetch worker's slot shows the fetch of `url` for client
// `client_id` (state THREAD_PREFETCH), or with `url` empty that it waits.
void thread_prefetch_show(const std::string &url, unsigned client_id);
// Counts the slots by state: `unused` counts free worker slots only;
// `special` includes slot 0 and the service slots in use.
void thread_report(thread_repo_t *report);

// Starts a worker for a connection. Returns the slot index, or -1 when no
// worker could take it (the caller still owns it then).
int process_new(CONNECTION_T *connection);
// The client pool lets a connection go: frees the worker slot a new client
// held while it waited for its first request header.
void thread_let_go(CONNECTION_T *connection);
// The accept loop's hand-over: on failure the connection is closed. Returns
// the process_new result.
int add_new_connection(CONNECTION_T *connection);
// Body of every worker: serves the connection until it is closed or parked
// in the client pool, then frees its slot and ends.
void process_entry(CONNECTION_T *connection);
// The next client id: never 0 or -1.
unsigned int connection_number();

class EventLoop;
// Starts `count` event loops watching every open listener: loop 0 for the
// main thread (loops_run_main), the others on service threads of their own;
// and the loop watchdog.
void loops_start(int count);
// How often the loop watchdog reads the loops' heartbeats, and how long one
// piece of work (a fiber's turn, a callback) may hold a loop's thread before
// it logs a "stall: loop" line naming the loop and what it runs: a fiber
// that never waits is seen while it runs, not only once it stops.
constexpr std::chrono::milliseconds LOOP_WATCH_INTERVAL{200};
constexpr std::chrono::milliseconds LOOP_STALL_LIMIT{1000};
// How long the shutdown waits for every loop to take a turn.
constexpr std::chrono::milliseconds LOOP_SETTLE_LIMIT{2000};
// Body of the loop watchdog's service thread; never returns.
void loops_watch();
// Runs `work` on every loop's thread between two rounds and returns once
// each loop has run it, or false after `limit` (a loop that does not come
// back to its turn). On a loop's own thread that loop's share runs at once.
// A loop that has run it has also finished the round before: the records
// its fibers made are written.
bool loops_run_everywhere(const std::function<void(EventLoop *)> &work,
                          std::chrono::milliseconds limit);
// The SIGTERM drain: once begun, a worker whose request ends closes its
// connection rather than wait for another.
void threads_drain_begin();
bool threads_draining();
// Waits until no request is in progress or `deadline`, then has every
// later hand-over close its client (the process is about to end) and waits
// for the ones that began before. Returns the requests still in progress.
int threads_drain_wait(std::chrono::steady_clock::time_point deadline);
// Undoes the drain (tests).
void threads_drain_reset();
// A client is handed to a worker (from the client pool, the listen queue,
// or a kept connection whose next request came): it counts as a request in
// progress until its request reaches the request stage or ends before it.
// False when the drain has ended: the caller closes the client.
bool request_handover_begin(CONNECTION_T *connection);
void request_handover_end(CONNECTION_T *connection);
// The request's header was read: it counts as in progress until its record
// is written (request_stage_leave), and its hand-over count ends.
void request_stage_enter(CONNECTION_T *connection);
void request_stage_leave();
// Requests in the request stage and clients handed over before it.
int requests_in_progress();
// Shutdown, before the listeners close: every loop stops watching them, so
// that a descriptor number they free can be reused by a socket a fiber
// waits on; then the clients queued on them are served and they are closed.
void loops_stop_listening();
int loops_count();
EventLoop *loop_at(int index);
// Stall watchdog report, called on a worker that kept its loop's thread too
// long without waiting: logs the client id and the URL it serves.
void worker_stall(std::chrono::milliseconds ran_for);
// Runs loop 0 on the calling (main) thread; never returns.
[[noreturn]] void loops_run_main();
// The requests a loop begins at once: a client beyond them waits in the
// loop's queue, in the order clients came, until one ends. A request counts
// for LOOP_REQUEST_AGE_MS at most, so long-lived ones (tunnels, downloads,
// long polls, a slow origin) never keep new clients out for longer.
constexpr size_t LOOP_REQUESTS_MAX = 64;
constexpr int LOOP_REQUEST_AGE_MS = 50;
// Sets both (tests); the constants above are the defaults.
void loop_requests_bound_set(size_t requests = LOOP_REQUESTS_MAX, int age_ms = LOOP_REQUEST_AGE_MS);
// Milliseconds a worker in slot `index` waits for the next request before
// parking the connection: pool_timeout seconds scaled by
// (MAXTHREADS - index) / (MAXTHREADS + index x overload_factor).
int thread_quick_wait(int index, int pool_timeout);
// Adds the process's resource usage to the totals in `global`.
void rusage_update();
// Timer function: once workers have ended, hands the memory the allocator
// keeps free back to the system, so a burst of clients does not leave the
// process at its peak size.
void threads_memory_release(void *unused = nullptr);

// Serves one request of the connection, from reading its header to the end
// of the response; leaves its decisions in the record (`keepalive_client`,
// `keepalive_server`, `flags`, ...). Defined with the request pipeline
// (request.cpp).
void handle_request(CONNECTION_T *connection);
// End-of-request work of the request pipeline, run by the worker after
// handle_request: access-log records, limits, the cache object, the upstream
// socket (pool it when `keepalive_server` is 1, else destroy; `server` must be
// null afterwards) and the per-request members. Defined with the request
// pipeline (request.cpp).
void request_finish(CONNECTION_T *connection);
// The two request functions the worker loop calls; tests point them at
// scripted ones.
extern void (*worker_handle_request)(CONNECTION_T *connection);
extern void (*worker_request_finish)(CONNECTION_T *connection);
// Records the request that starts on the calling thread's slot (state client,
// request count, client address, start time); handle_request calls it first.
void thread_request_start(CONNECTION_T *connection);
// Records the method and URL of the calling thread's current request, once
// the request line is known.
void thread_request_set(const std::string &method, const std::string &url);
