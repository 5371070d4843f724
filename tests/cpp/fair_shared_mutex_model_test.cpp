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
    // Inside an unlock (of this kind), and whether its release is made.
    enum class Unlocking { No, Writer, Reader } unlocking = Unlocking::No;
    bool released = false;
};

constexpr std::size_t kStackSize = 256 * 1024;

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
    static constexpr std::uint64_t kBackoff = 8, kLongestBackoff = 16;
    static constexpr unsigned kParkShift = 0;
    static void pause() noexcept;
    static std::uint64_t now() noexcept;
    static void wait(ModelAtomic<std::uint64_t>& word, std::uint32_t seen, unsigned kinds, std::uint64_t limit) noexcept;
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
        Word pending, readers_mask, lapsed;
        std::function<Word(Word)> readers, hungry, asleep, epoch;
        Word epoch_mask;
        Word counts_mask;
        std::uint64_t patience, lapse, woken_lapse;
    };

    Model(Layout layout, std::vector<char*>& stacks) : layout_(std::move(layout)), stacks_(stacks) {}

    // --- the programs' side -------------------------------------------------

    // A point where the scheduler may switch threads; the operation after it
    // runs alone. Each takes a tick.
    void point(bool yielding = false) {
        last_yielding_ = yielding;
        ++clock_;
        switch_to_scheduler();
    }
    std::uint64_t now() const { return clock_; }
    Fiber& self() { return *fibers_[current_]; }
    std::uint32_t generation() const { return generation_; }
    // The lock word: its atomic and its value (the lock's first 64-bit one).
    void set_word(const void* atomic, const Word* value) {
        if (word_atomic_ != nullptr) return;
        word_atomic_ = atomic;
        word_ = value;
    }
    bool is_word(const void* atomic) const { return atomic == word_atomic_; }

    void sleep_on(const void* gate, unsigned kinds, std::uint64_t limit) {
        Fiber& f = self();
        f.state = Fiber::State::Blocked;
        f.gate = gate;
        f.kinds = kinds;
        f.timed = limit != 0;
        f.deadline = clock_ + limit;
        switch_to_scheduler();
    }
    void wake(const void* gate, unsigned kinds) {
        for (auto& f : fibers_)
            if (f->state == Fiber::State::Blocked && f->gate == gate && (f->kinds & kinds) != 0) ready(*f);
    }
    // Wakes one sleeper of these kinds, if any: each of them in turn, over
    // the executions (the system wakes one of its own choosing).
    bool wake_one(const void* gate, unsigned kinds) {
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

    // A lock or lock_shared call begins.
    void arrives() {
        Fiber& f = self();
        f.came = clock_;
        f.came_epoch = word_ ? layout_.epoch(*word_) : 0;
    }
    // The program holds the lock from here to leave(): exclusion is checked.
    void enter(bool writer) {
        if (writer ? (writers_in_ != 0 || readers_in_ != 0) : writers_in_ != 0)
            fail(writer ? "a writer is in beside another holder" : "a reader is in beside a writer");
        (writer ? writers_in_ : readers_in_) += 1;
        self().holds += 1;
    }
    void leave(bool writer) {
        (writer ? writers_in_ : readers_in_) -= 1;
        self().holds -= 1;
    }
    // Around the program's unlock calls.
    void unlocking(bool writer) {
        self().unlocking = writer ? Fiber::Unlocking::Writer : Fiber::Unlocking::Reader;
        self().released = false;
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
        if (kTrace) trace_.push_back({current_, clock_, before, after});
        // Once let go, the lock may be destroyed: an unlock writes nothing
        // after its release.
        if (me.unlocking != Fiber::Unlocking::No) {
            if (me.released) fail("an unlock wrote the lock word after letting the lock go");
            me.released = me.unlocking == Fiber::Unlocking::Writer ? (before & L.writer) && !(after & L.writer)
                                                                  : L.readers(after) + 1 == L.readers(before);
        }
        const auto free = [&](Word w) { return !(w & L.writer) && L.readers(w) == 0; };
        const bool writer_in = (after & L.writer) != 0 && (before & L.writer) == 0;
        const bool reader_in = L.readers(after) == L.readers(before) + 1;
        if (L.hungry(after) == L.hungry(before) + 1) {
            // Hungry: after its patience behind a writer that came in after
            // it, or on a lock that has stood free for that long.
            const bool behind = clock_ - me.came >= L.patience && L.epoch(before) != me.came_epoch;
            const bool stood_free =
                !(before & L.writer) && L.readers(before) == 0 && clock_ - free_since_ >= L.patience;
            if (!behind && !stood_free) fail("a reader turned hungry before its patience ran out");
            me.hungry = true;
        }
        // A woken writer's place on a free lock lapses after its bound;
        // from then on readers pass the writers counted asleep.
        const bool lapses = (after & L.lapsed) && !(before & L.lapsed);
        if (lapses && !(free(before) && clock_ - free_since_ >= L.woken_lapse))
            fail("a reader took a woken writer's place before it lapsed");
        if (reader_in) {
            const bool behind_writer = (before & L.pending) ||
                                       (L.asleep(before) != 0 && L.readers(before) != 0 && !(before & L.lapsed));
            if (me.hungry) {
                // (Unless a writer dropped the hungry readers' count.)
                if (L.hungry(after) + 1 != L.hungry(before) && !(L.hungry(before) == 0 && L.hungry(after) == 0))
                    fail("a hungry reader went in without leaving the count");
            } else {
                if (L.hungry(after) != L.hungry(before)) fail("a reader that was not hungry left the hungry count");
                if (behind_writer) fail("a reader went ahead of a waiting writer before it was hungry");
            }
            me.hungry = false;
        }
        if (writer_in) {
            if (L.hungry(before) != 0 && clock_ - std::max(hungry_since_, me.came) < L.lapse)
                fail("a writer went ahead of hungry readers before their place lapsed");
            if (L.epoch(after) != ((L.epoch(before) + 1) & L.epoch_mask))
                fail("a writer went in without counting in the epoch");
        } else if (L.epoch(after) != L.epoch(before)) {
            fail("the epoch moved without a writer going in");
        }
        if ((after & L.writer) && L.readers(after) != 0) fail("a writer is in beside readers");
        // When the word's high half but the readers in (the busy bits, the
        // epoch) last changed, and when the hungry count or a writer's entry
        // last changed what hungry readers wait for: the earliest a waiter
        // could have begun to count a lapse.
        // When the lock last stood free kept as it is now.
        if (free(after) && (!free(before) || ((before ^ after) >> 32))) free_since_ = clock_;
        if (writer_in || L.hungry(after) != L.hungry(before)) hungry_since_ = clock_;
    }

    void fail(const std::string& what) {
        if (!failure_.empty()) return;
        std::ostringstream out;
        out << what << " (thread " << current_ << ", word 0x" << std::hex << (word_ ? *word_ : 0) << std::dec
            << ", time " << clock_ << "; schedule:";
        for (const auto& d : decisions_) out << ' ' << d.candidates[d.index];
        out << ')';
        failure_ = out.str();
        if (kTrace) {
            std::size_t from = trace_.size() > 40 ? trace_.size() - 40 : 0;
            for (std::size_t i = from; i < trace_.size(); ++i)
                std::fprintf(stderr, "  t%d @%llu %llx -> %llx\n", trace_[i].thread, (unsigned long long)trace_[i].time,
                             (unsigned long long)trace_[i].before, (unsigned long long)trace_[i].after);
        }
    }
    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }

    // --- the scheduler's side -----------------------------------------------

    // A choice among `candidates` that is not a preemption: the next
    // decision of the execution's prefix, or the first.
    int choose(const std::vector<int>& candidates) {
        Decision d;
        d.candidates = candidates;
        d.preemptions_before = preemptions_;
        d.free_choices = static_cast<int>(candidates.size());
        d.index = decisions_.size() < prefix_.size() ? prefix_[decisions_.size()] : 0;
        if (d.index >= static_cast<int>(candidates.size())) d.index = 0;
        decisions_.push_back(d);
        return d.index;
    }

    // The thread (by the order added) that runs no more once first woken.
    void stall_on_wake(std::size_t i) { stall_index_ = static_cast<int>(i); }

    void add(std::function<void()> body) {
        auto f = std::make_unique<Fiber>();
        f->body = std::move(body);
        const std::size_t i = fibers_.size();
        if (stacks_.size() <= i) stacks_.push_back(new char[kStackSize]);
        f->stack = stacks_[i];
        if (static_cast<int>(i) == stall_index_) stall_ = f.get();
        fibers_.push_back(std::move(f));
    }

    // One execution: the choices in `prefix` first, then the default (stay
    // on the running thread while it can go on, and let a timed sleep end
    // only when no thread can). Returns false on a failure.
    bool run(const std::vector<int>& prefix, int bound, int max_steps) {
        g_model = this;
        prefix_ = prefix;
        int steps = 0;
        for (;;) {
            // Candidates: threads that can go on (i), then timed sleepers
            // whose time may come (-1 - i).
            std::vector<int> enabled, timers;
            for (std::size_t i = 0; i < fibers_.size(); ++i) {
                const Fiber& f = *fibers_[i];
                if (f.state == Fiber::State::Ready) enabled.push_back(static_cast<int>(i));
                if (f.state == Fiber::State::Blocked && f.timed) timers.push_back(-1 - static_cast<int>(i));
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
            std::vector<int> candidates;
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
            const int free_choices =
                current_enabled ? 1 : static_cast<int>(enabled.empty() ? timers.size() : candidates.size());
            candidates.insert(candidates.end(), timers.begin(), timers.end());
            Decision d;
            d.candidates = candidates;
            d.preemptions_before = preemptions_;
            d.free_choices = free_choices;
            d.index = decisions_.size() < prefix.size() ? prefix[decisions_.size()] : 0;
            if (d.index >= static_cast<int>(candidates.size())) d.index = 0;  // (a replay that diverged)
            if (d.index >= d.free_choices) ++preemptions_;
            decisions_.push_back(d);
            if (preemptions_ > bound) {
                fail("the schedule went past its preemption bound");
                return false;
            }
            int next = candidates[d.index];
            if (next < 0) {
                // A timed sleep ends: its time has come.
                next = -1 - next;
                Fiber& f = *fibers_[next];
                if (clock_ < f.deadline) clock_ = f.deadline;
                ready(f);
            }
            resume(next);
            if (failed()) return false;
            if (++steps > max_steps) {
                fail("no end after the step limit: a thread spins");
                return false;
            }
        }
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
            for (int k = d.index + 1; k < static_cast<int>(d.candidates.size()); ++k) {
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
    struct Decision {
        std::vector<int> candidates;
        int index = 0;
        int preemptions_before = 0;
        // The first candidates, which cost no preemption.
        int free_choices = 1;
    };

    // A sleeper's wake-up; the thread to stall runs no more once woken
    // (kept off its processor for good, as far as the others can tell).
    void ready(Fiber& f) {
        f.gate = nullptr;
        f.timed = false;
        if (&f == stall_ && !stalled_) {
            stalled_ = true;
            f.state = Fiber::State::Gone;
            stalled_holds_ = f.holds != 0;
            return;
        }
        f.state = Fiber::State::Ready;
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
    std::vector<int> prefix_;
    int preemptions_ = 0;
    std::uint64_t clock_ = 0;
    std::uint32_t generation_ = 0;
    bool forked_ = false;
    bool child_must_end_ = true;
    int writers_in_ = 0, readers_in_ = 0;
    std::uint64_t hungry_since_ = 0, free_since_ = 0;
    int stall_index_ = -1;
    Word quiet_word_ = 0;
    int quiet_fires_ = 0;
    const Fiber* stall_ = nullptr;
    bool stalled_ = false, stalled_holds_ = false;
    const void* word_atomic_ = nullptr;
    const Word* word_ = nullptr;
    std::string failure_;
    struct Change {
        int thread;
        std::uint64_t time;
        Word before, after;
    };
    std::vector<Change> trace_;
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
        return v_;
    }
    void store(T v, std::memory_order = std::memory_order_seq_cst) noexcept {
        g_model->point();
        set(v);
    }
    bool compare_exchange_strong(T& expected, T desired, std::memory_order = std::memory_order_seq_cst,
                                 std::memory_order = std::memory_order_seq_cst) noexcept {
        g_model->point();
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
        const T before = v_;
        set(static_cast<T>(v_ + d));
        return before;
    }
    T fetch_sub(T d, std::memory_order = std::memory_order_seq_cst) noexcept {
        g_model->point();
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
void ModelEnv<A, B>::wait(ModelAtomic<std::uint64_t>& word, std::uint32_t seen, unsigned kinds,
                          std::uint64_t limit) noexcept {
    g_model->point();
    if (static_cast<std::uint32_t>(word.raw()) == seen) g_model->sleep_on(&word, kinds, limit);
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
    // The thread that runs no more once first woken (none: -1).
    int stall = -1;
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
        L.readers_mask = Lock::kReadersMask;
        L.epoch = &Lock::epoch;
        L.epoch_mask = Lock::max_of(Lock::kEpochBits);
        L.counts_mask = Lock::kPending | Lock::kHungryMask | Lock::kReadersMask | Lock::kAsleepMask | Lock::kWriter;
        L.patience = Env::kPatience;
        L.lapse = Env::kLapse;
        L.woken_lapse = Env::kWokenLapse;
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
                m.arrives();
                mu.lock_shared();
                inside_then_out(m, mu, false);
                break;
            case Op::Write:
                m.arrives();
                mu.lock();
                inside_then_out(m, mu, true);
                break;
            case Op::TryRead:
                m.arrives();
                if (mu.try_lock_shared()) inside_then_out(m, mu, false);
                break;
            case Op::TryWrite:
                m.arrives();
                if (mu.try_lock()) inside_then_out(m, mu, true);
                break;
            case Op::HoldRead:
                m.arrives();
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
            if (sc.stall >= 0) m.stall_on_wake(static_cast<std::size_t>(sc.stall));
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
             RR = Op::ReleaseRead, F = Op::Fork;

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
        {"a reader behind a woken writer that does not run", {{HR, RR}, {W}, {R}}, {}, {}, true, 1},
        {"a reader behind a writer, a woken writer that does not run", {{W}, {W}, {R}}, {}, {}, true, 1},
        {"writers behind a woken writer that does not run", {{W}, {W}, {W}}, {}, {}, true, 1},
        {"writers behind a woken reader that does not run", {{W, W}, {R}, {W}}, {}, {}, false, 1},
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
    };
    return all;
}

void explore_all(const char* widths, auto explore, const std::vector<Scenario>& more = {}) {
    std::vector<Scenario> all = scenarios();
    all.insert(all.end(), more.begin(), more.end());
    for (const Scenario& sc : all) {
        SCOPED_TRACE(std::string(sc.name) + ", " + widths);
        const auto [failure, executions] = explore(sc);
        EXPECT_EQ(failure, "") << "after " << executions << " executions";
        EXPECT_GT(executions, 1);
        if (std::getenv("MODEL_COUNTS")) std::printf("%s, %s: %ld\n", sc.name, widths, executions);
    }
}

// Counts wide enough for every thread.
TEST(FairSharedMutexModelTest, EveryInterleavingWithinTwoPreemptionsKeepsTheRules) {
    using E = Explorer<ModelEnv<4, 4>>;
    explore_all("wide counts", [](const Scenario& sc) { return E::explore(sc, 2, 2'000'000); });
}

// Counts of one thread each: threads past them go uncounted.
TEST(FairSharedMutexModelTest, FullCountsKeepTheRulesAndLoseNobody) {
    using E = Explorer<ModelEnv<1, 1>>;
    explore_all("full counts", [](const Scenario& sc) { return E::explore(sc, 2, 2'000'000); }, past_full_counts());
}

// Three preemptions on the smaller scenarios.
TEST(FairSharedMutexModelTest, SmallScenariosWithinThreePreemptions) {
    using E = Explorer<ModelEnv<4, 4>>;
    for (const Scenario& sc : scenarios()) {
        if (!sc.deeper) continue;
        SCOPED_TRACE(sc.name);
        const auto [failure, executions] = E::explore(sc, 3, 3'000'000);
        EXPECT_EQ(failure, "") << "after " << executions << " executions";
        if (std::getenv("MODEL_COUNTS")) std::printf("%s, 3: %ld\n", sc.name, executions);
    }
}

}  // namespace
}  // namespace zelk
