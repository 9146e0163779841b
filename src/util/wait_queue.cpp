#include "util/wait_queue.h"

#include <algorithm>
#include <chrono>

#include "util/eventloop.h"
#include "util/fiber.h"
#include "util/wait.h"

uint64_t WaitQueue::ticket() {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

void WaitQueue::forget(Fiber *fiber) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(fibers_, [fiber](const Waiter &waiter) { return waiter.fiber == fiber; });
}

bool WaitQueue::wait(uint64_t ticket, int timeout_ms) {
    wait_guard();
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    Fiber *self = Fiber::current();
    EventLoop *loop = self ? self->loop() : nullptr;
    if (!loop) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto notified = [&] { return generation_ != ticket; };
        if (timeout_ms < 0) {
            threads_.wait(lock, notified);
            return true;
        }
        return threads_.wait_until(lock, deadline, notified);
    }
    // Registered until the wait ends, also when the fiber unwinds.
    struct Registration {
        WaitQueue &queue;
        Fiber *fiber;
        ~Registration() { queue.forget(fiber); }
    } registration{*this, self};
    for (;;) {
        int left = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (generation_ != ticket) return true;
            if (timeout_ms >= 0) {
                auto remaining =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (remaining.count() <= 0) return false;
                left = static_cast<int>(remaining.count());
            }
            if (std::none_of(fibers_.begin(), fibers_.end(),
                             [self](const Waiter &waiter) { return waiter.fiber == self; }))
                fibers_.push_back({self, loop});
        }
        // A wake may also come from elsewhere: the loop looks again.
        loop->park_for(left);
        if (self->cancelled() && std::uncaught_exceptions() > 0) return false;
    }
}

void WaitQueue::notify_all() {
    std::vector<Waiter> woken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation_++;
        woken.swap(fibers_);
    }
    threads_.notify_all();
    EventLoop *here = EventLoop::current();
    for (const Waiter &waiter : woken) {
        // A fiber of this loop is parked now (this code runs instead of it);
        // one of another loop is woken by its own thread. A fiber that has
        // left its wait meanwhile only gets a wake it ignores.
        if (waiter.loop == here)
            waiter.loop->wake(waiter.fiber);
        else
            waiter.loop->post([loop = waiter.loop, fiber = waiter.fiber] { loop->wake(fiber); });
    }
}
