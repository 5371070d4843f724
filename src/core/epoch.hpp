// Epochs for structures that readers walk without taking a lock.
//
// A reader pins its thread (in a lane, see below) for as long as it looks
// at shared nodes; a writer that unlinks a node cannot free it at once,
// since a pinned reader may still hold it, so it retires the node under the
// current epoch e. A reader that pins under a later epoch comes after the
// unlinking and cannot reach the node, so the node is freed once no thread
// is pinned in its lane under e or an earlier epoch. The epoch is a clock
// that whoever frees moves on. Pinning writes only the calling thread's own
// record, so readers on many cores share no written cache line; a writer
// never waits for readers. Pins nest.
//
// What is retired belongs to the Domain it was retired into (one per shard
// of a map), never to a thread: a thread keeps nothing of it, so a thread
// that idles or ends leaves nothing behind and hands nothing over. Inside a
// domain each thread appends to a part of its own (see core/epoch.cpp), so
// retiring writes no line another core writes. A domain's retirements are
// freed by the write call that made enough of them pile up (as it ends),
// else by the library's reclaiming thread, which looks at every domain
// holding any every 50 ms and also moves the epoch on, so memory comes back
// whether or not anyone writes again; what waits for a reader costs a
// collection a look at its oldest entry, and costs the other domains
// nothing. A domain's destructor frees what is left in it (after a free of
// it under way on another thread), so nothing retired into it is freed
// after it is gone.
//
// Freeing runs the destructors of values, which may be user code that
// writes to a map: it never happens under a map's lock, inside a read, or
// under the lock of a domain (a destructor's own retirements wait for a
// later turn). Values may so be destroyed on the reclaiming thread (which
// ends when it has had nothing to do for a few seconds).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zelk::epoch {

// What a reader pins is one of a few lanes: each domain reads in one (handed
// out in turn), and what is retired in a domain waits only for the readers
// pinned in its lane, not for those reading other shards.
inline constexpr unsigned kLanes = 16;

// A write call that retires about this many bytes frees what has expired
// when it ends (so does one that retires a few dozen entries).
inline constexpr std::size_t kCollectBytes = 64 * 1024;

namespace detail {
// Pinned across lanes (a read inside the callback of another read).
inline constexpr unsigned kAnyLane = kLanes;
inline constexpr unsigned kLaneShift = 1;
inline constexpr unsigned kEpochShift = 6;

// A thread's record: `state` is 0 while unpinned, else
// (epoch << kEpochShift) | (lane << kLaneShift) | 1, on a line of its own
// (the thread writes it on every pin). A thread's own record lives as long
// as the thread does and holds what the thread keeps (`owned`); a thread
// that is ending takes one without for each pin.
struct Owned;
struct alignas(64) Record {
    std::atomic<std::uint64_t> state{0};
    Record* prev = nullptr;
    Record* next = nullptr;
    Owned* owned = nullptr;
};

struct Cells;
struct DomainState;
struct Stripe;
struct CollectFrame;

// Threads hold one of this many slots while they live; a domain keeps what
// each slot's thread retires apart (see core/epoch.cpp), and what threads
// without one retire in a few more places, shared.
inline constexpr unsigned kSlots = 32;
inline constexpr unsigned kSharedStripes = 8;
inline constexpr unsigned kStripes = kSlots + kSharedStripes;

// Something a thread keeps for its own later calls (spare values), dropped
// by `drop` when the thread ends: on that thread (`own`), or, when its end
// could not be seen there, on the thread that found it gone (the dropped
// things must then not need the thread).
struct ThreadCache {
    void (*drop)(ThreadCache*, bool own) noexcept = nullptr;
    ThreadCache* next = nullptr;
};

extern std::atomic<std::uint64_t> g_epoch;
Record* register_thread() noexcept;
void unregister_ending_thread() noexcept;
void collect_due() noexcept;
void widen_pin() noexcept;

// What the library knows of a thread, reached without a lookup.
struct ThreadPin {
    Record* record = nullptr;
    unsigned depth = 0;    // nested Guards
    unsigned lane = 0;     // of the outermost Guard, or kAnyLane
    unsigned writing = 0;  // nested WriteScopes
    unsigned stripe = ~0u;  // its slot, or (from kSlots on) a shared stripe; taken on its first retirement
    // The thread is ending (its own things have been released): it keeps
    // nothing from now on, and each outermost pin takes a record of its own.
    bool ending = false;
    // A domain the current write call made due for a collection.
    DomainState* due = nullptr;
    std::uint64_t due_epoch = 0;  // of the retirement that made it due
    bool steps = true;            // its next collection moves the epoch on
    unsigned shared_retires = 0;  // while it holds no slot
    Cells* cells = nullptr;            // spare node cells (see cell_alloc)
    CollectFrame* frames = nullptr;    // collections under way on this thread
};
constinit inline thread_local ThreadPin t_pin{};
}  // namespace detail

// What a structure's writers retire into and its readers pin: one per
// shard of a map. It owns what was retired into it until that is freed.
class Domain {
public:
    Domain();
    // Frees what is left (see free_all_now).
    ~Domain();
    Domain(const Domain&) = delete;
    Domain& operator=(const Domain&) = delete;

    // The lane its readers pin.
    unsigned lane() const noexcept { return lane_; }

    // Hands `p`, reached by readers of this domain, over to be freed by
    // `free(p)` once none of them can hold it. Call it after the
    // sequentially consistent store that unlinked `p`, inside a WriteScope.
    // It only records `p` (it frees nothing and never waits), so it may be
    // called under a lock. `bytes` is what freeing it gives back. Out of
    // memory, `p` is never freed rather than freed under a reader.
    void retire(void* p, void (*free)(void*), std::size_t bytes) noexcept;

    // For the owner, once no reader can reach anything it retired (the
    // structure is going): frees all of it now, what those frees retire in
    // turn included, after any free of it under way on another thread has
    // ended; the reclaiming thread no longer looks at it. Whether anything
    // was freed.
    bool free_all_now() noexcept;

private:
    friend struct detail::DomainState;
    unsigned lane_;
    detail::DomainState* state_;
    // Where each slot's retirements go, made on the slot's first and freed
    // once left empty; here, next to what the structure's writers read
    // anyway.
    std::atomic<detail::Stripe*> stripes_[detail::kStripes] = {};
};

// Pins the calling thread in `lane` until it goes out of scope: nothing
// retired in a domain of that lane while it exists is freed before it ends.
// A nested Guard of another lane widens the pin to every lane.
class Guard {
public:
    explicit Guard(unsigned lane) noexcept : pin_(detail::t_pin) {
        if (pin_.depth++ != 0) {
            if (pin_.lane != lane && pin_.lane != detail::kAnyLane) [[unlikely]]
                detail::widen_pin();
            return;
        }
        detail::Record* r = pin_.record;
        if (!r) [[unlikely]]
            r = detail::register_thread();
        pin_.lane = lane;
        // Acquire: a pin under an epoch comes after the step to it.
        const std::uint64_t e = detail::g_epoch.load(std::memory_order_acquire);
        // A full barrier: the reads of shared nodes that follow come after
        // the pin is visible to a thread that frees.
        r->state.exchange((e << detail::kEpochShift) | (lane << detail::kLaneShift) | 1, std::memory_order_seq_cst);
    }
    ~Guard() {
        if (--pin_.depth == 0) {
            pin_.record->state.store(0, std::memory_order_release);
            if (pin_.ending) [[unlikely]]
                detail::unregister_ending_thread();
        }
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    detail::ThreadPin& pin_;
};

// Whether the calling thread is pinned.
inline bool pinned() noexcept { return detail::t_pin.depth != 0; }

// Around every call that retires: declared before any lock the call takes,
// so that it ends after them. When the outermost scope ends, unpinned, the
// calling thread frees what has expired in a domain its call made due.
class WriteScope {
public:
    WriteScope() noexcept { ++detail::t_pin.writing; }
    ~WriteScope() {
        detail::ThreadPin& p = detail::t_pin;
        if (--p.writing == 0 && p.due) [[unlikely]]
            detail::collect_due();
    }
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
};

using ThreadCache = detail::ThreadCache;
// Has `c` dropped when the calling thread ends; false when the thread is
// ending already (it must keep nothing then).
bool keep_until_thread_end(ThreadCache* c) noexcept;

// Memory for nodes: `size` bytes aligned to a cache line, `size` a
// multiple of 64. Each thread keeps a few freed cells of the small sizes
// for its next allocations (until it ends).
void* cell_alloc(std::size_t size);
void cell_free(void* p, std::size_t size) noexcept;

}  // namespace zelk::epoch
