// A watch over a long-running case: when the count it watches stops moving
// for `limit`, it prints every thread's stack and ends the process, so that
// a hang shows where every thread waits sooner than the case's time limit
// (case_time_limit.cpp) would.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "thread_stacks.hpp"

namespace zelk::testing {

class HangWatchdog {
public:
    HangWatchdog(const std::atomic<std::uint64_t>& progress, std::chrono::seconds limit, std::string what)
        : progress_(progress), limit_(limit), what_(std::move(what)), thread_([this] { watch(); }) {}
    HangWatchdog(const HangWatchdog&) = delete;
    HangWatchdog& operator=(const HangWatchdog&) = delete;
    ~HangWatchdog() {
        {
            std::lock_guard l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    void watch() {
        std::unique_lock l(mu_);
        std::uint64_t seen = progress_.load();
        auto since = std::chrono::steady_clock::now();
        while (!cv_.wait_for(l, std::chrono::seconds(1), [&] { return stop_; })) {
            const std::uint64_t now = progress_.load();
            if (now != seen) {
                seen = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > limit_) {
                std::fprintf(stderr, "no progress for %lld s %s: every thread's stack follows\n",
                             static_cast<long long>(limit_.count()), what_.c_str());
                print_thread_stacks();
                std::abort();
            }
        }
    }

    const std::atomic<std::uint64_t>& progress_;
    const std::chrono::seconds limit_;
    const std::string what_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// How long a stress case runs: ZELK_STRESS_SECONDS, or `otherwise` (the
// ordinary runs of the suite; the stress pass of scripts/test sets more).
inline std::chrono::seconds stress_seconds(int otherwise) {
    const char* s = std::getenv("ZELK_STRESS_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return std::chrono::seconds(n > 0 ? n : otherwise);
}

}  // namespace zelk::testing
