// Waits for a child process within a bound. A child that hangs (a fork
// handler, or the child's own code, waiting on a lock that a thread of the
// parent held at the fork) has its stacks printed and is killed, so that the
// case that made it fails, named, instead of the suite hanging.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "thread_stacks.hpp"

namespace zelk::testing {

// How long a forked child that only ends may take to, on a busy machine
// under a sanitizer: a fork handler that waits on a lock takes for ever.
inline constexpr std::chrono::seconds kChildEnds{60};

// What wait_for_child_until gives for a child that cannot be waited for:
// not a child of this process (any more), or reaped by the system as it
// ended because SIGCHLD is ignored.
inline constexpr int kNotWaitable = -1;

// The wait status of `pid`, kNotWaitable, or nullopt when it was still
// running at `until`: it is then killed, after its stacks are printed
// (`show_stacks`).
inline std::optional<int> wait_for_child_until(pid_t pid, std::chrono::steady_clock::time_point until,
                                               bool show_stacks = true) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return kNotWaitable;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    if (show_stacks) {
        std::fprintf(stderr, "child %d still running at its bound: its stacks follow\n", static_cast<int>(pid));
        print_thread_stacks(pid, 60);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

// The same within `bound` from now; a child killed at the bound fails the
// case, `what` naming the child.
inline std::optional<int> wait_for_child(pid_t pid, std::chrono::steady_clock::duration bound, std::string_view what) {
    const auto status = wait_for_child_until(pid, std::chrono::steady_clock::now() + bound);
    if (!status) {
        ADD_FAILURE() << what << " (pid " << pid << ") had not ended after "
                      << std::chrono::duration<double>(bound).count() << " s: killed";
    } else if (*status == kNotWaitable) {
        struct sigaction chld {};
        const bool reaped = ::sigaction(SIGCHLD, nullptr, &chld) == 0 && chld.sa_handler == SIG_IGN;
        ADD_FAILURE() << what << " (pid " << pid << ") could not be waited for: "
                      << (reaped ? "SIGCHLD is ignored, so the system reaped it as it ended"
                                 : "it is no child of this process");
    }
    return status;
}

// Whether a wait status is an exit with status 0.
inline bool exited_cleanly(const std::optional<int>& status) {
    return status && *status != kNotWaitable && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace zelk::testing
