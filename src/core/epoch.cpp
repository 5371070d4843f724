#include "core/epoch.hpp"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::epoch {

namespace detail {

// On a line of its own: pins read it, and it changes only when the epoch
// moves on.
alignas(64) std::atomic<std::uint64_t> g_epoch{1};

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kSeqCst = std::memory_order_seq_cst;

// Freed cells of 64, 128, 192 and 256 bytes kept per thread, per size.
constexpr std::size_t kCellSizes = 4;
constexpr std::size_t kCellsKept = 256;

}  // namespace

struct Cells {
    std::size_t count[kCellSizes] = {};
    void* items[kCellSizes][kCellsKept];
};

namespace {

// A retirement taken to be freed: what, and how.
struct Taken {
    void* ptr;
    void (*free)(void*);
};
// A retirement in a stripe, with the epoch it was retired under: written by
// its producer, `ptr` last (until then, and after the stripe's block is
// reused, it is null).
struct Item {
    std::atomic<void*> ptr{nullptr};
    void (*free)(void*) = nullptr;
    std::uint64_t epoch = 0;
};

// A domain keeps its retirements in stripes, one for each thread that
// retires into it: threads hold one of kSlots slots while they live (the
// stripes of a slot pass to the next thread that takes it), and a thread
// that finds none free, or is ending, shares one of the last few stripes
// with others (taken in turn, so that a few such threads do not all wait
// for one another).
// A stripe left empty is freed by the reclaiming thread, so what a
// domain keeps follows what waits in it, not the threads that wrote to it.
// A thread appends to its own stripe with plain stores, which keeps the
// retirement off any shared line and out of any locked instruction; a
// stripe belongs to the domain, so what is in it is freed whoever retired
// it and whatever became of that thread.
static_assert(kStripes <= 64);
constexpr bool is_shared(unsigned stripe) noexcept { return stripe >= kSlots; }
// A stripe that gained this many retirements, or kCollectBytes, since it
// last did makes the write call that retired the last of them collect it.
// The stripes of different domains start their count at different points,
// so that a thread writing to many of them collects one after the other,
// not all at once (the spare cells of a thread take what it frees, and what
// it then makes anew, only when it frees a little at a time).
constexpr std::size_t kCollectEvery = 32;
// Retirements in a stripe sit in blocks of this many, chained.
constexpr std::size_t kBlockItems = 32;
// What a collection frees is taken from a stripe in batches of at most
// this many, under the stripe's lock, and freed after it.
constexpr std::size_t kBatch = 64;
// The reclaiming thread looks at every domain holding retirements this
// often...
constexpr auto kReclaimEvery = std::chrono::milliseconds(50);
// ...and ends when none has held any for this long (a process that stops
// writing keeps no thread of ours).
constexpr auto kReclaimerIdle = std::chrono::seconds(5);

void free_uncached(void* p) noexcept { ::operator delete(p, std::align_val_t(64)); }

// Held only to add or take a few entries of a list; its holders never block.
struct SpinLock {
    std::atomic<bool> busy{false};
    void lock() noexcept {
        while (busy.exchange(true, std::memory_order_acquire))
            while (busy.load(kRelaxed)) sched_yield();
    }
    void unlock() noexcept { busy.store(false, std::memory_order_release); }
};

struct Block {
    std::atomic<Block*> next{nullptr};
    Item items[kBlockItems];
    void reset() noexcept {
        next.store(nullptr, kRelaxed);
        for (Item& i : items) i.ptr.store(nullptr, kRelaxed);
    }
};

}  // namespace

// Retirements, oldest first: a single producer appends at the tail block,
// each taking the epoch as it comes, so the epochs never go down and what
// can be freed is always a front part, which is all a collection looks at
// (what waits for a long read costs a look at its first entry). Collectors
// take from the head under `consuming`; a block they are done with goes
// back to the producer as `spare`.
struct alignas(64) Stripe {
    // The producer's: the slot's thread, or for a shared stripe whoever
    // holds `producing`.
    alignas(64) Block* tail;
    std::size_t tail_n = 0;
    std::size_t since_items;
    std::size_t since_bytes = 0;
    SpinLock producing;
    // The domain's `queued`, where its producer looks.
    std::atomic<bool> queued{false};
    // The collectors'.
    alignas(64) SpinLock consuming;
    Block* head;
    std::size_t head_n = 0;
    std::atomic<Block*> spare{nullptr};

    Stripe(Block* first, std::size_t phase) noexcept : tail(first), since_items(phase), head(first) {}
    ~Stripe() {
        for (Block* b = head; b;) {
            Block* next = b->next.load(kRelaxed);
            delete b;
            b = next;
        }
        delete spare.load(kRelaxed);
    }

    // By the producer: appends a retirement; false when out of memory.
    bool append(void* p, void (*free)(void*), std::uint64_t e) noexcept {
        Block* b = tail;
        if (tail_n == kBlockItems) {
            Block* nb = b->next.load(std::memory_order_acquire);
            if (!nb) {
                nb = spare.load(kRelaxed) ? spare.exchange(nullptr, std::memory_order_acquire) : nullptr;
                if (nb) {
                    nb->reset();
                } else {
                    nb = new (std::nothrow) Block;
                    if (!nb) return false;
                }
                b->next.store(nb, std::memory_order_release);
            }
            tail = b = nb;
            tail_n = 0;
        }
        Item& item = b->items[tail_n++];
        item.free = free;
        item.epoch = e;
        item.ptr.store(p, std::memory_order_release);
        return true;
    }

    // Under `consuming`: moves up to `max` of the oldest retirements older
    // than `below` (all with `below` 0) to `out`; how many. `waits`: set
    // when it stopped at one that must wait.
    std::size_t take_locked(std::uint64_t below, Taken* out, std::size_t max, bool* waits = nullptr) noexcept {
        std::size_t n = 0;
        while (n < max) {
            if (head_n == kBlockItems) {
                Block* next = head->next.load(std::memory_order_acquire);
                if (!next) break;
                // The producer has moved on to `next` for good.
                Block* done = head;
                head = next;
                head_n = 0;
                Block* none = nullptr;
                if (!spare.compare_exchange_strong(none, done, std::memory_order_release, kRelaxed)) delete done;
                continue;
            }
            Item& item = head->items[head_n];
            void* p = item.ptr.load(std::memory_order_acquire);
            if (!p) break;
            if (below != 0 && item.epoch >= below) {
                if (waits) *waits = true;
                break;
            }
            out[n++] = Taken{p, item.free};
            ++head_n;
        }
        return n;
    }

    // In a forked child, for a stripe whose producer was a thread of the
    // parent: takes the tail up where that thread left it, whatever step of
    // an append it was at.
    void repair_tail() noexcept {
        while (Block* next = tail->next.load(kRelaxed)) {
            tail = next;
            tail_n = 0;
        }
        while (tail_n < kBlockItems && tail->items[tail_n].ptr.load(kRelaxed)) ++tail_n;
    }

    // Whether it holds any retirement.
    bool holds_any() noexcept {
        consuming.lock();
        const bool any = head_n == kBlockItems ? head->next.load(std::memory_order_acquire) != nullptr
                                               : head->items[head_n].ptr.load(std::memory_order_acquire) != nullptr;
        consuming.unlock();
        return any;
    }
};

struct DomainState {
    unsigned lane = 0;
    // Made in turn, so that stripes start their count at different points.
    std::size_t serial = 0;
    // In the reclaiming thread's list of domains holding retirements: set
    // and cleared under the list's lock, here and in every stripe. A
    // retirement reads its stripe's after its append, and the reclaiming
    // thread clears them before it looks whether the domain holds any, with
    // a barrier between on both sides (see light_barrier), so either it
    // sees the retirement or the retirement sees the flag cleared and adds
    // the domain again.
    std::atomic<bool> queued{false};
    // Collections of it under way on other threads than its owner's: by
    // the reclaiming thread, and by write calls that made it due.
    std::atomic<int> collectors{0};
    // Where it is in the reclaiming thread's list, while it is there.
    std::size_t pending_at = 0;
    // Its owner is going: the reclaiming thread no longer takes it up.
    bool closing = false;
    // A stripe of it left empty could not be freed at the last pass (its
    // slot's thread was at the stripes of the slot, say): it stays in the
    // list for the next. Under the list's lock.
    bool retry_drop = false;
    // Every domain, for fork().
    DomainState* prev = nullptr;
    DomainState* next = nullptr;
    // The domain's stripes, per slot (the last few shared), and which are made.
    std::atomic<Stripe*>* stripes;
    std::atomic<std::uint64_t> made{0};
    // How many threads are at each of its shared stripes (see Busy): a
    // count of the domain's own, so that its owner's end and the dropping of
    // its stripes wait for no thread that writes elsewhere.
    std::atomic<unsigned> shared_busy[kSharedStripes] = {};
    // What the reclaiming thread had taken from it when the process began to
    // exit, left for the owner's end to free (see free_batch).
    std::vector<Taken> left_at_exit;

    explicit DomainState(Domain& owner) noexcept : lane(owner.lane_), stripes(owner.stripes_) {}
    ~DomainState() {
        for (unsigned i = 0; i < kStripes; ++i) delete stripes[i].load(kRelaxed);
    }
    // `fn(Stripe&)` for every stripe made.
    template <class Fn>
    void each_stripe(Fn&& fn) {
        for (unsigned i = 0; i < kStripes; ++i)
            if (Stripe* s = stripes[i].load(std::memory_order_acquire)) fn(*s);
    }
    // Under the list's lock.
    void set_queued(bool q) noexcept {
        queued.store(q, kRelaxed);
        each_stripe([&](Stripe& s) { s.queued.store(q, kRelaxed); });
    }
    bool holds_any() noexcept {
        bool any = false;
        each_stripe([&](Stripe& s) { any = any || s.holds_any(); });
        return any;
    }
};

// A batch being freed on this thread, of `domain`: a free that destroys the
// domain's owner on this thread frees the rest of the batch itself and marks
// it gone, and the collection then stops touching the domain.
struct CollectFrame {
    CollectFrame(DomainState* d, CollectFrame* p, bool c) noexcept : domain(d), prev(p), counted(c) {}
    DomainState* domain;
    CollectFrame* prev;
    bool counted;  // among the domain's collectors
    Taken batch[kBatch];  // [next, count) is still to be freed
    std::size_t next = 0;
    std::size_t count = 0;
    bool gone = false;
    bool waits = false;  // the stripe it collected last holds what must wait
};

namespace {

// Per lane, the epoch below which what was retired can no longer be held by
// a reader (the oldest epoch a thread is pinned under in that lane or across
// lanes, and at most the epoch when the look began: what is retired from
// then on waits for the next look).
struct Bounds {
    std::uint64_t below[kLanes];
};

// The records of the threads that may be pinned. Never destroyed (as what
// follows): threads may still end, and the reclaiming thread still run,
// while the process exits.
struct Registry {
    std::mutex mu;
    Record* head = nullptr;
    // Threads' own records linked, and since the last look for those of
    // threads gone (see sweep_locked).
    std::size_t owned = 0;
    std::size_t since_sweep = 0;
};
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// A stripe unhooked from its domain, to be freed (see drop_empty_stripes_locked).
struct Unhooked {
    DomainState* domain;
    unsigned slot;
    Stripe* stripe;
};

// Every domain, those holding retirements, and the reclaiming thread.
struct Domains {
    std::mutex mu;
    DomainState* head = nullptr;
    // A domain closed while listed leaves a null in its place (taken out
    // by the next pass), so that closing costs the same however many wait.
    std::vector<DomainState*> pending;
    // A forked child makes it anew (a waiter of the parent's is not there).
    std::condition_variable* cv = new std::condition_variable;
    bool running = false;  // the reclaiming thread exists
    bool idle = false;     // it waits for something to hold retirements
    bool wake = false;
    // The reclaiming thread's room for a pass: the domains found with
    // nothing, the stripes unhooked. Here, under the lock, rather than on
    // its stack, so that a forked child's thread and a leak check at exit
    // find them whole.
    std::vector<DomainState*> work;
    std::vector<Unhooked> unhooked;
};
Domains& domains() {
    static Domains* d = new Domains;
    return *d;
}
// No reclaiming thread looks at the pending domains (it waits for one to be
// added, or there is none). Read without the lock.
alignas(64) std::atomic<bool> g_asleep{true};

// The process is exiting: the reclaiming thread frees nothing more, so that
// no value is destroyed on it while, or after, the program's static objects
// are (a map that is never destroyed keeps its values, as any object left
// at exit; a map destroyed at exit frees the rest of its own, those the
// thread had taken included). Set by a C exit handler registered when the
// thread first starts (so it runs before the static objects made until
// then are destroyed), which waits a while for a value's destruction under
// way to end.
std::atomic<bool> g_exiting{false};
std::atomic<bool> g_in_pass{false};
constinit thread_local bool t_reclaiming = false;  // the reclaiming thread
constexpr auto kExitWait = std::chrono::seconds(1);

// On the reclaiming thread once the process exits: free nothing more.
bool stopped_at_exit() noexcept { return t_reclaiming && g_exiting.load(kRelaxed); }

void stop_reclaiming_at_exit() noexcept {
    g_exiting.store(true, kSeqCst);
    // On the reclaiming thread itself (a value's destructor called exit()),
    // its pass stops at its next value: nothing to wait for.
    if (t_reclaiming) return;
    const auto until = std::chrono::steady_clock::now() + kExitWait;
    while (g_in_pass.load(kSeqCst) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The bounds the last look found: a bound stays true once found, so a
// collection that finds another thread looking at the records uses these.
alignas(64) std::atomic<std::uint64_t> g_published[kLanes];

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot follow a thread started in the child of a process
// that had threads: there, writers free their own.
bool g_forked_child = false;
#endif

pthread_key_t g_key;
bool g_key_made = false;

// The slots threads hold (see kSlots), a bit each.
std::atomic<std::uint32_t> g_slots{0};
static_assert(kSlots <= 32);

// Per slot: whether its thread is at the stripes of its slot (appending, or
// taking from its own), written only by that thread (how many threads are
// at a shared stripe, each domain counts itself: DomainState::shared_busy).
// The reclaiming thread frees a stripe left empty only when, after it
// unhooked it and passed a barrier, no thread is at it (see
// drop_empty_stripes_locked): so a domain keeps no stripe for a thread that
// merely once wrote to it.
struct alignas(64) Busy {
    std::atomic<unsigned> n{0};
};
Busy g_busy[kSlots];

}  // namespace

// What a thread keeps (its slot, spare cells, callers' caches), held by its
// own record, so that whoever releases the record finds it: the thread's
// end (a thread-specific data destructor), or, when that never ran (a
// thread whose first call came in the last round of its thread-exit code,
// after the library's destructor's turn), a thread that registers later
// and finds the record's thread gone. A thread holds `alive`, a robust
// mutex, while it lives; the system marks it when the thread ends holding
// it, whatever ended the thread.
struct Owned {
    pthread_mutex_t alive;
    unsigned slot = kSlots;
    Cells* cells = nullptr;
    ThreadCache* caches = nullptr;
};

namespace {

// Whether the process has the kernel make every one of its running threads
// pass a full barrier on request (membarrier, private expedited): then a
// retirement, which runs often, needs only a compiler barrier between its
// append and its look at DomainState::queued, and the reclaiming thread,
// which clears that flag a few times a second, asks for the barrier.
// Without it both sides pass a full barrier themselves.
bool g_asymmetric = false;

bool register_asymmetric() noexcept {
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}
inline void light_barrier() noexcept {
    if (g_asymmetric) {
        std::atomic_signal_fence(kSeqCst);
    } else {
        std::atomic_thread_fence(kSeqCst);
    }
}
// False when it could not be had (nothing may then rely on it).
bool heavy_barrier() noexcept {
    std::atomic_thread_fence(kSeqCst);
    return !g_asymmetric || syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

void release_thread(void*) noexcept;
void before_fork() noexcept;
void after_fork_in_parent() noexcept;
void after_fork_in_child() noexcept;

void library_init() noexcept {
    static const bool done = [] {
        g_asymmetric = register_asymmetric();
        g_key_made = pthread_key_create(&g_key, release_thread) == 0;
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        return true;
    }();
    (void)done;
}

// At load: a host's fork handlers registered after it (in its main, say)
// run around the library's, so that they may use maps.
[[maybe_unused]] const bool g_initialized_at_load = (library_init(), true);

void free_cells(Cells* cells) noexcept;
void release_owned(Record* r, bool own) noexcept;

// ThreadSanitizer takes a mutex held for a thread's whole life for a lock
// taken around everything the thread does (and reports every lock taken
// both before and after the thread's first call as a possible deadlock);
// it cannot follow a thread's thread-exit code past its own last turn
// either. There, threads gone unseen are not looked for.
#if defined(__SANITIZE_THREAD__)
constexpr bool kFindGone = false;
#else
constexpr bool kFindGone = true;
#endif

bool init_alive(pthread_mutex_t& m) noexcept {
    if (!kFindGone) return true;
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0) return false;
    const bool ok = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(&m, &a) == 0;
    pthread_mutexattr_destroy(&a);
    return ok && pthread_mutex_lock(&m) == 0;
}

void link_locked(Registry& g, Record* r) noexcept {
    r->prev = nullptr;
    r->next = g.head;
    if (g.head) g.head->prev = r;
    g.head = r;
}
void unlink_record_locked(Registry& g, Record* r) noexcept {
    (r->prev ? r->prev->next : g.head) = r->next;
    if (r->next) r->next->prev = r->prev;
    if (r->owned) --g.owned;
}

// Under the registry's lock: unlinks the threads' own records whose thread
// is gone (chained through `next`). A look at every record, made once
// registrations have added half as many records as there are: a few
// tries of a lock per registration.
Record* sweep_locked(Registry& g) noexcept {
    if (!kFindGone || ++g.since_sweep < g.owned / 2 + 16) return nullptr;
    g.since_sweep = 0;
    Record* gone = nullptr;
    for (Record* r = g.head; r;) {
        Record* next = r->next;
        if (r->owned) {
            const int rc = pthread_mutex_trylock(&r->owned->alive);
            if (rc == EOWNERDEAD) {
                unlink_record_locked(g, r);
                r->next = gone;
                gone = r;
            } else if (rc == 0) {
                pthread_mutex_unlock(&r->owned->alive);  // not a thread's: left as it is
            }
        }
        r = next;
    }
    return gone;
}

// The calling thread's own record, made and linked on its first call that
// keeps something (a pin, a slot, spare cells or values): its end releases
// it (release_thread, through the thread-specific data of POSIX threads
// rather than a C++ thread_local: those destructors run later, after every
// thread_local's, so a thread_local whose destructor uses a map finds the
// thread as it was). Not for an ending thread.
Record* own_record(ThreadPin& p) noexcept {
    if (p.record) return p.record;
    library_init();
    auto* r = new (std::nothrow) Record;
    auto* o = new (std::nothrow) Owned;
    if (!r || !o || !init_alive(o->alive)) std::terminate();
    r->owned = o;
    Record* gone;
    {
        Registry& g = registry();
        std::lock_guard l(g.mu);
        link_locked(g, r);
        ++g.owned;
        gone = sweep_locked(g);
    }
    p.record = r;
    if (g_key_made) pthread_setspecific(g_key, &p);
    while (gone) {
        Record* next = gone->next;
        release_owned(gone, false);
        gone = next;
    }
    return r;
}

// A shared stripe, for a thread without a slot.
unsigned shared_stripe() noexcept {
    static std::atomic<unsigned> next{0};
    return kSlots + next.fetch_add(1, kRelaxed) % kSharedStripes;
}

// The calling thread's slot: a free one taken on its first retirement (and
// given back when it ends), else a shared stripe.
unsigned take_slot(ThreadPin& p) noexcept {
    if (p.ending) return shared_stripe();
    Owned& o = *own_record(p)->owned;
    std::uint32_t held = g_slots.load(kRelaxed);
    while (held != ~std::uint32_t{0}) {
        const unsigned slot = static_cast<unsigned>(__builtin_ctz(~held));
        // Acquire: what the slot's last thread appended comes before.
        if (g_slots.compare_exchange_weak(held, held | (std::uint32_t{1} << slot), std::memory_order_acquire, kRelaxed)) {
            o.slot = slot;
            return slot;
        }
    }
    return shared_stripe();
}

void link_record(Record* r) noexcept {
    Registry& g = registry();
    std::lock_guard l(g.mu);
    link_locked(g, r);
}
void drop_record(Record* r) noexcept {
    {
        Registry& g = registry();
        std::lock_guard l(g.mu);
        unlink_record_locked(g, r);
    }
    delete r;
}

// Under the registry's lock: looks at every thread's pin. What was retired
// before the look began, under an epoch older than every pin of its lane
// that the look finds, cannot be held by any reader: one pinned under a
// later epoch, or after the look passed its record, came after the
// unlinking.
Bounds scan_locked(const Registry& g) noexcept {
    Bounds b;
    const std::uint64_t now = g_epoch.load(kSeqCst);
    std::uint64_t across = now;
    for (std::uint64_t& v : b.below) v = now;
    for (const Record* r = g.head; r; r = r->next) {
        const std::uint64_t s = r->state.load(kSeqCst);
        if ((s & 1) == 0) continue;
        const std::uint64_t e = s >> kEpochShift;
        const unsigned lane = static_cast<unsigned>(s >> kLaneShift) & 31;
        std::uint64_t& v = lane < kLanes ? b.below[lane] : across;
        if (e < v) v = e;
    }
    for (std::uint64_t& v : b.below)
        if (across < v) v = across;
    return b;
}

// Under the registry's lock (so by one thread at a time): what a look found.
void publish_locked(const Bounds& b) noexcept {
    for (unsigned i = 0; i < kLanes; ++i)
        if (g_published[i].load(kRelaxed) != b.below[i]) g_published[i].store(b.below[i], std::memory_order_release);
}

// A look at the pins: a fresh one (`wait`: also when another thread is
// looking), else the bounds found last.
Bounds look(bool wait) noexcept {
    Registry& g = registry();
    std::unique_lock l(g.mu, std::defer_lock);
    if (wait) {
        l.lock();
    } else if (!l.try_lock()) {
        Bounds b;
        for (unsigned i = 0; i < kLanes; ++i) b.below[i] = g_published[i].load(std::memory_order_acquire);
        return b;
    }
    const Bounds b = scan_locked(g);
    publish_locked(b);
    return b;
}

// Moves the epoch on from `now` (unless another thread just did), so that
// what was retired under it can be freed once the readers then pinned let go.
void step_from(std::uint64_t now) noexcept {
    g_epoch.compare_exchange_strong(now, now + 1, std::memory_order_acq_rel, kRelaxed);
}

// On the reclaiming thread once the process exits, for a batch it had
// taken: the rest is left to the domain's owner, whose end frees it (a map
// destroyed at exit destroys all its values); none is left of a batch of
// the owner's end itself (on this thread), whose rest stays unfreed as the
// process leaves it. Out of memory, the same.
void leave_at_exit(CollectFrame& f) noexcept {
    if (f.counted) {
        try {
            f.domain->left_at_exit.insert(f.domain->left_at_exit.end(), f.batch + f.next, f.batch + f.count);
        } catch (...) {
        }
    }
    f.next = f.count;
}

// Frees the rest of the frame's batch. A destructor's own writes do not
// collect meanwhile (an open WriteScope): they wait for a later turn.
void free_batch(CollectFrame& f) noexcept {
    ThreadPin& p = t_pin;
    ++p.writing;
    while (f.next < f.count && !f.gone) {
        if (stopped_at_exit()) [[unlikely]] {
            leave_at_exit(f);
            break;
        }
        const Taken item = f.batch[f.next++];
        item.free(item.ptr);
    }
    --p.writing;
}

// How many threads are at `d`'s stripe `i` (see Busy).
std::atomic<unsigned>& busy_of(DomainState& d, unsigned i) noexcept {
    return is_shared(i) ? d.shared_busy[i - kSlots] : g_busy[i].n;
}
// The calling thread is at `d`'s stripe `i` (of its slot, or shared), then
// no longer.
void enter_busy(DomainState& d, unsigned i) noexcept {
    std::atomic<unsigned>& n = busy_of(d, i);
    if (is_shared(i)) {
        n.fetch_add(1, kRelaxed);
    } else {
        n.store(n.load(kRelaxed) + 1, kRelaxed);
    }
    light_barrier();
}
void leave_busy(DomainState& d, unsigned i) noexcept {
    std::atomic<unsigned>& n = busy_of(d, i);
    if (is_shared(i)) {
        n.fetch_sub(1, std::memory_order_release);
    } else {
        n.store(n.load(kRelaxed) - 1, std::memory_order_release);
    }
}

// How a collection comes at a stripe: plainly (the reclaiming thread, the
// only one that frees stripes), as a thread of the slot (its own, or the
// shared ones), or as a thread that holds the slot for the while (one no
// thread holds, for what an ended thread left there).
enum class As { Plain, Holder, Claimer };

// Frees what of stripe `i` of `d` is older than `below` (everything with
// 0), in batches taken under its lock. Other than plainly, a collection is
// at the stripe as its slot's thread (see Busy) and looks it
// up again for each batch (meanwhile, its frees run user code, and the
// reclaiming thread may free the stripe once empty). False when a free
// destroyed the domain's owner (on this thread): then the domain is gone.
bool collect_stripe(DomainState& d, unsigned i, std::uint64_t below, CollectFrame& f, As as) noexcept {
    const std::uint32_t bit = std::uint32_t{1} << (i % kSlots);
    for (;;) {
        if (as == As::Claimer && (g_slots.fetch_or(bit, std::memory_order_acquire) & bit) != 0) return true;
        if (as != As::Plain) enter_busy(d, i);
        f.next = 0;
        f.count = 0;
        if (Stripe* s = d.stripes[i].load(std::memory_order_acquire)) {
            s->consuming.lock();
            f.waits = false;
            f.count = s->take_locked(below, f.batch, kBatch, &f.waits);
            s->consuming.unlock();
        }
        if (as != As::Plain) leave_busy(d, i);
        if (as == As::Claimer) g_slots.fetch_and(~bit, std::memory_order_release);
        if (f.count == 0) return true;
        free_batch(f);
        if (f.gone) return false;
        if (f.count < kBatch) return true;
        if (stopped_at_exit()) [[unlikely]]
            return true;  // what is left stays for its map's end
    }
}

// Frees what of the stripes `which` (a bit per slot) of `d` is older than
// `below`: plainly (`plain`, by the reclaiming thread), or as a write call,
// at its own slot's stripe (`own`) and the shared ones as a thread of those
// slots, and at another slot's only while it holds that slot. `counted`:
// the collection was counted among the domain's collectors, and ends its
// count. Whether the stripe of `own` was left holding what must wait.
bool collect(DomainState& d, std::uint64_t below, bool plain, bool counted, std::uint64_t which = ~std::uint64_t{0},
             unsigned own = kStripes) noexcept {
    ThreadPin& p = t_pin;
    CollectFrame f{&d, p.frames, counted};
    p.frames = &f;
    bool whole = true, own_waits = false;
    for (which &= d.made.load(std::memory_order_acquire); which != 0 && whole; which &= which - 1) {
        const auto i = static_cast<unsigned>(__builtin_ctzll(which));
        const As as = plain ? As::Plain : i == own || is_shared(i) ? As::Holder : As::Claimer;
        whole = collect_stripe(d, i, below, f, as);
        if (i == own) own_waits = f.waits;
    }
    p.frames = f.prev;
    if (whole && counted) d.collectors.fetch_sub(1, std::memory_order_release);
    return own_waits;
}

// Hooks `u`'s stripe back in; its domain stays in the list for another try.
void put_back(const Unhooked& u) noexcept {
    u.stripe->queued.store(u.domain->queued.load(kRelaxed), kRelaxed);
    u.domain->stripes[u.slot].store(u.stripe, std::memory_order_release);
    u.domain->retry_drop = true;
}
void put_back(std::vector<Unhooked>& out) noexcept {
    for (const Unhooked& u : out) put_back(u);
    out.clear();
}

// Under the list's lock, by the reclaiming thread after its collections:
// the slots' stripes of the pending domains that are left empty go, so that
// a domain keeps none for the threads that merely once wrote to it, alive
// or gone. Each is unhooked first; after a barrier, one whose slot's thread
// is at it (or appended to it meanwhile) is put back (see Busy). A thread
// that finds its stripe unhooked makes one anew (make_stripe, under the
// lock held here).
void drop_empty_stripes_locked(Domains& g) noexcept {
    std::vector<Unhooked>& out = g.unhooked;
    out.clear();
    for (DomainState* d : g.pending) {
        if (!d) continue;
        std::uint64_t made = d->made.load(kRelaxed);
        for (; made != 0; made &= made - 1) {
            const auto i = static_cast<unsigned>(__builtin_ctzll(made));
            Stripe* s = d->stripes[i].load(kRelaxed);
            if (!s || s->holds_any()) continue;
            try {
                out.push_back(Unhooked{d, i, s});
            } catch (...) {
                return put_back(out);
            }
            d->stripes[i].store(nullptr, kRelaxed);
        }
    }
    if (out.empty()) return;
    if (!heavy_barrier()) return put_back(out);
    for (Unhooked& u : out) {
        if (busy_of(*u.domain, u.slot).load(std::memory_order_acquire) != 0 || u.stripe->holds_any()) {
            put_back(u);
        } else {
            u.domain->made.fetch_and(~(std::uint64_t{1} << u.slot), kRelaxed);
            delete u.stripe;
        }
    }
    out.clear();
}

void reclaim_loop() noexcept;

// Under the list's lock: has the reclaiming thread look at the pending
// domains soon, starting it if there is none. With every signal blocked,
// so that none meant for the process lands on it.
void wake_locked(Domains& g) noexcept {
    g_asleep.store(false, kRelaxed);
    if (g.running) {
        if (g.idle) {
            g.wake = true;
            g.cv->notify_one();
        }
        return;
    }
#if defined(__SANITIZE_THREAD__)
    if (g_forked_child) return;
#endif
    static const bool at_exit = std::atexit([] { stop_reclaiming_at_exit(); }) == 0;
    (void)at_exit;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(reclaim_loop).detach();
        g.running = true;
    } catch (...) {
        // No thread to be had now: the next retirement tries again;
        // meanwhile writers free what they make due.
        g_asleep.store(true, kRelaxed);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Under the list's lock: `d` joins it.
void add_pending_locked(Domains& g, DomainState& d) {
    g.pending.push_back(&d);
    d.pending_at = g.pending.size() - 1;
    d.set_queued(true);
}

// `d` holds retirements: into the reclaiming thread's list, if not there.
void enqueue(DomainState& d) noexcept {
    Domains& g = domains();
    std::lock_guard l(g.mu);
    if (!d.closing && !d.queued.load(kRelaxed)) {
        try {
            add_pending_locked(g, d);
        } catch (...) {
            // Out of memory: the domain's next retirement tries again.
        }
    }
    if (g_asleep.load(kRelaxed) && !g.pending.empty()) wake_locked(g);
}

// Domains wait in the list with no reclaiming thread to look at them (in a
// forked child, or when no thread could be started): starts one.
void wake_if_pending() noexcept {
    Domains& g = domains();
    std::lock_guard l(g.mu);
    if (g_asleep.load(kRelaxed) && !g.pending.empty()) wake_locked(g);
}

// One pass: moves the epoch on, then frees what has expired in every
// pending domain; those left with nothing leave the list.
void reclaim_pass() noexcept {
    g_in_pass.store(true, kSeqCst);
    struct PassEnds {
        ~PassEnds() { g_in_pass.store(false, kSeqCst); }
    } ends;
    if (g_exiting.load(kSeqCst)) return;
    // Moved on at each pass, so that what waits is freed once its readers
    // have let go, whether or not anybody writes.
    step_from(g_epoch.load(std::memory_order_acquire));
    const Bounds b = look(true);
    Domains& g = domains();
    std::unique_lock l(g.mu);
    // One domain at a time, counted among its collectors (under the lock)
    // only while it is collected: an owner that closes its domain waits for
    // that collection alone, and a domain closed meanwhile (by a free of
    // this pass, say) has left the list and is never reached again.
    for (std::size_t i = 0; i < g.pending.size() && !stopped_at_exit(); ++i) {
        DomainState* d = g.pending[i];
        if (!d) continue;
        d->collectors.fetch_add(1, kRelaxed);
        l.unlock();
        collect(*d, b.below[d->lane], true, true);
        l.lock();
    }
    drop_empty_stripes_locked(g);
    std::vector<DomainState*>& work = g.work;
    // Those left with nothing leave the list (see DomainState::queued), and
    // so do the places of those closed.
    work.clear();  // those found with nothing
    std::size_t kept = 0;
    auto keep = [&](DomainState* d) {
        d->pending_at = kept;
        g.pending[kept++] = d;
    };
    for (DomainState* d : g.pending) {
        if (!d) continue;
        if (d->holds_any() || std::exchange(d->retry_drop, false)) {
            keep(d);
            continue;
        }
        d->set_queued(false);
        try {
            work.push_back(d);
        } catch (...) {
            d->set_queued(true);
            keep(d);
        }
    }
    g.pending.resize(kept);
    if (work.empty()) return;
    const bool barrier = heavy_barrier();
    for (DomainState* d : work)
        if (!barrier || d->holds_any()) add_pending_locked(g, *d);  // within the room it had
}

// A list of the reclaiming thread's keeps room for about what it holds, not
// for the most it ever held (tens of thousands of maps' domains, say).
template <class T>
void trim(std::vector<T>& v) noexcept {
    constexpr std::size_t kRoomKept = 256;
    if (v.capacity() <= kRoomKept || v.size() >= v.capacity() / 4) return;
    try {
        std::vector<T>(v.begin(), v.end()).swap(v);
    } catch (...) {
        // Out of memory: the room stays.
    }
}

void reclaim_loop() noexcept {
    pthread_setname_np(pthread_self(), "zelk-reclaim");
    t_reclaiming = true;
    Domains& g = domains();
    for (;;) {
        // Each pass comes a while after the last one or after the wake-up:
        // meanwhile writers free much of what they retire themselves, and a
        // writer that keeps a domain busy wakes this thread at most once
        // each time.
        std::this_thread::sleep_for(kReclaimEvery);
        reclaim_pass();
        std::unique_lock l(g.mu);
        trim(g.work);
        trim(g.unhooked);
        trim(g.pending);
        if (!g.pending.empty()) continue;
        g.idle = true;
        g_asleep.store(true, kRelaxed);
        const bool woken = g.cv->wait_for(l, kReclaimerIdle, [&] { return g.wake; });
        g.idle = false;
        g.wake = false;
        if (!woken) {
            // Nothing to do for long: the thread ends (the flag still says
            // asleep, so the next retirement starts another).
            g.running = false;
            return;
        }
    }
}

// The owner of `d` is going: the reclaiming thread lets it be, and the
// collections of it under way end (on other threads: waited for; on this
// one, a free that destroys the owner: the rest of their batches is freed
// here and they stop).
void close(DomainState& d) noexcept {
    {
        Domains& g = domains();
        std::lock_guard l(g.mu);
        if (!d.closing) {
            d.closing = true;
            if (d.queued.load(kRelaxed)) {
                g.pending[d.pending_at] = nullptr;
                d.set_queued(false);
            }
        }
    }
    int own = 0;
    // A collection of it this thread's write call is due to make (a free
    // this thread runs destroys the owner meanwhile): it is not made.
    if (t_pin.due == &d) {
        t_pin.due = nullptr;
        ++own;
    }
    for (CollectFrame* f = t_pin.frames; f; f = f->prev) {
        if (f->domain != &d) continue;
        own += f->counted ? 1 : 0;
        if (!f->gone) {
            free_batch(*f);
            f->gone = true;
        }
    }
    // A thread appending to one of the domain's stripes, or taking from
    // one, goes on (no code of the caller's runs meanwhile): what it
    // published may be what destroyed the owner, on another thread, before
    // it was done. Only the slots with a stripe here are looked at: a
    // stripe stays while a thread is at it. A write call that retired into
    // the domain and is to collect it has counted itself among its
    // collectors before it went on.
    for (std::uint64_t made = d.made.load(std::memory_order_acquire); made != 0; made &= made - 1) {
        const auto i = static_cast<unsigned>(__builtin_ctzll(made));
        while (busy_of(d, i).load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }
    while (d.collectors.load(std::memory_order_acquire) > own) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void free_cells(Cells* cells) noexcept {
    if (!cells) return;
    for (std::size_t c = 0; c < kCellSizes; ++c)
        for (std::size_t i = 0; i < cells->count[c]; ++i) free_uncached(cells->items[c][i]);
    delete cells;
}

// A thread's own record, unlinked, goes with what the thread kept (its
// slot, spare values, spare cells): on the thread itself as it ends
// (`own`), or on one that found the thread gone. `alive` is held by the
// caller either way, and comes off the thread's list of robust mutexes
// before its memory goes.
void release_owned(Record* r, bool own) noexcept {
    Owned* o = r->owned;
    if (kFindGone) {
        pthread_mutex_unlock(&o->alive);
        pthread_mutex_destroy(&o->alive);
    }
    if (o->slot < kSlots) g_slots.fetch_and(~(std::uint32_t{1} << o->slot), std::memory_order_release);
    Cells* cells = o->cells;
    ThreadCache* c = o->caches;
    delete o;
    delete r;
    // Dropping spare values runs their destructors, which may use maps.
    while (c) {
        ThreadCache* next = c->next;
        c->drop(c, own);
        c = next;
    }
    free_cells(cells);
}

// The thread ends: its record goes, with what it kept. From now on it keeps
// nothing.
void release_thread(void*) noexcept {
    ThreadPin& p = t_pin;
    p.ending = true;
    p.stripe = shared_stripe();
    p.cells = nullptr;
    if (Record* r = p.record) {
        p.record = nullptr;
        {
            Registry& g = registry();
            std::lock_guard l(g.mu);
            unlink_record_locked(g, r);
        }
        release_owned(r, true);
    }
}

// Around fork(): no lock is held by a thread that is not there, and the
// lists are whole in the child.
void before_fork() noexcept {
    Domains& g = domains();
    g.mu.lock();
    for (DomainState* d = g.head; d; d = d->next) {
        d->each_stripe([](Stripe& s) {
            s.producing.lock();
            s.consuming.lock();
        });
    }
    registry().mu.lock();
}
void after_fork_in_parent() noexcept {
    registry().mu.unlock();
    Domains& g = domains();
    for (DomainState* d = g.head; d; d = d->next) {
        d->each_stripe([](Stripe& s) {
            s.consuming.unlock();
            s.producing.unlock();
        });
    }
    g.mu.unlock();
}
// In the child only the forking thread lives on: the other threads' records
// go (a thread pinned at the fork would otherwise hold the epoch back for
// good), so do their slots (a stripe of one is taken up where its thread
// left it), their collections under way are not waited for (what their
// batches held stays unfreed), and a new reclaiming thread starts on the
// next retirement. The forking thread holds a `alive` of its own anew (the
// child's thread is not the parent's).
void after_fork_in_child() noexcept {
    Registry& r = registry();
    Record* const mine = t_pin.record;
    for (Record* rec = r.head; rec;) {
        Record* next = rec->next;
        if (rec != mine) {
            unlink_record_locked(r, rec);
            if (rec->owned) free_cells(rec->owned->cells);
            delete rec->owned;
            delete rec;
        }
        rec = next;
    }
    if (mine && mine->owned && !init_alive(mine->owned->alive)) std::terminate();
    r.since_sweep = 0;
    r.mu.unlock();
    // The counts of threads at stripes are of threads the child does not
    // have, but the forking thread's own slot's (zero unless it forked from
    // a signal handler while at its stripes).
    const unsigned slot = t_pin.stripe;
    g_slots.store(slot < kSlots ? std::uint32_t{1} << slot : 0, kRelaxed);
    for (unsigned i = 0; i < kSlots; ++i)
        if (i != slot) g_busy[i].n.store(0, kRelaxed);
    // No reclaiming thread is here: none is in a pass.
    g_in_pass.store(false, kRelaxed);
    // Registered anew: the child's memory is not the parent's.
    if (g_asymmetric) g_asymmetric = register_asymmetric();
    Domains& g = domains();
    for (DomainState* d = g.head; d; d = d->next) {
        int own = 0;
        for (CollectFrame* f = t_pin.frames; f; f = f->prev) own += f->domain == d && f->counted && !f->gone ? 1 : 0;
        d->collectors.store(own, kRelaxed);
        for (auto& n : d->shared_busy) n.store(0, kRelaxed);
        for (unsigned i = 0; i < kStripes; ++i) {
            Stripe* s = d->stripes[i].load(kRelaxed);
            if (!s) continue;
            if (i != slot) s->repair_tail();
            s->consuming.unlock();
            s->producing.unlock();
        }
    }
    // Made anew in its place, not destroyed: it may count a waiter of the
    // parent's.
    new (g.cv) std::condition_variable;
    g.running = false;
    g.idle = false;
    g.wake = false;
    g_asleep.store(true, kRelaxed);
#if defined(__SANITIZE_THREAD__)
    g_forked_child = true;
#endif
    g.mu.unlock();
}

unsigned next_lane() noexcept {
    static std::atomic<unsigned> next{0};
    return next.fetch_add(1, kRelaxed) % kLanes;
}

}  // namespace

Record* register_thread() noexcept {
    ThreadPin& p = t_pin;
    if (!p.ending) return own_record(p);
    auto* r = new (std::nothrow) Record;
    if (!r) std::terminate();
    link_record(r);
    p.record = r;
    return r;
}

// An ending thread's outermost pin is over: the record it took goes.
void unregister_ending_thread() noexcept {
    ThreadPin& p = t_pin;
    Record* r = p.record;
    p.record = nullptr;
    drop_record(r);
}

// The end of a write call that made a domain due: moves the epoch on past
// what it retired, looks at the pins (or takes the last look's bounds when
// another thread is looking), and frees what of the domain no reader can
// hold.
void collect_due() noexcept {
    ThreadPin& p = t_pin;
    DomainState* d = p.due;
    p.due = nullptr;
    if (p.depth != 0) [[unlikely]] {  // the reclaiming thread will
        d->collectors.fetch_sub(1, std::memory_order_release);
        return;
    }
    // What another thread's look found may free all the call retired.
    // Else, when the thread's last collection left something waiting for
    // the epoch to move on, the epoch moves on (unless another thread just
    // did) and this thread looks at the pins; otherwise the last look's
    // bounds do, and what is left goes with the next collection. So a busy
    // writer moves the epoch on, and looks at every reader's pin, at every
    // other collection: each step makes every reader fetch the epoch
    // anew, each look every pinned reader's record.
    std::uint64_t below = g_published[d->lane].load(std::memory_order_acquire);
    if (below <= p.due_epoch && p.steps) {
        if (g_epoch.load(kRelaxed) == p.due_epoch) step_from(p.due_epoch);
        below = look(false).below[d->lane];
    }
    if (g_asleep.load(kRelaxed)) [[unlikely]]
        wake_if_pending();
    // Its own stripe, and those of the slots no thread holds (what ended
    // threads left); the others are their threads' to collect, or the
    // reclaiming thread's.
    const std::uint64_t unheld = ~std::uint64_t{g_slots.load(kRelaxed)} & ((std::uint64_t{1} << kSlots) - 1);
    p.steps = collect(*d, below, false, true, (std::uint64_t{1} << p.stripe) | unheld, p.stripe);
}

void widen_pin() noexcept {
    ThreadPin& p = t_pin;
    p.lane = kAnyLane;
    const std::uint64_t s = p.record->state.load(kRelaxed);
    const std::uint64_t mask = std::uint64_t{31} << kLaneShift;
    // A full barrier, as for a pin: reads of the other lane come after.
    p.record->state.exchange((s & ~mask) | (std::uint64_t{kAnyLane} << kLaneShift), kSeqCst);
}

}  // namespace detail

using namespace detail;

Domain::Domain() : lane_(next_lane()), state_(new DomainState(*this)) {
    static std::atomic<std::size_t> made{0};
    state_->serial = made.fetch_add(1, kRelaxed);
    library_init();
    Domains& g = domains();
    std::lock_guard l(g.mu);
    state_->next = g.head;
    if (g.head) g.head->prev = state_;
    g.head = state_;
}

Domain::~Domain() {
    free_all_now();
    {
        Domains& g = domains();
        std::lock_guard l(g.mu);
        DomainState* d = state_;
        (d->prev ? d->prev->next : g.head) = d->next;
        if (d->next) d->next->prev = d->prev;
    }
    delete state_;
}

namespace detail {
namespace {
// The stripe of `slot`, made on its first retirement (under the list's
// lock, so that fork() finds it with the others). Null when out of memory.
Stripe* make_stripe(DomainState& d, unsigned slot) noexcept {
    Domains& g = domains();
    std::lock_guard l(g.mu);
    if (Stripe* s = d.stripes[slot].load(kRelaxed)) return s;
    auto* first = new (std::nothrow) Block;
    if (!first) return nullptr;
    auto* s = new (std::nothrow) Stripe(first, (d.serial * 37 + slot * 11) % kCollectEvery);
    if (!s) {
        delete first;
        return nullptr;
    }
    s->queued.store(d.queued.load(kRelaxed), kRelaxed);
    d.stripes[slot].store(s, std::memory_order_release);
    d.made.fetch_or(std::uint64_t{1} << slot, kRelaxed);
    return s;
}
}  // namespace
}  // namespace detail

void Domain::retire(void* p, void (*free)(void*), std::size_t bytes) noexcept {
    ThreadPin& t = t_pin;
    if (t.stripe >= kSlots) [[unlikely]] {
        // A thread that found no slot free looks again now and then.
        if (t.stripe >= kStripes || (!t.ending && (++t.shared_retires % kCollectEvery) == 0 && g_slots.load(kRelaxed) != ~std::uint32_t{0}))
            t.stripe = take_slot(t);
    }
    const unsigned slot = t.stripe;
    const bool shared = is_shared(slot);
    // Until the stripe has the retirement and its flag was read: the
    // reclaiming thread frees no stripe of the slot meanwhile.
    struct AtStripes {
        DomainState& domain;
        unsigned slot;
        AtStripes(DomainState& d, unsigned s) noexcept : domain(d), slot(s) { enter_busy(domain, slot); }
        ~AtStripes() { leave_busy(domain, slot); }
    } at(*state_, slot);
    // Here rather than through the domain's state, which a write call
    // would otherwise have to fetch first.
    Stripe* s = stripes_[slot].load(std::memory_order_acquire);
    if (!s) [[unlikely]] {
        s = make_stripe(*state_, slot);
        if (!s) return;  // out of memory: better to lose `p` than to free it under a reader
    }
    if (shared) s->producing.lock();
    const std::uint64_t e = g_epoch.load(kSeqCst);
    const bool added = s->append(p, free, e);
    s->since_bytes += bytes;
    const bool large = s->since_bytes >= kCollectBytes;
    const bool due = ++s->since_items >= kCollectEvery || large;
    if (due) {
        s->since_items = 0;
        s->since_bytes = 0;
    }
    if (shared) s->producing.unlock();
    if (!added) return;  // as above
    light_barrier();
    if (!s->queued.load(kRelaxed)) [[unlikely]]
        enqueue(*state_);
    // The write call collects as it ends if it is the thread's outermost
    // one (so the domain is still there then) and no read is under way;
    // otherwise the reclaiming thread does.
    if (due && t.writing == 1 && t.depth == 0 && !t.due) {
        // Counted while still at the stripes: the owner's destruction, which
        // a free of what was just published may start on another thread,
        // waits for the collection (see close).
        state_->collectors.fetch_add(1, kRelaxed);
        t.due = state_;
        t.due_epoch = e;
        // Large values go at once, not a collection later.
        if (large) t.steps = true;
    }
}

bool Domain::free_all_now() noexcept {
    DomainState& d = *state_;
    close(d);
    bool any = false;
    ThreadPin& p = t_pin;
    // What the reclaiming thread left at exit (no collection of the domain
    // is under way any longer).
    const std::vector<Taken> left = std::move(d.left_at_exit);
    d.left_at_exit = {};
    for (std::size_t from = 0; from < left.size(); from += kBatch) {
        CollectFrame f{&d, p.frames, false};
        f.count = std::min(kBatch, left.size() - from);
        std::copy_n(left.begin() + static_cast<std::ptrdiff_t>(from), f.count, f.batch);
        any = true;
        p.frames = &f;
        free_batch(f);
        p.frames = f.prev;
    }
    for (;;) {
        bool took = false;
        d.each_stripe([&](Stripe& s) {
            for (;;) {
                CollectFrame f{&d, p.frames, false};
                s.consuming.lock();
                f.count = s.take_locked(0, f.batch, kBatch);
                s.consuming.unlock();
                if (f.count == 0) return;
                took = any = true;
                p.frames = &f;
                free_batch(f);
                p.frames = f.prev;
            }
        });
        if (!took) return any;
    }
}

bool keep_until_thread_end(ThreadCache* c) noexcept {
    ThreadPin& p = t_pin;
    if (p.ending) return false;
    Owned& o = *own_record(p)->owned;
    c->next = o.caches;
    o.caches = c;
    return true;
}

void* cell_alloc(std::size_t size) {
    const std::size_t c = size / 64 - 1;
    if (c < kCellSizes) {
        Cells* cs = t_pin.cells;
        if (cs && cs->count[c] != 0) return cs->items[c][--cs->count[c]];
    }
    return ::operator new(size, std::align_val_t(64));
}

void cell_free(void* p, std::size_t size) noexcept {
    const std::size_t c = size / 64 - 1;
    if (c < kCellSizes) {
        ThreadPin& t = t_pin;
        Cells* cs = t.cells;
        if (!cs && !t.ending) [[unlikely]] {
            cs = new (std::nothrow) Cells;
            if (cs) {
                t.cells = cs;
                own_record(t)->owned->cells = cs;
            }
        }
        if (cs && cs->count[c] < kCellsKept) {
            cs->items[c][cs->count[c]++] = p;
            return;
        }
    }
    free_uncached(p);
}

}  // namespace zelk::epoch
