// The program's event loop 0 for tests: started once per test program on a
// thread of its own, so workers run as fibers the way they do in the proxy.
#pragma once

#include <future>
#include <thread>
#include <type_traits>

#include "main/threads.h"
#include "util/eventloop.h"

namespace loop_fixture {

inline EventLoop *test_loop() {
    static EventLoop *loop = [] {
        loops_start(1);
        std::thread([] { loops_run_main(); }).detach();
        return loop_at(0);
    }();
    return loop;
}

// Runs `fn` on the loop's thread (outside any fiber) and returns its result.
template <class Fn>
auto on_loop(Fn fn) -> decltype(fn()) {
    using Result = decltype(fn());
    std::promise<Result> done;
    test_loop()->post([&] {
        if constexpr (std::is_void_v<Result>) {
            fn();
            done.set_value();
        } else {
            done.set_value(fn());
        }
    });
    return done.get_future().get();
}

}  // namespace loop_fixture
