// A watch over a long-running case: when the count it watches stops moving
// for `limit`, it prints every thread's stack (gdb attached to this process;
// without gdb, where each thread sleeps) and ends the process, so that a
// hang shows where every thread waits instead of running into the suite's
// time limit.
#pragma once

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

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
                print_stacks();
                std::abort();
            }
        }
    }

    static void print_stacks() {
        std::fflush(stderr);
        if (::access("/usr/bin/gdb", X_OK) == 0) {
            const std::string pid = std::to_string(::getpid());
            ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
            const pid_t child = ::fork();
            if (child == 0) {
                ::dup2(2, 1);
                ::execl("/usr/bin/gdb", "gdb", "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt",
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (child > 0) {
                int status = 0;
                for (int i = 0; i < 1200 && ::waitpid(child, &status, WNOHANG) == 0; ++i) ::usleep(100'000);
                return;
            }
        }
        // Where each thread sleeps: its system call and the kernel's place.
        if (DIR* d = ::opendir("/proc/self/task")) {
            while (const dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                const std::string task = std::string("/proc/self/task/") + e->d_name;
                std::string syscall, wchan;
                std::getline(std::ifstream(task + "/syscall"), syscall);
                std::getline(std::ifstream(task + "/wchan"), wchan);
                std::fprintf(stderr, "thread %s: syscall %s, in %s\n", e->d_name, syscall.c_str(), wchan.c_str());
            }
            ::closedir(d);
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
