// The readers-writer lock's own algorithm (core/phase_fair_lock.hpp) run
// over a model of its environment: a few threads, each a fiber that a
// scheduler switches at every atomic operation, pause, sleep and wake-up,
// trying every interleaving with at most a few preemptions (switches away
// from a thread that could go on). A fork can come at any of those points:
// the other threads are gone and the child's own threads start.
//
// Every interleaving must keep: exclusion; the lock word's own rules; the
// order of service (a waiting reader lets at most the writers of the batch
// it found in before it, a writer of a batch at most the readers let in
// before it came, and no waiter sees the phase flip more often than its
// place allows); no thread asleep for good (every thread ends, also in a
// child forked while the parent's threads waited, were let in but not in, or
// settled a lock of their own); and a lock left with no one counted.
#include <gtest/gtest.h>
#if !defined(__x86_64__)
#include <ucontext.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/phase_fair_lock.hpp"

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
    // Asleep on this gate, for wake-ups of these kinds.
    const void* gate = nullptr;
    unsigned kinds = 0;
    // Whether the program holds the lock (between its lock's return and its
    // unlock's call), and how: for the child's liveness at a fork.
    int holds = 0;
    // Its place, as the lock word shows it (see Model::word_changed).
    enum class Place { None, WaitingReader, BatchWriter, NextWriter } place = Place::None;
    std::uint64_t batch_found = 0, let_in_found = 0;
    std::uint64_t writers_before = 0, readers_before = 0, flips = 0;
    // Inside an unlock (of this kind), and whether its release is made.
    enum class Unlocking { No, Writer, Reader } unlocking = Unlocking::No;
    bool released = false;
};

constexpr std::size_t kStackSize = 256 * 1024;

template <class T>
class ModelAtomic;

// Counts of `WaiterBits` bits each, readers in of `ReaderBits`: small, but
// each in the same half of the word as in the library (sleepers compare the
// low half only).
template <unsigned WaiterBits, unsigned ReaderBits>
struct ModelEnv {
    template <class T>
    using Atomic = ModelAtomic<T>;
    static constexpr unsigned kReaderBits = ReaderBits;
    static constexpr unsigned kBatchBits = WaiterBits;
    static constexpr unsigned kNextBits = WaiterBits;
    static constexpr unsigned kWaitingBits = WaiterBits;
    static constexpr int kSpinBudget = 1;
    static void pause() noexcept;
    static void wait(ModelAtomic<std::uint64_t>& word, std::uint32_t seen, unsigned kinds) noexcept;
    static void wake(ModelAtomic<std::uint64_t>& word, unsigned kinds) noexcept;
    static void wake_one(ModelAtomic<std::uint64_t>& word, unsigned kinds) noexcept;
    static void yield() noexcept;
    static std::uint32_t process_generation() noexcept;
};

// What one execution found wrong, with the steps that led there.
struct Failure {
    std::string what;
};

class Model {
public:
    using Word = std::uint64_t;
    // Decodes the lock word of the instantiation under test.
    struct Layout {
        Word writer, phase, readers_parked, writers_parked;
        Word batch_one, next_one, waiting_one, let_in_one, reader_one;
        std::function<Word(Word)> batch, next, waiting, let_in, readers;
        Word counts_mask;
        Word writer_marks;
    };

    Model(Layout layout, std::vector<char*>& stacks) : layout_(std::move(layout)), stacks_(stacks) {}

    // --- the programs' side -------------------------------------------------

    // A point where the scheduler may switch threads; the operation after it
    // runs alone.
    void point(bool yielding = false) {
        last_yielding_ = yielding;
        switch_to_scheduler();
    }
    Fiber& self() { return *fibers_[current_]; }
    std::uint32_t generation() const { return generation_; }
    // The lock word: its atomic and its value.
    void set_word(const void* atomic, const Word* value) {
        word_atomic_ = atomic;
        word_ = value;
    }
    bool is_word(const void* atomic) const { return atomic == word_atomic_; }

    void sleep_on(const void* gate, unsigned kinds) {
        Fiber& f = self();
        f.state = Fiber::State::Blocked;
        f.gate = gate;
        f.kinds = kinds;
        switch_to_scheduler();
    }
    void wake(const void* gate, unsigned kinds) {
        for (auto& f : fibers_) {
            if (f->state == Fiber::State::Blocked && f->gate == gate && (f->kinds & kinds) != 0) {
                f->state = Fiber::State::Ready;
                f->gate = nullptr;
            }
        }
    }
    // Wakes one sleeper of these kinds, if any: each of them in turn, over
    // the executions (the system wakes one of its own choosing).
    void wake_one(const void* gate, unsigned kinds) {
        std::vector<int> sleepers;
        for (std::size_t i = 0; i < fibers_.size(); ++i) {
            const Fiber& f = *fibers_[i];
            if (f.state == Fiber::State::Blocked && f.gate == gate && (f.kinds & kinds) != 0)
                sleepers.push_back(static_cast<int>(i));
        }
        if (sleepers.empty()) return;
        Fiber& f = *fibers_[sleepers[choose(sleepers)]];
        f.state = Fiber::State::Ready;
        f.gate = nullptr;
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
    // thread: tracks places and checks the order of service.
    void word_changed(Word before, Word after) {
        const Layout& L = layout_;
        Fiber& me = self();
        // Once let go, the lock may be destroyed: an unlock writes nothing
        // after its release.
        if (me.unlocking != Fiber::Unlocking::No) {
            if (me.released) fail("an unlock wrote the lock word after letting the lock go");
            me.released = me.unlocking == Fiber::Unlocking::Writer ? (before & L.writer) && !(after & L.writer)
                                                                  : L.readers(after) + 1 == L.readers(before);
        }
        if (after == before + L.waiting_one) {
            me.place = Fiber::Place::WaitingReader;
            me.batch_found = L.batch(before);
        } else if (after == before + L.batch_one) {
            me.place = Fiber::Place::BatchWriter;
            me.let_in_found = L.let_in(before);
        } else if (after == before + L.next_one) {
            me.place = Fiber::Place::NextWriter;
        }
        if ((before ^ after) & L.phase)
            for (auto& f : fibers_)
                if (f->place != Fiber::Place::None) ++f->flips;
        const bool reader_in = L.readers(after) == L.readers(before) + 1;
        const bool writer_in = (after & L.writer) != 0 && (before & L.writer) == 0;
        if (reader_in || writer_in) {
            for (auto& f : fibers_) {
                if (f.get() == &me || f->state == Fiber::State::Gone) continue;
                if (writer_in && f->place == Fiber::Place::WaitingReader && ++f->writers_before > f->batch_found)
                    fail("a writer went ahead of a reader that waited before it came");
                if (reader_in && f->place == Fiber::Place::BatchWriter && ++f->readers_before > f->let_in_found)
                    fail("a reader went ahead of a writer that waited before it came");
            }
            const std::uint64_t allowed = me.place == Fiber::Place::BatchWriter ? 0 : 1;
            if (me.flips > allowed) fail("a waiter saw the phase flip more often than its place allows");
            me.place = Fiber::Place::None;
            me.writers_before = me.readers_before = me.flips = 0;
        }
        check_word(after);
    }

    void fail(const std::string& what) {
        if (!failure_.empty()) return;
        std::ostringstream out;
        out << what << " (thread " << current_ << ", word 0x" << std::hex << (word_ ? *word_ : 0) << std::dec
            << "; schedule:";
        for (const auto& d : decisions_) out << ' ' << d.candidates[d.index];
        out << ')';
        failure_ = out.str();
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
        d.costly = false;
        d.index = decisions_.size() < prefix_.size() ? prefix_[decisions_.size()] : 0;
        if (d.index >= static_cast<int>(candidates.size())) d.index = 0;
        decisions_.push_back(d);
        return d.index;
    }

    void add(std::function<void()> body) {
        auto f = std::make_unique<Fiber>();
        f->body = std::move(body);
        const std::size_t i = fibers_.size();
        if (stacks_.size() <= i) stacks_.push_back(new char[kStackSize]);
        f->stack = stacks_[i];
        fibers_.push_back(std::move(f));
    }

    // One execution: the choices in `prefix` first, then the default (stay
    // on the running thread while it can go on). Returns false on a failure.
    bool run(const std::vector<int>& prefix, int bound, int max_steps) {
        g_model = this;
        prefix_ = prefix;
        int steps = 0;
        for (;;) {
            std::vector<int> enabled;
            for (std::size_t i = 0; i < fibers_.size(); ++i)
                if (fibers_[i]->state == Fiber::State::Ready) enabled.push_back(static_cast<int>(i));
            if (enabled.empty()) break;
            const bool current_enabled =
                current_ >= 0 && fibers_[current_]->state == Fiber::State::Ready && fibers_[current_]->started;
            // Candidates: the running thread first (no preemption), or, at a
            // yield, the threads after it first (it waits for one of them).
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
            Decision d;
            d.candidates = candidates;
            d.preemptions_before = preemptions_;
            d.costly = current_enabled;
            d.index = decisions_.size() < prefix.size() ? prefix[decisions_.size()] : 0;
            if (d.index >= static_cast<int>(candidates.size())) d.index = 0;  // (a replay that diverged)
            if (d.index > 0 && d.costly) ++preemptions_;
            decisions_.push_back(d);
            if (preemptions_ > bound) {
                fail("the schedule went past its preemption bound");
                return false;
            }
            resume(candidates[d.index]);
            if (failed()) return false;
            if (++steps > max_steps) {
                fail("no end after the step limit: a thread spins");
                return false;
            }
        }
        for (auto& f : fibers_) {
            if (f->state == Fiber::State::Blocked && (!forked_ || child_must_end_)) {
                fail("every thread left waits, asleep, for good");
                return false;
            }
        }
        if (!forked_ && word_ && (*word_ & layout_.counts_mask) != 0) {
            fail("the lock word still counts someone after every thread ended");
            return false;
        }
        // A writers' mark left set would make every later release of the
        // last reader out a wake-up call, for nobody.
        if (!forked_ && word_ && (*word_ & layout_.writer_marks) != 0) {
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
                if (d.preemptions_before + (d.costly ? 1 : 0) > bound) break;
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
        bool costly = false;
    };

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

    void check_word(Word s) {
        const Layout& L = layout_;
        if (L.waiting(s) != 0 && !(s & L.writer) && L.batch(s) == 0)
            fail("readers wait with no writer in or waiting ahead of them");
        if (L.next(s) != 0 && L.waiting(s) == 0) fail("writers wait behind readers that do not wait");
        if ((s & L.writer) && (L.readers(s) != 0 || L.let_in(s) != 0)) fail("a writer is in beside readers");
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
    std::uint32_t generation_ = 0;
    bool forked_ = false;
    bool child_must_end_ = true;
    int writers_in_ = 0, readers_in_ = 0;
    const void* word_atomic_ = nullptr;
    const Word* word_ = nullptr;
    std::string failure_;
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
void ModelEnv<A, B>::yield() noexcept {
    g_model->point(/*yielding=*/true);
}
// The futex on the word's low half: the comparison and the sleep are one
// step; a wake-up uses only the address.
template <unsigned A, unsigned B>
void ModelEnv<A, B>::wait(ModelAtomic<std::uint64_t>& word, std::uint32_t seen, unsigned kinds) noexcept {
    g_model->point();
    if (static_cast<std::uint32_t>(word.raw()) == seen) g_model->sleep_on(&word, kinds);
}
template <unsigned A, unsigned B>
void ModelEnv<A, B>::wake(ModelAtomic<std::uint64_t>& word, unsigned kinds) noexcept {
    g_model->point();
    g_model->wake(&word, kinds);
}
template <unsigned A, unsigned B>
void ModelEnv<A, B>::wake_one(ModelAtomic<std::uint64_t>& word, unsigned kinds) noexcept {
    g_model->point();
    g_model->wake_one(&word, kinds);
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
};

template <class Env>
struct Explorer {
    using Lock = lock_detail::PhaseFairLock<Env>;

    static Model::Layout layout() {
        Model::Layout L;
        L.writer = Lock::kWriter;
        L.phase = Lock::kPhase;
        L.readers_parked = Lock::kReadersParked;
        L.writers_parked = Lock::kWritersParked;
        L.batch_one = Lock::kBatchWriter;
        L.next_one = Lock::kNextWriter;
        L.waiting_one = Lock::kWaitingReader;
        L.let_in_one = Lock::kLetInReader;
        L.reader_one = Lock::kReader;
        L.batch = &Lock::batch;
        L.next = &Lock::next;
        L.waiting = &Lock::waiting;
        L.let_in = &Lock::let_in;
        L.readers = &Lock::readers;
        L.counts_mask = Lock::kWaiterMasks | Lock::kReadersMask | Lock::kWriter;
        L.writer_marks = Lock::kWritersParked | Lock::kNextParked;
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
                mu.lock_shared();
                inside_then_out(m, mu, false);
                break;
            case Op::Write:
                mu.lock();
                inside_then_out(m, mu, true);
                break;
            case Op::TryRead:
                if (mu.try_lock_shared()) inside_then_out(m, mu, false);
                break;
            case Op::TryWrite:
                if (mu.try_lock()) inside_then_out(m, mu, true);
                break;
            case Op::HoldRead:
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
        // Forks: the forking thread at any point of the others' acquire and
        // release; the child's threads must all end when no other thread
        // held the lock at the fork.
        {"three writers", {{W}, {W}, {W}}},
        {"writers behind a writer and a reader", {{W}, {R}, {W}, {W}}},
        {"three readers", {{R}, {R}, {R}}},
        {"a fork beside a writer and a reader", {{W}, {R}, {F}}, {{W}, {R}}, {}, true},
        {"a fork beside writers behind a long read", {{HR, RR}, {W}, {F}}, {{W, R}, {R}}, {}, true},
        {"a fork beside readers behind a writer", {{W}, {R}, {R}, {F}}, {{W}}},
        {"a fork by a thread that holds a read", {{HR, F, RR, W}, {W}, {R}}, {{W}, {R}}},
        {"a fork in a child that settles the lock", {{W}, {R}, {F}}, {{R, F}, {W}}, {{W}, {R}}, true},
    };
    return all;
}

// Past a full count of one: a waiter left uncounted may sleep through two
// flips of the phase, and must still get in.
const std::vector<Scenario>& past_full_counts() {
    static const std::vector<Scenario> all = {
        {"readers past a full count through two phases", {{W, W}, {R, R}, {R}}},
        {"writers past a full count through two phases", {{W}, {R, R}, {W}, {W}}},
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

// Counts wide enough for every thread: the order of service is exact.
TEST(FairSharedMutexModelTest, EveryInterleavingWithinTwoPreemptionsKeepsTheRules) {
    using E = Explorer<ModelEnv<4, 4>>;
    explore_all("wide counts", [](const Scenario& sc) { return E::explore(sc, 2, 2'000'000); });
}

// Counts of one thread each: threads past them wait for room.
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
