// The guard that keeps forks apart from the library's calls into OpenSSL:
// what a child finds of the steps under way at the fork, and that no fork
// waits for a step that cannot end before it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "net/tls_step.hpp"
#include "child_wait.hpp"

namespace zelk::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fork that waited out its bound (5 s) for a step instead: far longer
// than any fork here takes otherwise.
constexpr auto kNoWait = 3s;

void wait_for(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::yield();
}

// The exit status of a child, or -1 when it did not exit (or had not
// within the bound, and was killed).
int status_of(pid_t pid) {
    const auto status = zelk::testing::wait_for_child(pid, zelk::testing::kChildEnds, "the forked child");
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

// A fork, and the time it took the forking thread.
struct Forked {
    pid_t pid;
    Clock::duration took;
};
template <class Child>
Forked fork_running(Child child) {
    const auto begin = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    return {pid, Clock::now() - begin};
}

// The fork waits for the step under way on another thread, and a step begun
// while it waits starts only after it: the child finds the first ended and
// the second not begun. There the guard is its own: a step and a fork of
// its own go through at once.
TEST(TlsStepTest, AForkWaitsForTheStepsUnderWayAndHoldsBackNewOnes) {
    std::atomic<bool> inside{false}, first_done{false}, second_began{false}, forked{false};
    std::thread first([&] {
        TlsStep step;
        inside = true;
        while (!TlsStep::fork_waiting() && !forked) std::this_thread::yield();
        // Long enough for the second thread to come to its step meanwhile.
        std::this_thread::sleep_for(50ms);
        first_done = true;
    });
    std::thread second([&] {
        while (!TlsStep::fork_waiting() && !forked) std::this_thread::yield();
        TlsStep step;
        second_began = true;
    });
    wait_for(inside);
    Forked f = fork_running([&] {
        if (!first_done) return 1;
        if (second_began) return 2;
        if (TlsStep::fork_waiting()) return 3;
        { TlsStep step; }
        Forked g = fork_running([] { return 0; });
        return status_of(g.pid) == 0 && g.took < kNoWait ? 0 : 4;
    });
    forked = true;
    first.join();
    second.join();
    EXPECT_EQ(status_of(f.pid), 0);
    EXPECT_FALSE(TlsStep::fork_waiting());
    EXPECT_TRUE(second_began);
}

// A fork made inside a step (from a callback) waits for no other step: one
// of them waits for a lock the forking thread holds.
TEST(TlsStepTest, AForkInsideAStepWaitsForNoOther) {
    std::mutex held;
    std::unique_lock lock(held);
    std::atomic<bool> inside{false};
    std::thread other([&] {
        TlsStep step;
        inside = true;
        std::lock_guard wait(held);
    });
    wait_for(inside);
    auto step = std::make_unique<TlsStep>();
    Forked f = fork_running([&] {
        // The child's own step is all there is of steps there: once it has
        // ended, a fork waits for nothing.
        step.reset();
        Forked g = fork_running([] { return 0; });
        return status_of(g.pid) == 0 && g.took < kNoWait ? 0 : 1;
    });
    step.reset();
    lock.unlock();
    other.join();
    EXPECT_LT(f.took, kNoWait);
    EXPECT_EQ(status_of(f.pid), 0);
}

// A thread whose step is a long turn over many transfers lets a waiting fork
// go first between two of them.
TEST(TlsStepTest, ATurnLetsAWaitingForkGoFirst) {
    std::atomic<bool> inside{false}, forked{false};
    std::thread turn([&] {
        TlsStep step;
        inside = true;
        while (!forked) {
            TlsStep::let_fork_through();
            std::this_thread::yield();
        }
    });
    wait_for(inside);
    Forked f = fork_running([] { return 0; });
    forked = true;
    turn.join();
    EXPECT_LT(f.took, kNoWait);
    EXPECT_EQ(status_of(f.pid), 0);
}

// A thread whose library waits for its peer in the middle of a step (from
// a callback) waits outside it: a fork goes meanwhile. Inside a nested step
// the wait stays in: the thread's outer step holds the guard, and a fork
// waits for it.
TEST(TlsStepTest, AWaitOutsideTheStepLetsAForkGo) {
    std::atomic<bool> nested{false}, nested_done{false}, waiting{false}, forked{false}, back{false};
    std::thread call([&] {
        TlsStep step;
        {
            TlsStep inner;
            OutsideTlsStep outside;
            nested = true;
            while (!TlsStep::fork_waiting()) std::this_thread::yield();
            std::this_thread::sleep_for(20ms);
            nested_done = true;
        }
        {
            OutsideTlsStep outside;
            waiting = true;
            wait_for(forked);
        }
        back = true;
    });
    wait_for(nested);
    Forked first = fork_running([&] { return nested_done ? 0 : 1; });
    wait_for(waiting);
    Forked second = fork_running([] { return 0; });
    forked = true;
    call.join();
    EXPECT_EQ(status_of(first.pid), 0);
    EXPECT_EQ(status_of(second.pid), 0);
    EXPECT_LT(second.took, kNoWait);
    EXPECT_TRUE(back);
    EXPECT_FALSE(TlsStep::fork_waiting());
}

// The step a wait left is taken again before the call goes on: a fork
// under way at that moment goes first, and holds the call back until it
// is over.
TEST(TlsStepTest, AStepLeftForAWaitIsTakenAgainAfterAForkUnderWay) {
    std::atomic<bool> inside{false}, out{false}, release{false}, forking{false}, returning{false};
    std::atomic<bool> returned_during_fork{false};
    std::thread holder([&] {
        TlsStep step;
        inside = true;
        wait_for(release);
    });
    std::thread call([&] {
        TlsStep step;
        {
            OutsideTlsStep outside;
            out = true;
            wait_for(forking);
            returning = true;
        }
        returned_during_fork = TlsStep::fork_waiting();
    });
    wait_for(inside);
    wait_for(out);
    // The fork waits for the holder's step, which ends a while after the
    // call has begun to take its own again.
    std::thread releaser([&] {
        while (!TlsStep::fork_waiting()) std::this_thread::yield();
        forking = true;
        wait_for(returning);
        std::this_thread::sleep_for(50ms);
        release = true;
    });
    Forked f = fork_running([] { return 0; });
    releaser.join();
    holder.join();
    call.join();
    EXPECT_EQ(status_of(f.pid), 0);
    EXPECT_FALSE(returned_during_fork);
}

}  // namespace
}  // namespace zelk::net
