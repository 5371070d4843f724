// Whether a thread of this process sleeps in the kernel in a futex wait (on
// a lock, a condition variable or a join): read from the system call the
// thread is in. Tests use it to know that a thread has found a lock taken
// and gone to sleep on it, without guessing how long that takes.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "wait_until.hpp"

namespace zelk::testing {

inline bool asleep_in_futex(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == SYS_futex;
}

// A thread's id, published by the thread itself.
class ThreadId {
public:
    void publish() { tid_.store(::gettid()); }
    pid_t tid() const { return tid_.load(); }
    // Waits until the thread has published its id and sleeps in a futex.
    bool wait_asleep() const {
        return wait_until([&] { return tid_.load() != 0 && asleep_in_futex(tid_.load()); });
    }

private:
    std::atomic<pid_t> tid_{0};
};

}  // namespace zelk::testing
