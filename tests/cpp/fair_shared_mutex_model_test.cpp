// The readers-writer lock's own algorithm (core/fair_lock_core.hpp) run over
// a model of its environment: a few threads, each a fiber that a scheduler
// switches at every atomic operation, pause, sleep and wake-up, trying every
// interleaving with at most a few preemptions (switches away from a thread
// that could go on). Time is the model's own: one tick a step, and a timed
// sleep may end at any step (its time then has come: the others were slow).
// A fork can come at any point: the other threads are gone and the child's
// own threads start.
//
// Every interleaving must keep: exclusion; the order of service (a reader
// passes a writer that waits only once hungry, and turns hungry only after
// its patience behind a writer that went in after it came, or on a lock
// that stood free that long; a writer passes hungry readers only once the
// lock has stood free for them for the lapse; every writer's entry counts
// in the epoch); no thread asleep for good (every thread ends, also in a
// child forked while the parent's threads waited or were woken); and a
// lock left with no one counted and no writers' mark.
#include <gtest/gtest.h>
#if !defined(__x86_64__)
#include <ucontext.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/fair_lock_core.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define ZELK_MODEL_ASAN 1
#endif

namespace zelk {
namespace {

class Model;
Model* g_model = nullptr;

// A switch between stacks. On x86-64 a few instructions that keep the
// callee-saved registers (the system's swapcontext also sets the signal
// mask, a system call at each of the millions of switches here).
#if defined(__x86_64__)
struct Context {
    void* sp = nullptr;
};
extern "C" void zelk_model_switch(void** save_sp, void* load_sp);
asm(R"(
    .text
    .p2align 4
    .type zelk_model_switch, @function
zelk_model_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size zelk_model_switch, .-zelk_model_switch
)");
void switch_context(Context& from, Context& to) { zelk_model_switch(&from.sp, to.sp); }
// A fresh stack whose first switch enters `entry` (which never returns).
void make_context(Context& c, char* stack, std::size_t size, void (*entry)()) {
    auto* top = reinterpret_cast<std::uintptr_t*>((reinterpret_cast<std::uintptr_t>(stack + size) & ~std::uintptr_t{15}));
    *--top = 0;  // where `entry` would return to: it is entered as if called
    *--top = reinterpret_cast<std::uintptr_t>(entry);
    for (int i = 0; i < 6; ++i) *--top = 0;  // the saved registers
    c.sp = top;
}
#else
struct Context {
    ucontext_t uc;
};
void switch_context(Context& from, Context& to) { swapcontext(&from.uc, &to.uc); }
void make_context(Context& c, char* stack, std::size_t size, void (*entry)()) {
    getcontext(&c.uc);
    c.uc.uc_stack.ss_sp = stack;
    c.uc.uc_stack.ss_size = size;
    c.uc.uc_link = nullptr;
    makecontext(&c.uc, entry, 0);
}
#endif


// A fiber: a program on a stack of its own, switched by the scheduler.
struct Fiber {
    enum class State { Ready, Blocked, Done, Gone };
    std::function<void()> body;
    Context context{};
    char* stack = nullptr;
    State state = State::Ready;
    bool started = false;
    // Asleep on this gate, for wake-ups of these kinds; until `deadline`
    // when `timed`.
    const void* gate = nullptr;
    unsigned kinds = 0;
    bool timed = false;
    std::uint64_t deadline = 0;
    // Whether the program holds the lock (between its lock's return and its
    // unlock's call), and how: for the child's liveness at a fork.
    int holds = 0;
    // When its lock or lock_shared call began (the model's time and the
    // lock word's epoch), and whether it counts itself hungry.
    std::uint64_t came = 0, came_epoch = 0;
    bool hungry = false;
    // Inside a lock or lock_shared call (not a try), and which; since when
    // nothing holds this reader back (no writer in or waiting that runs).
    bool waiting = false, waits_to_write = false;
    bool unheld = false;
    std::uint64_t unheld_since = 0;
    // Whether the lock stood free while it waited; whether its last sleep
    // ended on its timer; whether it slept in this call.
    bool saw_free = false;
    bool timed_out = false, slept = false;
    // The writers a reader waits for (as it came), the writers' entries
    // since it came, and those while it slept last.
    std::uint64_t need = 0, entries = 0, asleep_entries = 0, came_turn = 0;
    // Inside an unlock (of this kind), and whether its release is made.
    enum class Unlocking { No, Writer, Reader } unlocking = Unlocking::No;
    bool released = false;
    std::uint64_t unlock_began = 0;
    // A thread of the scenario's to stall, and whether it has been.
    bool stalls = false, stalled = false;
};

constexpr std::size_t kStackSize = 256 * 1024;
// How long a long hold lasts, in ticks: longer than any bound of the lock.
constexpr std::uint64_t kNap = 300;

template <class T>
class ModelAtomic;

// Counts of `WaiterBits` bits each, readers in of `ReaderBits`: small, but
// each in the same half of the word as in the library (sleepers compare the
// low half only). Patience and lapse in the model's ticks; a wait of one
// pause or one yield before a sleep.
template <unsigned WaiterBits, unsigned ReaderBits>
struct ModelEnv {
    template <class T>
    using Atomic = ModelAtomic<T>;
    static constexpr unsigned kReaderBits = ReaderBits;
    static constexpr unsigned kHungryBits = WaiterBits;
    static constexpr unsigned kAsleepBits = WaiterBits;
    static constexpr int kWatchPauses = 1;
    static constexpr int kYieldPauses = 0;
    static constexpr int kYields = 1;
    static constexpr std::uint64_t kPatience = 6;
    static constexpr std::uint64_t kLapse = 4;
    static constexpr std::uint64_t kWokenLapse = 8;
    static constexpr std::uint64_t kStarve = 12;
    static constexpr std::uint64_t kKeeperPeriod = 60;
    static constexpr std::uint64_t kLongestKeeperPeriod = 120;
    // The model's bound on a wait with nothing to wait for (see
    // Model::check_bounds): the longest lapse twice, and the steps between.
    static constexpr std::uint64_t kBound = kLongestKeeperPeriod + kWokenLapse + 16;
    static void pause() noexcept;
    static std::uint64_t now() noexcept;
    static lock_detail::Woke wait(ModelAtomic<std::uint64_t>& word, std::uint32_t seen, unsigned kinds,
                                  std::uint64_t limit) noexcept;
    static void wake(ModelAtomic<std::uint64_t>& word, unsigned kinds) noexcept;
    static bool wake_one(ModelAtomic<std::uint64_t>& word, unsigned kinds) noexcept;
    static void yield() noexcept;
    static std::uint32_t process_generation() noexcept;
};

// What one execution found wrong, with the steps that led there.
struct Failure {
    std::string what;
};

// MODEL_TRACE=1: a failure prints the last changes of the lock word.
const bool kTrace = std::getenv("MODEL_TRACE") != nullptr;

class Model {
public:
    using Word = std::uint64_t;
    // Decodes the lock word of the instantiation under test.
    struct Layout {
        Word writer, writers_parked;
        Word pending, readers_mask, lapsed, reserved, woken;
        Word (*readers)(Word), (*hungry)(Word), (*asleep)(Word), (*epoch)(Word), (*turn)(Word);
        Word epoch_mask;
        Word counts_mask;
        std::uint64_t patience, lapse, woken_lapse;
        Word max_readers;
        // The wake-up kinds a release wakes a writer by.
        unsigned writer_wakes;
        // The longest the lock may stand free while a thread that runs waits
        // for it, and a reader wait with no writer ahead of it.
        std::uint64_t bound;
    };

    Model(Layout layout, std::vector<char*>& stacks) : layout_(std::move(layout)), stacks_(stacks) {}

    // --- the programs' side -------------------------------------------------

    // A point where the scheduler may switch threads; the operation after it
    // runs alone. Each takes a tick.
    void point(bool yielding = false) {
        last_yielding_ = yielding;
        ++clock_;
        check_bounds();
        switch_to_scheduler();
    }
    std::uint64_t now() const { return clock_; }
    Fiber& self() { return *fibers_[current_]; }
    // Once let go, the lock may be destroyed: an unlock reads or writes none
    // of the lock's atomics after its release (a wake-up uses only the
    // word's address).
    void touched() {
        Fiber& me = self();
        if (me.unlocking != Fiber::Unlocking::No && me.released && !failed())
            fail("an unlock touched the lock after letting it go");
    }
    std::uint32_t generation() const { return generation_; }
    // The lock word: its atomic and its value (the lock's first 64-bit one).
    void set_word(const void* atomic, const Word* value) {
        if (word_atomic_ != nullptr) return;
        word_atomic_ = atomic;
        word_ = value;
    }
    bool is_word(const void* atomic) const { return atomic == word_atomic_; }

    // A sleep of `ticks` that nothing but its timer ends (a holder that
    // holds for long).
    void nap(std::uint64_t ticks) { sleep_on(&nap_gate_, 0, ticks); }
    // True when its time ran out.
    bool sleep_on(const void* gate, unsigned kinds, std::uint64_t limit) {
        Fiber& f = self();
        f.state = Fiber::State::Blocked;
        f.gate = gate;
        f.kinds = kinds;
        f.timed = limit != 0;
        f.deadline = clock_ + limit;
        if (kTrace)
            note("sleeps, kinds " + std::to_string(kinds) + (limit ? ", until " + std::to_string(f.deadline) : ""));
        f.timed_out = false;
        f.asleep_entries = 0;
        switch_to_scheduler();
        return f.timed_out;
    }
    void wake(const void* gate, unsigned kinds) {
        if (kinds & layout_.writer_wakes) woken_lapsed_ = false;
        for (auto& f : fibers_)
            if (f->state == Fiber::State::Blocked && f->gate == gate && (f->kinds & kinds) != 0) ready(*f);
    }
    // Wakes one sleeper of these kinds, if any: each of them in turn, over
    // the executions (the system wakes one of its own choosing).
    bool wake_one(const void* gate, unsigned kinds) {
        if (kinds & layout_.writer_wakes) woken_lapsed_ = false;
        std::vector<int> sleepers;
        for (std::size_t i = 0; i < fibers_.size(); ++i) {
            const Fiber& f = *fibers_[i];
            if (f.state == Fiber::State::Blocked && f.gate == gate && (f.kinds & kinds) != 0)
                sleepers.push_back(static_cast<int>(i));
        }
        if (sleepers.empty()) return false;
        ready(*fibers_[sleepers[choose(sleepers)]]);
        return true;
    }

    // A lock or lock_shared call begins (`blocking`: not a try).
    void arrives(bool blocking, bool writer) {
        Fiber& f = self();
        f.came = clock_;
        f.came_epoch = word_ ? layout_.epoch(*word_) : 0;
        f.waiting = blocking;
        f.waits_to_write = writer;
        f.unheld = false;
        f.saw_free = false;
        f.slept = false;
        f.entries = 0;
        f.need = word_ ? std::max<std::uint64_t>(1, layout_.asleep(*word_) + ((*word_ & layout_.pending) ? 1 : 0)) : 1;
        f.came_turn = word_ ? layout_.turn(*word_) : 0;
    }
    // The program holds the lock from here to leave(): exclusion is checked.
    void enter(bool writer) {
        if (writer ? (writers_in_ != 0 || readers_in_ != 0) : writers_in_ != 0)
            fail(writer ? "a writer is in beside another holder" : "a reader is in beside a writer");
        (writer ? writers_in_ : readers_in_) += 1;
        self().holds += 1;
        self().waiting = false;
    }
    void leave(bool writer) {
        (writer ? writers_in_ : readers_in_) -= 1;
        self().holds -= 1;
    }
    // Around the program's unlock calls.
    void unlocking(bool writer) {
        self().unlocking = writer ? Fiber::Unlocking::Writer : Fiber::Unlocking::Reader;
        self().released = false;
        self().unlock_began = clock_;
    }
    void unlocked() {
        if (!self().released && !failed()) fail("an unlock returned without letting the lock go");
        self().unlocking = Fiber::Unlocking::No;
    }

    // A fork by the running thread (after a point of its own): every other
    // thread is gone, and the child's threads start.
    void fork(std::vector<std::function<void()>> children) {
        for (std::size_t i = 0; i < fibers_.size(); ++i)
            if (static_cast<int>(i) != current_ && fibers_[i]->state != Fiber::State::Done)
                fibers_[i]->state = Fiber::State::Gone;
        ++generation_;
        forked_ = true;
        // The child must run to its end unless a gone thread holds the lock
        // (a lock held at a fork stays held in the child).
        const Word s = word_ ? *word_ : 0;
        const Word holders = ((s & layout_.writer) ? 1 : 0) + layout_.readers(s);
        child_must_end_ = holders == static_cast<Word>(self().holds);
        for (auto& c : children) add(std::move(c));
    }

    // Called by the lock word's atomic after each change made by the running
    // thread: checks the order of service against the model's own clock.
    void word_changed(Word before, Word after) {
        const Layout& L = layout_;
        Fiber& me = self();
        if (kTrace) {
            std::ostringstream t;
            t << "t" << current_ << " @" << clock_ << " " << std::hex << before << " -> " << after;
            trace_.push_back(t.str());
        }
        // Where the unlock lets the lock go (see touched()).
        if (me.unlocking != Fiber::Unlocking::No) {
            me.released = me.unlocking == Fiber::Unlocking::Writer ? (before & L.writer) && !(after & L.writer)
                                                                  : L.readers(after) + 1 == L.readers(before);
        }
        const auto free = [&](Word w) { return !(w & L.writer) && L.readers(w) == 0; };
        // Kept for a writer a release woke (its place not lapsed).
        const auto reserved = [&](Word w) { return (w & L.reserved) && !(w & L.lapsed); };
        const bool writer_in = (after & L.writer) != 0 && (before & L.writer) == 0;
        const bool reader_in = L.readers(after) == L.readers(before) + 1;
        if (L.hungry(after) == L.hungry(before) + 1) {
            // Hungry (in a turn): once as many writers went in since it came
            // as waited then, or a release gave the readers a turn since, or
            // after its patience on a place kept for others.
            const bool counted = me.entries >= me.need;
            const bool turn = L.turn(before) != me.came_turn;
            const bool patience = clock_ - me.came >= L.patience && me.saw_free;
            if (!counted && !turn && !patience) fail("a reader turned hungry before its turn");
            me.hungry = true;
        }
        // A turn is given by a writer's release, the last reader's, or a
        // reader whose patience ran out on a place kept for others.
        if (L.turn(after) != L.turn(before) && me.unlocking == Fiber::Unlocking::No &&
            !(L.hungry(after) == L.hungry(before) + 1))
            fail("the readers' turn moved without a release or a hungry reader");
        // A woken writer's place on a free lock lapses after its bound.
        const bool lapses = (after & L.lapsed) && !(before & L.lapsed) && (before & (L.reserved | L.woken));
        if (lapses && clock_ - woken_since_ < L.woken_lapse)
            fail("a woken writer's place was taken before it lapsed");
        // It lapses once: the next writer is woken, or one goes in (while
        // readers lapse it over and over, with readers always in, no release
        // wakes another writer).
        if (lapses && woken_lapsed_) fail("a woken writer's place lapsed twice");
        if (lapses) woken_lapsed_ = true;
        if (reader_in) {
            const bool behind_writer = (before & L.pending) || reserved(before) ||
                                       (L.asleep(before) != 0 && L.readers(before) != 0 && !(before & L.lapsed));
            if (me.hungry) {
                // (Unless a writer dropped the hungry readers' count.)
                if (L.hungry(after) + 1 != L.hungry(before) && !(L.hungry(before) == 0 && L.hungry(after) == 0))
                    fail("a hungry reader went in without leaving the count");
            } else {
                if (L.hungry(after) != L.hungry(before)) fail("a reader that was not hungry left the hungry count");
                if (behind_writer && !lapses) fail("a reader went ahead of a waiting writer before it was hungry");
            }
            me.hungry = false;
        }
        if (writer_in) {
            if (L.hungry(before) != 0 && clock_ - std::max(hungry_since_, me.came) < L.lapse)
                fail("a writer went ahead of hungry readers before their place lapsed");
            if (reserved(before) && !lapses && !me.slept && me.waiting)
                fail("a writer that came took the place kept for a woken one before it lapsed");
            if (L.epoch(after) != ((L.epoch(before) + 1) & L.epoch_mask))
                fail("a writer went in without counting in the epoch");
            // Readers asleep wait for as many writers as waited when they
            // came (and one that slips in as their turn is given).
            for (auto& f : fibers_) {
                if (!f->waiting || f->waits_to_write) continue;
                ++f->entries;
                if (f->state == Fiber::State::Blocked && !f->timed && ++f->asleep_entries > f->need + 1)
                    fail("a reader slept while more writers went in than waited when it came");
            }
        } else if (L.epoch(after) != L.epoch(before)) {
            fail("the epoch moved without a writer going in");
        }
        if ((after & L.writer) && L.readers(after) != 0) fail("a writer is in beside readers");
        // When the lock last stood free, when the hungry count or a writer's
        // entry last changed what hungry readers wait for, and when a
        // release last woke a writer.
        if (free(after) && (!free(before) || ((before ^ after) >> 32))) free_since_ = clock_;
        if (writer_in || L.hungry(after) != L.hungry(before)) hungry_since_ = clock_;
        // (From the start of the release that woke it: it reads the clock
        // before it says so. A release that wakes another while the mark
        // stays renews the place unseen: the check is the looser.)
        if ((after & L.woken) && !(before & L.woken))
            woken_since_ = me.unlocking != Fiber::Unlocking::No ? me.unlock_began : clock_;
        if (writer_in || ((after & L.woken) && !(before & L.woken))) woken_lapsed_ = false;
    }

    // The bounds, in the model's time (every rule about a bound answers to
    // them): the lock never stands free for longer than the bound while a
    // thread that runs (or sleeps, to be woken) waits for it (places kept
    // for threads that do not come lapse); and a reader never waits longer
    // than the bound while no writer is in or waits (places counted by a
    // parent process hold nobody back). A thread stalled or gone waits for
    // nothing.
    void check_bounds() {
        if (word_ == nullptr || failed()) return;
        const Layout& L = layout_;
        const Word s = *word_;
        const bool free = !(s & L.writer) && L.readers(s) == 0;
        bool waiter = false, writer_ahead = (s & L.writer) != 0;
        for (const auto& f : fibers_) {
            // A stalled writer that waits holds readers back (while readers
            // are in) as one that runs does; one gone with its process not.
            if (f->waiting && f->waits_to_write && (live(*f) || f->stalled)) writer_ahead = true;
            if (live(*f) && f->waiting) waiter = true;
        }
        if (free)
            for (auto& f : fibers_) f->saw_free = f->saw_free || f->waiting;
        if (free && waiter) {
            if (!free_waiting_) {
                free_waiting_ = true;
                free_waiting_since_ = clock_;
            } else if (clock_ - free_waiting_since_ > L.bound) {
                fail("the lock stood free for " + std::to_string(clock_ - free_waiting_since_) +
                     " ticks while a thread waited for it");
            }
        } else {
            free_waiting_ = false;
        }
        const bool full = L.readers(s) == L.max_readers;
        for (const auto& f : fibers_) {
            if (!live(*f) || !f->waiting || f->waits_to_write) continue;
            if (writer_ahead || full) {
                f->unheld = false;
            } else if (!f->unheld) {
                f->unheld = true;
                f->unheld_since = clock_;
            } else if (clock_ - f->unheld_since > L.bound) {
                fail("a reader waited " + std::to_string(clock_ - f->unheld_since) +
                     " ticks with no writer in or waiting");
            }
        }
    }
    void excuse(std::uint64_t ticks) {
        free_waiting_since_ += ticks;
        for (auto& f : fibers_) f->unheld_since += ticks;
    }
    static bool live(const Fiber& f) { return f.state == Fiber::State::Ready || f.state == Fiber::State::Blocked; }

    void fail(const std::string& what) {
        if (!failure_.empty()) return;
        std::ostringstream out;
        out << what << " (thread " << current_ << ", word 0x" << std::hex << (word_ ? *word_ : 0) << std::dec
            << ", time " << clock_ << "; schedule:";
        for (const auto& d : decisions_) out << ' ' << choices_[d.first + d.index];
        out << ')';
        failure_ = out.str();
        if (kTrace) {
            std::size_t from = trace_.size() > 60 ? trace_.size() - 60 : 0;
            for (std::size_t i = from; i < trace_.size(); ++i) std::fprintf(stderr, "  %s\n", trace_[i].c_str());
        }
    }
    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }

    // --- the scheduler's side -----------------------------------------------

    // A choice among `candidates` that is not a preemption: the next
    // decision of the execution's prefix, or the first.
    int choose(const std::vector<int>& candidates) {
        Decision d;
        d.first = static_cast<int>(choices_.size());
        d.count = static_cast<int>(candidates.size());
        choices_.insert(choices_.end(), candidates.begin(), candidates.end());
        d.preemptions_before = preemptions_;
        d.free_choices = d.count;
        d.index = decisions_.size() < prefix_.size() ? prefix_[decisions_.size()] : 0;
        if (d.index >= d.count) d.index = 0;
        decisions_.push_back(d);
        return d.index;
    }

    // The threads (by the order added) that run no more once first woken,
    // or (`anywhere`) from any one of their steps on (kept off their
    // processors for good, as far as the others can tell).
    void stall(std::vector<int> which, bool anywhere) {
        stall_indices_ = std::move(which);
        stall_anywhere_ = anywhere;
    }

    void add(std::function<void()> body) {
        auto f = std::make_unique<Fiber>();
        f->body = std::move(body);
        const std::size_t i = fibers_.size();
        if (stacks_.size() <= i) stacks_.push_back(new char[kStackSize]);
        f->stack = stacks_[i];
        for (int k : stall_indices_)
            if (static_cast<int>(i) == k) f->stalls = true;
        fibers_.push_back(std::move(f));
    }

    // One execution: the choices in `prefix` first, then the default (stay
    // on the running thread while it can go on, and let a timed sleep end
    // only when no thread can). Returns false on a failure.
    bool run(const std::vector<int>& prefix, int bound, int max_steps) {
        g_model = this;
        prefix_ = prefix;
        decisions_.reserve(256);
        choices_.reserve(1024);
        std::vector<int>& enabled = enabled_;
        std::vector<int>& timers = timers_;
        std::vector<int>& candidates = candidates_;
        int steps = 0;
        for (;;) {
            // Candidates: threads that can go on (i), then timed sleepers
            // whose time may come (-1 - i).
            // Timers end in the order of their deadlines: those whose time
            // has come, else the earliest (time passes to it).
            enabled.clear();
            timers.clear();
            std::uint64_t earliest = ~std::uint64_t{0};
            for (const auto& f : fibers_)
                if (f->state == Fiber::State::Blocked && f->timed) earliest = std::min(earliest, f->deadline);
            for (std::size_t i = 0; i < fibers_.size(); ++i) {
                const Fiber& f = *fibers_[i];
                if (f.state == Fiber::State::Ready) enabled.push_back(static_cast<int>(i));
                if (f.state == Fiber::State::Blocked && f.timed && f.deadline <= std::max(clock_, earliest))
                    timers.push_back(-1 - static_cast<int>(i));
            }
            if (enabled.empty() && timers.empty()) break;
            // Only timed sleeps left, and their ends change nothing: all that
            // is left waits for good (a thread that does not run holds the
            // lock), or the run would go on for ever.
            if (enabled.empty()) {
                const Word now_word = word_ ? *word_ : 0;
                if (now_word != quiet_word_) {
                    quiet_word_ = now_word;
                    quiet_fires_ = 0;
                } else if (++quiet_fires_ > 16 * static_cast<int>(fibers_.size())) {
                    break;
                }
            }
            const bool current_enabled =
                current_ >= 0 && fibers_[current_]->state == Fiber::State::Ready && fibers_[current_]->started;
            // The running thread first (no preemption), or, at a yield, the
            // threads after it first (it waits for one of them).
            candidates.clear();
            if (current_enabled) {
                if (last_yielding_) {
                    for (int i : enabled)
                        if (i > current_) candidates.push_back(i);
                    for (int i : enabled)
                        if (i < current_) candidates.push_back(i);
                    candidates.push_back(current_);
                } else {
                    candidates.push_back(current_);
                    for (int i : enabled)
                        if (i != current_) candidates.push_back(i);
                }
            } else {
                candidates = enabled;
            }
            // A choice costs a preemption when it passes over a thread that
            // could go on: the running one, or, for a timed sleep's end (time
            // passing without them), any that can.
            int free_choices =
                current_enabled ? 1 : static_cast<int>(enabled.empty() ? timers.size() : candidates.size());
            candidates.insert(candidates.end(), timers.begin(), timers.end());
            // A thread to stall anywhere may stop at this step (once it has
            // run): a free choice, right after the one that costs nothing.
            // Not between its release and the wake-up calls that follow it:
            // those are its own to make, and the threads they concern wait
            // for them.
            if (stall_anywhere_) {
                for (int i : enabled) {
                    const Fiber& f = *fibers_[i];
                    if (f.stalls && !f.stalled && f.started && !(f.unlocking != Fiber::Unlocking::No && f.released)) {
                        candidates.insert(candidates.begin() + free_choices, kStallBase - i);
                        ++free_choices;
                    }
                }
            }
            Decision d;
            d.first = static_cast<int>(choices_.size());
            d.count = static_cast<int>(candidates.size());
            choices_.insert(choices_.end(), candidates.begin(), candidates.end());
            d.preemptions_before = preemptions_;
            d.free_choices = free_choices;
            d.index = decisions_.size() < prefix.size() ? prefix[decisions_.size()] : 0;
            if (d.index >= d.count) d.index = 0;  // (a replay that diverged)
            if (d.index >= d.free_choices) ++preemptions_;
            decisions_.push_back(d);
            if (preemptions_ > bound) {
                fail("the schedule went past its preemption bound");
                return false;
            }
            int next = candidates[d.index];
            if (next <= kStallBase) {
                stall_now(*fibers_[kStallBase - next]);
                continue;
            }
            if (next < 0) {
                // A timed sleep ends: its time has come. When threads that
                // could run did not meanwhile, they were slow: the time that
                // passed is none of the lock's doing, and the bounds do not
                // count it.
                next = -1 - next;
                Fiber& f = *fibers_[next];
                if (clock_ < f.deadline) {
                    if (!enabled.empty()) excuse(f.deadline - clock_);
                    clock_ = f.deadline;
                }
                ready(f);
                f.timed_out = true;
            }
            resume(next);
            if (failed()) return false;
            if (++steps > max_steps) {
                fail("no end after the step limit: a thread spins");
                return false;
            }
        }
        // A stalled thread may have stopped holding the lock (between its
        // acquire and its release); the others then wait for good.
        if (stalled_ && word_ && ((*word_ & layout_.writer) || layout_.readers(*word_) != 0)) stalled_holds_ = true;
        for (auto& f : fibers_) {
            if (f->state == Fiber::State::Blocked && (!forked_ || child_must_end_) && !stalled_holds_) {
                fail(stalled_ ? "a thread waits, asleep, for one woken that does not run"
                              : "every thread left waits, asleep, for good");
                return false;
            }
        }
        if (stalled_) return true;  // its places may stay counted
        if (!forked_ && word_ && (*word_ & layout_.counts_mask) != 0) {
            fail("the lock word still counts someone after every thread ended");
            return false;
        }
        // A writers' mark left set would hold back every reader but the
        // first while others are in, and make releases call for nobody.
        if (!forked_ && word_ && (*word_ & layout_.writers_parked) != 0) {
            fail("a writers' mark is left set after every thread ended");
            return false;
        }
        return true;
    }

    // The next prefix to run after this execution, within the bound;
    // false when the search is over.
    bool next_prefix(int bound, std::vector<int>& prefix) const {
        for (std::size_t i = decisions_.size(); i-- > 0;) {
            const Decision& d = decisions_[i];
            for (int k = d.index + 1; k < d.count; ++k) {
                if (d.preemptions_before + (k >= d.free_choices ? 1 : 0) > bound) break;
                prefix.clear();
                for (std::size_t j = 0; j < i; ++j) prefix.push_back(decisions_[j].index);
                prefix.push_back(k);
                return true;
            }
        }
        return false;
    }

private:
    // A decision's candidates are `count` of choices_ from `first`.
    struct Decision {
        int first = 0, count = 0;
        int index = 0;
        int preemptions_before = 0;
        // The first candidates, which cost no preemption.
        int free_choices = 1;
    };

    // A sleeper's wake-up; a thread to stall on its wake-up runs no more
    // once woken.
    void ready(Fiber& f) {
        if (kTrace)
            for (std::size_t i = 0; i < fibers_.size(); ++i)
                if (fibers_[i].get() == &f) note("wakes t" + std::to_string(i));
        f.gate = nullptr;
        f.timed = false;
        if (f.stalls && !f.stalled && !stall_anywhere_) {
            stall_now(f);
            return;
        }
        f.state = Fiber::State::Ready;
    }
    static constexpr int kStallBase = -1'000'000;
    void stall_now(Fiber& f) {
        note("stalls a thread");
        f.stalled = true;
        stalled_ = true;
        f.state = Fiber::State::Gone;
        stalled_holds_ = stalled_holds_ || f.holds != 0;
    }

    static void trampoline() {
        Model& m = *g_model;
#ifdef ZELK_MODEL_ASAN
        __sanitizer_finish_switch_fiber(nullptr, &m.main_stack_bottom_, &m.main_stack_size_);
#endif
        Fiber& f = m.self();
        f.body();
        f.state = Fiber::State::Done;
        m.switch_to_scheduler(/*finished=*/true);
    }

    void resume(int i) {
        Fiber& f = *fibers_[i];
        current_ = i;
        if (!f.started) {
            f.started = true;
#ifdef ZELK_MODEL_ASAN
            // The stack may hold the frames of a thread left gone or asleep
            // in an earlier execution.
            __asan_unpoison_memory_region(f.stack, kStackSize);
#endif
            make_context(f.context, f.stack, kStackSize, &Model::trampoline);
        }
#ifdef ZELK_MODEL_ASAN
        void* fake = nullptr;
        __sanitizer_start_switch_fiber(&fake, f.stack, kStackSize);
        switch_context(main_, f.context);
        __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
        switch_context(main_, f.context);
#endif
    }

    void switch_to_scheduler(bool finished = false) {
        Fiber& f = self();
#ifdef ZELK_MODEL_ASAN
        void* fake = nullptr;
        __sanitizer_start_switch_fiber(finished ? nullptr : &fake, main_stack_bottom_, main_stack_size_);
        switch_context(f.context, main_);
        __sanitizer_finish_switch_fiber(fake, &main_stack_bottom_, &main_stack_size_);
#else
        (void)finished;
        switch_context(f.context, main_);
#endif
    }

    Layout layout_;
    std::vector<char*>& stacks_;
    std::vector<std::unique_ptr<Fiber>> fibers_;
    Context main_{};
    const void* main_stack_bottom_ = nullptr;
    std::size_t main_stack_size_ = 0;
    int current_ = -1;
    bool last_yielding_ = false;
    std::vector<Decision> decisions_;
    std::vector<int> choices_;
    // The scheduler's lists of each step (kept: no allocation a step).
    std::vector<int> enabled_, timers_, candidates_;
    std::vector<int> prefix_;
    int preemptions_ = 0;
    std::uint64_t clock_ = 0;
    std::uint32_t generation_ = 0;
    bool forked_ = false;
    bool child_must_end_ = true;
    int writers_in_ = 0, readers_in_ = 0;
    std::uint64_t hungry_since_ = 0, free_since_ = 0, woken_since_ = 0;
    // The woken writer's place lapsed since a release last woke a writer.
    bool woken_lapsed_ = false;
    char nap_gate_ = 0;
    std::vector<int> stall_indices_;
    bool stall_anywhere_ = false;
    bool free_waiting_ = false;
    std::uint64_t free_waiting_since_ = 0;
    Word quiet_word_ = 0;
    int quiet_fires_ = 0;
    bool stalled_ = false, stalled_holds_ = false;
    const void* word_atomic_ = nullptr;
    const Word* word_ = nullptr;
    std::string failure_;
    std::vector<std::string> trace_;
    void note(const std::string& what) {
        if (kTrace) trace_.push_back("t" + std::to_string(current_) + " @" + std::to_string(clock_) + " " + what);
    }
};

// The lock's atomics in the model: each operation is a scheduling point,
// then runs alone (so the model is sequentially consistent).
template <class T>
class ModelAtomic {
public:
    ModelAtomic() noexcept : ModelAtomic(T{}) {}
    ModelAtomic(T v) noexcept : v_(v) {  // NOLINT: as std::atomic
        if constexpr (sizeof(T) == 8) g_model->set_word(this, &v_);
    }
    T raw() const noexcept { return v_; }
    T load(std::memory_order = std::memory_order_seq_cst) const noexcept {
        g_model->point();
        g_model->touched();
        return v_;
    }
    void store(T v, std::memory_order = std::memory_order_seq_cst) noexcept {
        g_model->point();
        g_model->touched();
        set(v);
    }
    bool compare_exchange_strong(T& expected, T desired, std::memory_order = std::memory_order_seq_cst,
                                 std::memory_order = std::memory_order_seq_cst) noexcept {
        g_model->point();
        g_model->touched();
        if (v_ != expected) {
            expected = v_;
            return false;
        }
        set(desired);
        return true;
    }
    bool compare_exchange_weak(T& expected, T desired, std::memory_order a = std::memory_order_seq_cst,
                               std::memory_order b = std::memory_order_seq_cst) noexcept {
        return compare_exchange_strong(expected, desired, a, b);
    }
    T fetch_add(T d, std::memory_order = std::memory_order_seq_cst) noexcept {
        g_model->point();
        g_model->touched();
        const T before = v_;
        set(static_cast<T>(v_ + d));
        return before;
    }
    T fetch_sub(T d, std::memory_order = std::memory_order_seq_cst) noexcept {
        g_model->point();
        g_model->touched();
        const T before = v_;
        set(static_cast<T>(v_ - d));
        return before;
    }

private:
    void set(T v) noexcept {
        const T before = v_;
        v_ = v;
        if constexpr (sizeof(T) == 8) {
            if (g_model->is_word(this)) g_model->word_changed(before, v);
        }
    }
    T v_;
};

template <unsigned A, unsigned B>
void ModelEnv<A, B>::pause() noexcept {
    g_model->point();
}
template <unsigned A, unsigned B>
std::uint64_t ModelEnv<A, B>::now() noexcept {
    return g_model->now();
}
template <unsigned A, unsigned B>
void ModelEnv<A, B>::yield() noexcept {
    g_model->point(/*yielding=*/true);
}
// The futex on the word's low half: the comparison and the sleep are one
// step; a wake-up uses only the address.
template <unsigned A, unsigned B>
lock_detail::Woke ModelEnv<A, B>::wait(ModelAtomic<std::uint64_t>& word, std::uint32_t seen, unsigned kinds,
                                       std::uint64_t limit) noexcept {
    g_model->point();
    g_model->self().slept = true;
    if (static_cast<std::uint32_t>(word.raw()) != seen) return lock_detail::Woke::Changed;
    return g_model->sleep_on(&word, kinds, limit) ? lock_detail::Woke::TimedOut : lock_detail::Woke::Up;
}
template <unsigned A, unsigned B>
void ModelEnv<A, B>::wake(ModelAtomic<std::uint64_t>& word, unsigned kinds) noexcept {
    g_model->point();
    g_model->wake(&word, kinds);
}
template <unsigned A, unsigned B>
bool ModelEnv<A, B>::wake_one(ModelAtomic<std::uint64_t>& word, unsigned kinds) noexcept {
    g_model->point();
    return g_model->wake_one(&word, kinds);
}
template <unsigned A, unsigned B>
std::uint32_t ModelEnv<A, B>::process_generation() noexcept {
    return g_model->generation();
}

// --- scenarios ---------------------------------------------------------------

// What a thread of a scenario does, one step after another.
enum class Op {
    Read,        // lock_shared, a point inside, unlock_shared
    Write,       // lock, a point inside, unlock
    TryRead,     // try_lock_shared, and the same inside when it succeeds
    TryWrite,    // try_lock, likewise
    HoldRead,    // lock_shared, kept (released by a later ReleaseRead)
    ReleaseRead, // unlock_shared of a HoldRead
    LongRead,    // lock_shared, a nap of kNap ticks inside, unlock_shared
    LongWrite,   // lock, a nap of kNap ticks inside, unlock
    Fork,        // the child: the scenario's child threads; this thread goes on
};
using Program = std::vector<Op>;

struct Scenario {
    const char* name;
    std::vector<Program> threads;
    // The threads a Fork starts in the child, and what a Fork in one of
    // those starts in the grandchild.
    std::vector<Program> child = {};
    std::vector<Program> grandchild = {};
    // Explored within three preemptions too (those small enough).
    bool deeper = false;
    // The threads that run no more once first woken, or (stall_anywhere)
    // from any one of their steps on.
    std::vector<int> stall = {};
    bool stall_anywhere = false;
    // Explored within at most this many preemptions (0: the pass's bound),
    // for a scenario of many threads that needs none to show its breach.
    int preemptions = 0;
    // The rules of the lock (see its header) whose breach it shows.
    const char* guards = "";
};

template <class Env>
struct Explorer {
    using Lock = lock_detail::FairLockCore<Env>;

    static Model::Layout layout() {
        Model::Layout L;
        L.writer = Lock::kWriter;
        L.writers_parked = Lock::kWritersParked;
        L.readers = &Lock::readers;
        L.hungry = &Lock::hungry;
        L.asleep = &Lock::asleep;
        L.pending = Lock::kPending;
        L.lapsed = Lock::kLapsed;
        L.reserved = Lock::kReserved;
        L.woken = Lock::kWoken;
        L.turn = &Lock::turn;
        L.readers_mask = Lock::kReadersMask;
        L.epoch = &Lock::epoch;
        L.epoch_mask = Lock::max_of(Lock::kEpochBits);
        L.counts_mask = Lock::kPending | Lock::kHungryMask | Lock::kReadersMask | Lock::kAsleepMask | Lock::kWriter |
                        Lock::kKeepers | Lock::kReadingKeepers;
        L.patience = Env::kPatience;
        L.lapse = Env::kLapse;
        L.woken_lapse = Env::kWokenLapse;
        L.max_readers = Lock::kMaxReaders;
        L.writer_wakes = Lock::kWriterWakes;
        L.bound = Env::kBound;
        return L;
    }

    // The lock taken: a point inside, then out.
    static void inside_then_out(Model& m, Lock& mu, bool writer) {
        m.enter(writer);
        m.point();
        out(m, mu, writer);
    }
    static void out(Model& m, Lock& mu, bool writer) {
        m.leave(writer);
        m.unlocking(writer);
        if (writer) {
            mu.unlock();
        } else {
            mu.unlock_shared();
        }
        m.unlocked();
    }

    static void run_program(Model& m, Lock& mu, const Program& p, const Scenario& sc, int depth) {
        for (Op op : p) {
            switch (op) {
            case Op::Read:
                m.arrives(true, false);
                mu.lock_shared();
                inside_then_out(m, mu, false);
                break;
            case Op::Write:
                m.arrives(true, true);
                mu.lock();
                inside_then_out(m, mu, true);
                break;
            case Op::TryRead:
                m.arrives(false, false);
                if (mu.try_lock_shared()) inside_then_out(m, mu, false);
                break;
            case Op::TryWrite:
                m.arrives(false, true);
                if (mu.try_lock()) inside_then_out(m, mu, true);
                break;
            case Op::LongRead:
            case Op::LongWrite: {
                const bool writer = op == Op::LongWrite;
                m.arrives(true, writer);
                if (writer) {
                    mu.lock();
                } else {
                    mu.lock_shared();
                }
                m.enter(writer);
                m.nap(kNap);
                out(m, mu, writer);
                break;
            }
            case Op::HoldRead:
                m.arrives(true, false);
                mu.lock_shared();
                m.enter(false);
                break;
            case Op::ReleaseRead:
                out(m, mu, false);
                break;
            case Op::Fork: {
                m.point();
                const auto& next = depth == 0 ? sc.child : sc.grandchild;
                std::vector<std::function<void()>> bodies;
                for (const Program& c : next)
                    bodies.push_back([&m, &mu, &c, &sc, depth] { run_program(m, mu, c, sc, depth + 1); });
                m.fork(std::move(bodies));
                break;
            }
            }
        }
    }

    // Every execution of the scenario within `bound` preemptions; the first
    // failure, or "" and the number of executions.
    static std::pair<std::string, long> explore(const Scenario& sc, int bound, long max_executions) {
        std::vector<char*> stacks;
        std::vector<int> prefix;
        long executions = 0;
        std::string failure;
        for (;;) {
            Model m(layout(), stacks);
            g_model = &m;
            if (!sc.stall.empty()) m.stall(sc.stall, sc.stall_anywhere);
            {
                auto mu = std::make_unique<Lock>();
                for (const Program& p : sc.threads)
                    m.add([&m, &mu, &p, &sc] { run_program(m, *mu, p, sc, 0); });
                const bool ok = m.run(prefix, bound, 20000);
                ++executions;
                if (!ok) {
                    failure = m.failure();
                    break;
                }
            }
            if (executions >= max_executions || !m.next_prefix(bound, prefix)) break;
        }
        for (char* s : stacks) delete[] s;
        g_model = nullptr;
        return {failure, executions};
    }
};

constexpr Op R = Op::Read, W = Op::Write, TR = Op::TryRead, TW = Op::TryWrite, HR = Op::HoldRead,
             RR = Op::ReleaseRead, LR = Op::LongRead, LW = Op::LongWrite, F = Op::Fork;

// The rules of core/fair_lock_core.hpp each scenario guards (a lock with
// the rule undone fails the scenario named, in the pass named; bench/ keeps
// no copy of the mutations, they are one-line changes of the header):
// - exclusion, the epoch, nothing of the lock read or written after a
//   release: every scenario;
// - a writer waiting awake holds back later readers, and the readers'
//   patience on a place kept for it (kPatience): "a writer waiting awake
//   that stops running, a reader asleep behind it";
// - the hungry readers' place lapses (kLapse): "writers behind a woken
//   reader that does not run";
// - the woken writer's place lapses (kWokenLapse), and writers keeping
//   time at all: "a reader behind a writer, a woken writer that does not
//   run"; it lapses once (a reader that takes it takes the woken mark
//   away): "a woken writer that does not run, readers in and coming, a
//   writer behind them";
// - three keepers, and the keeper's period bounded: "a woken writer and a
//   reader woken beside it that do not run"; a keeper whose timer ended
//   keeping time again beside two others: "writers behind a writer and a
//   reader", full counts; readers keeping time at all: "readers behind a
//   stream of writers, one long", full counts;
// - the fork settlement of sleepers and keepers: "a fork beside a woken
//   writer, a long read in the child";
// - the wake-up of writers past a full count: "writers past a full count
//   and past the keepers", full counts.
// The order of the writers asleep (keepers in the line, which writer
// sleeping again goes ahead of it, and the place kept for the writer woken
// when the lock changes hands slowly) is not a rule the model checks: it
// checks exclusion and bounds; bench/sharded_lock_bench.cpp measures the
// order (the longest writer wait, 8 writers beside 16 readers).
// Not yet caught by any scenario (each rule undone passes): the readers'
// turns (none given at all, or given every fifteen writers: no scenario
// has that many writers), the free lock kept for a writer that waited past
// kStarve, and the timer of a reader asleep behind a woken writer's place
// (without it a keeper's timer ends that wait). The three-preemption pass
// catches none of the undone rules above that the two-preemption passes
// miss; it looks deeper into the smaller scenarios' interleavings.
// The bounds are checked in the model's time (Model::check_bounds): the
// lock never stands free longer than kBound while a thread that runs waits,
// and a reader never waits longer than that with no writer ahead.
const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"a reader and a writer", {{R}, {W}}, {}, {}, true},
        {"two writers and a reader", {{W}, {W}, {R}}, {}, {}, true},
        {"two readers and a writer", {{R}, {R}, {W}}, {}, {}, true},
        {"a writer between reads and writes", {{R, W}, {W, R}, {R}}},
        {"writers and readers, twice each", {{W, W}, {R, R}}, {}, {}, true},
        {"tries beside waiters", {{W}, {TR, TW}, {R}}},
        {"a long read, a writer and a reader behind it", {{HR, RR}, {W}, {R}}, {}, {}, true},
        {"a long read, readers and writers on both sides", {{HR, RR, W}, {W}, {R, W}}},
        // A reader behind writers that keep coming: it turns hungry, and
        // writers hold back for it (or its place lapses).
        {"a reader behind a stream of writers", {{W, W, W}, {W, W}, {R}}},
        {"a reader behind two writers that come again", {{W, W}, {W}, {R}}, {}, {}, true},
        {"readers behind a stream of writers, one long", {{W, W, W}, {HR, RR}, {R, R}}},
        // Forks: the forking thread at any point of the others' acquire and
        // release; the child's threads must all end when no other thread
        // held the lock at the fork.
        {"three writers", {{W}, {W}, {W}}},
        {"writers behind a writer and a reader", {{W}, {R}, {W}, {W}}},
        {"three readers", {{R}, {R}, {R}}},
        {"a fork beside a writer and a reader", {{W}, {R}, {F}}, {{W}, {R}}, {}, true},
        {"a fork beside writers behind a long read", {{HR, RR}, {W}, {F}}, {{W, R}, {R}}, {}, true},
        {"a fork beside readers behind a writer", {{W}, {R}, {R}, {F}}, {{W}}},
        {"a fork beside a reader behind a stream of writers", {{W, W}, {R}, {F}}, {{W}, {R}}},
        {"a fork by a thread that holds a read", {{HR, F, RR, W}, {W}, {R}}, {{W}, {R}}},
        {"a fork in a child that settles the lock", {{W}, {R}, {F}}, {{R, F}, {W}}, {{W}, {R}}, true},
        // A thread woken that never runs again: the others get in without
        // it (unless it holds the lock).
        {"a reader behind a woken writer that does not run", {{HR, RR}, {W}, {R}}, {}, {}, true, {1}},
        {"a reader behind a writer, a woken writer that does not run", {{W}, {W}, {R}}, {}, {}, true, {1}},
        {"writers behind a woken writer that does not run", {{W}, {W}, {W}}, {}, {}, true, {1}},
        {"writers behind a woken reader that does not run", {{W, W}, {R}, {W}}, {}, {}, false, {1}},
        // Long holds: timers run out meanwhile (and grow), in the order of
        // their deadlines.
        {.name = "a woken writer that does not run, another asleep through a long hold",
         .threads = {{LW}, {W}, {W}}, .stall = {1}},
        {.name = "a woken writer and a reader woken beside it that do not run",
         .threads = {{LR}, {W}, {R}, {R}}, .stall = {1, 2}},
        {.name = "a hungry reader that stops running", .threads = {{W, W, W, W}, {W, W, W}, {R}}, .stall = {2},
         .stall_anywhere = true},
        {.name = "a writer waiting awake that stops running, a reader asleep behind it",
         .threads = {{LR}, {W}, {R}}, .stall = {1}, .stall_anywhere = true},
        {.name = "a fork beside a woken writer, a long read in the child", .threads = {{W}, {W}, {F}},
         .child = {{LR}, {R}}},
        {.name = "a woken writer that does not run, a writer asleep through the next long hold",
         .threads = {{W, LW}, {W}, {W}}, .stall = {1}},
        // The last reader out wakes a writer that does not run; readers in
        // hold the lock meanwhile, and a writer that comes sleeps behind
        // them: the readers that come must drain for it.
        {.name = "a woken writer that does not run, readers in and coming, a writer behind them",
         .threads = {{LR, LR}, {W}, {R, R}, {W}}, .stall = {1}},
    };
    return all;
}

// Past a full count of one: a waiter left uncounted (a writer that holds
// back no reader, a reader that cannot turn hungry, a reader that finds no
// room) must still get in.
const std::vector<Scenario>& past_full_counts() {
    static const std::vector<Scenario> all = {
        {"readers past a full count behind writers", {{W, W}, {R, R}, {R}}},
        {"writers past a full count", {{W}, {R, R}, {W}, {W}}},
        // Three writers keep time behind a long read; the fourth sleeps past
        // the full count and, once it has waited past kStarve, ahead of the
        // others: the release that leaves no writer counted or keeping time
        // must wake it too.
        {.name = "writers past a full count and past the keepers",
         .threads = {{LR}, {W}, {W}, {W}, {W}},
         .preemptions = 1},
    };
    return all;
}

// Built without optimisation or under a sanitizer, the model runs some
// twenty to forty times slower. Those builds look at memory, undefined
// behaviour and races, which the lock's paths show in a slice of the
// interleavings as well as in all of them: each scenario runs within one
// preemption (every switch at every step), and the three-preemption pass,
// which only looks deeper into the same paths, is left to the optimised
// build.
#if !defined(__OPTIMIZE__) || defined(ZELK_MODEL_ASAN) || defined(__SANITIZE_THREAD__)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

// A pass over one scenario: its preemption bound and the executions it
// stops after (a search that long finds nothing more in these scenarios).
struct Pass {
    int bound;
    long max_executions;
};

// GoogleTest names the scenario of a failed case.
void PrintTo(const Scenario& sc, std::ostream* out) { *out << sc.name; }

// One scenario a test: each its own process and time limit under ctest.
std::string test_name(const testing::TestParamInfo<Scenario>& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

template <class Env>
void explore(const Scenario& sc, Pass pass, const char* widths) {
    const int bound = sc.preemptions != 0 ? std::min(sc.preemptions, pass.bound) : pass.bound;
    const auto [failure, executions] = Explorer<Env>::explore(sc, bound, pass.max_executions);
    EXPECT_EQ(failure, "") << sc.name << ", " << widths << ", within " << bound << " preemptions, after "
                           << executions << " executions";
    EXPECT_GT(executions, 1);
    // MODEL_COUNTS=1: the executions of each scenario.
    if (std::getenv("MODEL_COUNTS")) std::printf("%s, %s, %d: %ld\n", sc.name, widths, bound, executions);
}

constexpr Pass kWithinTwo = kSlowBuild ? Pass{1, 2'000'000} : Pass{2, 2'000'000};

// Counts wide enough for every thread.
class FairSharedMutexModelTest : public testing::TestWithParam<Scenario> {};
TEST_P(FairSharedMutexModelTest, EveryInterleavingWithinTwoPreemptionsKeepsTheRules) {
    explore<ModelEnv<4, 4>>(GetParam(), kWithinTwo, "wide counts");
}
INSTANTIATE_TEST_SUITE_P(Scenario, FairSharedMutexModelTest, testing::ValuesIn(scenarios()), test_name);

// Counts of one thread each: threads past them go uncounted.
std::vector<Scenario> with_past_full_counts() {
    std::vector<Scenario> all = scenarios();
    all.insert(all.end(), past_full_counts().begin(), past_full_counts().end());
    return all;
}
class FairSharedMutexModelFullCountsTest : public testing::TestWithParam<Scenario> {};
TEST_P(FairSharedMutexModelFullCountsTest, KeepTheRulesAndLoseNobody) {
    explore<ModelEnv<1, 1>>(GetParam(), kWithinTwo, "full counts");
}
INSTANTIATE_TEST_SUITE_P(Scenario, FairSharedMutexModelFullCountsTest, testing::ValuesIn(with_past_full_counts()),
                         test_name);

// Three preemptions on the scenarios marked deeper. Those with a fork run
// to millions of executions there: each stops after the first 300,000 of
// the search (some twenty seconds; those whose last switches vary), the
// others end well before.
constexpr Pass kWithinThree{3, 300'000};
std::vector<Scenario> deeper_scenarios() {
    std::vector<Scenario> some;
    for (const Scenario& sc : scenarios())
        if (sc.deeper) some.push_back(sc);
    return some;
}
class FairSharedMutexModelDeeperTest : public testing::TestWithParam<Scenario> {};
TEST_P(FairSharedMutexModelDeeperTest, WithinThreePreemptionsKeepsTheRules) {
    if (kSlowBuild) GTEST_SKIP() << "the optimised build looks this deep";
    explore<ModelEnv<4, 4>>(GetParam(), kWithinThree, "wide counts");
}
INSTANTIATE_TEST_SUITE_P(Scenario, FairSharedMutexModelDeeperTest, testing::ValuesIn(deeper_scenarios()), test_name);

}  // namespace
}  // namespace zelk
