// The event loop: ready fibers, descriptor interest, deadlines and posted work.
#include "util/eventloop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "util/clock.h"
#include "util/fatal.h"
#include "util/wait.h"

namespace {

// A wait hands epoll's events back as poll's: the bits are the same.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR &&
              EPOLLHUP == POLLHUP && EPOLLPRI == POLLPRI && EPOLLRDHUP == POLLRDHUP);

thread_local EventLoop *tl_loop = nullptr;
std::atomic<void (*)()> round_end_hook{nullptr};

void round_end() {
    if (auto hook = round_end_hook.load(std::memory_order_relaxed)) hook();
}

// Makes `loop` the current loop of the thread for a scope.
class LoopScope {
  public:
    explicit LoopScope(EventLoop *loop) : previous_(tl_loop) { tl_loop = loop; }
    ~LoopScope() { tl_loop = previous_; }

  private:
    EventLoop *previous_;
};

// The readiness of `fds` right now, as poll reports it.
int poll_now(struct pollfd *fds, nfds_t count) {
    if (count == 0) return 0;
    for (;;) {
        int ready = ::poll(fds, count, 0);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

// The kept descriptors by number: whether the descriptor is kept now, a
// generation that each announced close moves on (a loop's registration is
// good for the generation it was made for only), and the serial of the loop
// that has it registered (0: none). Chunks are made on first use and live
// until the process ends.
struct KeptFd {
    std::atomic<bool> kept{false};
    std::atomic<uint32_t> generation{0};
    std::atomic<uint32_t> owner{0};
};
constexpr int kKeptChunk = 4096;
constexpr int kKeptChunks = 1024;
std::atomic<KeptFd *> kept_chunks[kKeptChunks];

KeptFd *kept_slot(int fd, bool make) {
    if (fd < 0 || fd >= kKeptChunk * kKeptChunks) return nullptr;
    std::atomic<KeptFd *> &chunk = kept_chunks[fd / kKeptChunk];
    KeptFd *slots = chunk.load(std::memory_order_acquire);
    if (!slots && make) {
        auto *made = new KeptFd[kKeptChunk];
        if (chunk.compare_exchange_strong(slots, made, std::memory_order_acq_rel)) {
            slots = made;
        } else {
            delete[] made;
        }
    }
    return slots ? &slots[fd % kKeptChunk] : nullptr;
}

// A kept registration watches every event, edge-triggered; its epoll data
// carries the descriptor, the generation and a mark (one-shot registrations,
// callbacks and the wake descriptor carry the descriptor alone).
constexpr uint32_t kKeptEvents = EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLRDHUP;
constexpr uint64_t kKeptMark = uint64_t{1} << 63;
constexpr uint32_t kGenerationMask = 0x7fffffff;

uint64_t kept_data(int fd, uint32_t generation) {
    return kKeptMark | (uint64_t{generation & kGenerationMask} << 32) | static_cast<uint32_t>(fd);
}

// The epoll descriptors of the loops alive, by serial: a loop that takes a
// kept descriptor removes it from the loop that had it.
std::mutex live_loops_lock;
std::unordered_map<uint32_t, int> &live_loops() {
    static auto *loops = new std::unordered_map<uint32_t, int>;
    return *loops;
}
std::atomic<uint32_t> next_loop_serial{1};

// The unclaimed events that tell a wait for `events` to look before it
// parks. The peer's end of the stream counts for input: it lasts (every
// later read finds it) but comes as one edge, so a read that took the last
// bytes before it, and cleared the input's mark, must not hide it.
uint32_t looked_for(uint32_t events) {
    return events | EPOLLERR | EPOLLHUP | (events & EPOLLIN ? EPOLLRDHUP : 0u);
}

// Milliseconds until `deadline`, rounded up so a wake never comes early.
int ms_until(std::chrono::steady_clock::time_point deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
}

}  // namespace

// One fiber's descriptor and timer registrations for one park; removed when
// the wait ends, whether it returns or unwinds.
class EventLoop::Waiting {
  public:
    Waiting(EventLoop &loop, Fiber *fiber, size_t count) : loop_(loop), fiber_(fiber) {
        // The loop keeps pointers to the fired events: no reallocation.
        if (count > kInline) {
            more_.resize(count);
            fds_ = more_.data();
        }
    }
    ~Waiting() {
        for (size_t i = 0; i < used_; i++) loop_.unwatch_fd(fds_[i].first, fiber_);
        if (timer_) {
            auto node = loop_.timers_.extract(*timer_);
            if (loop_.spare_timers_.size() < kSpareTimers)
                loop_.spare_timers_.push_back(std::move(node));
        }
    }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;

    bool watch(int fd, uint32_t events, bool &must_look) {
        fds_[used_] = {fd, 0};
        if (!loop_.watch_fd(fd, {fiber_, events, &fds_[used_].second}, must_look)) return false;
        used_++;
        return true;
    }
    void arm(Clock::time_point deadline) {
        if (loop_.spare_timers_.empty()) {
            timer_ = loop_.timers_.emplace(deadline, fiber_);
            return;
        }
        auto node = std::move(loop_.spare_timers_.back());
        loop_.spare_timers_.pop_back();
        node.key() = deadline;
        node.mapped() = fiber_;
        timer_ = loop_.timers_.insert(std::move(node));
    }
    // The events epoll reported for `fd` during the park.
    uint32_t fired(int fd) const {
        uint32_t events = 0;
        for (size_t i = 0; i < used_; i++)
            if (fds_[i].first == fd) events |= fds_[i].second;
        return events;
    }

  private:
    // A wait is on one descriptor or two (a tunnel's ends) nearly always.
    static constexpr size_t kInline = 2;
    static constexpr size_t kSpareTimers = 64;
    EventLoop &loop_;
    Fiber *fiber_;
    std::pair<int, uint32_t> inline_[kInline];
    std::vector<std::pair<int, uint32_t>> more_;
    std::pair<int, uint32_t> *fds_ = inline_;
    size_t used_ = 0;
    std::optional<Timers::iterator> timer_;
};

EventLoop::EventLoop(size_t stack_size)
    : stacks_(stack_size), serial_(next_loop_serial.fetch_add(1, std::memory_order_relaxed)) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = wake_fd_;
    if (wake_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) {
        int saved = errno;
        if (wake_fd_ >= 0) close(wake_fd_);
        close(epoll_fd_);
        throw std::system_error(saved, std::system_category(), "eventfd");
    }
    std::lock_guard<std::mutex> lock(live_loops_lock);
    live_loops()[serial_] = epoll_fd_;
}

EventLoop::~EventLoop() {
    {
        LoopScope scope(this);
        cancel_all();
        while (!fibers_.empty()) turn(true);
        run_posted();
        round_end();
    }
    {
        std::lock_guard<std::mutex> lock(live_loops_lock);
        live_loops().erase(serial_);
    }
    close(wake_fd_);
    close(epoll_fd_);
}

EventLoop *EventLoop::current() {
    return tl_loop;
}

bool EventLoop::spawn(std::function<void()> fn, uint64_t tag) {
    if (tl_loop != this) {
        post([this, fn = std::move(fn), tag]() mutable { spawn(std::move(fn), tag); });
        return true;
    }
    if (cancelling_) {
        errno = ECANCELED;
        return false;
    }
    std::unique_ptr<Fiber> fiber = Fiber::create(stacks_, std::move(fn), this);
    if (!fiber) return false;
    fiber->set_tag(tag);
    Fiber *raw = fiber.get();
    fibers_.emplace(raw, std::move(fiber));
    fiber_count_.store(fibers_.size(), std::memory_order_relaxed);
    ready_.push_back(raw);
    return true;
}

void EventLoop::post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    posted_.push_back(std::move(fn));
    if (wake_pending_.load(std::memory_order_relaxed)) return;
    wake_pending_.store(true, std::memory_order_release);
    // Written under the lock: once the loop can take `fn`, the poster is done
    // with the loop, which may then end and close the descriptor. The write
    // never blocks; only a counter overflow could refuse it, and then a wake
    // is pending anyway.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
}

void EventLoop::set_round_end(void (*hook)()) {
    round_end_hook.store(hook, std::memory_order_relaxed);
}

void EventLoop::run() {
    LoopScope scope(this);
    stop_requested_ = false;
    while (!stop_requested_) turn(false);
    round_end();
}

void EventLoop::run_until_idle() {
    LoopScope scope(this);
    stop_requested_ = false;
    for (;;) {
        bool posted;
        {
            std::lock_guard<std::mutex> lock(posted_mutex_);
            posted = !posted_.empty();
        }
        if (stop_requested_ || (fibers_.empty() && !posted)) {
            round_end();
            return;
        }
        turn(true);
    }
}

void EventLoop::stop() {
    post([this] { stop_requested_ = true; });
}

// One round: posted work, due timers, the fibers that are ready, then the
// wait for descriptors until the next deadline (or none when `until_idle` and
// no fiber is left).
void EventLoop::turn(bool until_idle) {
    beat(LoopWork::Posted);
    run_posted();
    fire_timers();
    ready_depth_.store(ready_.size(), std::memory_order_relaxed);
    run_ready();
    beat(LoopWork::RoundEnd);
    round_end();
    beat(LoopWork::Waiting);
    if (stop_requested_) return;
    int timeout = -1;
    if (!ready_.empty() || (until_idle && fibers_.empty())) {
        timeout = 0;
    } else if (!timers_.empty()) {
        timeout = ms_until(timers_.begin()->first);
    }
    struct epoll_event events[128];
    int count = epoll_wait(epoll_fd_, events, 128, timeout);
    if (count < 0) count = 0;  // EINTR: the next round looks again
    for (int i = 0; i < count; i++) dispatch(events[i]);
    fire_timers();
}

void EventLoop::dispatch(const struct epoll_event &event) {
    if (event.data.u64 & kKeptMark) {
        kept_event(static_cast<int>(static_cast<uint32_t>(event.data.u64)),
                   static_cast<uint32_t>(event.data.u64 >> 32) & kGenerationMask, event.events);
        return;
    }
    int fd = event.data.fd;
    if (fd == wake_fd_) {
        uint64_t value;
        [[maybe_unused]] ssize_t got = read(wake_fd_, &value, sizeof value);
        return;
    }
    if (callbacks_.count(fd)) {
        run_callback(fd, event.events);
        return;
    }
    auto watch = watches_.find(fd);
    if (watch == watches_.end() || watch->second.kept) return;
    watch->second.armed = false;
    bool still_waiting = false;
    for (Waiter &waiter : watch->second.waiters) {
        if (event.events & (waiter.events | EPOLLERR | EPOLLHUP)) {
            *waiter.fired |= event.events;
            make_ready(waiter.fiber);
        } else {
            still_waiting = still_waiting || waiter.fiber->park() != Fiber::Park::None;
        }
    }
    if (still_waiting) update_fd(fd, watch->second);
}

void EventLoop::kept_event(int fd, uint32_t generation, uint32_t happened) {
    auto found = watches_.find(fd);
    // An event of a registration made for a descriptor closed since (its
    // file lived on in another process a while): nobody waits for it.
    if (found == watches_.end() || !found->second.kept ||
        (found->second.generation & kGenerationMask) != generation)
        return;
    FdWatch &watch = found->second;
    for (Waiter &waiter : watch.waiters) {
        if (happened & (waiter.events | EPOLLERR | EPOLLHUP)) {
            *waiter.fired |= happened;
            make_ready(waiter.fiber);
        }
    }
    // Kept until a read or write shows them gone: a woken fiber may leave
    // part of the input unread, and an event for nobody may be of data a
    // read without a wait has taken already.
    watch.unclaimed |= happened;
    if (happened & (watch.callback_events | EPOLLERR | EPOLLHUP) && watch.callback_events)
        run_callback(fd, happened);
}

void EventLoop::run_callback(int fd, uint32_t events) {
    auto callback = callbacks_.find(fd);
    if (callback == callbacks_.end()) return;
    // Held here: the callback may unwatch itself.
    std::shared_ptr<std::function<void(uint32_t)>> on_ready = callback->second;
    beat(LoopWork::Callback);
    (*on_ready)(events);
    beat(LoopWork::Waiting);
}

void EventLoop::emptied(int fd, uint32_t events) {
    auto found = watches_.find(fd);
    if (found != watches_.end()) found->second.unclaimed &= ~events;
}

bool EventLoop::quiet(int fd, uint32_t events) const {
    auto found = watches_.find(fd);
    if (found == watches_.end() || !found->second.kept || !found->second.in_epoll) return false;
    const FdWatch &watch = found->second;
    KeptFd *slot = kept_slot(fd, false);
    return slot && slot->kept.load(std::memory_order_acquire) &&
           slot->generation.load(std::memory_order_acquire) == watch.generation &&
           slot->owner.load(std::memory_order_acquire) == serial_ &&
           !(watch.unclaimed & looked_for(events));
}

void EventLoop::run_ready() {
    // Only the fibers ready now: one that yields runs again after the
    // descriptors had their turn.
    for (size_t batch = ready_.size(); batch > 0 && !ready_.empty(); batch--) {
        Fiber *fiber = ready_.front();
        ready_.pop_front();
        round_left_ = std::min(batch - 1, ready_.size());
        std::exception_ptr error;
        beat(LoopWork::Fiber, fiber->tag());
        try {
            fiber->resume();
        } catch (...) {
            error = std::current_exception();
        }
        if (fiber->finished()) {
            fibers_.erase(fiber);
            // Counted when it ends: an idle loop would otherwise show the
            // fibers of its last round as alive until its next turn.
            fiber_count_.store(fibers_.size(), std::memory_order_relaxed);
        }
        if (error) {
            round_left_ = 0;
            std::rethrow_exception(error);
        }
    }
    round_left_ = 0;
    beat(LoopWork::Waiting);
}

void EventLoop::beat(LoopWork work, uint64_t fiber_tag) {
    // The coarse clock: a beat is taken at every fiber switch, and the
    // watch over the beats reports a second or more.
    int64_t now = work == LoopWork::Waiting ? 0 : steady_coarse_now().time_since_epoch().count();
    // The start first: a watchdog that sees the new work sees its time.
    beat_since_ns_.store(now, std::memory_order_relaxed);
    beat_tag_.store(fiber_tag, std::memory_order_relaxed);
    beat_work_.store(static_cast<int>(work), std::memory_order_release);
}

LoopHeartbeat EventLoop::heartbeat() const {
    LoopHeartbeat beat;
    beat.work = static_cast<LoopWork>(beat_work_.load(std::memory_order_acquire));
    beat.since_ns = beat_since_ns_.load(std::memory_order_relaxed);
    beat.fiber_tag = beat_tag_.load(std::memory_order_relaxed);
    if (beat.work == LoopWork::Waiting || beat.since_ns == 0) {
        beat.work = LoopWork::Waiting;
        return beat;
    }
    Clock::duration elapsed = Clock::now().time_since_epoch() - Clock::duration(beat.since_ns);
    beat.busy_for = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
    return beat;
}

void EventLoop::run_posted() {
    // Work posted before a wake is seen here by the next turn: the wake
    // write follows the flag, and the loop reads the flag after it woke.
    if (!wake_pending_.load(std::memory_order_acquire)) return;
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(posted_mutex_);
        batch.swap(posted_);
        wake_pending_.store(false, std::memory_order_relaxed);
    }
    for (auto &fn : batch) fn();
}

void EventLoop::fire_timers() {
    // Entries stay until their wait ends; a fiber already made ready is
    // left alone by make_ready.
    if (timers_.empty()) return;
    auto now = Clock::now();
    for (auto it = timers_.begin(); it != timers_.end() && it->first <= now; ++it)
        make_ready(it->second);
}

void EventLoop::make_ready(Fiber *fiber) {
    if (fiber->park() == Fiber::Park::None) return;
    fiber->park() = Fiber::Park::None;
    ready_.push_back(fiber);
}

void EventLoop::wake(Fiber *fiber) {
    // A wake may come for a fiber that has ended since it was asked for
    // (wait queues post theirs from other threads).
    if (fibers_.count(fiber)) make_ready(fiber);
}

void EventLoop::park(bool cancellable) {
    Fiber *self = Fiber::current();
    QV_ASSERT(self != nullptr && self->loop() == this);
    self->park() = cancellable ? Fiber::Park::ParkedCancellable : Fiber::Park::Parked;
    try {
        Fiber::suspend(cancellable);
    } catch (...) {
        self->park() = Fiber::Park::None;
        throw;
    }
    // Still parked when the suspension returned at once (cancelled while
    // unwinding).
    self->park() = Fiber::Park::None;
}

void EventLoop::park_until_woken() {
    park(false);
}

void EventLoop::park_for(int timeout_ms) {
    wait_guard();
    Fiber *self = Fiber::current();
    QV_ASSERT(self != nullptr && self->loop() == this);
    if (self->cancelled() && std::uncaught_exceptions() > 0) return;
    Waiting waiting(*this, self, 0);
    if (timeout_ms >= 0) waiting.arm(Clock::now() + std::chrono::milliseconds(timeout_ms));
    park(true);
}

void EventLoop::cancel_all() {
    cancelling_ = true;
    for (auto &[raw, fiber] : fibers_) fiber->cancel();
    std::vector<Fiber *> to_wake;
    for (auto &[raw, fiber] : fibers_)
        if (fiber->park() == Fiber::Park::ParkedCancellable) to_wake.push_back(raw);
    for (Fiber *fiber : to_wake) make_ready(fiber);
}

bool EventLoop::watch_callback(int fd, uint32_t events, std::function<void(uint32_t)> on_ready,
                               bool exclusive) {
    KeptFd *kept = exclusive ? nullptr : kept_slot(fd, false);
    if (kept && kept->kept.load(std::memory_order_acquire))
        return watch_kept_callback(fd, events, std::move(on_ready));
    if (auto left = watches_.find(fd); left != watches_.end()) {
        if (!left->second.waiters.empty()) {
            errno = EEXIST;
            return false;
        }
        // A registration kept from an earlier wait on this descriptor.
        if (left->second.in_epoll) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        watches_.erase(left);
    }
    if (callbacks_.count(fd)) {
        errno = EEXIST;
        return false;
    }
    // Kept by another loop: that loop would be woken by every event of it.
    if (KeptFd *slot = kept_slot(fd, false)) {
        uint32_t previous = slot->owner.exchange(0, std::memory_order_acq_rel);
        if (previous != 0 && previous != serial_) {
            std::lock_guard<std::mutex> lock(live_loops_lock);
            if (auto other = live_loops().find(previous); other != live_loops().end())
                epoll_ctl(other->second, EPOLL_CTL_DEL, fd, nullptr);
        }
    }
    struct epoll_event event = {};
    event.events = events | (exclusive ? static_cast<uint32_t>(EPOLLEXCLUSIVE) : 0u);
    event.data.fd = fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    callbacks_.emplace(fd, std::make_shared<std::function<void(uint32_t)>>(std::move(on_ready)));
    return true;
}

bool EventLoop::watch_kept_callback(int fd, uint32_t events,
                                    std::function<void(uint32_t)> on_ready) {
    KeptFd &kept = *kept_slot(fd, false);
    FdWatch &watch = watches_[fd];
    if (!watch.waiters.empty() || callbacks_.count(fd)) {
        errno = EEXIST;
        return false;
    }
    uint32_t generation = kept.generation.load(std::memory_order_acquire);
    bool current = watch.kept && watch.in_epoll && watch.generation == generation &&
                   kept.owner.load(std::memory_order_acquire) == serial_;
    if (!current && !keep_fd(fd, watch, generation)) return false;
    auto callback = std::make_shared<std::function<void(uint32_t)>>(std::move(on_ready));
    callbacks_.emplace(fd, callback);
    watch.callback_events = events;
    // What epoll reported before has had its edge: the callback hears of it
    // at the next turn, if it is still watching then.
    if (watch.unclaimed & (events | EPOLLERR | EPOLLHUP))
        post([this, fd, callback] {
            auto found = callbacks_.find(fd);
            auto watched = watches_.find(fd);
            if (found == callbacks_.end() || found->second != callback || watched == watches_.end())
                return;
            uint32_t pending =
                watched->second.unclaimed & (watched->second.callback_events | EPOLLERR | EPOLLHUP);
            if (pending) run_callback(fd, pending);
        });
    return true;
}

void EventLoop::unwatch_callback(int fd) {
    if (callbacks_.erase(fd) == 0) return;
    // A kept registration stays for the descriptor's next wait.
    if (auto watched = watches_.find(fd);
        watched != watches_.end() && watched->second.callback_events) {
        watched->second.callback_events = 0;
        return;
    }
    // The descriptor may be closed already, which removed it from epoll.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::FdWatch &EventLoop::FdWatches::operator[](int fd) {
    QV_ASSERT(fd >= 0);  // callers skip the numbers poll would skip
    size_t block = static_cast<size_t>(fd) / kBlock;
    if (block >= blocks_.size()) blocks_.resize(block + 1);
    if (!blocks_[block]) {
        blocks_[block] = std::make_unique<Block>();
        for (Entry &entry : *blocks_[block]) entry.first = -1;
    }
    Entry &entry = (*blocks_[block])[static_cast<size_t>(fd) % kBlock];
    entry.first = fd;
    return entry.second;
}

bool EventLoop::watch_fd(int fd, const Waiter &waiter, bool &must_look) {
    FdWatch &watch = watches_[fd];
    KeptFd *slot = kept_slot(fd, false);
    if (slot && slot->kept.load(std::memory_order_acquire)) {
        uint32_t generation = slot->generation.load(std::memory_order_acquire);
        bool current = watch.kept && watch.in_epoll && watch.generation == generation &&
                       slot->owner.load(std::memory_order_acquire) == serial_;
        if (!current && !keep_fd(fd, watch, generation)) return false;
        if (watch.unclaimed & looked_for(waiter.events)) must_look = true;
        watch.waiters.push_back(waiter);
        return true;
    }
    // The number now names a descriptor that is not kept: one-shot again
    // (the update finds the old registration gone with its descriptor).
    watch.kept = false;
    watch.waiters.push_back(waiter);
    if (update_fd(fd, watch)) return true;
    watch.waiters.pop_back();
    if (!watch.waiters.empty()) update_fd(fd, watch);
    return false;
}

bool EventLoop::keep_fd(int fd, FdWatch &watch, uint32_t generation) {
    KeptFd *slot = kept_slot(fd, false);
    uint32_t previous = slot->owner.exchange(serial_, std::memory_order_acq_rel);
    if (previous != 0 && previous != serial_) {
        // Taken from another loop (a pooled upstream socket): that loop
        // would otherwise be woken by every event of a socket it no longer
        // serves. It finds its record stale by the owner.
        std::lock_guard<std::mutex> lock(live_loops_lock);
        if (auto other = live_loops().find(previous); other != live_loops().end())
            epoll_ctl(other->second, EPOLL_CTL_DEL, fd, nullptr);
    }
    struct epoll_event event = {};
    event.events = kKeptEvents | EPOLLET;
    event.data.u64 = kept_data(fd, generation);
    // Registered already when a one-shot registration of this descriptor
    // is left from before it was kept. Either way epoll reports at once what
    // is ready now, so nothing said before matters.
    int result = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
    if (result != 0 && errno == EEXIST) result = epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event);
    watch.unclaimed = 0;
    if (result != 0) {
        uint32_t mine = serial_;
        slot->owner.compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
        watch.in_epoll = watch.armed = watch.kept = false;
        return false;
    }
    watch.in_epoll = watch.armed = watch.kept = true;
    watch.generation = generation;
    watch.events = kKeptEvents;
    return true;
}

void EventLoop::unwatch_fd(int fd, Fiber *fiber) {
    auto found = watches_.find(fd);
    if (found == watches_.end()) return;
    auto &waiters = found->second.waiters;
    auto mine = std::find_if(waiters.begin(), waiters.end(),
                             [fiber](const Waiter &waiter) { return waiter.fiber == fiber; });
    if (mine != waiters.end()) waiters.erase(mine);
    if (found->second.kept) return;
    // The last waiter leaves the registration as it is: disarmed, or armed
    // for one event that will find nobody waiting and disarm it.
    if (!waiters.empty()) update_fd(fd, found->second);
}

bool EventLoop::update_fd(int fd, FdWatch &watch) {
    uint32_t wanted = 0;
    for (const Waiter &waiter : watch.waiters) wanted |= waiter.events;
    // Armed for another fiber waiting now: nothing to do. Otherwise re-armed
    // even when it looks armed, as the descriptor may have been closed since
    // the last wait (which removed it from epoll) and its number reused.
    if (watch.in_epoll && watch.armed && wanted == watch.events && watch.waiters.size() > 1)
        return true;
    struct epoll_event event = {};
    event.events = wanted | EPOLLONESHOT;
    event.data.fd = fd;
    int op = watch.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int result = epoll_ctl(epoll_fd_, op, fd, &event);
    // The descriptor was closed (which removed it from epoll) and its number
    // reused since it was registered, or it is registered still.
    if (result != 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
        result = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
    else if (result != 0 && op == EPOLL_CTL_ADD && errno == EEXIST)
        result = epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event);
    if (result != 0) {
        watch.in_epoll = false;
        watch.armed = false;
        return false;
    }
    watch.in_epoll = true;
    watch.armed = true;
    watch.events = wanted;
    return true;
}

int EventLoop::park_on_fds(struct pollfd *fds, nfds_t count, int timeout_ms, bool look_first) {
    wait_guard();
    // A look first: data that streams in is usually there already, and a
    // park would cost a turn of the loop.
    if (look_first || timeout_ms == 0) {
        int ready_now = poll_now(fds, count);
        if (ready_now != 0 || timeout_ms == 0) return ready_now;
        looked_at(fds, count);
    }
    Fiber *self = Fiber::current();
    std::optional<Clock::time_point> deadline;
    if (timeout_ms > 0) deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // After a park the events come from epoll, not from another look.
    for (;;) {
        if (self->cancelled() && std::uncaught_exceptions() > 0) {
            errno = ECANCELED;
            return -1;
        }
        Waiting waiting(*this, self, count);
        bool watched = true;
        bool must_look = false;
        for (nfds_t i = 0; i < count && watched; i++)
            if (fds[i].fd >= 0) watched = waiting.watch(fds[i].fd, fds[i].events, must_look);
        if (!watched) {
            // A descriptor epoll will not take (a closed one, or out of
            // watches): poll answers for it; otherwise look again after the
            // other fibers had their turn.
            int ready = poll_now(fds, count);
            if (ready != 0) return ready;
            if (deadline && Clock::now() >= *deadline) return 0;
            yield();
            continue;
        }
        if (must_look) {
            // Epoll spoke of a kept descriptor while nobody waited, or
            // woke a wait whose fiber may have left input unread: the
            // kernel says whether that still holds.
            int ready = poll_now(fds, count);
            if (ready != 0) return ready;
            looked_at(fds, count);
        }
        if (deadline) waiting.arm(*deadline);
        park(true);
        int ready = 0;
        for (nfds_t i = 0; i < count; i++) {
            if (fds[i].fd < 0) {
                fds[i].revents = 0;
                continue;
            }
            uint32_t fired = waiting.fired(fds[i].fd);
            fds[i].revents = static_cast<short>(
                fired & (static_cast<uint32_t>(fds[i].events) | EPOLLERR | EPOLLHUP));
            if (fds[i].revents) ready++;
        }
        if (ready > 0) return ready;
        if (deadline && Clock::now() >= *deadline) return 0;
    }
}

void EventLoop::looked_at(const struct pollfd *fds, nfds_t count) {
    for (nfds_t i = 0; i < count; i++)
        if (fds[i].fd >= 0 && fds[i].revents == 0)
            emptied(fds[i].fd, static_cast<uint32_t>(fds[i].events) | EPOLLERR | EPOLLHUP);
}

void EventLoop::sleep_ms(int ms) {
    park_on_fds(nullptr, 0, std::max(ms, 0));
}

void EventLoop::yield() {
    wait_guard();
    Fiber *self = Fiber::current();
    QV_ASSERT(self != nullptr && self->loop() == this);
    if (!self->cancelled()) ready_.push_back(self);
    Fiber::suspend(true);
}

namespace {

EventLoop *loop_of_running_fiber() {
    Fiber *fiber = Fiber::current();
    return fiber ? fiber->loop() : nullptr;
}

}  // namespace

bool on_event_loop() {
    return tl_loop != nullptr;
}

void wait_fd_kept(int fd) {
    if (KeptFd *slot = kept_slot(fd, true)) slot->kept.store(true, std::memory_order_release);
}

void wait_fd_emptied(int fd, short events) {
    if (tl_loop) tl_loop->emptied(fd, static_cast<uint16_t>(events));
}

bool wait_fd_quiet(int fd, short events) {
    return tl_loop && tl_loop->quiet(fd, static_cast<uint16_t>(events));
}

bool wait_fd_kept_here(int fd) {
    KeptFd *slot = kept_slot(fd, false);
    return tl_loop && slot && slot->kept.load(std::memory_order_acquire) &&
           slot->owner.load(std::memory_order_acquire) == tl_loop->serial();
}

void wait_fd_closing(int fd) {
    KeptFd *slot = kept_slot(fd, false);
    if (!slot || !slot->kept.load(std::memory_order_acquire)) return;
    // The kernel drops the registrations with the descriptor; the loops
    // learn it from the generation.
    slot->kept.store(false, std::memory_order_release);
    slot->owner.store(0, std::memory_order_release);
    slot->generation.fetch_add(1, std::memory_order_acq_rel);
}

int p_poll_drained(struct pollfd *fds, nfds_t count, int timeout_ms) {
    if (EventLoop *loop = loop_of_running_fiber())
        return loop->park_on_fds(fds, count, timeout_ms, false);
    return p_poll(fds, count, timeout_ms);
}

int p_poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
    if (EventLoop *loop = loop_of_running_fiber()) return loop->park_on_fds(fds, count, timeout_ms);
    wait_guard();
    if (timeout_ms < 0) {
        for (;;) {
            int ready = ::poll(fds, count, -1);
            if (ready >= 0 || errno != EINTR) return ready;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int ready = ::poll(fds, count, ms_until(deadline));
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

void p_sleep_ms(int ms) {
    if (EventLoop *loop = loop_of_running_fiber()) return loop->sleep_ms(ms);
    wait_guard();
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void p_yield() {
    if (EventLoop *loop = loop_of_running_fiber()) return loop->yield();
    wait_guard();
    std::this_thread::yield();
}
