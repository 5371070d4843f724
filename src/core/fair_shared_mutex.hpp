// A readers-writer lock that keeps a bounded order: a writer that waits
// holds back the readers that arrive after it, and a reader held back by a
// stream of writers goes in ahead of them once it has waited a short while
// (100 us). It never waits long for a thread that is not running: a place
// kept for a thread that has not come (a writer that marked itself waiting,
// hungry readers) lapses after a short bound, and any running thread takes a
// free lock it may take. The algorithm and its rules are in
// core/fair_lock_core.hpp.
//
// It guards short sections (one map operation and a copy), so a conflict is
// usually over within a few hundred nanoseconds: a writer waiting for readers
// to leave watches the lock word for a moment without writing it; a thread
// behind a writer gives its processor up a few times instead (the
// writer may have lost its own on a busy machine, or to more threads than
// cores); then each sleeps in the kernel until a release that concerns it.
// Releases enter the kernel only when someone sleeps; an uncontended acquire
// or release is one atomic read-modify-write.
//
// A process forked while other threads wait for the lock drops their places
// the first time one of its own threads has to wait (no thread of the
// parent's but the one that forked runs in the child); try_lock and
// try_lock_shared drop them too. A lock held by another of the parent's
// threads at the fork stays held in the child, as with any lock. A child
// is known by the fork handlers: one made without them (_Fork, a raw
// clone) keeps its parent's places, which then lapse as those of threads
// that do not come.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/fair_lock_core.hpp"
#include "core/fork_generation.hpp"

namespace zelk {

namespace lock_detail {

// The system's side of the lock: atomics, the clock, the futex, the fork
// generation.
struct SystemEnv {
    template <class T>
    using Atomic = std::atomic<T>;
    static constexpr unsigned kReaderBits = 11;
    static constexpr unsigned kHungryBits = 12;
    static constexpr unsigned kAsleepBits = 10;
    // Pauses a writer spends watching the lock word for the readers ahead
    // of it to leave, before a sleep: a few microseconds, for readers that
    // run to finish their sections.
    static constexpr int kWatchPauses = 128;
    // A thread behind a writer pauses this little, then gives its processor
    // up this many times before a sleep: the writer may have lost its own
    // (a busy machine, more threads than cores), and a watch would keep it
    // off.
    static constexpr int kYieldPauses = 2;
    static constexpr int kYields = 4;
    // Ticks are nanoseconds of the monotonic clock.
    // How long a reader lets a writer that marked itself waiting keep a free
    // lock it does not take.
    static constexpr std::uint64_t kPatience = 100'000;
    // How long a writer keeps a free lock for hungry readers who have not
    // come in.
    static constexpr std::uint64_t kLapse = 50'000;
    // How long a writer asleep lets running writers pass it before the lock
    // keeps a place for it when it is woken.
    static constexpr std::uint64_t kStarve = 2'000'000;
    // How long a free lock is kept for a writer a release woke (and the next
    // is woken, when it has not run): the time a woken thread takes to run
    // on a machine with a core to spare, and some. A release that comes this
    // long after the last wake-up keeps the lock for the writer it wakes.
    static constexpr std::uint64_t kWokenLapse = 200'000;
    // How often a keeper (one of the three sleepers with a timer) looks at
    // the lock.
    static constexpr std::uint64_t kKeeperPeriod = 4'000'000;
    // The longest it grows to while the lock stays held.
    static constexpr std::uint64_t kLongestKeeperPeriod = 64'000'000;

    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    static std::uint64_t now() noexcept;
    // Sleeps while the low half of `word` holds `seen`, until a wake-up of
    // one of `kinds` or for `limit` ticks when not 0, or returns at once
    // (also spuriously): how it ended.
    static Woke wait(std::atomic<std::uint64_t>& word, std::uint32_t seen, unsigned kinds,
                     std::uint64_t limit) noexcept;
    // Wakes every sleeper on `word` of one of `kinds`. Only the word's
    // address is used: the word may be gone by then.
    static void wake(std::atomic<std::uint64_t>& word, unsigned kinds) noexcept;
    // Wakes one sleeper on `word` of one of `kinds`, if any; whether it
    // woke one. Likewise.
    static bool wake_one(std::atomic<std::uint64_t>& word, unsigned kinds) noexcept;
    // Gives the processor up to another thread that may run.
    static void yield() noexcept;
    // How many forks lie between the first process and this one
    // (core/fork_generation.hpp).
    static std::uint32_t process_generation() noexcept { return static_cast<std::uint32_t>(fork_generation()); }
};

extern template class FairLockCore<SystemEnv>;

}  // namespace lock_detail

class FairSharedMutex : public lock_detail::FairLockCore<lock_detail::SystemEnv> {};

}  // namespace zelk
