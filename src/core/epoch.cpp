#include "core/epoch.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace zelk::epoch {

namespace detail {

// On a line of its own: pins read it, and it changes only when the epoch
// moves on.
alignas(64) std::atomic<std::uint64_t> g_epoch{1};

namespace {

// Freed cells of 64, 128, 192 and 256 bytes kept per thread, per size.
constexpr std::size_t kCellSizes = 4;
constexpr std::size_t kCellsKept = 256;

}  // namespace

struct Cells {
    std::size_t count[kCellSizes] = {};
    void* items[kCellSizes][kCellsKept];
};

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kSeqCst = std::memory_order_seq_cst;

struct Retired {
    void* ptr;
    void (*free)(void*);
    std::uint64_t epoch;
    unsigned domain;
};

// A thread frees what it retired after about this many retirements, or
// this many bytes, whichever comes first...
constexpr std::size_t kCollectEvery = 64;
constexpr std::size_t kCollectBytes = 64 * 1024;
// ...and the reclaiming thread looks at every thread's leftovers this often
// while anything waits to be freed.
constexpr auto kReclaimEvery = std::chrono::milliseconds(50);
// It ends when nothing has waited for this long (a process that stops
// writing keeps no thread of ours).
constexpr auto kReclaimerIdle = std::chrono::seconds(5);
// What a look at every record found: per domain, the epoch below which what
// was retired can no longer be held by a reader (the oldest epoch a thread
// is pinned under in that domain or across domains, and at most the epoch
// when the look began: what is retired from then on waits for the next).
struct Bounds {
    std::uint64_t below[kDomains];
    bool frees(const Retired& r) const noexcept { return r.epoch < below[r.domain]; }
};

void free_uncached(void* p) noexcept { ::operator delete(p, std::align_val_t(64)); }

// Held only to move a few entries of a list; its holders never block.
struct SpinLock {
    std::atomic<bool> busy{false};
    void lock() noexcept {
        while (busy.exchange(true, std::memory_order_acquire))
            while (busy.load(kRelaxed)) sched_yield();
    }
    void unlock() noexcept { busy.store(false, std::memory_order_release); }
};

// What a thread retired in one domain, oldest first: its epochs never go
// down, so what can be freed is always a front part.
struct RetiredList {
    std::vector<Retired> items;
    std::size_t head = 0;

    bool empty() const noexcept { return head == items.size(); }
    std::size_t size() const noexcept { return items.size() - head; }
    std::uint64_t newest() const noexcept { return items.back().epoch; }
    // Moves the front that `b` frees to `out`; on running out of memory, less of it.
    void take_free(const Bounds& b, std::vector<Retired>& out) noexcept {
        std::size_t end = head;
        while (end < items.size() && b.frees(items[end])) ++end;
        try {
            out.insert(out.end(), items.begin() + static_cast<std::ptrdiff_t>(head),
                       items.begin() + static_cast<std::ptrdiff_t>(end));
        } catch (...) {
            return;
        }
        head = end;
        if (head == items.size()) {
            items.clear();
            head = 0;
            // A long read piled much up: give the room back too.
            if (items.capacity() > 4096) std::vector<Retired>().swap(items);
        } else if (head >= 1024 && 2 * head >= items.size()) {
            items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
    }
};

// A thread's record. The pin line comes first (Record); then what the
// reclaiming thread also reaches, under `lock`; then the thread's own.
struct ThreadRecord : Record {
    alignas(64) SpinLock lock;
    RetiredList retired[kDomains];
    std::size_t count = 0;  // in all lists
    // `count`, for looking without the lock.
    std::atomic<std::size_t> waiting{0};
    // How often the thread has freed its own; unchanged between two
    // passes of the reclaiming thread, that thread frees for it.
    std::atomic<std::uint64_t> collections{0};
    // The reclaiming thread's, under the registry's lock.
    std::uint64_t collections_seen = 0;
    ThreadRecord* prev = nullptr;
    ThreadRecord* next = nullptr;
    // The thread's own. What it retired since it last collected, kept
    // apart from the lists so that a write takes no lock: it moves to them
    // when the thread collects (after kCollectEvery of them at most, or as
    // many bytes), so a thread that stops writing holds that much back at
    // most (as it holds spare cells) until it writes again or ends.
    Retired fresh[kCollectEvery];
    std::size_t fresh_count = 0;
    std::size_t since_items = 0;
    std::size_t since_bytes = 0;
    bool steps = true;  // what it keeps waits for the epoch to move on
    std::vector<Retired> batch;
    // Spare cells, made when the thread first frees one (a thread that only
    // reads has none); t_pin.cells points at them too.
    Cells* cells = nullptr;
};

ThreadRecord* self() noexcept { return static_cast<ThreadRecord*>(t_pin.record); }

// Under the record's lock: moves what `b` frees to `out`. Whether what stays
// waits for the epoch to move on from `now` (it was retired under it).
bool take_free(ThreadRecord& r, const Bounds& b, std::uint64_t now, std::vector<Retired>& out) noexcept {
    bool waits_for_step = false;
    if (r.count == 0) return false;
    std::size_t left = 0;
    for (RetiredList& l : r.retired) {
        if (l.empty()) continue;
        l.take_free(b, out);
        left += l.size();
        if (!l.empty() && l.newest() >= now) waits_for_step = true;
    }
    r.count = left;
    r.waiting.store(left, kRelaxed);
    return waits_for_step;
}

// Under the record's lock, by its thread: moves what it retired lately to
// the lists (on running out of memory, what does not fit stays unfreed).
void flush_fresh(ThreadRecord& r) noexcept {
    for (std::size_t i = 0; i < r.fresh_count; ++i) {
        try {
            r.retired[r.fresh[i].domain].items.push_back(r.fresh[i]);
            ++r.count;
        } catch (...) {
        }
    }
    r.fresh_count = 0;
    r.waiting.store(r.count, kRelaxed);
}

// Under the record's lock, by its thread: moves what `b` frees to `out`,
// what it retired lately included, which joins the lists only when it has
// to wait (the common case at a thread's own collection is that it need
// not, and then it goes straight to `out`). The lists come first: what they
// hold is older, and what is left of one holds back the later retirements
// of its domain. Whether what stays waits for the epoch to move on from
// `now`.
bool take_free_own(ThreadRecord& r, const Bounds& b, std::uint64_t now, std::vector<Retired>& out) noexcept {
    bool waits_for_step = take_free(r, b, now, out);
    std::size_t i = 0;
    if (r.count == 0) {
        // The lists are empty: what `b` frees of the front goes over in one
        // piece (usually all of it).
        while (i < r.fresh_count && b.frees(r.fresh[i])) ++i;
        try {
            out.insert(out.end(), r.fresh, r.fresh + i);
        } catch (...) {
            i = 0;
        }
    }
    for (; i < r.fresh_count; ++i) {
        const Retired& item = r.fresh[i];
        RetiredList& l = r.retired[item.domain];
        if (l.empty() && b.frees(item)) {
            try {
                out.push_back(item);
                continue;
            } catch (...) {
                // Out of memory: it waits in its list for the next turn.
            }
        }
        try {
            l.items.push_back(item);
            ++r.count;
            if (item.epoch >= now) waits_for_step = true;
        } catch (...) {
        }
    }
    r.fresh_count = 0;
    r.waiting.store(r.count, kRelaxed);
    return waits_for_step;
}

// Whatever a record holds in its lists, appended to `out` (the orphans).
void append_all(const ThreadRecord& r, std::vector<Retired>& out) {
    for (const RetiredList& l : r.retired)
        out.insert(out.end(), l.items.begin() + static_cast<std::ptrdiff_t>(l.head), l.items.end());
}

// The records of the live threads. Never destroyed (as what follows): threads
// may still end, and the reclaiming thread still run, while the process exits.
struct Registry {
    std::mutex mu;
    ThreadRecord* head = nullptr;
};
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// What threads had retired and not freed when they ended.
struct Orphans {
    std::mutex mu;
    std::vector<Retired> items;
};
Orphans& orphans() {
    static Orphans* o = new Orphans;
    return *o;
}
std::atomic<std::size_t> g_orphan_count{0};

// The reclaiming thread, started on first need and ending when idle; a
// forked child makes a new one (the parent's does not exist there).
struct Reclaimer {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    bool wake = false;
};
Reclaimer*& reclaimer() {
    static Reclaimer* r = new Reclaimer;
    return r;
}
// Whether the reclaiming thread sleeps until woken (or has not started):
// a thread whose leftovers were none and are some now wakes it.
std::atomic<bool> g_asleep{true};

// Under the registry's lock: looks at every thread's pin. What was retired
// before the look began, under an epoch older than every pin of its domain
// that the look finds, cannot be held by any reader: one pinned under a
// later epoch, or after the look passed its record, came after the unlinking.
Bounds scan_locked(const Registry& g) noexcept {
    Bounds b;
    const std::uint64_t now = g_epoch.load(kSeqCst);
    std::uint64_t across = now;
    for (std::uint64_t& v : b.below) v = now;
    for (const ThreadRecord* r = g.head; r; r = r->next) {
        const std::uint64_t s = r->state.load(kSeqCst);
        if ((s & 1) == 0) continue;
        const std::uint64_t e = s >> kEpochShift;
        const unsigned d = static_cast<unsigned>(s >> kDomainShift) & 31;
        std::uint64_t& v = d < kDomains ? b.below[d] : across;
        if (e < v) v = e;
    }
    for (std::uint64_t& v : b.below)
        if (across < v) v = across;
    return b;
}

// Moves the epoch on from `now` (unless another thread just did), so that
// what was retired under it can be freed once the readers then pinned let go.
void step_from(std::uint64_t now) noexcept {
    g_epoch.compare_exchange_strong(now, now + 1, std::memory_order_acq_rel, kRelaxed);
}

// Runs the frees of `batch` and empties it. Destructors that write to a
// map retire into the calling thread's list, which this walk does not see,
// and do not collect themselves meanwhile (an open WriteScope).
void free_all(std::vector<Retired>& batch) noexcept {
    ++t_pin.writing;
    for (const Retired& r : batch) r.free(r.ptr);
    --t_pin.writing;
    batch.clear();
    if (batch.capacity() > 4096) std::vector<Retired>().swap(batch);
}

void reclaim_loop(Reclaimer* rc) noexcept;

// Moves what `b` frees of the orphans to `out`.
void take_free_orphans(const Bounds& b, std::vector<Retired>& out) noexcept {
    if (g_orphan_count.load(kRelaxed) == 0) return;
    Orphans& o = orphans();
    std::lock_guard l(o.mu);
    std::size_t kept = 0;
    for (const Retired& r : o.items) {
        if (!b.frees(r)) {
            o.items[kept++] = r;
            continue;
        }
        try {
            out.push_back(r);
        } catch (...) {
            o.items[kept++] = r;
        }
    }
    o.items.resize(kept);
    if (kept == 0 && o.items.capacity() > 4096) std::vector<Retired>().swap(o.items);
    g_orphan_count.store(kept, kRelaxed);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot follow a thread started in the child of a process
// that had threads: there, writers free their own and the orphans only.
bool g_forked_child = false;
#endif

// Wakes the reclaiming thread, starting it the first time. With every
// signal blocked, so that none meant for the process lands on it.
void wake_reclaimer() noexcept {
    Reclaimer* rc = reclaimer();
    std::lock_guard l(rc->mu);
    g_asleep.store(false, kRelaxed);
    rc->wake = true;
    if (rc->running) {
        rc->cv.notify_one();
        return;
    }
#if defined(__SANITIZE_THREAD__)
    if (g_forked_child) return;
#endif
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(reclaim_loop, rc).detach();
        rc->running = true;
    } catch (...) {
        // No thread to be had now: the next wake tries again; meanwhile
        // threads that write free their own.
        g_asleep.store(true, kRelaxed);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// After making something wait to be freed where nothing waited: wakes the
// reclaiming thread if it sleeps. The fence pairs with the one in
// reclaim_loop: either that thread sees what waits, or this one sees it
// asleep.
void nudge_reclaimer() noexcept {
    std::atomic_thread_fence(kSeqCst);
    if (g_asleep.load(kRelaxed)) wake_reclaimer();
}

bool anything_waiting() {
    if (g_orphan_count.load(kRelaxed) != 0) return true;
    Registry& g = registry();
    std::lock_guard l(g.mu);
    for (const ThreadRecord* r = g.head; r; r = r->next)
        if (r->waiting.load(kRelaxed) != 0) return true;
    return false;
}

// One pass: moves the epoch on, then frees what has expired of the orphans
// and of every thread that has not freed its own since the last pass (one
// that stopped writing, or writes too little to collect).
void reclaim_pass(std::vector<Retired>& batch) noexcept {
    // Moved on at each pass, so that what waits is freed once its readers
    // have let go, whether or not anybody writes.
    step_from(g_epoch.load(std::memory_order_acquire));
    Bounds b;
    {
        Registry& g = registry();
        std::lock_guard l(g.mu);
        b = scan_locked(g);
        for (ThreadRecord* r = g.head; r; r = r->next) {
            const std::uint64_t c = r->collections.load(kRelaxed);
            if (c == r->collections_seen && r->waiting.load(kRelaxed) != 0) {
                std::lock_guard rl(r->lock);
                take_free(*r, b, 0, batch);
            }
            r->collections_seen = c;
        }
    }
    take_free_orphans(b, batch);
    free_all(batch);
}

void reclaim_loop(Reclaimer* rc) noexcept {
    pthread_setname_np(pthread_self(), "zelk-reclaim");
    std::vector<Retired> batch;
    for (;;) {
        reclaim_pass(batch);
        bool more = anything_waiting();
        std::unique_lock l(rc->mu);
        if (!more && !rc->wake) {
            g_asleep.store(true, kRelaxed);
            std::atomic_thread_fence(kSeqCst);
            l.unlock();
            // Something may have come just before the flag was seen.
            more = anything_waiting();
            l.lock();
            if (more) g_asleep.store(false, kRelaxed);
        }
        if (more) {
            rc->cv.wait_for(l, kReclaimEvery, [&] { return rc->wake; });
        } else if (!rc->cv.wait_for(l, kReclaimerIdle, [&] { return rc->wake; })) {
            // Nothing to do for long: the thread ends (the flag still says
            // asleep, so the next thing to wait starts another).
            rc->running = false;
            return;
        }
        rc->wake = false;
    }
}

// Hands what the record holds to the orphans.
void orphan_all(ThreadRecord* r) noexcept {
    flush_fresh(*r);  // by the record's thread, now alone with it
    if (r->count == 0) return;
    Orphans& o = orphans();
    {
        std::lock_guard l(o.mu);
        try {
            append_all(*r, o.items);
        } catch (...) {
            // Out of memory at thread end: what is left stays unfreed.
        }
        g_orphan_count.store(o.items.size(), kRelaxed);
    }
    nudge_reclaimer();
}

void free_cells(ThreadRecord* r) noexcept {
    if (!r->cells) return;
    for (std::size_t c = 0; c < kCellSizes; ++c)
        for (std::size_t i = 0; i < r->cells->count[c]; ++i) free_uncached(r->cells->items[c][i]);
    delete r->cells;
}

void unlink_locked(Registry& g, ThreadRecord* r) noexcept {
    (r->prev ? r->prev->next : g.head) = r->next;
    if (r->next) r->next->prev = r->prev;
}

// Set once the thread's record has been released: what it retires later
// (a destructor at thread end) goes to the orphans.
constinit thread_local bool t_released = false;

// Releases the thread's record when the thread ends: out of the registry
// (so no later pass reads it), its leftovers to the orphans.
struct Releaser {
    bool armed = false;
    ~Releaser() {
        ThreadPin& p = t_pin;
        ThreadRecord* r = self();
        t_released = true;
        if (!r) return;
        p.record = nullptr;
        p.cells = nullptr;
        p.depth = 0;
        p.due = false;
        {
            Registry& g = registry();
            std::lock_guard l(g.mu);
            unlink_locked(g, r);
        }
        orphan_all(r);
        free_cells(r);
        delete r;
    }
};

// Once per thread. A thread that pins again after its releaser ran (a
// later destructor at thread end) keeps the record it then takes, which
// costs only that record.
void arm_releaser() noexcept {
    thread_local Releaser releaser;
    releaser.armed = true;
}

// Around fork(): the lists are whole in the child, and no lock is held by a
// thread that is not there.
void before_fork() noexcept {
    Registry& g = registry();
    g.mu.lock();
    for (ThreadRecord* r = g.head; r; r = r->next) r->lock.lock();
    orphans().mu.lock();
}
void after_fork_in_parent() noexcept {
    orphans().mu.unlock();
    Registry& g = registry();
    for (ThreadRecord* r = g.head; r; r = r->next) r->lock.unlock();
    g.mu.unlock();
}
// In the child only the forking thread lives on: the other threads'
// records go (a thread pinned at the fork would otherwise hold the epoch
// back for good, and nothing the child retires would be freed), what they
// retired is orphaned, and a new reclaiming thread starts on first need.
void after_fork_in_child() noexcept {
    Registry& g = registry();
    Orphans& o = orphans();
    ThreadRecord* const mine = self();
    for (ThreadRecord* r = g.head; r;) {
        ThreadRecord* next = r->next;
        if (r != mine) {
            try {
                append_all(*r, o.items);
            } catch (...) {
            }
            unlink_locked(g, r);
            free_cells(r);
            delete r;
        } else {
            r->lock.unlock();
        }
        r = next;
    }
    g_orphan_count.store(o.items.size(), kRelaxed);
    o.mu.unlock();
    g.mu.unlock();
    reclaimer() = new Reclaimer;
    g_asleep.store(true, kRelaxed);
#if defined(__SANITIZE_THREAD__)
    g_forked_child = true;
#endif
}

ThreadRecord* record() noexcept {
    ThreadRecord* r = self();
    return r ? r : static_cast<ThreadRecord*>(register_thread());
}

}  // namespace

Record* register_thread() noexcept {
    static const int at_fork = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    (void)at_fork;
    auto* r = new (std::nothrow) ThreadRecord;
    if (!r) std::terminate();
    {
        Registry& g = registry();
        std::lock_guard l(g.mu);
        r->next = g.head;
        if (g.head) g.head->prev = r;
        g.head = r;
    }
    t_pin.record = r;
    arm_releaser();
    return r;
}

// The calling thread's own collection: moves the epoch on past what it
// retired last, looks at the pins (unless another thread is at it), and
// frees what no reader can hold.
void collect_due() noexcept {
    ThreadPin& p = t_pin;
    p.due = false;
    ThreadRecord* r = self();
    if (!r) return;
    r->since_items = 0;
    r->since_bytes = 0;
    if (r->steps) step_from(g_epoch.load(std::memory_order_acquire));
    Bounds b;
    bool looked = false;
    {
        Registry& g = registry();
        std::unique_lock l(g.mu, std::try_to_lock);
        if (l.owns_lock()) {
            b = scan_locked(g);
            looked = true;
        }
    }
    bool was_empty = false, waits = false;
    {
        std::lock_guard l(r->lock);
        was_empty = r->count == 0;
        if (looked) {
            r->steps = take_free_own(*r, b, g_epoch.load(std::memory_order_acquire), r->batch);
        } else {
            flush_fresh(*r);
        }
        waits = r->count != 0;
    }
    // Something now waits where nothing did: the reclaiming thread frees it
    // should this thread stop writing.
    if (was_empty && waits) nudge_reclaimer();
    if (!looked) return;  // another thread was looking: next time
    // What ended threads left, too: the reclaiming thread need not be
    // there for it.
    take_free_orphans(b, r->batch);
    r->collections.store(r->collections.load(kRelaxed) + 1, kRelaxed);
    free_all(r->batch);
}

void widen_pin() noexcept {
    ThreadPin& p = t_pin;
    p.domain = kAnyDomain;
    const std::uint64_t s = p.record->state.load(kRelaxed);
    const std::uint64_t mask = std::uint64_t{31} << kDomainShift;
    // A full barrier, as for a pin: reads of the other domain come after.
    p.record->state.exchange((s & ~mask) | (std::uint64_t{kAnyDomain} << kDomainShift), kSeqCst);
}

}  // namespace detail

using namespace detail;

unsigned next_domain() noexcept {
    static std::atomic<unsigned> next{0};
    return next.fetch_add(1, kRelaxed) % kDomains;
}

void retire(unsigned domain, void* p, void (*free)(void*), std::size_t bytes) {
    const std::uint64_t e = g_epoch.load(std::memory_order_seq_cst);
    ThreadRecord* r = self();
    if (!r) [[unlikely]] {
        if (t_released) {
            Orphans& o = orphans();
            {
                std::lock_guard l(o.mu);
                try {
                    o.items.push_back(Retired{p, free, e, domain});
                } catch (...) {
                    return;  // out of memory: better to lose `p` than to free it under a reader
                }
                g_orphan_count.store(o.items.size(), kRelaxed);
            }
            nudge_reclaimer();
            return;
        }
        r = record();
    }
    if (r->fresh_count == kCollectEvery) [[unlikely]] {
        // Many retired in one call (remove_where, clear): to the lists now.
        bool was_empty = false;
        {
            std::lock_guard l(r->lock);
            was_empty = r->count == 0;
            flush_fresh(*r);
        }
        if (was_empty) nudge_reclaimer();
    }
    // Written in place, not made aside and copied in: every write comes
    // here, and a copy read back from stores just made stalls.
    Retired& item = r->fresh[r->fresh_count++];
    item.ptr = p;
    item.free = free;
    item.epoch = e;
    item.domain = domain;
    r->steps = true;
    r->since_bytes += bytes;
    if (++r->since_items >= kCollectEvery || r->since_bytes >= kCollectBytes) t_pin.due = true;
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
        Cells* cs = t_pin.cells;
        if (!cs) [[unlikely]] {
            // Only a thread with a record keeps cells: the record frees them
            // when the thread ends.
            ThreadRecord* r = self();
            if (r) {
                if (!r->cells) r->cells = new (std::nothrow) Cells;
                cs = t_pin.cells = r->cells;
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
