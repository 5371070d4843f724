// A readers-writer lock under which a waiting writer holds back the readers
// that arrive after it, so a stream of readers cannot starve a writer.
//
// It guards short sections (one map operation and a copy), so a conflict is
// usually over within a few hundred nanoseconds: a thread that finds the lock
// busy waits in user space, watching the lock word without writing it, and
// sleeps in the kernel only when the wait outlasts a short bound (a holder
// that lost its processor on a busy machine). Releases enter the kernel only
// when someone sleeps. Uncontended, each acquire and each release is one
// atomic operation on the lock word.
//
// A writer announces itself in the lock word as soon as it has to wait;
// from then on readers that arrive stay out until it has been in (and every
// other announced writer with it). Between writers the order is whoever gets
// there first; readers that wait behind a stream of writers get in when the
// stream ends.
//
// The lock is never handed to a chosen waiter: when it comes free, the
// waiters that run take it, and those asleep are woken to try. So a release
// never leaves the lock to a thread that has yet to get a processor (a busy
// machine, or many threads after one key, would then wait for each wake-up
// in turn), and a process forked at any moment finds the lock held only by
// threads that were inside it. Writers announced but not in may be gone
// (a forked child has none of its parent's other threads) or off their
// processor: readers wait for them to take a free lock, and go in once they
// have found it free, writers still announced, at two timed wake-ups in a
// row (10 ms apart), so a writer woken as the lock came free keeps its place.
// try_lock and try_lock_shared never wait, so they fail while writers are
// announced: in such a child, until a blocking call has dropped them.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelk {

class FairSharedMutex {
public:
    FairSharedMutex() = default;
    FairSharedMutex(const FairSharedMutex&) = delete;
    FairSharedMutex& operator=(const FairSharedMutex&) = delete;

    void lock() {
        std::uint64_t free = 0;
        if (!state_.compare_exchange_strong(free, kWriter, std::memory_order_acquire, std::memory_order_relaxed))
            lock_slow();
    }
    bool try_lock() noexcept {
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        return (s & (kWriter | kWaitingWriters | kReaders)) == 0 &&
               state_.compare_exchange_strong(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() {
        const std::uint64_t before = state_.fetch_sub(kWriter, std::memory_order_release);
        if (before & (kReadersParked | kWritersParked)) [[unlikely]]
            wake_after_writer(before - kWriter);
    }

    // Optimistic: count the reader in first, and step back out when a writer
    // holds the lock or waits for it.
    void lock_shared() {
        const std::uint64_t before = state_.fetch_add(kReader, std::memory_order_acquire);
        if (before & (kWriter | kWaitingWriters)) [[unlikely]]
            lock_shared_slow();
    }
    bool try_lock_shared() noexcept {
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        return (s & (kWriter | kWaitingWriters)) == 0 &&
               state_.compare_exchange_strong(s, s + kReader, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock_shared() {
        const std::uint64_t before = state_.fetch_sub(kReader, std::memory_order_release);
        // The last reader out, with a writer asleep waiting for that.
        if ((before & (kReaders | kWritersParked | kWriter)) == (kReader | kWritersParked)) [[unlikely]]
            wake_writer(before - kReader);
    }

private:
    // The lock word: the writer bit, two "someone may sleep" bits, the count
    // of writers that wait (announced, spinning or asleep) and the count of
    // readers inside (plus, for a moment, readers stepping back out).
    static constexpr std::uint64_t kWriter = 1;
    static constexpr std::uint64_t kReadersParked = 2;
    static constexpr std::uint64_t kWritersParked = 4;
    static constexpr std::uint64_t kWaitingWriter = 8;
    static constexpr std::uint64_t kWaitingWriters = 0xffff'fff8ULL;
    static constexpr std::uint64_t kReader = 1ULL << 32;
    static constexpr std::uint64_t kReaders = ~0ULL << 32;

    void lock_slow();
    void lock_shared_slow();
    void wake_after_writer(std::uint64_t state);
    void wake_writer(std::uint64_t state);

    std::atomic<std::uint64_t> state_{0};
    // Sleepers wait on these counters; a waker bumps one before waking, so a
    // thread about to sleep on an old count returns at once.
    std::atomic<std::uint32_t> reader_gate_{0};
    std::atomic<std::uint32_t> writer_gate_{0};
};

}  // namespace zelk
