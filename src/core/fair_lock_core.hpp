// The algorithm of FairSharedMutex (core/fair_shared_mutex.hpp), written
// over an environment that gives it its atomics, its clock, its pause and
// yield, its sleep and wake-up and the process's fork generation: the
// library instantiates it over the system's (futexes, the monotonic clock),
// the lock's model cases over a scheduler that runs every interleaving of a
// few threads.
//
// The order it keeps:
// - A writer that waits, running, holds back the readers that arrive after
//   it, until a writer goes in. A writer's release lets the readers that run
//   at that moment try again: those that get in before a writer still
//   waiting marks itself anew go ahead of it.
// - A writer asleep holds back new readers while readers are inside, so
//   that they drain; the readers asleep behind it stay behind it until it
//   has run (for kWokenLapse at most, below). A reader that comes to a free
//   lock while writers sleep goes in: the writer woken marks itself waiting
//   when it runs.
// - A reader is held back by writers only so long: once it has waited its
//   patience (kPatience, 100 us) and seen a writer go in since it came, it
//   is hungry, and goes in the next time no writer is inside, ahead of the
//   writers waiting; writers hold back for hungry readers. So a stream of
//   writers to one key delays a walk by about its patience, never for good.
// - Readers in, and hungry readers, hold back writers; nothing else orders
//   writers among themselves or readers among themselves.
//
// Only a thread that runs keeps a place, and nobody is handed the lock. A
// place kept for threads that have not come lapses after a bound, so the
// lock never stands free for long waiting on a thread the scheduler has not
// run: a lock left free for a writer that marked itself waiting is taken by
// readers after their patience; one left free for hungry readers is taken
// by a writer after kLapse (50 us), and their hunger is dropped (each takes
// it up again when it next runs); one kept from the readers asleep for a
// writer woken from its sleep is theirs after kWokenLapse (4 ms: on a busy
// machine a woken thread may wait that long for a processor), and then for
// every reader until a writer counted asleep runs or another sleeps. Any
// running thread takes a free lock it may take.
//
// Waiting: a thread that holds a place (a writer waiting for readers to
// drain, which holds the next ones back meanwhile; a hungry reader) watches
// the lock word for a few microseconds, to go in the moment it may; a
// thread that holds none (behind a writer, or a reader behind writers) gives
// its processor up a few times first (once a call), to the holder, which
// may have lost its own, and to the threads behind it; a reader keeps
// watching while writers keep going in and out (its turn comes soon). Then
// each sleeps until a release that concerns it wakes it. Writers asleep are
// woken one at a time: a release wakes one when none woken has yet to run,
// or when the one woken has not run for kWokenLapse, and with it a second
// when more sleep, which takes a free lock if the first does not run (the
// second then goes back to sleep); the first writer to sleep sleeps
// without a timer and is the first woken, those that sleep behind it look
// again after a growing while (kBackoff, doubling up to kLongestBackoff
// while their timers run out, back to kBackoff once a release wakes them).
// Readers asleep go when a release finds no writer waiting, awake or
// asleep, or when they have waited their patience behind a writer that
// went in; beside a writer woken, two of them wake and keep its place for
// the readers asleep, letting them in if the place lapses (sleeping
// meanwhile: a thread that spins keeps the writer off its processor).
// Readers also sleep with a timer on a lock kept for others, and the first
// to sleep behind a writer that marked itself waiting, each time. An
// uncontended acquire or release is one atomic read-modify-write of the
// lock word.
//
// The word, low bits first: three "may sleep" marks (readers; hungry
// readers; writers), the hungry readers, a bit saying a writer woken has yet
// to run and a count of the releases that woke readers beside it; then,
// in the high half, the writer bit, the waiting writers' bit, a bit saying
// the first writer asleep has no timer, a bit saying a woken writer's place
// lapsed, the readers in, the writers asleep and a count of writers'
// entries (the epoch, four bits, wrapping). Sleepers sleep on the word's
// low half: a sleeper puts its mark on the word (a writer also counts
// itself asleep) while the word still shows what it waits behind, and
// whoever changes the word so that it may go on clears the mark in that
// change and then wakes it (a release that wakes readers beside a writer
// leaves the mark, for the others, and counts the wake-up instead, so that
// a reader about to sleep looks again). A sleeper that finds the low half
// changed looks again, so no wake-up is lost; what moves with every entry
// and release lies in the high half, where it does not send sleepers back
// to look for nothing. A mark set again by another sleeper of the same kind
// stands for both. A release is one change of the word and then, when
// someone sleeps, wake-up calls on its address: the lock is never written
// after it is let go, so it may be destroyed as soon as it is free.
//
// A process forked while other threads wait drops, the first time one of
// its threads has to wait (or tries and fails), the places its parent's
// threads kept (none of them runs in the child); it finds the lock held only
// by threads that were inside it.
//
// A count that is full (more threads than its field holds) leaves the next
// thread of that kind uncounted: a reader past a full hungry count waits as
// one not hungry, a reader past a full count of readers in sleeps until one
// leaves, a writer past a full count of writers asleep sleeps with a timer,
// as one behind others asleep does.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelk::lock_detail {

template <class Env>
class FairLockCore {
    template <class T>
    using Atomic = typename Env::template Atomic<T>;

public:
    FairLockCore() noexcept : generation_(Env::process_generation()) {}
    FairLockCore(const FairLockCore&) = delete;
    FairLockCore& operator=(const FairLockCore&) = delete;

    void lock() {
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        if ((s & kBusy) != 0 ||
            !state_.compare_exchange_strong(s, ((s & ~kPending) | kWriter) + kEpoch, std::memory_order_acquire,
                                            std::memory_order_relaxed)) [[unlikely]]
            lock_slow();
    }
    // Succeeds when nobody is inside and no hungry reader waits; it may go
    // ahead of writers waiting.
    bool try_lock() noexcept {
        for (bool settled = false;;) {
            std::uint64_t s = state_.load(std::memory_order_relaxed);
            while ((s & kBusy) == 0) {
                if (state_.compare_exchange_weak(s, ((s & ~kPending) | kWriter) + kEpoch, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
                    return true;
            }
            if (settled || !settle_fork()) return false;
            settled = true;
        }
    }
    void unlock() {
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        if ((s & kSleepers) != 0 ||
            !state_.compare_exchange_strong(s, s & ~(kWriter | kPending), std::memory_order_release,
                                            std::memory_order_relaxed)) [[unlikely]]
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
    // Fails while a writer is inside or waits: it never passes a writer.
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
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        // Nobody asleep: one step.
        while ((s & kSleepers) == 0) [[likely]] {
            if (state_.compare_exchange_weak(s, s - kReader, std::memory_order_release, std::memory_order_relaxed))
                return;
        }
        unlock_shared_slow(s);
    }

    // The lock word's layout (public for the lock's model cases, which
    // read the word after each step). Field widths: the environment's, so
    // that the model can fill them.
    static constexpr unsigned kReaderBits = Env::kReaderBits;
    static constexpr unsigned kHungryBits = Env::kHungryBits;
    static constexpr unsigned kAsleepBits = Env::kAsleepBits;
    static constexpr unsigned kEpochBits = 4;
    static_assert(3 + kHungryBits <= 27, "the marks and the hungry count lie in the low half, below the nudges");
    static_assert(4 + kReaderBits + kAsleepBits + kEpochBits <= 32,
                  "the high half holds the busy bits, the counts that move and the epoch");

    static constexpr std::uint64_t kReadersParked = 1;
    static constexpr std::uint64_t kHungryParked = 2;
    static constexpr std::uint64_t kWritersParked = 4;
    static constexpr unsigned kHungryShift = 3;
    // A writer asleep was woken and has not run yet.
    static constexpr std::uint64_t kWoken = std::uint64_t{1} << 27;
    // A count of releases that woke readers asleep and left the readers'
    // mark (wrapping): a reader about to sleep on the mark then looks again.
    static constexpr unsigned kNudgeShift = 28;
    static constexpr std::uint64_t kNudgeMask = std::uint64_t{15} << kNudgeShift;
    static std::uint64_t nudged(std::uint64_t s) noexcept {
        return (s & ~kNudgeMask) | ((s + (std::uint64_t{1} << kNudgeShift)) & kNudgeMask);
    }
    static constexpr std::uint64_t kWriter = std::uint64_t{1} << 32;
    static constexpr std::uint64_t kPending = std::uint64_t{1} << 33;
    static constexpr std::uint64_t kUntimed = std::uint64_t{1} << 34;
    static constexpr std::uint64_t kLapsed = std::uint64_t{1} << 35;
    static constexpr unsigned kReaderShift = 36;
    static constexpr unsigned kAsleepShift = kReaderShift + kReaderBits;
    static constexpr unsigned kEpochShift = 64 - kEpochBits;
    static constexpr std::uint64_t max_of(unsigned bits) { return (std::uint64_t{1} << bits) - 1; }
    static constexpr std::uint64_t kMaxReaders = max_of(kReaderBits);
    static constexpr std::uint64_t kMaxHungry = max_of(kHungryBits);
    static constexpr std::uint64_t kMaxAsleep = max_of(kAsleepBits);

    // One thread of each count.
    static constexpr std::uint64_t kReader = std::uint64_t{1} << kReaderShift;
    static constexpr std::uint64_t kHungry = std::uint64_t{1} << kHungryShift;
    static constexpr std::uint64_t kAsleepWriter = std::uint64_t{1} << kAsleepShift;
    static constexpr std::uint64_t kEpoch = std::uint64_t{1} << kEpochShift;
    static constexpr std::uint64_t kReadersMask = kMaxReaders << kReaderShift;
    static constexpr std::uint64_t kHungryMask = kMaxHungry << kHungryShift;
    static constexpr std::uint64_t kAsleepMask = kMaxAsleep << kAsleepShift;
    static constexpr std::uint64_t kMarks = kReadersParked | kHungryParked | kWritersParked;
    // Someone asleep: a release has to look at whom to wake.
    static constexpr std::uint64_t kSleepers = kMarks | kAsleepMask;
    // What keeps a writer out.
    static constexpr std::uint64_t kBusy = kWriter | kReadersMask | kHungryMask;

    static std::uint64_t readers(std::uint64_t s) noexcept { return (s & kReadersMask) >> kReaderShift; }
    static std::uint64_t hungry(std::uint64_t s) noexcept { return (s & kHungryMask) >> kHungryShift; }
    static std::uint64_t asleep(std::uint64_t s) noexcept { return (s & kAsleepMask) >> kAsleepShift; }
    static std::uint64_t epoch(std::uint64_t s) noexcept { return s >> kEpochShift; }

private:
    // Futex wait and wake-up kinds.
    static constexpr unsigned kWakeReaders = 1;
    static constexpr unsigned kWakeHungry = 2;
    static constexpr unsigned kWakeWriters = 4;
    // The writer asleep without a timer (besides kWakeWriters).
    static constexpr unsigned kWakeFirstWriter = 8;

    // A reader goes in when no writer is inside or waits awake, none asleep
    // waits for the readers inside to drain, and the count has room.
    static bool reader_may_enter(std::uint64_t s) noexcept {
        if ((s & (kWriter | kPending | kAsleepMask)) == 0) [[likely]]
            return (s & kReadersMask) != kReadersMask;
        return (s & (kWriter | kPending)) == 0 && ((s & kReadersMask) == 0 || (s & kLapsed) != 0) &&
               (s & kReadersMask) != kReadersMask;
    }
    // A free lock kept, from the readers that slept, for a writer woken
    // from its sleep that has yet to run (it is counted asleep until it
    // does), unless that place lapsed.
    static bool kept_for_woken_writer(std::uint64_t s) noexcept {
        return (s & (kWriter | kPending | kReadersMask | kLapsed)) == 0 && (s & kAsleepMask) != 0;
    }
    // A hungry reader passes the writers that wait.
    static bool hungry_may_enter(std::uint64_t s) noexcept {
        return (s & kWriter) == 0 && (s & kReadersMask) != kReadersMask;
    }

    // The wait before a sleep: `pauses` pauses, growing from one to sixteen
    // between two looks at the lock word, then `yields` times the processor
    // given up (once: reset() starts the pauses again only).
    class Spin {
    public:
        Spin(int pauses, int yields) noexcept : pauses_(pauses), yields_(yields) {}
        // False once both are spent.
        bool pause() noexcept {
            if (paused_ < pauses_) {
                const int n = 1 << (round_ < 4 ? round_ : 4);
                for (int i = 0; i < n; ++i) Env::pause();
                paused_ += n;
                ++round_;
                return true;
            }
            if (yielded_ < yields_) {
                ++yielded_;
                Env::yield();
                return true;
            }
            return false;
        }
        void reset() noexcept { paused_ = round_ = 0; }

    private:
        int pauses_, yields_;
        int paused_ = 0, round_ = 0, yielded_ = 0;
    };

    // How long the lock has stood free while kept for others: restarted
    // when what it is kept for (`mark`) changes.
    class Lapse {
    public:
        // The time left before the place lapses (0: lapsed).
        std::uint64_t left(std::uint64_t now, std::uint64_t mark, std::uint64_t bound) noexcept {
            if (!running_ || mark != mark_) {
                running_ = true;
                mark_ = mark;
                since_ = now;
            }
            const std::uint64_t spent = now - since_;
            return spent >= bound ? 0 : bound - spent;
        }
        void stop() noexcept { running_ = false; }

    private:
        bool running_ = false;
        std::uint64_t mark_ = 0;
        std::uint64_t since_ = 0;
    };

    // Puts the `parked` mark on the word while it still reads `s`, and
    // sleeps on it (for `limit` at most, when given). `s` comes back fresh;
    // false when the word had changed (no sleep).
    bool sleep(std::uint64_t& s, std::uint64_t parked, unsigned kind, std::uint64_t limit) noexcept {
        if ((s & parked) == 0) {
            if (!state_.compare_exchange_strong(s, s | parked, std::memory_order_relaxed, std::memory_order_relaxed))
                return false;
            s |= parked;
        }
        Env::wait(state_, static_cast<std::uint32_t>(s), kind, limit);
        s = state_.load(std::memory_order_relaxed);
        return true;
    }

    // The first slow path of a forked child's thread on this lock drops the
    // places its parent's threads kept (marks and counts of sleepers
    // included); true when it found some to drop. Until then, no thread of
    // the child has kept a place here.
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
        while (!state_.compare_exchange_weak(s, s & ~(kPending | kHungryMask | kMarks | kAsleepMask | kUntimed | kLapsed | kWoken),
                                             std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
        generation_.store(now, std::memory_order_release);
        return true;
    }

    [[gnu::noinline]] void lock_slow() {
        settle_fork();
        // Behind readers, holding the next ones back: watching, to take the
        // lock the moment they are out. Behind a writer: giving the
        // processor up.
        Spin watch(Env::kWatchPauses, 0), behind(Env::kYieldPauses, Env::kYields);
        Lapse lapse;
        std::uint64_t backoff = Env::kBackoff;
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        for (;;) {
            if ((s & kBusy) == 0) {
                if (state_.compare_exchange_weak(s, ((s & ~kPending) | kWriter) + kEpoch, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
                    return;
                continue;
            }
            // Waiting awake: readers that come from now on wait for a writer
            // to go in (each writer's release clears the bit; the writers
            // still waiting set it again when they next look).
            if ((s & kPending) == 0) {
                if (state_.compare_exchange_weak(s, s | kPending, std::memory_order_relaxed,
                                                 std::memory_order_relaxed))
                    s |= kPending;
                continue;
            }
            std::uint64_t limit = 0;
            if ((s & (kWriter | kReadersMask)) == 0) {
                // Free, kept for hungry readers who have not come in: for a
                // short while; then their hunger is dropped.
                limit = lapse.left(Env::now(), hungry(s) << kEpochBits | epoch(s), Env::kLapse);
                if (limit == 0) {
                    if (state_.compare_exchange_weak(s, ((s & ~(kPending | kHungryMask)) | kWriter) + kEpoch,
                                                     std::memory_order_acquire, std::memory_order_relaxed))
                        return;
                    continue;
                }
            } else {
                lapse.stop();
            }
            if ((s & kWriter) != 0 ? behind.pause() : watch.pause()) {
                s = state_.load(std::memory_order_relaxed);
                continue;
            }
            // Asleep, counted as such and no longer as waiting awake (the
            // count holds back new readers while readers are in, so that
            // they drain). Past a full count, uncounted: no release knows
            // it sleeps, and it looks again after a while.
            // Alone, it sleeps until a release wakes it (and says so: the
            // next release wakes it first). Behind writers already asleep,
            // one of which a release may wake and the scheduler then not
            // run, it looks again after a while, longer each time.
            const bool counted = asleep(s) < kMaxAsleep;
            const bool untimed = counted && asleep(s) == 0 && limit == 0;
            const std::uint64_t next =
                ((s & ~(kPending | kLapsed)) | kWritersParked | (untimed ? kUntimed : 0)) + (counted ? kAsleepWriter : 0);
            if (!state_.compare_exchange_weak(s, next, std::memory_order_relaxed, std::memory_order_relaxed)) continue;
            s = next;
            bool backing_off = false;
            if (limit == 0 && !untimed) {
                limit = backoff;
                backing_off = true;
            }
            const std::uint64_t slept_at = backing_off ? Env::now() : 0;
            Env::wait(state_, static_cast<std::uint32_t>(s), kWakeWriters | (untimed ? kWakeFirstWriter : 0u), limit);
            // Its timer ran out: looks again later next time. Woken before
            // (by a release, as a rule): the lock changes hands, and it
            // looks again soon.
            if (backing_off) {
                if (Env::now() - slept_at >= limit) {
                    if (backoff < Env::kLongestBackoff) backoff *= 2;
                } else {
                    backoff = Env::kBackoff;
                }
            }
            watch.reset();
            behind.reset();
            s = state_.load(std::memory_order_relaxed);
            if (!counted) continue;
            // Awake again: out of the count of sleepers and, in the same
            // step, in (the lock is free) or waiting awake, so that no
            // reader slips in between as if no writer waited.
            for (;;) {
                const bool take = (s & kBusy) == 0;
                const std::uint64_t next = take ? (((s - kAsleepWriter) & ~(kPending | kLapsed | kWoken)) | kWriter) + kEpoch
                                                : ((s - kAsleepWriter) & ~(kLapsed | kWoken)) | kPending;
                if (state_.compare_exchange_weak(s, next, std::memory_order_acquire, std::memory_order_relaxed)) {
                    if (take) return;
                    s = next;
                    break;
                }
            }
        }
    }

    [[gnu::noinline]] void unlock_slow() {
        settle_fork();
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        // Whether the readers asleep have waited their patience, behind a
        // writer that came in after them (this one, or an earlier).
        bool aged = false;
        if (s & kReadersParked) {
            const std::uint32_t p = parked_.load(std::memory_order_relaxed);
            aged = (p & max_of(kEpochBits)) != epoch(s) &&
                   ((park_time(Env::now()) - (p >> kEpochBits)) & kParkTimeMask) >= (Env::kPatience >> Env::kParkShift);
        }
        for (;;) {
            // One writer asleep goes next, and the hungry readers; the
            // readers asleep when no writer waits (awake, or asleep: a
            // woken writer's place is kept from them), or when they have
            // waited long. Beside a woken writer, two readers asleep wake,
            // their mark left on the word: they keep the writer's place for
            // a bound, and let the others in when the place lapses.
            std::uint64_t next = s & ~(kWriter | kPending | kHungryParked | kWritersParked);
            const bool sleepers = asleep(s) != 0;
            const bool writer = writer_due(s, next);
            const bool parked = (s & kReadersParked) != 0;
            const bool readers_go = parked && (aged || (!sleepers && (s & kPending) == 0));
            const bool sentinel = parked && !readers_go && sleepers && (s & kPending) == 0;
            if (readers_go) next &= ~kReadersParked;
            if (sentinel) next = nudged(next);
            if (state_.compare_exchange_weak(s, next, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                const unsigned kinds = (readers_go ? kWakeReaders : 0u) | ((s & kHungryParked) ? kWakeHungry : 0u);
                if (kinds != 0) Env::wake(state_, kinds);
                if (sentinel) wake_keepers();
                if (writer) wake_writer(s);
                return;
            }
        }
    }

    [[gnu::noinline]] void unlock_shared_slow(std::uint64_t s) noexcept {
        bool writer = false, sentinel = false, full = false;
        for (;;) {
            std::uint64_t next = s - kReader;
            // The last reader out wakes a writer asleep, and beside it two
            // readers asleep unless a writer waits awake (as a writer's
            // release does). A reader out of a full count with readers
            // asleep: room for one; it wakes them all.
            const bool last = (s & kReadersMask) == kReader;
            if (last) next &= ~kWritersParked;
            writer = last && writer_due(s, next);
            sentinel = last && asleep(s) != 0 && (s & kReadersParked) != 0 && (s & kPending) == 0;
            full = (s & kReadersMask) == kReadersMask && (s & (kReadersParked | kHungryParked)) != 0;
            if (full) next &= ~(kReadersParked | kHungryParked);
            if (sentinel && !full) next = nudged(next);
            if (state_.compare_exchange_weak(s, next, std::memory_order_release, std::memory_order_relaxed)) break;
        }
        if (full) {
            Env::wake(state_, kWakeReaders | kWakeHungry);
        } else if (sentinel) {
            wake_keepers();
        }
        if (writer) wake_writer(s);
    }

    // Whether a release that finds the word `s` wakes a writer asleep: one at
    // a time, the next once the one woken has run (it clears kWoken) or has
    // not run for kWokenLapse. If so, `next` (the word the release writes)
    // says a writer was woken and when, and no longer that one sleeps
    // without a timer (that is the one woken).
    bool writer_due(std::uint64_t s, std::uint64_t& next) noexcept {
        if (asleep(s) == 0) return false;
        const std::uint64_t now = Env::now();
        if ((s & kWoken) != 0 && now - woken_at_.load(std::memory_order_relaxed) < Env::kWokenLapse) return false;
        woken_at_.store(now, std::memory_order_relaxed);
        next = (next | kWoken) & ~kUntimed;
        return true;
    }

    // Wakes a writer asleep, as a release that found the word `s` (before
    // its change) goes on: the one asleep without a timer when there is
    // one, for nothing else would wake it if the one woken did not run; and
    // a second when more sleep, which takes the lock if the first does not
    // run (the others' timers may have grown long while the lock was held).
    void wake_writer(std::uint64_t s) noexcept {
        if ((s & kUntimed) == 0 || !Env::wake_one(state_, kWakeFirstWriter)) Env::wake_one(state_, kWakeWriters);
        if (asleep(s) > 1) Env::wake_one(state_, kWakeWriters);
    }
    // Wakes the readers asleep that keep a woken writer's place: two, so
    // that one keeps it if the other does not run.
    void wake_keepers() noexcept {
        if (Env::wake_one(state_, kWakeReaders)) Env::wake_one(state_, kWakeReaders);
    }

    [[gnu::noinline]] void lock_shared_slow() {
        settle_fork();
        // Behind writers, giving the processor up (once); hungry (writers
        // hold back for it), watching, to go in the moment the writer
        // inside leaves.
        Spin spin(Env::kYieldPauses, Env::kYields), watch(Env::kWatchPauses, 0);
        Lapse lapse;
        bool hungry_ = false;  // among the hungry
        bool slept = false;
        bool timekeeper = false;  // slept on a timer behind a writer waiting awake
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        const std::uint64_t came_epoch = epoch(s);
        std::uint64_t seen_epoch = came_epoch;
        // Since when this reader has seen writers go in after it came (the
        // clock is read only when that changes, or when the lock stands
        // free, or before a sleep).
        bool behind = false;
        std::uint64_t behind_since = 0;
        for (;;) {
            bool due = false;
            if (epoch(s) != seen_epoch) {
                // Writers go in and out, running: this reader's turn comes
                // soon, and it keeps at it rather than sleep.
                seen_epoch = epoch(s);
                spin.reset();
                watch.reset();
                if (!hungry_) {
                    const std::uint64_t now = Env::now();
                    if (!behind) {
                        behind = true;
                        behind_since = now;
                    }
                    due = now - behind_since >= Env::kPatience;
                }
            }
            if (hungry_) {
                // Counted among the hungry, unless a writer dropped their
                // hunger after their place lapsed: then hungry again.
                if (hungry(s) == 0) {
                    if (hungry_may_enter(s)) {
                        if (state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire,
                                                         std::memory_order_relaxed))
                            return;
                        continue;
                    }
                    if (state_.compare_exchange_weak(s, s + kHungry, std::memory_order_relaxed,
                                                     std::memory_order_relaxed))
                        s += kHungry;
                    continue;
                }
                if (hungry_may_enter(s)) {
                    if (state_.compare_exchange_weak(s, s + kReader - kHungry, std::memory_order_acquire,
                                                     std::memory_order_relaxed))
                        return;
                    continue;
                }
                // Behind a writer inside (or a full count of readers).
                if (watch.pause()) {
                    s = state_.load(std::memory_order_relaxed);
                } else if (sleep(s, kHungryParked, kWakeHungry, 0)) {
                    watch.reset();
                }
                continue;
            }
            if (reader_may_enter(s) && !(slept && kept_for_woken_writer(s))) {
                if (state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire, std::memory_order_relaxed))
                    return;
                continue;
            }
            // Free, kept for a writer (or hungry readers) who has not come:
            // for this reader's patience at most; for a writer woken from
            // its sleep that the scheduler has yet to run (it is counted
            // asleep until it does), for kWokenLapse, asleep meanwhile (a
            // thread that spins keeps it off the processor).
            std::uint64_t limit = 0;
            bool lapsed = false, woken = false;
            if ((s & (kWriter | kReadersMask)) == 0) {
                const std::uint64_t now = Env::now();
                woken = slept && kept_for_woken_writer(s);
                limit = lapse.left(now, (s & ~kReadersMask) >> 32, woken ? Env::kWokenLapse : Env::kPatience);
                lapsed = limit == 0;
                if (lapsed && woken) {
                    // The woken writers' place lapses for every reader
                    // alike: those that come later do not wait either,
                    // until a writer counted asleep runs or another sleeps.
                    if (state_.compare_exchange_weak(s, ((s | kLapsed) & ~kReadersParked) + kReader,
                                                     std::memory_order_acquire, std::memory_order_relaxed)) {
                        if (s & kReadersParked) Env::wake(state_, kWakeReaders);
                        return;
                    }
                    continue;
                }
                due = due || (behind && now - behind_since >= Env::kPatience);
            } else {
                lapse.stop();
            }
            if (!due && !lapsed && !woken && spin.pause()) {
                s = state_.load(std::memory_order_relaxed);
                continue;
            }
            // Before a sleep: has its patience run out?
            if (!due && behind) due = Env::now() - behind_since >= Env::kPatience;
            if ((lapsed || due) && hungry(s) < kMaxHungry) {
                if (state_.compare_exchange_weak(s, s + kHungry, std::memory_order_relaxed,
                                                 std::memory_order_relaxed)) {
                    s += kHungry;
                    hungry_ = true;
                    watch.reset();
                }
                continue;
            }
            if ((s & kReadersParked) == 0) {
                // The first reader asleep tells writers how long readers
                // have waited, and behind which writers.
                const std::uint64_t since = behind ? behind_since : Env::now();
                parked_.store(static_cast<std::uint32_t>(park_time(since) << kEpochBits | came_epoch),
                              std::memory_order_relaxed);
            }
            // On a free lock a reader sleeps for what is left of its
            // patience (or, past a full hungry count, a patience more). So
            // does the first to sleep behind a writer that marked itself
            // waiting, each time it sleeps there: if that writer stops
            // running, the last reader out wakes nobody, and this reader's
            // timer finds the lock free.
            const bool behind_awake_writer = (s & (kWriter | kPending)) == kPending;
            timekeeper = behind_awake_writer && (timekeeper || (s & kReadersParked) == 0);
            const std::uint64_t held_by_readers_for_a_writer = timekeeper ? Env::kPatience : 0;
            const std::uint64_t timed = limit != 0 ? limit : lapsed ? Env::kPatience : held_by_readers_for_a_writer;
            if (sleep(s, kReadersParked, kWakeReaders, timed)) {
                slept = true;
                spin.reset();
                // Woken by a release (which cleared the mark): the lock was
                // held meanwhile, and a free one is kept anew.
                if ((s & kReadersParked) == 0) lapse.stop();
            }
        }
    }

    // The time a reader began to wait, as the first reader asleep records
    // it: in units of 2^kParkShift ticks, wrapping.
    static constexpr std::uint32_t kParkTimeMask = (std::uint32_t{1} << (32 - kEpochBits)) - 1;
    static std::uint32_t park_time(std::uint64_t t) noexcept {
        return static_cast<std::uint32_t>(t >> Env::kParkShift) & kParkTimeMask;
    }

    Atomic<std::uint64_t> state_{0};
    // The process generation (see Env::process_generation) in which the
    // places kept here were taken; kSettling while a thread drops stale
    // ones.
    Atomic<std::uint32_t> generation_;
    // The first reader asleep's wait: since when (park_time) and the epoch
    // it came in.
    Atomic<std::uint32_t> parked_{0};
    // When a release last woke a writer asleep (see writer_due).
    Atomic<std::uint64_t> woken_at_{0};
};

}  // namespace zelk::lock_detail
