// A readers-writer lock that serves waiters in order of arrival, by phases:
// a writer that waits holds back the readers that arrive after it, and a
// reader that waits behind writers waits for those that were there when it
// came, not for a stream of writers that arrives after it. Nobody is handed
// the lock; waiting costs a short spin, then a sleep until a release that
// concerns the sleeper; an uncontended acquire or release is one atomic
// operation. The algorithm and its rules are in core/phase_fair_lock.hpp.
//
// It guards short sections (one map operation and a copy), so a conflict is
// usually over within a few hundred nanoseconds: a thread that finds the lock
// busy watches the lock word for some tens of microseconds without writing
// it, and sleeps in the kernel once the wait outlasts that (a holder that
// lost its processor on a busy machine). Releases enter the kernel only when
// someone sleeps.
//
// A process forked while other threads wait for the lock drops their places
// the first time one of its own threads has to wait (no thread of the
// parent's but the one that forked runs in the child); try_lock and
// try_lock_shared drop them too. A lock held by another of the parent's
// threads at the fork stays held in the child, as with any lock. A child
// is known by the fork handlers: one made without them (_Fork, a raw
// clone) keeps its parent's waiters counted, and may wait for them.
//
// No thread on one lock in one role beyond 65,535 readers inside, 2,047
// writers waiting in a batch, 1,023 behind waiting readers or 2,047 readers
// waiting is counted at once: the next one of that role sleeps until there
// is room.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/phase_fair_lock.hpp"

namespace zelk {

namespace lock_detail {

// The system's side of the lock: atomics, the futex, the fork generation.
struct SystemEnv {
    template <class T>
    using Atomic = std::atomic<T>;
    static constexpr unsigned kReaderBits = 16;
    static constexpr unsigned kBatchBits = 11;
    static constexpr unsigned kNextBits = 10;
    static constexpr unsigned kWaitingBits = 11;
    // Pauses spent watching the lock word before a sleep: some tens of
    // microseconds, the time a phase of short sections takes to pass with
    // its threads running (a shorter watch put waiters to sleep at each
    // change of phase, and each phase then waited for a wake-up).
    static constexpr int kSpinBudget = 1024;

    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    // Sleeps while the low half of `word` holds `seen`, until a wake-up of
    // one of `kinds`, or returns at once (also spuriously).
    static void wait(std::atomic<std::uint64_t>& word, std::uint32_t seen, unsigned kinds) noexcept;
    // Wakes every sleeper on `word` of one of `kinds`. Only the word's
    // address is used: the word may be gone by then.
    static void wake(std::atomic<std::uint64_t>& word, unsigned kinds) noexcept;
    // Wakes one sleeper on `word` of one of `kinds`, if any; likewise.
    static void wake_one(std::atomic<std::uint64_t>& word, unsigned kinds) noexcept;
    // Gives the processor up for a moment.
    static void yield() noexcept;
    // How many forks lie between the first process and this one: 0 in a
    // process that was not forked, and one more in each child than in its
    // parent (whose value it had at the fork).
    static std::uint32_t process_generation() noexcept { return generation.load(std::memory_order_relaxed); }

    static std::atomic<std::uint32_t> generation;
};

extern template class PhaseFairLock<SystemEnv>;

}  // namespace lock_detail

class FairSharedMutex : public lock_detail::PhaseFairLock<lock_detail::SystemEnv> {};

}  // namespace zelk
