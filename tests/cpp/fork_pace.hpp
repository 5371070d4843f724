// Forks beside the library's threads: how long a fork takes the forking
// thread (it waits for the TLS steps under way, net/tls_step.hpp, so one
// that takes long shows a step that waited for something slow), and how
// forked children end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_wait.hpp"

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
        // The child runs only the fork handlers: one that waits on a lock a
        // thread of the parent held would hang it for good.
        if (pid > 0) (void)wait_for_child(pid, kChildEnds, "a child that only ends");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return longest;
}

// How long the slow peers, queries and name lookups beside the forks of a
// case take: a fork held back by a step that waits for one takes about that
// long. A fork stops waiting after 5 s, so this stays below.
inline constexpr std::chrono::milliseconds kSlowWait{4500};

// A fork held back by a step that waits for a peer or a name server takes
// about that wait; a busy machine (or a sanitizer's runtime) slows every
// fork, under a sanitizer with every core busy by close to 3 s more than the
// control below. So a case compares the longest fork made beside what it
// looks at with the longest of as many forks made right after it (3 to 20:
// under a sanitizer a fork and its child's end take a good part of a
// second), paced alike, with nothing of the case running (the same process,
// machine and load): a control. What it looks at waits kSlowWait, and the
// margin over the control is two thirds of that, wide of both a busy
// machine's delays and the wait.
struct ForksBeside {
    std::chrono::steady_clock::duration longest{};  // beside the case
    std::chrono::steady_clock::duration control{};  // as many forks alone
    int forks = 0;

    bool held_back(std::chrono::steady_clock::duration margin = kSlowWait * 2 / 3) const {
        return longest > control + margin;
    }
    std::string text() const {
        return "the longest of " + std::to_string(forks) + " forks took " +
               std::to_string(std::chrono::duration<double>(longest).count()) + " s, against " +
               std::to_string(std::chrono::duration<double>(control).count()) + " s for as many forks alone";
    }
};

inline ForksBeside forks_beside(const std::function<bool()>& busy) {
    ForksBeside f;
    f.longest = longest_fork_while([&] { return busy() && ++f.forks > 0; });
    int left = std::clamp(f.forks, 3, 20);
    f.control = longest_fork_while([&] { return left-- > 0; });
    return f;
}

// Forks `count` children a few milliseconds apart; each runs `child` and
// exits with what it returns. The children forked (fewer when a fork failed,
// which is reported).
inline std::vector<pid_t> fork_children(int count, const std::function<int()>& child) {
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(child());
        if (pid < 0) {
            ADD_FAILURE() << "fork failed (errno " << errno << ")";
            break;
        }
        children.push_back(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + i % 5));
    }
    return children;
}

struct ChildEnds {
    int hung = 0;    // still running at the bound, then killed
    int failed = 0;  // ended with a status other than 0
};

// Waits for `children` until `bound` from now; those still running then are
// killed (the first one's stacks printed).
inline ChildEnds wait_for_children(const std::vector<pid_t>& children, std::chrono::steady_clock::duration bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    ChildEnds ends;
    for (pid_t pid : children) {
        const auto status = wait_for_child_until(pid, until, ends.hung == 0);
        if (!status)
            ++ends.hung;
        else if (!exited_cleanly(status))
            ++ends.failed;
    }
    return ends;
}

}  // namespace zelk::testing
