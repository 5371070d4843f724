#include "core/epoch.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

namespace zelk::epoch {

namespace detail {

// On a line of its own: pins read it, and it changes only when the epoch
// moves on.
alignas(64) std::atomic<std::uint64_t> g_epoch{1};

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Every record ever made, newest first; records are never freed.
std::atomic<Record*> g_records{nullptr};

struct Retired {
    void* ptr;
    void (*free)(void*);
    std::uint64_t epoch;
    std::size_t bytes;
};

// Retired things are freed in batches of about this many...
constexpr std::size_t kCollectEvery = 64;
// ...unless they hold more than this many bytes: then the retiring thread
// waits up to kEagerWait for the readers to let go.
constexpr std::size_t kEagerBytes = 64 * 1024;
constexpr auto kEagerWait = std::chrono::milliseconds(2);
// Freed cells of 64, 128, 192 and 256 bytes kept per thread, per size.
constexpr std::size_t kCellSizes = 4;
constexpr std::size_t kCellsKept = 256;

// What a thread has retired and not yet freed, and its spare cells.
struct ThreadState {
    std::vector<Retired> retired;
    std::size_t retired_bytes = 0;
    std::size_t collect_at = kCollectEvery;
    std::size_t eager_at = kEagerBytes;
    std::size_t cell_count[kCellSizes] = {};
    void* cells[kCellSizes][kCellsKept];
};

// What threads that ended had retired and not freed; the next thread that
// collects takes it over. Never destroyed: threads may still end (and hand
// things over) while the process exits.
struct Orphans {
    // A spin lock: held only to move a list, and a child process clears it
    // after a fork (see after_fork_in_child).
    std::atomic<bool> busy{false};
    std::vector<Retired> items;
    void lock() noexcept {
        while (busy.exchange(true, std::memory_order_acquire)) sched_yield();
    }
    void unlock() noexcept { busy.store(false, std::memory_order_release); }
};
Orphans& orphans() {
    static Orphans* o = new Orphans;
    return *o;
}
std::atomic<bool> g_has_orphans{false};

constinit thread_local ThreadState* t_state = nullptr;

void free_uncached(void* p) noexcept { ::operator delete(p, std::align_val_t(64)); }

// Whether what was retired under `tag` can no longer be held by a reader
// once the epoch is `now`: every thread pinned then has moved on twice.
bool expired(std::uint64_t tag, std::uint64_t now) noexcept { return now >= tag + 2; }

// Moves the epoch on when every pinned thread has seen the current one.
void try_advance() noexcept {
    const std::uint64_t e = g_epoch.load(std::memory_order_seq_cst);
    const std::uint64_t pinned_now = (e << 1) | 1;
    for (Record* r = g_records.load(std::memory_order_acquire); r; r = r->next) {
        const std::uint64_t s = r->state.load(std::memory_order_seq_cst);
        if (s != 0 && s != pinned_now) return;  // a reader still on an older epoch
    }
    std::uint64_t expected = e;
    g_epoch.compare_exchange_strong(expected, e + 1, std::memory_order_acq_rel, kRelaxed);
}

// Frees what has expired in `s`, taking over the orphans first.
void collect_in(ThreadState& s) noexcept {
    if (g_has_orphans.load(std::memory_order_acquire)) {
        Orphans& o = orphans();
        std::lock_guard l(o);
        try {
            s.retired.insert(s.retired.end(), o.items.begin(), o.items.end());
            for (const Retired& r : o.items) s.retired_bytes += r.bytes;
            o.items.clear();
            g_has_orphans.store(false, std::memory_order_release);
        } catch (...) {
            // Left for a later collection.
        }
    }
    const std::uint64_t now = g_epoch.load(std::memory_order_acquire);
    auto keep = std::remove_if(s.retired.begin(), s.retired.end(), [&](const Retired& r) {
        if (!expired(r.epoch, now)) return false;
        s.retired_bytes -= r.bytes;
        r.free(r.ptr);
        return true;
    });
    s.retired.erase(keep, s.retired.end());
    // A reader pinned for long keeps what is left: look again after as many
    // more retirements again, not on every one.
    s.collect_at = std::max(s.retired.size() + kCollectEvery, 2 * s.retired.size());
    s.eager_at = std::max(kEagerBytes, 2 * s.retired_bytes);
}

// Hands the thread's record and leftovers on when the thread ends.
struct Releaser {
    bool armed = false;
    ~Releaser() {
        ThreadPin& p = t_pin;
        if (p.record) {
            p.record->state.store(0, std::memory_order_release);
            p.record->in_use.store(false, std::memory_order_release);
            p.record = nullptr;
            p.depth = 0;
        }
        if (ThreadState* s = t_state) {
            t_state = nullptr;
            if (!s->retired.empty()) {
                Orphans& o = orphans();
                std::lock_guard l(o);
                try {
                    o.items.insert(o.items.end(), s->retired.begin(), s->retired.end());
                    g_has_orphans.store(true, std::memory_order_release);
                } catch (...) {
                    // Out of memory at thread end: what is left stays unfreed.
                }
            }
            for (std::size_t c = 0; c < kCellSizes; ++c)
                for (std::size_t i = 0; i < s->cell_count[c]; ++i) free_uncached(s->cells[c][i]);
            delete s;
        }
    }
};
thread_local Releaser t_releaser;

// Once per thread: what is taken again by a destructor that runs after the
// releaser (at thread end) stays taken, which costs only that memory.
void arm_releaser() noexcept { t_releaser.armed = true; }

ThreadState& state() {
    ThreadState* s = t_state;
    if (!s) [[unlikely]] {
        s = t_state = new ThreadState;
        arm_releaser();
    }
    return *s;
}

// In the child of a fork only the forking thread lives on: the records of
// the others are free (a thread pinned at the fork would otherwise hold the
// epoch back for good, and nothing retired in the child would be freed),
// and the orphans' lock is free.
void after_fork_in_child() noexcept {
    const Record* mine = t_pin.record;
    for (Record* r = g_records.load(kRelaxed); r; r = r->next) {
        if (r == mine) continue;
        r->state.store(0, kRelaxed);
        r->in_use.store(false, kRelaxed);
    }
    orphans().unlock();
}

}  // namespace

Record* register_thread() noexcept {
    static const int at_fork = pthread_atfork(nullptr, nullptr, after_fork_in_child);
    (void)at_fork;
    Record* found = nullptr;
    for (Record* r = g_records.load(std::memory_order_acquire); r && !found; r = r->next) {
        bool free = false;
        if (!r->in_use.load(kRelaxed) && r->in_use.compare_exchange_strong(free, true, std::memory_order_acquire, kRelaxed))
            found = r;
    }
    if (!found) {
        found = new (std::nothrow) Record;
        if (!found) std::terminate();
        Record* head = g_records.load(kRelaxed);
        do {
            found->next = head;
        } while (!g_records.compare_exchange_weak(head, found, std::memory_order_release, kRelaxed));
    }
    arm_releaser();
    return found;
}

}  // namespace detail

using namespace detail;

void retire(void* p, void (*free)(void*), std::size_t bytes) {
    ThreadState& s = state();
    try {
        s.retired.push_back(Retired{p, free, g_epoch.load(std::memory_order_seq_cst), bytes});
    } catch (...) {
        // Out of memory: better to lose `p` than to free it under a reader.
        return;
    }
    s.retired_bytes += bytes;
    if (s.retired_bytes >= s.eager_at && !pinned()) {
        const std::uint64_t tag = s.retired.back().epoch;
        const auto end = std::chrono::steady_clock::now() + kEagerWait;
        for (;;) {
            try_advance();
            if (expired(tag, g_epoch.load(std::memory_order_acquire)) || std::chrono::steady_clock::now() >= end) break;
            sched_yield();
        }
    } else if (s.retired.size() >= s.collect_at) {
        try_advance();
    } else {
        return;
    }
    collect_in(s);
}

void* cell_alloc(std::size_t size) {
    const std::size_t c = size / 64 - 1;
    if (c < kCellSizes) {
        ThreadState& s = state();
        if (s.cell_count[c] != 0) return s.cells[c][--s.cell_count[c]];
    }
    return ::operator new(size, std::align_val_t(64));
}

void cell_free(void* p, std::size_t size) noexcept {
    const std::size_t c = size / 64 - 1;
    if (c < kCellSizes) {
        ThreadState* s = t_state;
        if (s && s->cell_count[c] < kCellsKept) {
            s->cells[c][s->cell_count[c]++] = p;
            return;
        }
    }
    free_uncached(p);
}

}  // namespace zelk::epoch
