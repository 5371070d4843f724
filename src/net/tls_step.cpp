#include "net/tls_step.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

namespace zelk::net {

namespace {

// The lock word: the threads inside a step below, the forks under way above
// (glibc lets go of its own fork lock while a handler runs, so the handlers
// of two threads that fork at once run side by side: the guard stays taken
// until both have forked).
constexpr std::uint32_t kFork = std::uint32_t{1} << 20;
constexpr std::uint32_t kSteps = kFork - 1;

// How long a fork waits for the steps under way at most.
constexpr auto kForkWait = std::chrono::seconds(5);

struct Guard {
    std::atomic<std::uint32_t> word{0};
    // For the waits only: steps waiting for a fork, a fork for the steps.
    std::mutex mu;
    std::condition_variable cv;
};

// Never destroyed: steps and forks may come while exit() runs.
Guard& guard() {
    static Guard& g = *new Guard;
    return g;
}

thread_local int t_depth = 0;

void wake(Guard& g) {
    { std::lock_guard lock(g.mu); }
    g.cv.notify_all();
}

// Made on a thread's first step: at the thread's end, before OpenSSL's own
// end-of-thread handler (which then finds nothing left), its record of the
// thread is dropped inside a step.
struct ThreadEnd {
    ~ThreadEnd() {
        TlsStep step;
        OPENSSL_thread_stop();
    }
};

void enter() noexcept {
    Guard& g = guard();
    for (;;) {
        if (!(g.word.fetch_add(1, std::memory_order_acquire) & ~kSteps)) break;
        // A fork is under way: out again until it is over.
        if ((g.word.fetch_sub(1, std::memory_order_release) & kSteps) == 1) wake(g);
        std::unique_lock lock(g.mu);
        g.cv.wait(lock, [&] { return !(g.word.load(std::memory_order_acquire) & ~kSteps); });
    }
    thread_local bool noted = false;
    if (!noted) {
        noted = true;
        thread_local ThreadEnd end;
        (void)end;
    }
}

void leave() noexcept {
    Guard& g = guard();
    const std::uint32_t before = g.word.fetch_sub(1, std::memory_order_release);
    if ((before & ~kSteps) && (before & kSteps) == 1) wake(g);
}

void before_fork() noexcept {
    Guard& g = guard();
    g.word.fetch_add(kFork, std::memory_order_acq_rel);
    if (t_depth > 0) return;
    std::unique_lock lock(g.mu);
    g.cv.wait_for(lock, kForkWait, [&] { return (g.word.load(std::memory_order_acquire) & kSteps) == 0; });
}

void after_fork_in_parent() noexcept {
    Guard& g = guard();
    g.word.fetch_sub(kFork, std::memory_order_acq_rel);
    wake(g);
}

// Only the forking thread is here: its own step, if it forked inside one,
// is all there is. The lock and the waits are made anew: threads of the
// parent may have held or waited on them.
void after_fork_in_child() noexcept {
    Guard& g = guard();
    g.word.store(t_depth > 0 ? 1 : 0, std::memory_order_relaxed);
    new (&g.mu) std::mutex;
    new (&g.cv) std::condition_variable;
}

[[maybe_unused]] const int g_fork_handlers =
    (guard(), pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child));

}  // namespace

TlsStep::TlsStep() noexcept {
    if (t_depth++ == 0) enter();
}

TlsStep::~TlsStep() {
    if (--t_depth == 0) leave();
}

void TlsStep::let_fork_through() noexcept {
    if (t_depth != 1 || !fork_waiting()) return;
    leave();
    enter();
}

OutsideTlsStep::OutsideTlsStep() noexcept {
    if (t_depth != 1) return;
    t_depth = 0;
    leave();
    left_ = true;
}

OutsideTlsStep::~OutsideTlsStep() {
    if (!left_) return;
    enter();
    t_depth = 1;
}

bool TlsStep::fork_waiting() noexcept { return (guard().word.load(std::memory_order_acquire) & ~kSteps) != 0; }

}  // namespace zelk::net
