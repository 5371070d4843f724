// The readers-writer lock the sharded map had before its present one, kept
// here so that the benchmarks measure the present lock beside it in one
// process: phase-fair (readers and writers take turns by batches of
// arrival), every waiter counted in the lock word, waiters let in or handed
// a batch's turn waited for until they run, no timers. Its own notes follow,
// as they stood.
//
// Order of service, by phases. Readers and writers take turns: a writer that
// arrives while readers are in waits for those readers, and readers that
// arrive after it wait for it; readers that arrive while writers wait or
// write wait for the writers that were there when they came (the writers'
// batch), not for writers that come after them, and then go in together.
// Writers of one batch have no order among them: whichever runs first takes
// the lock. So a reader waits for at most one batch of writers, and a writer
// for at most the readers in (or let in) before it came and the writers of
// its own batch.
//
// Nobody is handed the lock. When a batch of writers ends and readers wait,
// the last writer out lets those readers in: they are counted as let in, not
// as in, and each counts itself in when it runs. Writers that came after
// them wait until each has been in and out. The lock word therefore only
// ever counts as holders the threads that are inside, and every thread that
// waits is counted as waiting; a child forked at any moment drops the
// waiters its parent's threads had counted (none of those threads runs in
// the child) the first time one of its own threads has to wait, and finds
// the lock held only by threads that were inside it at the fork.
//
// Waiting costs a short spin, then a sleep until a release that concerns the
// sleeper wakes it; nothing wakes on a timer. An uncontended acquire or
// release is one atomic operation on the lock word.
//
// The word, low bits first: the writer bit, three "may sleep" marks
// (readers; writers of the batch; writers of the next batch), the phase bit
// (flipped whenever waiting readers are let in), the readers in and the
// readers let in but not yet in; then, in the high half, the writers waiting
// in the batch ahead of the waiting readers, the writers waiting behind those
// readers (the next batch) and the readers waiting.
//
// Sleepers sleep on the word's low half, and what each sleeper waits for is
// read from that half alone: a reader waiting behind writers waits for the
// phase to flip, a writer of the next batch likewise and then, as one of the
// batch, for no writer and no reader in or let in. So a sleeper finding the
// half as it left it (whatever changed and changed back meanwhile) still has
// to wait, and the change it waits for alters the half, made by a thread
// that then wakes it when its mark says someone sleeps. Each release wakes
// only the sleepers it may let on: a writer's release in the batch one of
// the batch's writers (only one can take the lock; it takes it with their
// mark set again, so that its own release wakes the next), the end of a
// batch the readers it lets in, the last reader out the writers. A release
// is one change of the word and then, when someone sleeps, a wake-up call on
// its address: the lock is never written after it is let go, so it may be
// destroyed as soon as it is free.
// A mark left set by a release that could not clear it (a reader's) costs
// the next writer's release a wake-up call, which clears it.
//
// A count that is full (more threads in one role on one lock than its field
// holds: 65,535 readers in, 2,047 writers in a batch, 1,023 in the next,
// 2,047 readers waiting) makes the next thread of that role wait, asleep as
// the others, for the change that makes room: a reader for the next flip (or
// a reader out), a writer for a free lock or the next flip. Not counted, it
// cannot tell one flip from two: woken, it decides afresh where to wait.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/fair_shared_mutex.hpp"

namespace zelk::bench {

template <class Env>
class PhaseFairLock {
    template <class T>
    using Atomic = typename Env::template Atomic<T>;

public:
    PhaseFairLock() noexcept : generation_(Env::process_generation()) {}
    PhaseFairLock(const PhaseFairLock&) = delete;
    PhaseFairLock& operator=(const PhaseFairLock&) = delete;

    void lock() {
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        if ((s & ~kPhase) != 0 ||
            !state_.compare_exchange_strong(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed))
            [[unlikely]]
            lock_slow();
    }
    // Succeeds when nothing is inside, let in or waiting to be let in; a
    // writer may take the lock ahead of a batch of writers still waking.
    bool try_lock() noexcept {
        for (bool settled = false;;) {
            std::uint64_t s = state_.load(std::memory_order_relaxed);
            while (writer_may_take(s)) {
                if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed))
                    return true;
            }
            if (settled || !settle_fork()) return false;
            settled = true;
        }
    }
    void unlock() {
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        if ((s & ~kPhase) != kWriter ||
            !state_.compare_exchange_strong(s, s & kPhase, std::memory_order_release, std::memory_order_relaxed))
            [[unlikely]]
            unlock_slow();
    }

    void lock_shared() {
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        // Other readers coming and going change the word: try again while
        // the way stays free.
        while (reader_may_enter(s)) [[likely]] {
            if (state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire, std::memory_order_relaxed))
                return;
        }
        lock_shared_slow();
    }
    // Fails while a writer is inside or writers wait: a reader never passes
    // a waiting writer.
    bool try_lock_shared() noexcept {
        for (bool settled = false;;) {
            std::uint64_t s = state_.load(std::memory_order_relaxed);
            while (reader_may_enter(s)) {
                if (state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire, std::memory_order_relaxed))
                    return true;
            }
            if (settled || !settle_fork()) return false;
            settled = true;
        }
    }
    void unlock_shared() {
        const std::uint64_t before = state_.fetch_sub(kReader, std::memory_order_release);
        const std::uint64_t in = before & kReadersMask;
        // The last reader out with writers asleep: they wait for nobody in
        // (a spurious wake-up when readers are still let in); a reader out of
        // a full count with readers asleep: room for one.
        if ((in == kReader && (before & (kWritersParked | kNextParked)) != 0) ||
            (in == kReadersMask && (before & kReadersParked) != 0)) [[unlikely]]
            Env::wake(state_, (in == kReader ? kWakeWriters | kWakeNext : 0u) | (in == kReadersMask ? kWakeReaders : 0u));
    }

    // The lock word's layout (public for the lock's model cases, which
    // read the word after each step).
    // Field widths: the environment's, so that the model can fill them.
    // The let-in count takes what the waiting count held.
    static constexpr unsigned kReaderBits = Env::kReaderBits;
    static constexpr unsigned kBatchBits = Env::kBatchBits;
    static constexpr unsigned kNextBits = Env::kNextBits;
    static constexpr unsigned kWaitingBits = Env::kWaitingBits;
    static_assert(5 + kReaderBits + kWaitingBits <= 32, "what sleepers wait for lies in the low half");
    static_assert(kBatchBits + kNextBits + kWaitingBits <= 32, "the high half holds the other counts");

    static constexpr std::uint64_t kWriter = 1;
    static constexpr std::uint64_t kReadersParked = 2;
    static constexpr std::uint64_t kWritersParked = 4;
    static constexpr std::uint64_t kNextParked = 8;
    static constexpr std::uint64_t kPhase = 16;
    static constexpr unsigned kReaderShift = 5;
    static constexpr unsigned kLetInShift = kReaderShift + kReaderBits;
    static constexpr unsigned kBatchShift = 32;
    static constexpr unsigned kNextShift = kBatchShift + kBatchBits;
    static constexpr unsigned kWaitingShift = kNextShift + kNextBits;
    static constexpr std::uint64_t max_of(unsigned bits) { return (std::uint64_t{1} << bits) - 1; }
    static constexpr std::uint64_t kMaxReaders = max_of(kReaderBits);
    static constexpr std::uint64_t kMaxBatch = max_of(kBatchBits);
    static constexpr std::uint64_t kMaxNext = max_of(kNextBits);
    static constexpr std::uint64_t kMaxWaiting = max_of(kWaitingBits);
    static_assert(kMaxBatch >= kMaxNext, "the next batch fits the batch");

    // One thread of each count.
    static constexpr std::uint64_t kReader = std::uint64_t{1} << kReaderShift;
    static constexpr std::uint64_t kBatchWriter = std::uint64_t{1} << kBatchShift;
    static constexpr std::uint64_t kNextWriter = std::uint64_t{1} << kNextShift;
    static constexpr std::uint64_t kWaitingReader = std::uint64_t{1} << kWaitingShift;
    static constexpr std::uint64_t kLetInReader = std::uint64_t{1} << kLetInShift;
    static constexpr std::uint64_t kReadersMask = kMaxReaders << kReaderShift;
    static constexpr std::uint64_t kBatchMask = kMaxBatch << kBatchShift;
    static constexpr std::uint64_t kNextMask = kMaxNext << kNextShift;
    static constexpr std::uint64_t kWaitingMask = kMaxWaiting << kWaitingShift;
    static constexpr std::uint64_t kLetInMask = kMaxWaiting << kLetInShift;
    static constexpr std::uint64_t kWaiterMasks = kBatchMask | kNextMask | kWaitingMask | kLetInMask;

    static std::uint64_t batch(std::uint64_t s) noexcept { return (s & kBatchMask) >> kBatchShift; }
    static std::uint64_t next(std::uint64_t s) noexcept { return (s & kNextMask) >> kNextShift; }
    static std::uint64_t waiting(std::uint64_t s) noexcept { return (s & kWaitingMask) >> kWaitingShift; }
    static std::uint64_t let_in(std::uint64_t s) noexcept { return (s & kLetInMask) >> kLetInShift; }
    static std::uint64_t readers(std::uint64_t s) noexcept { return (s & kReadersMask) >> kReaderShift; }

private:
    // Futex wait and wake-up kinds, one a mark.
    static constexpr unsigned kWakeReaders = 1;
    static constexpr unsigned kWakeWriters = 2;
    static constexpr unsigned kWakeNext = 4;
    static constexpr std::uint64_t kMarks = kReadersParked | kWritersParked | kNextParked;

    // A reader goes straight in when no writer is inside or waits (readers
    // that wait do so behind writers), and the count has room.
    static bool reader_may_enter(std::uint64_t s) noexcept {
        return (s & (kWriter | kBatchMask | kWaitingMask)) == 0 && (s & kReadersMask) != kReadersMask;
    }
    // A writer takes the lock when nobody is inside or let in and no reader
    // waits.
    static bool writer_may_take(std::uint64_t s) noexcept {
        return (s & (kWriter | kReadersMask | kLetInMask | kWaitingMask)) == 0;
    }
    // A writer of the batch takes the lock when nobody is inside or let in.
    static bool batch_may_take(std::uint64_t s) noexcept {
        return (s & (kWriter | kReadersMask | kLetInMask)) == 0;
    }

    // A short spin: pauses, growing from one to eight between two looks at
    // the lock word, for a holder that runs to finish its section; a holder
    // that lost its processor takes milliseconds, and the waiter sleeps.
    class Spin {
    public:
        bool pause() noexcept {
            if (spent_ >= Env::kSpinBudget) return false;
            const int n = 1 << (round_ < 3 ? round_ : 3);
            for (int i = 0; i < n; ++i) Env::pause();
            spent_ += n;
            ++round_;
            return true;
        }
        void reset() noexcept { spent_ = round_ = 0; }

    private:
        int spent_ = 0;
        int round_ = 0;
    };

    // One wait for the lock word, last read as `s`, to change: a pause
    // while the spin lasts, then a sleep once the word carries the `parked`
    // mark. The mark goes on only while the word still reads `s` (a thread
    // whose change to the word makes this one's way free clears the mark,
    // then wakes the sleepers), so no such change is missed. `s` comes back
    // fresh. True after a sleep (or an attempt at one).
    bool wait_for_change(std::uint64_t& s, Spin& spin, std::uint64_t parked, unsigned kind) noexcept {
        if (spin.pause()) {
            s = state_.load(std::memory_order_relaxed);
            return false;
        }
        if (!state_.compare_exchange_strong(s, s | parked, std::memory_order_relaxed, std::memory_order_relaxed))
            return false;
        Env::wait(state_, static_cast<std::uint32_t>(s | parked), kind);
        spin.reset();
        s = state_.load(std::memory_order_relaxed);
        return true;
    }
    // Waits, as above, until the phase has flipped from what `s` shows.
    void wait_for_flip(std::uint64_t& s, Spin& spin, std::uint64_t parked, unsigned kind) noexcept {
        const std::uint64_t phase = s & kPhase;
        while ((s & kPhase) == phase) wait_for_change(s, spin, parked, kind);
    }

    // The first slow path of a forked child's thread on this lock drops the
    // waiters counted by its parent's threads (marks included); true when it
    // found some to drop. Until then, no thread of the child has counted
    // itself as waiting here.
    static constexpr std::uint32_t kSettling = 0x8000'0000u;
    bool settle_fork() noexcept {
        const std::uint32_t now = Env::process_generation();
        std::uint32_t mine = generation_.load(std::memory_order_acquire);
        if (mine == now) [[likely]]
            return false;
        for (;;) {
            if (mine == now) return false;
            if (mine == (now | kSettling)) {
                Env::yield();
                mine = generation_.load(std::memory_order_acquire);
                continue;
            }
            // Stale, or left half-settled by a thread of an earlier process.
            if (generation_.compare_exchange_weak(mine, now | kSettling, std::memory_order_acq_rel,
                                                  std::memory_order_acquire))
                break;
        }
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        while (!state_.compare_exchange_weak(s, s & ~(kWaiterMasks | kMarks),
                                             std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
        generation_.store(now, std::memory_order_release);
        return true;
    }

    [[gnu::noinline]] void lock_slow() {
        settle_fork();
        Spin spin;
        // Set while this writer may be the one a release woke for the
        // writers asleep (see unlock_slow): it then takes the lock with
        // their mark set, so that its own release wakes the next of them,
        // or passes the wake-up on before it waits elsewhere.
        bool handed = false;
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        for (;;) {
            if (waiting(s) == 0) {
                if (writer_may_take(s)) {
                    if (state_.compare_exchange_weak(s, s | kWriter | (handed ? kWritersParked : 0),
                                                     std::memory_order_acquire, std::memory_order_relaxed))
                        return;
                    continue;
                }
                // Behind whoever is inside, let in or writing: in the batch.
                if (batch(s) < kMaxBatch) {
                    if (state_.compare_exchange_weak(s, s + kBatchWriter, std::memory_order_relaxed,
                                                     std::memory_order_relaxed)) {
                        s += kBatchWriter;
                        break;
                    }
                    continue;
                }
                // A full batch: wait for a free lock or room, and decide
                // again then.
                handed |= wait_for_change(s, spin, kWritersParked, kWakeWriters);
            } else if (next(s) < kMaxNext) {
                // Behind the readers that wait: in the next batch, which the
                // phase's flip (those readers let in) makes the batch.
                if (state_.compare_exchange_weak(s, s + kNextWriter, std::memory_order_relaxed,
                                                 std::memory_order_relaxed)) {
                    s += kNextWriter;
                    pass_on(handed);
                    wait_for_flip(s, spin, kNextParked, kWakeNext);
                    break;
                }
                continue;
            } else {
                // A full next batch: the flip empties it (the last reader
                // out of the readers it lets in wakes this writer); then
                // decide again, as the phase may have flipped twice since.
                pass_on(handed);
                wait_for_change(s, spin, kNextParked, kWakeNext);
            }
        }
        // In the batch.
        for (;;) {
            if (batch_may_take(s)) {
                if (state_.compare_exchange_weak(s, (s - kBatchWriter) | kWriter | (handed ? kWritersParked : 0),
                                                 std::memory_order_acquire, std::memory_order_relaxed))
                    return;
                continue;
            }
            handed |= wait_for_change(s, spin, kWritersParked, kWakeWriters);
        }
    }
    // A writer woken among the batch's writers that waits elsewhere now
    // wakes the next of them in its place.
    void pass_on(bool& handed) noexcept {
        if (!handed) return;
        handed = false;
        Env::wake_one(state_, kWakeWriters);
    }

    [[gnu::noinline]] void unlock_slow() {
        settle_fork();
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        for (;;) {
            std::uint64_t next_state = s & ~kWriter;
            std::uint64_t woken = 0;  // the marks cleared: whom to wake
            if (batch(s) != 0) {
                // The batch goes on; the readers behind it wait for it. One
                // writer asleep is woken: only one can take the lock, and it
                // takes it with the mark set again, to wake the next when it
                // lets go (or wakes the next itself if it waits elsewhere).
                woken = s & kWritersParked;
            } else if (const std::uint64_t r = waiting(s); r != 0) {
                // The batch is done: the waiting readers are let in, the
                // next batch becomes the batch (it waits for those readers;
                // the last of them out wakes the writers asleep). The
                // batch's mark goes too: a writer asleep under it now is
                // one past a full count, who finds room in the new batch;
                // left set, it would make the last reader out of every
                // read phase from here on call for nobody. So does the next
                // batch's when that batch is empty.
                next_state = (next_state & ~(kWaitingMask | kNextMask)) + r * kLetInReader + next(s) * kBatchWriter;
                next_state ^= kPhase;
                woken = s & (kReadersParked | kWritersParked | (next(s) == 0 ? kNextParked : 0));
            } else {
                // Nobody counted waits: any sleeper (a mark left set) goes.
                woken = s & kMarks;
            }
            next_state &= ~woken;
            if (state_.compare_exchange_weak(s, next_state, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                if (batch(s) != 0) {
                    if (woken != 0) Env::wake_one(state_, kWakeWriters);
                } else {
                    wake_marked(woken);
                }
                return;
            }
        }
    }

    [[gnu::noinline]] void lock_shared_slow() {
        settle_fork();
        Spin spin;
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        for (;;) {
            if (reader_may_enter(s)) {
                if (state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
                    return;
                continue;
            }
            if ((s & (kWriter | kBatchMask)) == 0) {
                // No writer ahead: a full count of readers in; wait for one out.
                wait_for_change(s, spin, kReadersParked, kWakeReaders);
            } else if (waiting(s) < kMaxWaiting) {
                if (state_.compare_exchange_weak(s, s + kWaitingReader, std::memory_order_relaxed,
                                                 std::memory_order_relaxed)) {
                    s += kWaitingReader;
                    break;
                }
            } else {
                // A full count of readers waiting: the flip empties it (and
                // wakes this reader); then decide again, as the phase may
                // have flipped twice since.
                wait_for_change(s, spin, kReadersParked, kWakeReaders);
            }
        }
        // Waiting behind the writers: let in when the phase flips (it cannot
        // flip twice meanwhile: the next flip needs a writer in, and writers
        // wait for this reader to have been in). Then in, when there is room.
        wait_for_flip(s, spin, kReadersParked, kWakeReaders);
        for (;;) {
            if ((s & kReadersMask) != kReadersMask) {
                if (state_.compare_exchange_weak(s, s - kLetInReader + kReader, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
                    return;
                continue;
            }
            wait_for_change(s, spin, kReadersParked, kWakeReaders);
        }
    }

    // After a change that cleared `marks`: wakes those who slept under them.
    void wake_marked(std::uint64_t marks) noexcept {
        const unsigned kinds = ((marks & kReadersParked) ? kWakeReaders : 0u) |
                               ((marks & kWritersParked) ? kWakeWriters : 0u) | ((marks & kNextParked) ? kWakeNext : 0u);
        if (kinds != 0) Env::wake(state_, kinds);
    }

    Atomic<std::uint64_t> state_{0};
    // The process generation (see Env::process_generation) in which the
    // waiters counted here came; kSettling while a thread drops stale ones.
    Atomic<std::uint32_t> generation_;
};

// Its system side: the library's own futex calls and fork generation, with
// no timers (this lock has none) and the spin it had.
struct PhaseFairEnv {
    template <class T>
    using Atomic = std::atomic<T>;
    using System = zelk::lock_detail::SystemEnv;
    static constexpr unsigned kReaderBits = 16;
    static constexpr unsigned kBatchBits = 11;
    static constexpr unsigned kNextBits = 10;
    static constexpr unsigned kWaitingBits = 11;
    static constexpr int kSpinBudget = 1024;
    static void pause() noexcept { System::pause(); }
    static void wait(std::atomic<std::uint64_t>& word, std::uint32_t seen, unsigned kinds) noexcept {
        System::wait(word, seen, kinds, 0);
    }
    static void wake(std::atomic<std::uint64_t>& word, unsigned kinds) noexcept { System::wake(word, kinds); }
    static void wake_one(std::atomic<std::uint64_t>& word, unsigned kinds) noexcept { System::wake_one(word, kinds); }
    static void yield() noexcept { System::yield(); }
    static std::uint32_t process_generation() noexcept { return System::process_generation(); }
};

class PhaseFairMutex : public PhaseFairLock<PhaseFairEnv> {};

}  // namespace zelk::bench
