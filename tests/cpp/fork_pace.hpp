// How long forks take the forking thread while other threads work: a fork
// waits for the TLS steps under way (net/tls_step.hpp), so one that takes
// long shows a step that waited for something slow.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace zelk::testing {

// Forks one child after another (each ends at once, allocating nothing)
// while `busy` holds, and returns the longest time a fork took.
inline std::chrono::steady_clock::duration longest_fork_while(const std::function<bool()>& busy) {
    std::chrono::steady_clock::duration longest{};
    while (busy()) {
        const auto begin = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        longest = std::max(longest, std::chrono::steady_clock::now() - begin);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return longest;
}

}  // namespace zelk::testing
