// The algorithm of FairSharedMutex (core/fair_shared_mutex.hpp), written
// over an environment that gives it its atomics, its clock, its pause and
// yield, its sleep and wake-up and the process's fork generation: the
// library instantiates it over the system's (futexes, the monotonic clock),
// the lock's model cases over a scheduler that runs every interleaving of a
// few threads, with a clock that moves with their steps.
//
// ORDER
// - A writer that waits holds back the readers that come after it: one
//   waiting awake always, one asleep while readers are in (they drain), one
//   a release has woken while the lock is free (below).
// - Readers held back by writers go in a turn of their own once the writers
//   that waited when they came have gone in: as many writer entries as
//   writers waited then (asleep, and one for those awake). The readers
//   asleep count them down together from the first of them to sleep (a
//   count beside the word, which each writer's release lowers); one awake
//   counts the entries it sees (fewer, when it looks seldom). A turn takes in every reader waiting at
//   that moment, asleep or awake, ahead of the writers then waiting;
//   writers hold back for those readers until they are in. So, as in a
//   phase-fair lock, a reader waits for the writers waiting when it came,
//   and a writer for the readers in when it came and at most two turns of
//   readers. (A turn every fifteen writers, as the word's epoch can count,
//   made 200 writers beside 50 readers wait twice as long as a phase-fair
//   lock and pass at half its rate: each turn is a hold of the slowest
//   reader of up to fifty and a round of wake-ups.)
// - Writers asleep are woken one at a time, in the order they went to
//   sleep (the kernel wakes in that order; the keepers, below, sleep in the
//   same line). One that has waited kStarve (2 ms) and has to sleep again
//   goes ahead of the others when a release woke it and the lock was taken
//   before it ran, or when it came before the middle of the line (between
//   the arrival of the writer last woken that went in, and now): so a
//   keeper whose timer ended goes back near where it stood, not to the end
//   of the line, and no writer goes ahead of writers asleep much longer
//   than it. (Keepers woken by their timers, going ahead of everyone each
//   time, made a writer asleep in the line wait 165-195 ms while 8 writers
//   took 2 ms holds, against 31 ms in a phase-fair lock.) The next release
//   keeps the free lock for the writer it wakes, from writers and readers
//   alike, so that a writer that sleeps is not passed for ever by threads
//   that run. So does a release that comes kWokenLapse or more after the
//   last wake-up (the lock changes hands slowly: long holds), since the
//   wait for the writer woken then costs less than a hold, and the writer
//   releasing would take the lock back before it runs. (Keeping it for
//   every writer woken halves the churn shape's operations and doubles its
//   processor time; kept after slow hands only, 8 writers beside 16
//   readers, 2 ms holds, wait 28-34 ms at longest where they waited
//   40-46 ms, 200 writers beside 50 readers 63 ms where 73-86 ms, and the
//   churn shape's processor time stays as it was.)
// - A reader that comes to a free lock with writers asleep, none of them
//   woken, goes in: the next release wakes one.
//
// BOUNDS: only a thread that runs keeps a place, and nobody is handed the
// lock. A place kept for threads that have not come lapses, so the lock
// never stands free for long waiting on a thread the scheduler does not
// run:
// - kept for a writer waiting awake: readers take it after their patience
//   (kPatience, 100 us), and the readers asleep behind it go with them;
// - kept for readers of a turn (hungry readers): a writer takes it after
//   kLapse (50 us), and their hunger is dropped (each takes it up again when
//   it runs);
// - kept for a writer a release woke: anyone takes it kWokenLapse after the
//   wake-up (the writer then may have lost its processor to a busy
//   machine), and such places are off until a writer counted asleep runs or
//   another sleeps; the next release wakes another writer once the one
//   woken has not run for that long. A reader that takes such a place takes
//   it away (the writer woken, when it runs, is one more writer waiting),
//   so that the readers that come once a writer sleeps again drain for the
//   writers asleep and the last one out wakes another: a place lapsed once
//   holds nobody back again. Threads that go to sleep held back by it
//   (readers while the readers in drain for it, too) sleep no longer than
//   that; those already asleep when the writer was woken wait for a
//   keeper's timer, or for the writer to run.
// When every thread that waits sleeps, up to three of them keep time: a
// thread that goes to sleep while fewer than three do is a keeper, asleep
// with a timer on a wake-up kind of its own (woken with the readers' turn,
// or, a writer, as one of the line or when no other writer sleeps); when
// its timer ends it looks at the lock as any waiter does (and may keep
// time again), so a place kept for a thread that does not run lapses
// within a keeper's period of its bound. Three, so that keepers woken that
// do not run (counted still) leave one that does. A keeper's period is
// kKeeperPeriod (4 ms), doubling up to kLongestKeeperPeriod (64 ms) while
// its timer keeps ending on a lock still held, back to 4 ms once it finds
// it free or is woken (a reader keeper's likewise): so a thousand threads
// asleep behind a long hold cost three threads a few wake-ups a second. A
// release that wakes the last keeper wakes the readers asleep too (they
// keep time as they sleep again); the writers asleep wait for the writer
// woken, as behind any writer. No other sleep has a timer but those on a
// place kept for others, bounded as above.
//
// Waiting: a thread that holds a place (a writer waiting for readers to
// drain, which holds the next ones back meanwhile; a hungry reader) watches
// the lock word for a few microseconds, to go in the moment it may; a
// thread that holds none (behind a writer, or a reader behind writers) gives
// its processor up a few times first (once a call), to the holder, which
// may have lost its own, and to the threads behind it; a reader keeps
// watching while writers keep going in and out (its turn comes soon). Then
// each sleeps until a release that concerns it wakes it. An uncontended
// acquire or release is one atomic read-modify-write of the lock word.
//
// The word, low bits first: four "may sleep" marks (readers; hungry
// readers; writers counted asleep; writers asleep past the count), the
// hungry readers, a bit saying a writer asleep ahead of the others has
// waited past its patience, one saying a free lock is kept for the writer a
// release woke, one saying a writer woken has yet to run and a count of the
// readers' turns (wrapping); then, in the high half, the writer bit,
// the waiting writers' bit, a bit saying a woken writer's place lapsed,
// the keepers asleep (two bits) and those of them that are readers (two
// bits), the readers in, the writers asleep and a count of writers' entries (the
// epoch, four bits, wrapping). Sleepers sleep on the word's low half: a
// sleeper puts its mark on the word (a writer also counts itself asleep)
// while the word still shows what it waits behind, and whoever changes the
// word so that it may go on clears the mark in that change and then wakes
// it (a writer release that leaves writers asleep keeps their count, and
// one woken counts itself out). A sleeper that finds the low half changed
// looks again, so no wake-up is lost; what moves with every entry and
// release lies in the high half, where it does not send sleepers back to
// look for nothing. A mark set again by another sleeper of the same kind
// stands for both. A release is one change of the word and then, when
// someone sleeps, wake-up calls on its address: nothing of the lock is read
// or written after it is let go (what a release counts or reads beside the
// word, it does before), so it may be destroyed as soon as it is free.
//
// A process forked while other threads wait drops, the first time one of
// its threads has to wait (or tries and fails), the places its parent's
// threads kept (none of them runs in the child): the marks and counts of
// sleepers, the keeper, the woken writer's place, the hungry readers and
// the waiting writers' bit; it finds the lock held only by threads that
// were inside it.
//
// A count that is full (more threads than its field holds) leaves the next
// thread of that kind uncounted: a reader past a full hungry count waits as
// one not hungry, a reader past a full count of readers in sleeps until one
// leaves, a writer past a full count of writers asleep sleeps uncounted
// (holding no reader back), woken as the others are, and all at once when
// no writer counted asleep is left.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace zelk::lock_detail {

// How a sleep on the lock word ended: a wake-up, the word no longer as the
// sleeper saw it (no sleep, or a spurious return), its timer.
enum class Woke { Up, Changed, TimedOut };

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
        if ((s & (kBusy | kReserved)) != 0 ||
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

    // Futex wait and wake-up kinds (public for the model cases too).
    static constexpr unsigned kWakeReaders = 1;
    static constexpr unsigned kWakeHungry = 2;
    static constexpr unsigned kWakeWriters = 4;
    // Writers woken before that sleep again: woken first.
    static constexpr unsigned kWakeFront = 8;
    // Keepers: woken with the readers, or writers in the line, or a writer
    // keeper alone when no other writer sleeps.
    static constexpr unsigned kWakeKeepingWriter = 16;
    static constexpr unsigned kWakeKeepingReader = 32;
    // A writer asleep on a place kept for hungry readers, until it lapses.
    static constexpr unsigned kWakeNever = 64;
    // The kinds a release wakes a writer by.
    static constexpr unsigned kWriterWakes = kWakeWriters | kWakeFront | kWakeKeepingWriter;

    // The lock word's layout (public for the lock's model cases, which
    // read the word after each step). Field widths: the environment's, so
    // that the model can fill them.
    static constexpr unsigned kReaderBits = Env::kReaderBits;
    static constexpr unsigned kHungryBits = Env::kHungryBits;
    static constexpr unsigned kAsleepBits = Env::kAsleepBits;
    static constexpr unsigned kEpochBits = 4;
    static_assert(4 + kHungryBits <= 25, "the marks and the hungry count lie in the low half, below the turns");
    static_assert(7 + kReaderBits + kAsleepBits + kEpochBits <= 32,
                  "the high half holds the busy bits, the keepers' counts, the counts that move and the epoch");

    static constexpr std::uint64_t kReadersParked = 1;
    static constexpr std::uint64_t kHungryParked = 2;
    static constexpr std::uint64_t kWritersParked = 4;
    // Writers asleep past a full count of them.
    static constexpr std::uint64_t kOverflow = 8;
    static constexpr unsigned kHungryShift = 4;
    // A writer asleep ahead of the others has waited longer than its
    // patience (kStarve): the next one woken is kept a place.
    static constexpr std::uint64_t kStarving = std::uint64_t{1} << 25;
    // A free lock is kept for the writer a release woke.
    static constexpr std::uint64_t kReserved = std::uint64_t{1} << 26;
    // A writer a release woke has not run yet.
    static constexpr std::uint64_t kWoken = std::uint64_t{1} << 27;
    // The readers' turns (wrapping): a reader that sees it move since it
    // came goes in the turn.
    static constexpr unsigned kTurnShift = 28;
    static constexpr std::uint64_t kTurnMask = std::uint64_t{15} << kTurnShift;
    static std::uint64_t turned(std::uint64_t s) noexcept {
        return (s & ~kTurnMask) | ((s + (std::uint64_t{1} << kTurnShift)) & kTurnMask);
    }
    static constexpr std::uint64_t kWriter = std::uint64_t{1} << 32;
    static constexpr std::uint64_t kPending = std::uint64_t{1} << 33;
    // A woken writer's place lapsed: such places are off until a writer
    // counted asleep runs or another sleeps.
    static constexpr std::uint64_t kLapsed = std::uint64_t{1} << 34;
    // The keepers asleep (see the head), three at most, and those of them
    // that are readers.
    static constexpr unsigned kKeepersShift = 35;
    static constexpr std::uint64_t kKeepers = std::uint64_t{3} << kKeepersShift;
    static constexpr std::uint64_t kKeeper = std::uint64_t{1} << kKeepersShift;
    static constexpr unsigned kReadingKeepersShift = 37;
    static constexpr std::uint64_t kReadingKeepers = std::uint64_t{3} << kReadingKeepersShift;
    static constexpr std::uint64_t kReadingKeeper = std::uint64_t{1} << kReadingKeepersShift;
    static constexpr std::uint64_t kMaxKeepers = 3;
    static constexpr unsigned kReaderShift = 39;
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
    static constexpr std::uint64_t kMarks = kReadersParked | kHungryParked | kWritersParked | kOverflow;
    // Someone asleep: a release has to look at whom to wake.
    static constexpr std::uint64_t kSleepers = kMarks | kAsleepMask | kKeepers;
    // What keeps a writer out.
    static constexpr std::uint64_t kBusy = kWriter | kReadersMask | kHungryMask;

    static std::uint64_t readers(std::uint64_t s) noexcept { return (s & kReadersMask) >> kReaderShift; }
    static std::uint64_t hungry(std::uint64_t s) noexcept { return (s & kHungryMask) >> kHungryShift; }
    static std::uint64_t asleep(std::uint64_t s) noexcept { return (s & kAsleepMask) >> kAsleepShift; }
    static std::uint64_t epoch(std::uint64_t s) noexcept { return s >> kEpochShift; }
    static std::uint64_t turn(std::uint64_t s) noexcept { return (s & kTurnMask) >> kTurnShift; }
    static std::uint64_t keepers(std::uint64_t s) noexcept { return (s & kKeepers) >> kKeepersShift; }
    static std::uint64_t reading_keepers(std::uint64_t s) noexcept {
        return (s & kReadingKeepers) >> kReadingKeepersShift;
    }

private:
    // The lock is free and kept for a writer a release woke.
    static bool reserved(std::uint64_t s) noexcept { return (s & (kReserved | kLapsed)) == kReserved; }
    // A reader goes in when no writer is inside or waits awake, none woken
    // is kept a place, none asleep waits for the readers inside to drain
    // (unless a woken one's place lapsed), and the count has room.
    static bool reader_may_enter(std::uint64_t s) noexcept {
        if ((s & (kWriter | kPending | kAsleepMask | kReserved)) == 0) [[likely]]
            return (s & kReadersMask) != kReadersMask;
        return (s & (kWriter | kPending)) == 0 && !reserved(s) &&
               ((s & kReadersMask) == 0 || (s & kLapsed) != 0) && (s & kReadersMask) != kReadersMask;
    }
    // A hungry reader passes the writers that wait.
    static bool hungry_may_enter(std::uint64_t s) noexcept {
        return (s & kWriter) == 0 && (s & kReadersMask) != kReadersMask;
    }
    // The writers a reader that comes now waits for: those waiting (awake
    // counts as one), one at least.
    static std::uint64_t writers_ahead(std::uint64_t s) noexcept {
        const std::uint64_t n = asleep(s) + ((s & kPending) ? 1 : 0);
        return n == 0 ? 1 : n;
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

    // A keeper's next period after a sleep that ended `how`, the word then
    // `s`: twice as long when its timer ended on a lock still held (to
    // kLongestKeeperPeriod), else kKeeperPeriod.
    static std::uint64_t next_period(std::uint64_t period, Woke how, std::uint64_t s) noexcept {
        const bool held = (s & (kWriter | kReadersMask)) != 0;
        return how == Woke::TimedOut && held ? std::min(2 * period, Env::kLongestKeeperPeriod) : Env::kKeeperPeriod;
    }

    // The time left before the place kept for the writer a release woke
    // lapses (0: lapsed).
    std::uint64_t woken_left(std::uint64_t now) const noexcept {
        const std::uint64_t spent = now - woken_at_.load(std::memory_order_relaxed);
        return spent >= Env::kWokenLapse ? 0 : Env::kWokenLapse - spent;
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
        while (!state_.compare_exchange_weak(
            s, s & ~(kPending | kHungryMask | kMarks | kAsleepMask | kKeepers | kReadingKeepers | kLapsed | kWoken | kReserved | kStarving),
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
        bool passed = false;      // a release woke it in this call and it found the lock taken
        // The keeper's timer: kKeeperPeriod, doubling (to kLongestKeeperPeriod)
        // each time it ends with the lock still held, as in a long hold.
        std::uint64_t period = Env::kKeeperPeriod;
        const std::uint64_t came = Env::now();
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        for (;;) {
            std::uint64_t limit = 0;
            if ((s & kBusy) == 0) {
                // Free. Kept for a writer a release woke, for kWokenLapse
                // from the wake-up; then the place lapses. Meanwhile this
                // writer waits behind it, as behind any writer.
                limit = reserved(s) ? woken_left(Env::now()) : 0;
                if (limit == 0) {
                    if (state_.compare_exchange_weak(s, ((s & ~kPending) | kWriter | (s & kReserved ? kLapsed : 0)) + kEpoch,
                                                     std::memory_order_acquire, std::memory_order_relaxed))
                        return;
                    continue;
                }
            } else if ((s & (kWriter | kReadersMask)) == 0) {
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
            // Waiting awake: readers that come from now on wait for a writer
            // to go in (each writer's entry clears the bit; the writers
            // still waiting set it again when they next look).
            if ((s & kPending) == 0) {
                if (state_.compare_exchange_weak(s, s | kPending, std::memory_order_relaxed,
                                                 std::memory_order_relaxed))
                    s |= kPending;
                continue;
            }
            if (limit == 0 && (s & kWriter) != 0 ? behind.pause() : watch.pause()) {
                s = state_.load(std::memory_order_relaxed);
                continue;
            }
            // On a place kept for hungry readers: asleep until it lapses
            // (still waiting, as the word says; no release wakes it).
            if (limit != 0) {
                Env::wait(state_, static_cast<std::uint32_t>(s), kWakeNever, limit);
                watch.reset();
                s = state_.load(std::memory_order_relaxed);
                continue;
            }
            // Asleep, counted as such (the count holds back new readers
            // while readers are in, so that they drain) and no longer as
            // waiting awake; past a full count, uncounted. Until a release
            // wakes it, or, as a keeper, until its timer ends (and then
            // ahead of the others).
            const bool counted = asleep(s) < kMaxAsleep;
            const bool keeper = keepers(s) < kMaxKeepers;
            std::uint64_t next = (s & ~kPending) | (counted ? kWritersParked : kOverflow);
            if (counted) next = (next + kAsleepWriter) & ~kLapsed;
            if (keeper) next += kKeeper;
            // Waited past its patience, and passed over (woken by a release,
            // then the lock taken before it ran) or come before the middle
            // of the line (from the writer last woken that went in to now,
            // where it would sleep again): ahead of the others, and the next
            // release keeps it a place.
            const std::uint64_t t = Env::now(), served = served_.load(std::memory_order_relaxed);
            const bool front = t - came >= Env::kStarve && (passed || came <= served || came - served < t - came);
            if (front) next |= kStarving;
            if (!state_.compare_exchange_weak(s, next, std::memory_order_relaxed, std::memory_order_relaxed)) continue;
            s = next;
            // (A keeper sleeps in the line too.)
            const unsigned kinds = (keeper ? kWakeKeepingWriter : 0u) | (front ? kWakeFront : kWakeWriters);
            const Woke how = Env::wait(state_, static_cast<std::uint32_t>(s), kinds, keeper ? period : 0);
            // Woken (or the word changed before it slept): a release came,
            // and the place kept for a writer woken is its own.
            const bool woken = how != Woke::TimedOut;
            watch.reset();
            behind.reset();
            s = state_.load(std::memory_order_relaxed);
            if (keeper) period = next_period(period, how, s);
            // Awake again: out of the count of sleepers (and of keepers) and,
            // in the same step, in (the lock is free, and kept for none but
            // a writer woken, as this one) or waiting awake, so that no
            // reader slips in between as if no writer waited.
            for (;;) {
                std::uint64_t next = s;
                if (counted) next = (next - kAsleepWriter) & ~kLapsed;
                if (keeper) next -= kKeeper;
                if (woken) next &= ~(kWoken | kReserved);
                const bool take = (s & kBusy) == 0 && (woken || !reserved(s));
                next = take ? ((next & ~kPending) | kWriter) + kEpoch : next | kPending;
                if (state_.compare_exchange_weak(s, next, std::memory_order_acquire, std::memory_order_relaxed)) {
                    if (take) {
                        // (Where the line stands: the writers asleep that
                        // came later are behind this one.)
                        if (how == Woke::Up && came > served_.load(std::memory_order_relaxed))
                            served_.store(came, std::memory_order_relaxed);
                        return;
                    }
                    passed = passed || how == Woke::Up;
                    s = next;
                    break;
                }
            }
        }
    }

    // Whom a release wakes.
    struct Wakes {
        unsigned kinds = 0;      // every sleeper of these kinds
        bool writer = false;     // one writer asleep (ahead: one woken before)
        bool keeper = false;     // one writer keeping time, when no other sleeps
        bool overflow = false;   // every writer asleep (those past the count)
    };

    // Whether a release that finds the word `s` wakes a writer asleep: one
    // at a time, the next once the one woken has run (it clears kWoken) or
    // has not run for kWokenLapse. If so, `next` (the word the release
    // writes) says a writer was woken, and `w` which. `last_wake`: the last
    // wake-up as the release found it (a try that fails has stored its own).
    bool wake_writer_if_due(std::uint64_t s, std::uint64_t& next, Wakes& w, std::uint64_t last_wake) noexcept {
        if (asleep(s) == 0 && (s & kOverflow) == 0) return false;
        const std::uint64_t now = Env::now();
        // (A writer woken again while the first has yet to run does not
        // renew the place kept for it, unless this one is kept a place.)
        if ((s & kWoken) != 0 && woken_left(now) != 0) return false;
        // The lock changing hands slowly (the last wake-up a woken writer's
        // lapse or more ago: long holds), the writer woken is kept a place
        // too: waiting for it costs less than a hold, and the writer that
        // releases would otherwise take the lock back before it runs.
        const bool slow = (s & kWoken) == 0 && now - last_wake >= Env::kWokenLapse;
        if ((s & (kWoken | kStarving)) != kWoken) woken_at_.store(now, std::memory_order_relaxed);
        next |= kWoken;
        if ((s & kStarving) != 0 || slow) next = (next | kReserved) & ~kStarving;
        const std::uint64_t writing_keepers = keepers(s) - reading_keepers(s);
        if (asleep(s) > writing_keepers) {
            w.writer = true;
        } else if (writing_keepers != 0) {
            w.keeper = true;
        } else {
            w.overflow = true;
            next &= ~kOverflow;
        }
        return true;
    }

    // A release that leaves the lock free with no keeper left asleep (as
    // far as the word tells: one that stalled still counts): the readers
    // asleep wake to look again (those about to sleep too: their mark goes),
    // and keep time as they sleep again.
    static void keep_time(std::uint64_t& next, Wakes& w) noexcept {
        // (The keepers it wakes keep time no more.)
        const std::uint64_t woken = (w.keeper ? 1 : 0) + ((w.kinds & kWakeKeepingReader) ? reading_keepers(next) : 0);
        if (keepers(next) > woken) return;
        if ((next & kReadersParked) != 0) {
            next &= ~kReadersParked;
            w.kinds |= kWakeReaders;
        }
    }

    void wake(const Wakes& w) noexcept {
        if (w.kinds != 0) Env::wake(state_, w.kinds);
        if (w.writer && !Env::wake_one(state_, kWakeFront)) Env::wake_one(state_, kWakeWriters);
        if (w.keeper) Env::wake_one(state_, kWakeKeepingWriter);
        if (w.overflow) Env::wake(state_, kWakeWriters | kWakeFront);
    }

    // Readers asleep go, in a turn: `next` bumps the turn and clears their
    // mark.
    static void readers_go(std::uint64_t& next, Wakes& w) noexcept {
        next = turned(next & ~kReadersParked);
        w.kinds |= kWakeReaders | kWakeKeepingReader;
    }

    // The readers asleep wait for writers; their turn has come when as many
    // writers went in since the first of them slept as it waited for.
    bool turn_has_come() const noexcept { return parked_.load(std::memory_order_relaxed) <= 1; }
    // A writer's release that leaves the readers asleep waiting: one writer
    // fewer ahead of them (unless a reader asleep since counted afresh).
    void writer_passed() noexcept {
        std::uint32_t left = parked_.load(std::memory_order_relaxed);
        if (left > 1) parked_.compare_exchange_strong(left, left - 1, std::memory_order_relaxed);
    }

    [[gnu::noinline]] void unlock_slow() {
        settle_fork();
        const std::uint64_t last_wake = woken_at_.load(std::memory_order_relaxed);
        // Counted off the readers asleep's wait: before the word lets the
        // lock go (it may be gone after that), once (while this writer holds
        // the lock, nobody else counts them).
        bool counted = false;
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        for (;;) {
            // The hungry readers go (they waited for this writer); the
            // readers asleep when no writer waits, or when their turn has
            // come (then the last of them out wakes the next writer); else
            // one writer asleep.
            std::uint64_t next = s & ~(kWriter | kPending | kHungryParked | kWritersParked);
            Wakes w;
            if (s & kHungryParked) w.kinds |= kWakeHungry;
            const bool parked = (s & kReadersParked) != 0;
            const bool writers_wait = (s & (kAsleepMask | kOverflow | kPending)) != 0;
            const bool turn = parked && writers_wait && !counted && turn_has_come();
            if (!turn) wake_writer_if_due(s, next, w, last_wake);
            if (parked && (turn || !writers_wait)) readers_go(next, w);
            keep_time(next, w);
            if (parked && writers_wait && !turn && !counted) {
                writer_passed();
                counted = true;
            }
            if (state_.compare_exchange_weak(s, next, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                wake(w);
                return;
            }
        }
    }

    [[gnu::noinline]] void unlock_shared_slow(std::uint64_t s) noexcept {
        const std::uint64_t last_wake = woken_at_.load(std::memory_order_relaxed);
        Wakes w;
        for (;;) {
            w = Wakes{};
            std::uint64_t next = s - kReader;
            // The last reader out wakes a writer asleep (the readers asleep
            // stay behind it), or the readers asleep when no writer waits. A
            // reader out of a full count with readers asleep: room for one;
            // it wakes them all.
            if ((s & kReadersMask) == kReadersMask && (s & (kReadersParked | kHungryParked)) != 0) {
                next &= ~(kReadersParked | kHungryParked);
                w.kinds |= kWakeReaders | kWakeHungry | kWakeKeepingReader;
            }
            if ((s & kReadersMask) == kReader) {
                next &= ~kWritersParked;
                wake_writer_if_due(s, next, w, last_wake);
                if ((s & kReadersParked) && (s & (kAsleepMask | kOverflow | kPending)) == 0) readers_go(next, w);
                keep_time(next, w);
            }
            if (state_.compare_exchange_weak(s, next, std::memory_order_release, std::memory_order_relaxed)) break;
        }
        wake(w);
    }

    [[gnu::noinline]] void lock_shared_slow() {
        settle_fork();
        // Behind writers, giving the processor up (once); hungry (writers
        // hold back for it), watching, to go in the moment the writer
        // inside leaves.
        Spin spin(Env::kYieldPauses, Env::kYields), watch(Env::kWatchPauses, 0);
        Lapse lapse;
        // The keeper's timer, as a writer's (see lock_slow).
        std::uint64_t period = Env::kKeeperPeriod;
        bool hungry_ = false;     // among the hungry
        std::uint64_t s = state_.load(std::memory_order_relaxed);
        // Its turn: once as many writers as waited when it came have gone
        // in (counted from the epoch, as it sees it move), or a release
        // gave the readers asleep a turn.
        const std::uint64_t came_turn = turn(s);
        const std::uint64_t need = writers_ahead(s);
        std::uint64_t seen_epoch = epoch(s), passed = 0;
        for (;;) {
            if (epoch(s) != seen_epoch) {
                // Writers go in and out, running: this reader's turn comes
                // soon, and it keeps at it rather than sleep.
                passed += (epoch(s) - seen_epoch) & max_of(kEpochBits);
                seen_epoch = epoch(s);
                spin.reset();
                watch.reset();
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
            if (reader_may_enter(s)) {
                if (state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire, std::memory_order_relaxed))
                    return;
                continue;
            }
            const bool due = passed >= need || turn(s) != came_turn;
            if (due && hungry(s) < kMaxHungry) {
                if (state_.compare_exchange_weak(s, s + kHungry, std::memory_order_relaxed, std::memory_order_relaxed)) {
                    s += kHungry;
                    hungry_ = true;
                    watch.reset();
                }
                continue;
            }
            // Free, kept for others who have not come: a writer a release
            // woke (for kWokenLapse from its wake-up, this reader waiting
            // behind it as behind any writer; then the place lapses for
            // every reader alike), a writer that marked itself waiting or
            // hungry readers (for this reader's patience; then it is hungry
            // itself, and the readers asleep behind the same place go in the
            // same turn).
            std::uint64_t limit = 0;
            bool lapsed = false;
            // (Held back by the writer a release woke: the lock kept for it,
            // or, when none is, readers inside that drain for the writers
            // asleep, among them the one woken.)
            const bool behind_woken =
                (s & kReadersMask) != kReadersMask &&
                ((s & (kWriter | kReadersMask)) == 0 ? reserved(s)
                                                     : (s & (kWriter | kPending | kLapsed | kWoken)) == kWoken &&
                                                           (s & kAsleepMask) != 0);
            if (behind_woken) {
                // Asleep behind it at most until its place lapses.
                limit = woken_left(Env::now());
                if (limit == 0) {
                    // (Once: the writer woken keeps no place now, so that the
                    // readers that come after a writer sleeps again drain
                    // for the writers asleep, and the last one out wakes
                    // another. Lapsed over and over while readers stayed in,
                    // it let them hold every writer off for seconds.)
                    if (state_.compare_exchange_weak(s, ((s | kLapsed) & ~(kReadersParked | kWoken | kReserved)) + kReader,
                                                     std::memory_order_acquire, std::memory_order_relaxed)) {
                        // The readers asleep behind it, and the next writer
                        // asleep, as the next release would wake it (with
                        // readers always in, none may come): it holds the
                        // readers that come back once it runs.
                        Wakes w;
                        if (s & kReadersParked) w.kinds |= kWakeReaders;
                        w.writer = (s & kAsleepMask) != 0;
                        wake(w);
                        return;
                    }
                    continue;
                }
                lapse.stop();
            } else if ((s & (kWriter | kReadersMask)) == 0) {
                limit = lapse.left(Env::now(), (s & ~kReadersMask) >> 32, Env::kPatience);
                lapsed = limit == 0;
            } else {
                lapse.stop();
            }
            if (lapsed && hungry(s) < kMaxHungry) {
                const bool parked = (s & kReadersParked) != 0;
                const std::uint64_t next = (parked ? turned(s & ~kReadersParked) : s) + kHungry;
                if (state_.compare_exchange_weak(s, next, std::memory_order_relaxed, std::memory_order_relaxed)) {
                    if (parked) Env::wake(state_, kWakeReaders);
                    s = next;
                    hungry_ = true;
                    watch.reset();
                }
                continue;
            }
            if (limit == 0 ? spin.pause() : watch.pause()) {
                s = state_.load(std::memory_order_relaxed);
                continue;
            }
            // Asleep: on a place kept for others until it lapses (past a
            // full hungry count, a patience more); else until a release
            // wakes it, or, as the keeper, until its timer ends. The first
            // reader asleep tells the writers' releases how many writers
            // the readers asleep still wait for.
            const bool keeper = limit == 0 && !lapsed && keepers(s) < kMaxKeepers;
            if ((s & kReadersParked) == 0) {
                // (A writer inside went in before it counted: its release
                // does not count.)
                const std::uint64_t left = (passed >= need ? 1 : need - passed) + ((s & kWriter) ? 1 : 0);
                parked_.store(static_cast<std::uint32_t>(left), std::memory_order_relaxed);
            }
            std::uint64_t next = s | kReadersParked;
            if (keeper) next += kKeeper + kReadingKeeper;
            if (next != s &&
                !state_.compare_exchange_weak(s, next, std::memory_order_release, std::memory_order_relaxed))
                continue;
            s = next;
            const Woke how = Env::wait(state_, static_cast<std::uint32_t>(s), keeper ? kWakeKeepingReader : kWakeReaders,
                                       keeper ? period : limit != 0 ? limit : lapsed ? Env::kPatience : 0);
            spin.reset();
            s = state_.load(std::memory_order_relaxed);
            if (keeper) {
                period = next_period(period, how, s);
                // Out of the count of keepers (it may keep time again).
                while (!state_.compare_exchange_weak(s, s - kKeeper - kReadingKeeper, std::memory_order_relaxed,
                                                     std::memory_order_relaxed)) {
                }
                s -= kKeeper + kReadingKeeper;
            }
            // Woken by a release (which cleared the mark): the lock was held
            // meanwhile, and a free one is kept anew.
            if ((s & kReadersParked) == 0) lapse.stop();
        }
    }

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

    Atomic<std::uint64_t> state_{0};
    // The process generation (see Env::process_generation) in which the
    // places kept here were taken; kSettling while a thread drops stale
    // ones.
    Atomic<std::uint32_t> generation_;
    // The readers asleep: how many writers' releases they still wait for
    // (written by the first of them, counted down by the releases).
    Atomic<std::uint32_t> parked_{0};
    // When a release last woke a writer asleep (see wake_writer_if_due).
    Atomic<std::uint64_t> woken_at_{0};
    // When the latest writer to go in from a release's wake-up had come: the
    // writers asleep that came before it have been passed over.
    Atomic<std::uint64_t> served_{0};
};

}  // namespace zelk::lock_detail
