// Runs a case of this test program in a process of its own: for cases about
// what a process does once (a client library's set-up) or that change what
// belongs to the whole process (a signal's disposition).
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_wait.hpp"

namespace zelk::testing {

// Runs the case `name` (a disabled one) in a process of this program of its
// own: no shard of a sharded run, no report of its own, nothing on stdout.
// Its wait status; one of a process that failed (127) when it could not start.
inline int run_alone(const char* name) {
    std::vector<std::string> kept;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        if (!v.starts_with("GTEST_")) kept.push_back(v);
    }
    std::vector<char*> env;
    for (auto& v : kept) env.push_back(v.data());
    env.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = std::string("--gtest_filter=") + name,
                disabled = "--gtest_also_run_disabled_tests", brief = "--gtest_brief=1";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), brief.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t p = -1;
    const int spawned = posix_spawn(&p, exe.c_str(), &quiet, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
        ADD_FAILURE() << "the case could not run alone: " << name;
        return 127 << 8;
    }
    // The case's own children end within 20 s.
    return wait_for_child(p, std::chrono::seconds(90), name).value_or(127 << 8);
}

}  // namespace zelk::testing
