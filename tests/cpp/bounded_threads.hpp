// Threads of a test that must all end: each reports when its function has
// returned, and one still running at the deadline ends the process (what
// it is blocked on lives on the test's stack, so it cannot be left behind).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::testing {

// Generous: a lost wake-up hangs forever, a slow machine takes seconds.
inline constexpr auto kThreadDeadline = std::chrono::seconds(60);

// A thread that reports through `done` when `fn` has returned.
template <class Fn>
void spawn(std::vector<std::thread>& threads, std::vector<std::future<void>>& done, Fn fn) {
    std::promise<void> p;
    done.push_back(p.get_future());
    threads.emplace_back([fn = std::move(fn), p = std::move(p)]() mutable {
        fn();
        p.set_value();
    });
}

// Joins the threads; one still running at the deadline ends the process
// with "a thread is still blocked <where>".
inline void join_all(std::vector<std::thread>& threads, std::vector<std::future<void>>& done, const char* where) {
    const auto end = std::chrono::steady_clock::now() + kThreadDeadline;
    for (auto& f : done) {
        if (f.wait_until(end) != std::future_status::ready) {
            std::fprintf(stderr, "a thread is still blocked %s\n", where);
            std::abort();
        }
    }
    for (auto& t : threads) t.join();
}

}  // namespace zelk::testing
