#include "core/fair_shared_mutex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zelk {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kAcquire = std::memory_order_acquire;
// The sleep handshake (a sleeper reads the gate, then marks the lock word; a
// waker clears the mark, then bumps the gate) needs one order over both words.
constexpr auto kSeqCst = std::memory_order_seq_cst;

// How long readers wait for announced writers to take a free lock.
constexpr timespec kAnnouncedWait{0, 10'000'000};

// Sleeps while `*gate` still holds `seen`, for `limit` at most when given;
// returns on a wake-up, on a changed gate, at the limit, or spuriously. The
// callers check the lock word again either way. Whether the limit passed.
bool sleep_on(std::atomic<std::uint32_t>& gate, std::uint32_t seen, const timespec* limit = nullptr) noexcept {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&gate), FUTEX_WAIT_PRIVATE, seen, limit, nullptr, 0) != 0 &&
           errno == ETIMEDOUT;
}

void wake(std::atomic<std::uint32_t>& gate, int count) noexcept {
    gate.fetch_add(1, kSeqCst);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&gate), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// The wait before a sleep: a few microseconds of pauses, growing from one to
// eight between two looks at the lock word, which is only read meanwhile.
// Long enough for a holder that runs to finish its section; a holder that
// lost its processor takes milliseconds, and the waiter then sleeps.
class SpinWait {
public:
    // False once the budget is spent.
    bool pause() noexcept {
        if (spent_ >= kBudget) return false;
        const int n = 1 << (round_ < 3 ? round_ : 3);
        for (int i = 0; i < n; ++i) cpu_relax();
        spent_ += n;
        ++round_;
        return true;
    }
    void reset() noexcept { spent_ = round_ = 0; }

private:
    static void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    static constexpr int kBudget = 128;
    int spent_ = 0;
    int round_ = 0;
};

// One wait for the lock word, last read as `s`, to change: a pause while the
// spin budget lasts, then a sleep on `gate` (for `limit` at most, when
// given) once the word carries the `parked` mark. The mark goes on only
// while the word still reads `s`, so a release in between is never missed.
// `s` comes back fresh.
enum class Waited { Spun, Slept, SleptToTheLimit };
Waited wait_for_change(std::atomic<std::uint64_t>& state, std::uint64_t& s, SpinWait& spin,
                       std::atomic<std::uint32_t>& gate, std::uint64_t parked, const timespec* limit = nullptr) noexcept {
    if (spin.pause()) {
        s = state.load(kRelaxed);
        return Waited::Spun;
    }
    const std::uint32_t seen = gate.load(kSeqCst);
    if (!state.compare_exchange_strong(s, s | parked, kSeqCst, kRelaxed)) return Waited::Spun;
    const bool to_the_limit = sleep_on(gate, seen, limit);
    spin.reset();
    s = state.load(kRelaxed);
    return to_the_limit ? Waited::SleptToTheLimit : Waited::Slept;
}

}  // namespace

void FairSharedMutex::lock_slow() {
    // Announced: readers that arrive from now on stay out.
    std::uint64_t s = state_.fetch_add(kWaitingWriter, kRelaxed) + kWaitingWriter;
    SpinWait spin;
    for (;;) {
        if ((s & (kWriter | kReaders)) == 0) {
            // Out of the count, unless readers dropped it (see lock_shared_slow).
            const std::uint64_t next = ((s & kWaitingWriters) != 0 ? s - kWaitingWriter : s) | kWriter;
            if (state_.compare_exchange_weak(s, next, kAcquire, kRelaxed)) return;
            continue;
        }
        // Dropped from the count (see lock_shared_slow): announced again.
        if ((s & kWaitingWriters) == 0) {
            if (state_.compare_exchange_weak(s, s + kWaitingWriter, kRelaxed, kRelaxed)) s += kWaitingWriter;
            continue;
        }
        wait_for_change(state_, s, spin, writer_gate_, kWritersParked);
    }
}

void FairSharedMutex::lock_shared_slow() {
    // Step back out first; this may be the last reader a sleeping writer
    // waits for.
    unlock_shared();
    SpinWait spin;
    std::uint64_t s = state_.load(kRelaxed);
    // Whether the last sleep ended at its limit with the lock free and
    // writers still announced.
    bool free_at_the_limit = false;
    for (;;) {
        if ((s & (kWriter | kWaitingWriters)) == 0) {
            if (state_.compare_exchange_weak(s, s + kReader, kAcquire, kRelaxed)) return;
            continue;
        }
        // Behind announced writers a reader sleeps for a while at most: the
        // last of them wakes the readers, but they may never come (a forked
        // child's parent's) or be off their processor. Found out of a free
        // lock at two limits in a row (one alone may come just as the lock
        // came free, before the writer woken for it has run), they are
        // dropped from the count and readers go in; writers asleep are woken
        // to try again, announced no more.
        const bool behind_announced = (s & kWaitingWriters) != 0;
        const Waited w =
            wait_for_change(state_, s, spin, reader_gate_, kReadersParked, behind_announced ? &kAnnouncedWait : nullptr);
        if (w == Waited::Spun) {
            if ((s & (kWriter | kReaders)) != 0) free_at_the_limit = false;
            continue;
        }
        const bool free_now = w == Waited::SleptToTheLimit && (s & (kWriter | kReaders)) == 0 && (s & kWaitingWriters) != 0;
        if (!free_now || !free_at_the_limit) {
            free_at_the_limit = free_now;
            continue;
        }
        free_at_the_limit = false;
        if (state_.compare_exchange_strong(s, s & ~(kWaitingWriters | kWritersParked), kSeqCst, kRelaxed)) {
            if (s & kWritersParked) wake(writer_gate_, INT_MAX);
            s &= ~(kWaitingWriters | kWritersParked);
        }
    }
}

void FairSharedMutex::wake_after_writer(std::uint64_t s) {
    for (;;) {
        if ((s & kWaitingWriters) != 0) {
            // A waiting writer goes next; readers would only stay out for it.
            // Awake writers need no call, and the last writer's release
            // lets the readers in. Every writer asleep is woken: the mark
            // cannot tell how many sleep, and one left asleep without it
            // would sleep for good.
            if ((s & kWritersParked) == 0) return;
            if (state_.compare_exchange_weak(s, s & ~kWritersParked, kSeqCst, kRelaxed)) {
                wake(writer_gate_, INT_MAX);
                return;
            }
            continue;
        }
        // No writer is counted: let the sleeping readers in, and the
        // writers asleep (readers may have dropped them from the count) try.
        if ((s & (kReadersParked | kWritersParked)) == 0) return;
        if (state_.compare_exchange_weak(s, s & ~(kReadersParked | kWritersParked), kSeqCst, kRelaxed)) {
            if (s & kReadersParked) wake(reader_gate_, INT_MAX);
            if (s & kWritersParked) wake(writer_gate_, INT_MAX);
            return;
        }
    }
}

void FairSharedMutex::wake_writer(std::uint64_t s) {
    while ((s & kWritersParked) != 0) {
        if (state_.compare_exchange_weak(s, s & ~kWritersParked, kSeqCst, kRelaxed)) {
            wake(writer_gate_, INT_MAX);
            return;
        }
    }
}

}  // namespace zelk
