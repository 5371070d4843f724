// Every case of a GoogleTest binary runs within a time limit. One that passes
// it is named, every thread's stack is printed, the children it left are
// killed, and the process ends with a failure: under ctest a binary runs a
// shard of many cases, whose own limit (the ctest TIMEOUT, a backstop) would
// name only the shard.
//
// The limit is ZELK_CASE_TIME_LIMIT seconds (a whole number from 1 to
// 1000000), 300 without it: far above what any case takes on a busy machine
// under a sanitizer. The long-running cases add ZELK_STRESS_SECONDS to it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "thread_stacks.hpp"

namespace zelk::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::seconds seconds_from_env(const char* name, int otherwise) {
    const char* s = std::getenv(name);
    const int n = s ? std::atoi(s) : 0;
    return std::chrono::seconds(n > 0 ? n : otherwise);
}

// ZELK_CASE_TIME_LIMIT, a whole number of seconds from 1 to 1000000 (300
// when unset or empty). Anything else ends the process before any case runs.
std::chrono::seconds case_time_limit() {
    const char* s = std::getenv("ZELK_CASE_TIME_LIMIT");
    if (!s || !*s) return std::chrono::seconds(300);
    const char* end = s + std::strlen(s);
    long long n = 0;
    const auto [stop, error] = std::from_chars(s, end, n);
    if (*s < '0' || *s > '9' || error != std::errc() || stop != end || n < 1 || n > 1000000) {
        std::fprintf(stderr, "ZELK_CASE_TIME_LIMIT must be a whole number of seconds from 1 to 1000000, not '%s'\n",
                     s);
        std::exit(4);
    }
    return std::chrono::seconds(n);
}

std::chrono::seconds default_limit() {
    static const auto limit = case_time_limit();
    if (std::getenv("ZELK_STRESS_SECONDS")) return limit + seconds_from_env("ZELK_STRESS_SECONDS", 0);
    return limit;
}

// The processes whose parent is this one.
void kill_children() {
    const std::string self = std::to_string(::getpid());
    DIR* d = ::opendir("/proc");
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: the name may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && std::to_string(ppid) == self)
            ::kill(std::atoi(e->d_name), SIGKILL);
    }
    ::closedir(d);
}

class Watch : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        {
            std::lock_guard lock(mu_);
            name_ = std::string(info.test_suite_name()) + "." + info.name();
            limit_ = default_limit();
            until_ = Clock::now() + limit_;
        }
        cv_.notify_all();
        if (!thread_.joinable()) thread_ = std::thread([this] { watch(); });
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        std::lock_guard lock(mu_);
        name_.clear();
    }

    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void watch() {
        std::unique_lock lock(mu_);
        while (!stop_) {
            if (name_.empty()) {
                cv_.wait(lock);
                continue;
            }
            if (cv_.wait_until(lock, until_) == std::cv_status::no_timeout || Clock::now() < until_) continue;
            if (name_.empty()) continue;
            const std::string name = name_;
            const long long limit = limit_.count();
            lock.unlock();
            std::fprintf(stderr, "\n[ TIME LIMIT ] %s still running after %lld s: every thread's stack follows\n",
                         name.c_str(), limit);
            print_thread_stacks();
            kill_children();
            std::fprintf(stderr, "[  FAILED  ] %s: its time limit of %lld s passed\n", name.c_str(), limit);
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(1);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::string name_;  // the case running, empty between cases
    std::chrono::seconds limit_{};
    Clock::time_point until_{};
    bool stop_ = false;
    std::thread thread_;
};

// Given to GoogleTest's listeners, which own it, before main runs.
[[maybe_unused]] const bool g_watching = [] {
    (void)default_limit();  // a limit that is no number ends the process here
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watch);
    return true;
}();

}  // namespace

}  // namespace zelk::testing
