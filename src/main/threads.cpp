#include "main/threads.h"

#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "http/clientpool.h"
#include "http/connection.h"
#include "http/connection_t.h"
#include "log/log.h"
#include "log/performance.h"
#include "net/global_t.h"
#include "net/network.h"
#include "net/socket.h"
#include "util/clock.h"
#include "util/compat.h"
#include "util/eventloop.h"
#include "util/fatal.h"
#include "util/fiber.h"
#include "util/fiber_local.h"
#include "util/settings.h"
#include "util/signal_stack.h"
#include "util/wait.h"

thread_slot_t threads[THREAD_TABLE_SIZE];
std::mutex threadlistlock;

void (*worker_handle_request)(CONNECTION_T *connection) = handle_request;
void (*worker_request_finish)(CONNECTION_T *connection) = request_finish;

namespace {

// The calling worker's slot, set when the fiber or thread starts, so that
// finding it needs no scan of the table. Per fiber: a loop's workers share
// its thread.
struct SlotIndex {
    int value = -1;
};
fiber_local<SlotIndex> current_slot_index;
int &current_slot() {
    return current_slot_index->value;
}

// The event loops; loop 0 belongs to the main thread. Never destroyed, not
// even at exit: the process ends with them running.
std::vector<EventLoop *> &event_loops = *new std::vector<EventLoop *>;
std::atomic<unsigned int> next_client_id{1};

// Slot 0 and the worker slots.
int slots_in_use() {
    return std::clamp(MAXTHREADS, 1, MAXTHREADS_LIMIT);
}

constexpr int SLOT_STATES = THREAD_PREFETCH + 1;
// Slots by state, in the worker range (below SERVICE_SLOT_FIRST) and in the
// service range, kept with every change of a slot's state so that counting
// them (the performance log, every two seconds) costs no walk over the
// table under its lock. Guarded by threadlistlock.
int worker_states[SLOT_STATES] = {SERVICE_SLOT_FIRST};
int service_states[SLOT_STATES] = {SERVICE_SLOTS};

// Changes the state of slot `index`; threadlistlock held.
void slot_state_set(int index, int state) {
    int *counts = index < SERVICE_SLOT_FIRST ? worker_states : service_states;
    counts[threads[index].state]--;
    counts[state]++;
    threads[index].state = state;
}

struct ThreadStart {
    std::function<void()> body;
    int slot;
};

void *thread_trampoline(void *argument) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(argument));
    signal_stack_install();
    current_slot() = start->slot;
    std::function<void()> body = std::move(start->body);
    start.reset();
    body();
    return nullptr;
}

// Creates a detached thread with the given stack size; on failure logs with
// `function` and `init_text` and returns false. Called with threadlistlock.
bool start_thread(int slot, size_t stack_size, const char *function, const char *init_text,
                  std::function<void()> body, pthread_t *id) {
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) {
        putlog(LOG_ERRORS, "[system: pthread_attr_setstacksize:%d:%s], in %s, %s", error,
               strerror(error), function, init_text);
        return false;
    }
    error = pthread_attr_setstacksize(&attributes, stack_size);
    if (error != 0) {
        putlog(LOG_ERRORS,
               "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to set thread "
               "stack_size: %d",
               error, strerror(error), function, static_cast<int>(max_opt_stack));
        pthread_attr_destroy(&attributes);
        return false;
    }
    error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (error != 0) {
        putlog(LOG_ERRORS,
               "[system: pthread_attr_setdetachstate:%d:%s], in %s, failed to start thread", error,
               strerror(error), function);
        pthread_attr_destroy(&attributes);
        return false;
    }
    auto *start = new ThreadStart{std::move(body), slot};
    error = pthread_create(id, &attributes, thread_trampoline, start);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete start;
        putlog(LOG_ERRORS, "[system: pthread_create:%d:%s], in %s, failed to create thread", error,
               strerror(error), function);
        return false;
    }
    return true;
}

void slot_clear_request(thread_slot_t &slot) {
    std::lock_guard guard(slot.info_lock);
    slot.client_id = 0;
    slot.ip.clear();
    slot.url.clear();
    slot.method.clear();
    slot.requests = 0;
}

// Set when a worker ends: its buffers and its share of the allocator's
// arenas are free to give back.
std::atomic<bool> threads_ended{false};

// A worker whose connection is closed or parked ends: its slot is free for
// the next connection, and the fiber's stack goes back to the loop's pool.
void worker_end(int index) {
    thread_slot_t &slot = threads[index];
    std::lock_guard lock(threadlistlock);
    slot_clear_request(slot);
    slot_state_set(index, THREAD_UNUSED);
    slot.thread_id = pthread_t{};
    slot.handover = nullptr;
    threads_ended.store(true, std::memory_order_relaxed);
}

// Connections living on each loop, by its index in event_loops: a new
// client goes to the loop with the fewest, whichever loop the kernel woke
// for it (it wakes idle loops in a fixed order, so one loop would otherwise
// take most of a burst of clients, and keep them).
std::array<std::atomic<int>, MAX_EVENT_LOOPS> loop_connections{};

int loop_index(const EventLoop *loop) {
    for (size_t i = 0; i < event_loops.size(); i++)
        if (event_loops[i] == loop) return static_cast<int>(i);
    return -1;
}

// A connection now lives on (`change` 1) or has left (-1) the calling loop.
void loop_connections_count(int change) {
    int index = loop_index(EventLoop::current());
    if (index >= 0) loop_connections[index].fetch_add(change, std::memory_order_relaxed);
}

// The loop a new client should live on: the calling loop unless another
// has fewer connections.
int loop_for_new_client() {
    int chosen = loop_index(EventLoop::current());
    if (chosen < 0) return chosen;
    for (size_t i = 0; i < event_loops.size(); i++)
        if (loop_connections[i].load(std::memory_order_relaxed) <
            loop_connections[chosen].load(std::memory_order_relaxed))
            chosen = static_cast<int>(i);
    return chosen;
}

// Close a connection whose worker is done with it.
void worker_close(CONNECTION_T *connection) {
    request_handover_end(connection);
    loop_connections_count(-1);
    net_close(connection);
}

// True when the client's next request begins to arrive within `ms`
// milliseconds (its first bytes are then in the input buffer).
bool next_request_within(Socket &client, int ms) {
    // A read first: a busy client's next request is often there already,
    // unless the loop would know of its coming by itself.
    if (!wait_fd_quiet(client.fd, POLLIN) && client.ReadAvailable() > 0) return true;
    // With no wait, the look above has said all there is to say.
    if (ms == 0 && !client.tls) return false;
    struct pollfd watch = {client.fd, POLLIN, 0};
    int ready = client.tls ? p_poll(&watch, 1, ms) : p_poll_drained(&watch, 1, ms);
    return ready > 0 && client.Read(nullptr, -1, 0) > 0;
}

// The state below is the loop's, not a fiber's: a thread runs one loop and
// a fiber never leaves the loop it began on, so every fiber of the loop
// shares it on purpose. It is read and changed between waits only. Three
// things stay through a wait, each owned by one fiber or request and taken
// out again however its wait ends: an idle worker's own record (its fiber
// removes it), a counted request's entry on `admitted` (its worker's
// release, or its age, removes it), and `aging_wake_pending` (cleared by
// the sleeping fiber it stands for).

// The clients waiting for a worker on this loop's thread, in the order
// their request came (counted as handed over meanwhile).
thread_local std::deque<CONNECTION_T *> deferred;

// A loop that has this many fibers ready to run is behind: a client whose
// header is whole waits for a worker in a queue of that loop, at the cost
// of its connection and header, instead of as a worker whose stack and
// buffers would only wait for the processor too (ten thousand clients on
// a loaded machine kept thousands of workers, and hundreds of megabytes).
constexpr size_t DEFER_READY_MIN = 128;

// Clients the loop may still start from its queue, of the room it had at
// its last turn: the ready fibers then counted, DEFER_READY_MIN at most.
thread_local size_t queue_room = 0;

// Puts a client whose request came at the back of the loop's queue. A
// queue begun now has the room the loop's last turn left.
void deferred_push(EventLoop *loop, CONNECTION_T *connection) {
    if (deferred.empty()) {
        size_t ready = loop->ready_depth();
        queue_room = ready < DEFER_READY_MIN ? DEFER_READY_MIN - ready : 0;
    }
    deferred.push_back(connection);
}

// A worker of this loop that is done with its connection and waits a
// moment for the loop's next client: a kept client's next request then
// costs no new fiber, stack or slot claim.
struct IdleWorker {
    Fiber *fiber;
    int slot;
    CONNECTION_T *next = nullptr;
    bool slot_taken = false;  // its slot was given to a new client meanwhile
};
thread_local std::vector<IdleWorker *> idle_workers;  // most recently idle last

// How long an idle worker waits for a client before it ends.
constexpr int IDLE_WORKER_MS = 200;

// The requests a loop has begun and not finished, young ones only: a loop
// with `requests` of them keeps further clients in its queue, where a
// waiting client costs a few hundred bytes, instead of giving each a worker
// (a stack) and an upstream connection to wait at an origin that is
// already the slowest stage (ten thousand clients had thousands of requests
// at once waiting for it). A request stops counting `age_ms` after its
// start: tunnels, long downloads, long polls and slow origins never keep
// new clients out for longer than that. Tests lower both.
struct RequestBound {
    std::atomic<size_t> requests{LOOP_REQUESTS_MAX};
    std::atomic<int> age_ms{LOOP_REQUEST_AGE_MS};
};
RequestBound request_bound;

// A counted request, by its worker's slot: a slot serves one request at a
// time, on one loop. Linked oldest first on its loop's list.
struct Admission {
    int64_t since_ms = 0;
    int prev = -1, next = -1;
    bool counted = false;
};
Admission admissions[SERVICE_SLOT_FIRST];
struct Admitted {
    int first = -1, last = -1;
    size_t count = 0;
};
thread_local Admitted admitted;  // this loop's counted requests

// The coarse clock (a tick of a few milliseconds, never ahead): read twice
// or more per request, against an age of tens of milliseconds.
int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_coarse_now().time_since_epoch()).count();
}

void admission_unlink(int slot) {
    Admission &entry = admissions[slot];
    (entry.prev >= 0 ? admissions[entry.prev].next : admitted.first) = entry.next;
    (entry.next >= 0 ? admissions[entry.next].prev : admitted.last) = entry.prev;
    entry = Admission{};
    admitted.count--;
}

// The worker of `slot` begins a request on this loop: it counts.
void request_admit(int slot) {
    if (slot < 0 || slot >= SERVICE_SLOT_FIRST || !EventLoop::current()) return;
    if (admissions[slot].counted) admission_unlink(slot);
    Admission &entry = admissions[slot];
    entry.since_ms = steady_ms();
    entry.prev = admitted.last;
    entry.counted = true;
    (admitted.last >= 0 ? admissions[admitted.last].next : admitted.first) = slot;
    admitted.last = slot;
    admitted.count++;
}

// The request of `slot` ended (or never began): it counts no more.
void request_release(int slot) {
    if (slot >= 0 && slot < SERVICE_SLOT_FIRST && admissions[slot].counted) admission_unlink(slot);
}

// The loop's requests that count, the ones past their age let go.
size_t requests_counted() {
    int64_t oldest_allowed = steady_ms() - request_bound.age_ms.load(std::memory_order_relaxed);
    while (admitted.first >= 0 && admissions[admitted.first].since_ms <= oldest_allowed)
        admission_unlink(admitted.first);
    return admitted.count;
}

// Whether the loop may begin one more request.
bool request_room() {
    return requests_counted() < request_bound.requests.load(std::memory_order_relaxed);
}

// Milliseconds until the loop's oldest counted request stops counting.
int ms_until_one_ages() {
    if (admitted.first < 0) return 1;
    int64_t left = admissions[admitted.first].since_ms +
                   request_bound.age_ms.load(std::memory_order_relaxed) - steady_ms();
    return static_cast<int>(std::clamp<int64_t>(left, 1, INT32_MAX));
}

void deferred_resume_later(EventLoop *loop);

// Workers on a loop beyond which a finished request's worker does not wait
// for the client's next one.
constexpr size_t QUICK_WAIT_FIBERS_MAX = 256;

// Requests served in a row to a client whose next request is always ready
// before the fiber lets the other workers of its loop run.
constexpr unsigned QUICK_REQUESTS_PER_TURN = 8;

// Serves one connection until it is closed or parked in the client pool.
void serve_connection(CONNECTION_T *connection, int index, int pool_timeout) {
    unsigned quick_streak = 0;  // requests that were ready the moment we looked
    // However the worker leaves (a fiber cancelled at shutdown included), its
    // request counts no more.
    struct Release {
        int slot;
        ~Release() { request_release(slot); }
    } release{index};
    for (;;) {
        thread_set_clientid(connection->client_id);
        if (connection->client->closed) {
            {
                std::lock_guard guard(threads[index].info_lock);
                threads[index].requests = connection->requests;
                threads[index].ip = connection->ip;
            }
            worker_close(connection);
            return;
        }
        worker_handle_request(connection);
        request_release(index);
        // A request that ended before the request stage (no header came, the
        // client left) was counted from its hand-over until now.
        request_handover_end(connection);
        // The request's state, its flags with it, is reset by request_finish.
        bool client_gone = connection->req.flags & FLAG_CLIENT_GONE;
        worker_request_finish(connection);
        performance_count(&PerformanceLog::set_requests_completed, 1);
        putlog(LOG_DEBUGGING | LOG_NETWORK, "%s:%d keepalive_client = %s", "process_entry",
               __LINE__, connection->keepalive_client == 1 ? "TRUE" : "FALSE");
        if (client_gone || threads_draining()) {
            worker_close(connection);
            return;
        }
        connection->requests++;
        connection->client->Flush();
        // Anything but a decided keep-alive closes: a request the pipeline
        // left undecided must not hold the connection open.
        if (connection->keepalive_client != 1 || connection->client->closed) {
            worker_close(connection);
            return;
        }
        connection->keepalive_client = 0;

        // On a crowded loop a client whose next request is not there yet
        // waits in the pool, at a few KiB, rather than with this worker's
        // stack and buffers: ten thousand clients kept thousands of workers
        // waiting.
        EventLoop *loop = EventLoop::current();
        // Nor while clients wait for a worker on this loop: the next request
        // then takes its turn behind theirs.
        bool crowded = loop && (loop->fibers() > QUICK_WAIT_FIBERS_MAX || !deferred.empty());
        int quick_wait = crowded ? 0 : thread_quick_wait(index, pool_timeout);

        if (connection->client->inbuf_len > 0) {
            putlog(LOG_DEBUGGING | LOG_NETWORK, "%s:%d Pipelined Request", "process_entry",
                   __LINE__);
            if (!request_handover_begin(connection)) {
                worker_close(connection);
                return;
            }
            // A loop that has begun all the requests it may waits for room
            // with this one in its queue.
            if (loop && !request_room()) {
                deferred_push(loop, connection);
                return;
            }
            request_admit(index);
            // A client that pipelines hundreds of requests, all answered
            // without a wait, must not keep the loop from its other workers.
            p_yield();
            continue;
        }
        if (next_request_within(*connection->client, quick_wait)) {
            putlog(LOG_DEBUGGING | LOG_NETWORK, "%s:%d Quick Response Demanded", "process_entry",
                   __LINE__);
            // The drain may have begun, and ended, during the wait.
            if (!request_handover_begin(connection)) {
                worker_close(connection);
                return;
            }
            // Clients whose request came while this worker waited are served
            // first: this one takes its turn behind them, so that the few
            // clients a worker waits for are not served again and again
            // while the others wait for room on the loop.
            if (loop && (!deferred.empty() || !request_room())) {
                deferred_push(loop, connection);
                return;
            }
            request_admit(index);
            // A client that always has its next request ready (a fast one
            // fetching large copies from the cache) would otherwise be served
            // request after request without this fiber ever parking.
            if (++quick_streak % QUICK_REQUESTS_PER_TURN == 0) p_yield();
            continue;
        }
        // A socket error that came meanwhile reaches the pool's watch as an
        // event: no look at the socket is needed (a system call a visit).
        if (connection->client->closed) {
            worker_close(connection);
            return;
        }
        if (!global || !global->clientpool) {
            worker_close(connection);
            return;
        }
        putlog(LOG_DEBUGGING | LOG_NETWORK, "adding connection to pool");
        global->clientpool->Add(connection);
        return;
    }
}

}  // namespace

int thread_quick_wait(int index, int pool_timeout) {
    // Threads high in the table wait less, so a busy proxy parks idle clients
    // in the pool instead of holding threads. Counted in milliseconds: in
    // whole seconds the wait came out 0 for every slot but the first, and
    // each keep-alive request then went through the pool and a hand-over.
    uint64_t slot = static_cast<uint64_t>(std::max(index, 0));
    uint64_t maximum = static_cast<uint64_t>(std::max(MAXTHREADS, 0));
    uint64_t timeout_ms = static_cast<uint64_t>(std::max(pool_timeout, 0)) * 1000;
    uint64_t scale = overload_factor >= 1 ? static_cast<uint64_t>(overload_factor) : 1;
    uint64_t divisor = maximum + slot * scale;
    if (divisor == 0 || slot >= maximum) return 0;
    return static_cast<int>(std::min<uint64_t>((maximum - slot) * timeout_ms / divisor, INT32_MAX));
}

void threads_init() {
    std::lock_guard guard(threadlistlock);
    for (int i = 0; i < slots_in_use(); i++) {
        thread_slot_t &slot = threads[i];
        slot.thread_id = pthread_t{};
        slot_state_set(i, THREAD_UNUSED);
        slot.handover = nullptr;
        slot_clear_request(slot);
    }
    threads[0].thread_id = pthread_self();
    slot_state_set(0, THREAD_SPECIAL);
    current_slot() = 0;
}

namespace {

// Claims a free worker slot for `connection`; -1 when none is free.
int worker_slot_claim(CONNECTION_T *connection) {
    std::lock_guard guard(threadlistlock);
    for (int i = 0; i < slots_in_use(); i++) {
        if (threads[i].state != THREAD_UNUSED) continue;
        thread_slot_t &slot = threads[i];
        slot_state_set(i, THREAD_SPECIAL);
        slot_clear_request(slot);
        slot.thread_id = pthread_self();
        slot.handover = connection;
        return i;
    }
    return -1;
}

// Takes the slot of this loop's longest idle worker for `connection` (the
// worker ends without it); -1 when no worker is idle.
int idle_slot_take(CONNECTION_T *connection) {
    if (idle_workers.empty()) return -1;
    IdleWorker *worker = idle_workers.front();
    idle_workers.erase(idle_workers.begin());
    worker->slot_taken = true;
    {
        std::lock_guard guard(threadlistlock);
        thread_slot_t &slot = threads[worker->slot];
        slot_state_set(worker->slot, THREAD_SPECIAL);
        slot_clear_request(slot);
        slot.handover = connection;
    }
    worker->fiber->loop()->wake(worker->fiber);
    return worker->slot;
}

// Gives `connection` to the loop's most recently idle worker; returns its
// slot, or -1 when none is idle.
int idle_worker_take(EventLoop *loop, CONNECTION_T *connection) {
    if (!loop || idle_workers.empty()) return -1;
    IdleWorker *worker = idle_workers.back();
    idle_workers.pop_back();
    worker->next = connection;
    loop->wake(worker->fiber);
    return worker->slot;
}

// A free worker slot for `connection`, or an idle worker's; -1 when none.
int slot_claim(CONNECTION_T *connection) {
    int index = worker_slot_claim(connection);
    return index != -1 ? index : idle_slot_take(connection);
}

void worker_slot_release(int index) {
    std::lock_guard guard(threadlistlock);
    slot_state_set(index, THREAD_UNUSED);
    threads[index].handover = nullptr;
    threads[index].thread_id = pthread_t{};
}

// Starts the worker of a claimed slot on `loop`; frees the slot when it
// cannot.
int worker_start(EventLoop *loop, int index, void (*start)(CONNECTION_T *),
                 CONNECTION_T *connection) {
    // A worker is a fiber on the loop that accepted its connection.
    // The loop's heartbeat names the worker by its slot.
    uint64_t tag = static_cast<uint64_t>(index) + 1;
    bool started = loop->spawn(
        [start, connection, index] {
            current_slot() = index;
            {
                std::lock_guard guard(threadlistlock);
                threads[index].thread_id = pthread_self();
                threads[index].handover = nullptr;
            }
            start(connection);
        },
        tag);
    if (!started) {
        int error = errno;
        putlog(LOG_ERRORS, "[system: pthread_create:%d:%s], in %s, failed to create thread", error,
               strerror(error), "thread_create");
        worker_slot_release(index);
        return -1;
    }
    return index;
}

EventLoop *worker_loop() {
    EventLoop *loop = EventLoop::current();
    if (!loop && !event_loops.empty()) loop = event_loops[0];
    return loop;
}

}  // namespace

int thread_create(void (*start)(CONNECTION_T *), CONNECTION_T *connection) {
    EventLoop *loop = worker_loop();
    if (!loop) return -1;
    int index = slot_claim(connection);
    if (index == -1) return -1;
    return worker_start(loop, index, start, connection);
}

int thread_create_internal(const std::string &name, std::function<void()> body) {
    std::lock_guard guard(threadlistlock);
    int index = -1;
    for (int i = SERVICE_SLOT_FIRST; i < THREAD_TABLE_SIZE; i++) {
        if (threads[i].state == THREAD_UNUSED) {
            index = i;
            break;
        }
    }
    if (index == -1) {
        putlog(LOG_ERRORS, "no slot left for service thread %s (%d in use)", name.c_str(),
               SERVICE_SLOTS);
        return -1;
    }
    thread_slot_t &slot = threads[index];
    slot_state_set(index, THREAD_SPECIAL);
    slot_clear_request(slot);
    slot.handover = nullptr;
    std::string thread_name = name.substr(0, 15);
    pthread_t id;
    if (!start_thread(
            index, INTERNAL_STACK_SIZE, "thread_create_internal", "failed to inititalise thread",
            [index, thread_name, body = std::move(body)] {
                pthread_setname_np(pthread_self(), thread_name.c_str());
                body();
                // A job that ends (a timer job) gives its slot back.
                std::lock_guard done(threadlistlock);
                slot_clear_request(threads[index]);
                slot_state_set(index, THREAD_UNUSED);
                threads[index].thread_id = pthread_t{};
            },
            &id)) {
        slot_state_set(index, THREAD_UNUSED);
        return -1;
    }
    slot.thread_id = id;
    return index;
}

int thread_find() {
    if (current_slot() < 0) QV_FATAL();
    return current_slot();
}

unsigned int thread_get_clientid() {
    return log_clientid();
}

void thread_set_clientid(unsigned int id) {
    log_set_clientid(id);
    if (current_slot() < 0) return;
    thread_slot_t &slot = threads[current_slot()];
    std::lock_guard guard(slot.info_lock);
    slot.client_id = id;
}

void thread_prefetch_show(const std::string &url, unsigned client_id) {
    int index = current_slot();
    if (index < 0) return;
    {
        std::lock_guard guard(threadlistlock);
        slot_state_set(index, url.empty() ? THREAD_SPECIAL : THREAD_PREFETCH);
    }
    thread_slot_t &slot = threads[index];
    std::lock_guard guard(slot.info_lock);
    slot.client_id = client_id;
    if (url.empty()) {
        slot.ip.clear();
        slot.url.clear();
        slot.method.clear();
        return;
    }
    slot.ip = "0.0.0.0";
    slot.url = url;
    slot.method = "PREFETCH";
    slot.requests++;
    slot.request_start = clock_now();
}

void thread_report(thread_repo_t *report) {
    std::lock_guard guard(threadlistlock);
    // Worker slots past -t are never taken: all of them count as unused.
    int beyond = SERVICE_SLOT_FIRST - slots_in_use();
    *report = {};
    report->unused = std::max(worker_states[THREAD_UNUSED] - beyond, 0);
    report->client = worker_states[THREAD_CLIENT];
    report->waiting = worker_states[THREAD_WAITING];
    report->special = worker_states[THREAD_SPECIAL] + SERVICE_SLOTS - service_states[THREAD_UNUSED];
    report->prefetch = worker_states[THREAD_PREFETCH];
}

void thread_request_start(CONNECTION_T *connection) {
    if (current_slot() < 0) return;
    thread_slot_t &slot = threads[current_slot()];
    std::lock_guard guard(slot.info_lock);
    slot.requests = connection->requests;
    slot.ip = connection->ip;
    slot.request_start = clock_now();
}

void thread_request_set(const std::string &method, const std::string &url) {
    if (current_slot() < 0) return;
    thread_slot_t &slot = threads[current_slot()];
    std::lock_guard guard(slot.info_lock);
    slot.method = method;
    slot.url = url;
}

namespace {

thread_local bool deferred_resume_posted = false;

int worker_start_for(CONNECTION_T *connection) {
    // A new client gets the slot claimed when it was accepted.
    int held = std::exchange(connection->held_slot, -1);
    if (held < 0) return thread_create(process_entry, connection);
    EventLoop *loop = worker_loop();
    if (!loop) {
        worker_slot_release(held);
        return -1;
    }
    return worker_start(loop, held, process_entry, connection);
}

void deferred_resume(EventLoop *loop);

void deferred_resume_soon(EventLoop *loop) {
    if (std::exchange(deferred_resume_posted, true)) return;
    loop->post([loop] {
        deferred_resume_posted = false;
        deferred_resume(loop);
    });
}

// Starts the waiting clients the loop has room for (as of its last turn),
// oldest first; the rest wait for a later turn.
void deferred_resume(EventLoop *loop) {
    // The room of the loop's last turn goes to the workers that finish a
    // request (they keep their stack); what they left starts new workers.
    size_t room = std::exchange(queue_room, 0);
    bool all = threads_draining();
    if (all) room = deferred.size();
    for (; room > 0 && !deferred.empty() && (all || request_room()); room--) {
        CONNECTION_T *connection = deferred.front();
        deferred.pop_front();
        int slot = idle_worker_take(loop, connection);
        if (slot == -1) slot = worker_start_for(connection);
        if (slot != -1) {
            request_admit(slot);
            continue;
        }
        request_handover_end(connection);
        performance_count(&PerformanceLog::set_threading_error, 1);
        thread_let_go(connection);
        net_close(connection);
    }
    if (deferred.empty()) return;  // the next queue gets the room of its own turn
    size_t ready = loop->ready_depth();
    queue_room = ready < DEFER_READY_MIN ? DEFER_READY_MIN - ready : 0;
    deferred_resume_later(loop);
}

thread_local bool aging_wake_pending = false;

// Arranges the next start from the loop's queue: at its next turn when the
// loop may begin more requests (the room of that turn decides how many), or
// else once its oldest counted request stops counting. A request that ends
// meanwhile hands its worker to the oldest client itself (next_client); the
// loop does not spin while its requests wait for an origin.
void deferred_resume_later(EventLoop *loop) {
    if (threads_draining() || request_room()) {
        deferred_resume_soon(loop);
        return;
    }
    if (std::exchange(aging_wake_pending, true)) return;
    // At most the default age: a bound changed meanwhile (tests lower and
    // raise it) takes effect within that, and the one sleeper per loop
    // never stays for the whole of a long age with the queue's next start
    // left to it.
    int wait_ms = std::min(ms_until_one_ages(), LOOP_REQUEST_AGE_MS);
    bool started = loop->spawn([loop, wait_ms] {
        // Also when the sleep unwinds (the loop ends).
        struct Done {
            ~Done() { aging_wake_pending = false; }
        } done;
        p_sleep_ms(wait_ms);
        deferred_resume_soon(loop);
    });
    if (!started) {
        aging_wake_pending = false;
        deferred_resume_soon(loop);
    }
}

// A worker takes a client that held a slot of its own (a new client): the
// worker's slot serves it, the held one is free again.
void slot_handed_back(CONNECTION_T *connection) {
    int held = std::exchange(connection->held_slot, -1);
    if (held >= 0) worker_slot_release(held);
}

// The next client of a worker of slot `index` done with its connection: the
// oldest waiting on its loop when the loop has room for it, or one given
// to the worker within IDLE_WORKER_MS (by the loop's queue once it has
// room, or a new request when none waits). Null when none came;
// `slot_kept` is false when a new client took the worker's slot meanwhile.
CONNECTION_T *next_client(int index, bool &slot_kept) {
    EventLoop *loop = EventLoop::current();
    Fiber *self = Fiber::current();
    if (!loop || !self || self->loop() != loop) return nullptr;
    // Clients the loop handed to other workers earlier in this round came
    // before the ones still queued: their workers run first.
    if (!deferred.empty() && loop->round_goes_on()) p_yield();
    if (!deferred.empty()) {
        if (threads_draining() || (queue_room > 0 && request_room())) {
            if (queue_room > 0) queue_room--;
            CONNECTION_T *oldest = deferred.front();
            deferred.pop_front();
            request_admit(index);
            return oldest;
        }
        // The queue's next start is the loop's to arrange: this worker may
        // be the one it is handed to.
        deferred_resume_later(loop);
    }
    // No more idle than a turn's room could use: the rest end.
    if (threads_draining() || idle_workers.size() >= DEFER_READY_MIN) return nullptr;
    // A loop that is behind starts no more requests than it has room for:
    // the worker waits with the clients for room, or for a new client.
    IdleWorker me{self, index};
    auto set_state = [index](int state) {
        std::lock_guard guard(threadlistlock);
        slot_state_set(index, state);
    };
    set_state(THREAD_WAITING);
    idle_workers.push_back(&me);
    // Listed only while parked, also when the park unwinds (the loop ends).
    struct Unlist {
        IdleWorker *worker;
        ~Unlist() { std::erase(idle_workers, worker); }
    } unlist{&me};
    loop->park_for(IDLE_WORKER_MS);
    if (me.slot_taken) {
        slot_kept = false;
        return nullptr;
    }
    if (me.next) set_state(THREAD_CLIENT);
    return me.next;
}

}  // namespace

int process_new(CONNECTION_T *connection) {
    // Counted from here: its worker may not have reached the request stage
    // when the drain looks.
    if (!request_handover_begin(connection)) return -1;
    EventLoop *loop = EventLoop::current();
    bool queued = loop && !deferred.empty();
    bool draining = threads_draining();
    // An idle worker of the loop takes it, unless clients wait before it.
    if (!queued && (draining || request_room())) {
        int slot = idle_worker_take(loop, connection);
        if (slot != -1) {
            request_admit(slot);
            return slot;
        }
    }
    // Clients wait in the loop's queue, in the order they came, behind
    // those queued before them, while the loop is behind, and while it has
    // begun all the requests it may.
    if (loop && !draining &&
        (queued || loop->ready_depth() >= DEFER_READY_MIN || !request_room())) {
        deferred_push(loop, connection);
        deferred_resume_later(loop);
        return 0;
    }
    int slot = worker_start_for(connection);
    if (slot == -1) {
        request_handover_end(connection);
        return -1;
    }
    request_admit(slot);
    return slot;
}

void thread_let_go(CONNECTION_T *connection) {
    loop_connections_count(-1);
    int held = std::exchange(connection->held_slot, -1);
    if (held >= 0) worker_end(held);
}

int add_new_connection(CONNECTION_T *connection) {
    thread_set_clientid(connection->client_id);
    int result = process_new(connection);
    performance_count(&PerformanceLog::set_connections_handled, connection->client_id);
    if (result == -1) {
        connection->client->closed = true;
        net_close(connection);
    } else {
        loop_connections_count(1);
    }
    thread_set_clientid(0);
    return result;
}

void process_entry(CONNECTION_T *connection) {
    int index = thread_find();
    {
        std::lock_guard guard(threadlistlock);
        slot_state_set(index, THREAD_CLIENT);
    }
    // A worker done with its connection serves the loop's next client: the
    // oldest waiting, or one whose request comes within a moment.
    bool slot_kept = true;
    for (; connection; connection = next_client(index, slot_kept)) {
        slot_handed_back(connection);
        connection->thread_index = index;
        serve_connection(connection, index, CLIENT_POOL_TIMEOUT);
    }
    // A slot given to a new client meanwhile is that client's: not touched.
    if (!slot_kept) current_slot() = -1;
    thread_set_clientid(0);
    if (slot_kept) worker_end(index);
}

unsigned int connection_number() {
    // Client ids are never 0 or -1: the wrap skips both.
    for (;;) {
        unsigned int id = next_client_id.fetch_add(1, std::memory_order_relaxed);
        if (id != 0 && id != static_cast<unsigned int>(-1)) return id;
    }
}

namespace {

// A new client waits in the client pool until its first request header is
// whole: a client that connects and sends slowly, or nothing, costs a loop
// registration and the bytes it sent, not a worker's stack. It holds a
// worker slot meanwhile, so the thread limit counts it as before.
void admit_connection(CONNECTION_T *connection) {
    ClientPool *pool = global ? global->clientpool : nullptr;
    if (!pool || threads_draining()) {
        add_new_connection(connection);
        return;
    }
    thread_set_clientid(connection->client_id);
    performance_count(&PerformanceLog::set_connections_handled, connection->client_id);
    connection->held_slot = slot_claim(connection);
    if (connection->held_slot == -1) {
        connection->client->closed = true;
        net_close(connection);
        thread_set_clientid(0);
        return;
    }
    int home = loop_for_new_client();
    if (home >= 0) loop_connections[home].fetch_add(1, std::memory_order_relaxed);
    EventLoop *loop = loop_at(home);
    if (!loop || loop == EventLoop::current())
        pool->Add(connection);
    else
        loop->post([pool, connection] { pool->Add(connection); });
    thread_set_clientid(0);
}

// Clients a loop takes from a listener in one turn: enough that a burst of
// thousands is taken within a few turns (a turn of a busy loop runs its
// ready workers first), few enough that the listener does not hold the loop.
constexpr int ACCEPTS_PER_TURN = 128;

// A listener is ready on this loop: take the clients waiting on it, a
// bounded number per turn.
void accept_ready(const ListenerSocket &listener) {
    for (int taken = 0; taken < ACCEPTS_PER_TURN; taken++) {
        CONNECTION_T *connection = net_accept_on(listener);
        if (!connection) return;
        connection->client_id = connection_number();
        admit_connection(connection);
    }
}

// The drain: the clients the kernel has queued on a listener the loops no
// longer watch are served rather than reset when it closes (for a proxy
// that chose this one as a member of its array, they are requests sent).
// Bounded by the listen queue.
void accept_queued(const ListenerSocket &listener) {
    for (;;) {
        CONNECTION_T *connection = net_accept_on(listener);
        if (!connection) return;
        connection->client_id = connection_number();
        add_new_connection(connection);
    }
}

// Watches every listener from `loop` (on the loop's thread).
void watch_listeners(EventLoop *loop) {
    for (const ListenerSocket &listener : net_listeners()) {
        // EPOLLEXCLUSIVE: a new client wakes one loop, not all of them.
        if (!loop->watch_callback(
                listener.fd, EPOLLIN, [listener](uint32_t) { accept_ready(listener); }, true))
            putlog(LOG_ERRORS | LOG_NETWORK, "[system: epoll_ctl:%d:%s], in %s, port %d", errno,
                   strerror(errno), "loops_start", listener.port);
    }
}

}  // namespace

void loops_start(int count) {
    count = std::clamp(count, 1, MAX_EVENT_LOOPS);
    // A busy loop writes the log records of a round in one go rather than
    // one write each.
    log_batch_rounds();
    for (int i = 0; i < count; i++) {
        EventLoop *loop;
        try {
            loop = new EventLoop(max_opt_stack);
        } catch (const std::system_error &error) {
            putlog(LOG_ERRORS, "[system: %s], in %s, failed to start event loop %d", error.what(),
                   "loops_start", i);
            if (i == 0) QV_FATAL();
            break;
        }
        loop->post([loop] { watch_listeners(loop); });
        if (i > 0 &&
            thread_create_internal("loop " + std::to_string(i), [loop] { loop->run(); }) == -1) {
            delete loop;
            break;
        }
        event_loops.push_back(loop);
    }
    putlog(LOG_NETWORK, "event loops: %zu", event_loops.size());
    if (thread_create_internal("watchdog", loops_watch) == -1)
        putlog(LOG_ERRORS, "cannot start the loop watchdog");
}

namespace {

// What a loop's heartbeat says it runs, for the watchdog's line.
std::string loop_work_text(const LoopHeartbeat &beat) {
    switch (beat.work) {
        case LoopWork::Fiber: {
            if (beat.fiber_tag == 0) return "a fiber";
            thread_slot_t &slot = threads[beat.fiber_tag - 1];
            std::lock_guard guard(slot.info_lock);
            return "the worker of client " + std::to_string(slot.client_id) + ", " +
                   (slot.url.empty() ? std::string("-") : slot.url);
        }
        case LoopWork::Callback:
            return "a descriptor callback (listener or client pool)";
        case LoopWork::Posted:
            return "work posted to it";
        case LoopWork::RoundEnd:
            return "the end of a round (log records)";
        case LoopWork::Waiting:
            break;
    }
    return "nothing";
}

}  // namespace

void loops_watch() {
    // The piece of work of each loop reported last: one line per stall.
    std::vector<int64_t> reported(MAX_EVENT_LOOPS, 0);
    for (;;) {
        p_sleep_ms(static_cast<int>(LOOP_WATCH_INTERVAL.count()));
        for (int i = 0; i < loops_count(); i++) {
            LoopHeartbeat beat = event_loops[i]->heartbeat();
            if (beat.work == LoopWork::Waiting || beat.busy_for < LOOP_STALL_LIMIT ||
                reported[i] == beat.since_ns)
                continue;
            reported[i] = beat.since_ns;
            putlog(LOG_ERRORS,
                   "stall: loop %d has run %s for %lld ms without returning to its loop", i,
                   loop_work_text(beat).c_str(), static_cast<long long>(beat.busy_for.count()));
        }
    }
}

void worker_stall(std::chrono::milliseconds ran_for) {
    std::string url;
    int index = current_slot();
    if (index >= 0) {
        std::lock_guard guard(threads[index].info_lock);
        url = threads[index].url;
    }
    putlog(LOG_ERRORS, "stall: worker ran %lld ms without yielding, client %u, %s",
           static_cast<long long>(ran_for.count()), log_clientid(),
           url.empty() ? "-" : url.c_str());
}

int loops_count() {
    return static_cast<int>(event_loops.size());
}

namespace {

std::atomic<bool> draining{false};
// Set once the drain has found no request in progress: a client handed over
// later is closed instead of served, as the process is about to end.
std::atomic<bool> drain_over{false};
std::atomic<int> requests_in_stage{0};
// Clients handed to a worker whose request has not reached the request
// stage yet: the pool's hand-over, a deferred client, a worker's next
// request on a kept connection. Their answers may begin before the drain
// ends. Changed and read in sequentially consistent order against
// `drain_over` and `requests_in_stage`.
std::atomic<int> requests_handed_over{0};

}  // namespace

void threads_drain_begin() {
    draining.store(true, std::memory_order_relaxed);
}

bool threads_draining() {
    return draining.load(std::memory_order_relaxed);
}

void threads_drain_reset() {
    draining = false;
    drain_over = false;
}

bool request_handover_begin(CONNECTION_T *connection) {
    if (!std::exchange(connection->handed_over, true)) requests_handed_over++;
    // Read after the count: either the drain sees this client, or this
    // client sees that the drain ended.
    if (!drain_over) return true;
    request_handover_end(connection);
    return false;
}

void request_handover_end(CONNECTION_T *connection) {
    if (std::exchange(connection->handed_over, false)) requests_handed_over--;
}

void request_stage_enter(CONNECTION_T *connection) {
    // Counted in the stage before the hand-over count drops, so that the
    // sum never passes through 0 (requests_in_progress reads in the other
    // order).
    requests_in_stage++;
    request_handover_end(connection);
}

void request_stage_leave() {
    requests_in_stage--;
}

int requests_in_progress() {
    int handed_over = requests_handed_over;
    return handed_over + requests_in_stage;
}

int threads_drain_wait(std::chrono::steady_clock::time_point deadline) {
    auto wait_for_none = [deadline] {
        while (requests_in_progress() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    wait_for_none();
    // A hand-over that counted itself before this sees no end and is waited
    // for; one after it closes its client.
    drain_over = true;
    wait_for_none();
    return requests_in_progress();
}

bool loops_run_everywhere(const std::function<void(EventLoop *)> &work,
                          std::chrono::milliseconds limit) {
    // Shared with the posted jobs: a waiter that gives up leaves it to them.
    struct Round {
        std::mutex lock;
        std::condition_variable done;
        size_t left = 0;
    };
    auto round = std::make_shared<Round>();
    std::vector<EventLoop *> loops(event_loops.begin(), event_loops.end());
    round->left = loops.size();
    for (EventLoop *loop : loops) {
        auto finish = [round] {
            std::lock_guard guard(round->lock);
            if (--round->left == 0) round->done.notify_all();
        };
        if (loop == EventLoop::current()) {
            work(loop);
            finish();
            continue;
        }
        loop->post([loop, work, finish] {
            work(loop);
            finish();
        });
    }
    std::unique_lock guard(round->lock);
    return round->done.wait_for(guard, limit, [&] { return round->left == 0; });
}

void loops_stop_listening() {
    std::vector<ListenerSocket> listeners = net_listeners();
    if (!loops_run_everywhere(
            [listeners](EventLoop *loop) {
                for (const ListenerSocket &listener : listeners)
                    loop->unwatch_callback(listener.fd);
            },
            LOOP_SETTLE_LIMIT)) {
        putlog(LOG_ERRORS, "an event loop did not stop watching the listeners in time");
        return;
    }
    // Then one loop serves the clients queued on each listener and closes it
    // at once: a client that connects in between is reset, so the time
    // between the two is one system call.
    if (!loops_run_everywhere(
            [listeners](EventLoop *loop) {
                if (loop != loop_at(0)) return;
                for (const ListenerSocket &listener : listeners) {
                    accept_queued(listener);
                    net_listen_close(listener.fd);
                }
            },
            LOOP_SETTLE_LIMIT))
        putlog(LOG_ERRORS, "an event loop did not serve the listen queues in time");
}

EventLoop *loop_at(int index) {
    return index >= 0 && index < loops_count() ? event_loops[index] : nullptr;
}

void loops_run_main() {
    QV_ASSERT(!event_loops.empty());
    EventLoop *loop = event_loops[0];
    for (;;) loop->run();
}

void loop_requests_bound_set(size_t requests, int age_ms) {
    request_bound.requests = requests;
    request_bound.age_ms = age_ms;
}

void threads_memory_release(void *) {
    if (threads_ended.exchange(false, std::memory_order_relaxed)) malloc_trim(0);
}

void rusage_update() {
    if (!global) return;
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return;
    std::lock_guard guard(global->lock);
    global->utime_sec += usage.ru_utime.tv_sec;
    global->utime_usec += usage.ru_utime.tv_usec;
    if (global->utime_usec >= 1000000) {
        global->utime_sec += global->utime_usec / 1000000;
        global->utime_usec %= 1000000;
    }
    global->stime_sec += usage.ru_stime.tv_sec;
    global->stime_usec += usage.ru_stime.tv_usec;
    if (global->stime_usec >= 1000000) {
        global->stime_sec += global->stime_usec / 1000000;
        global->stime_usec %= 1000000;
    }
    global->minflt += usage.ru_minflt;
    global->majflt += usage.ru_majflt;
}
