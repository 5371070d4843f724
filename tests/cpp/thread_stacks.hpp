// Every thread's stack of a process (this one by default) on stderr: gdb
// attached to it, or, without gdb, where each thread sleeps (its system call
// and the kernel's place). For the watches that end a hung case or child,
// so that a hang shows where every thread waits.
#pragma once

#include <dirent.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zelk::testing {

// gdb gets `limit_seconds` (a large binary under a sanitizer, on a busy
// machine, takes a while to read), then is killed.
inline void print_thread_stacks(pid_t pid = ::getpid(), int limit_seconds = 120) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (::access("/usr/bin/gdb", X_OK) == 0) {
        const std::string target = std::to_string(pid);
        if (pid == ::getpid()) ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
        // Spawned, not forked: a fork runs the library's fork handlers,
        // which take locks that the hung threads may hold. Without the
        // sanitizer's runtime preloaded (an interpreter's test runs so).
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
        env.push_back(nullptr);
        const char* argv[] = {"gdb", "-nx", "-batch", "-p", target.c_str(), "-ex", "thread apply all bt", nullptr};
        posix_spawn_file_actions_t to_stderr;
        posix_spawn_file_actions_init(&to_stderr);
        posix_spawn_file_actions_adddup2(&to_stderr, 2, 1);
        pid_t gdb = -1;
        const int spawned = ::posix_spawn(&gdb, "/usr/bin/gdb", &to_stderr, nullptr, const_cast<char**>(argv), env.data());
        posix_spawn_file_actions_destroy(&to_stderr);
        if (spawned == 0) {
            int status = 0;
            for (int i = 0; i < limit_seconds * 10 && ::waitpid(gdb, &status, WNOHANG) == 0; ++i) ::usleep(100'000);
            if (::waitpid(gdb, &status, WNOHANG) == 0) {
                ::kill(gdb, SIGKILL);
                ::waitpid(gdb, &status, 0);
            }
            return;
        }
    }
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = ::opendir(tasks.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string task = tasks + "/" + e->d_name;
            std::string syscall, wchan;
            std::getline(std::ifstream(task + "/syscall"), syscall);
            std::getline(std::ifstream(task + "/wchan"), wchan);
            std::fprintf(stderr, "thread %s: syscall %s, in %s\n", e->d_name, syscall.c_str(), wchan.c_str());
        }
        ::closedir(d);
    }
}

}  // namespace zelk::testing
