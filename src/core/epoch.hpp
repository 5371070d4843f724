// Epochs for structures that readers walk without taking a lock.
//
// A reader pins its thread (in a domain, see below) for as long as it looks
// at shared nodes; a writer that unlinks a node cannot free it at once,
// since a pinned reader may still hold it, so it retires the node under the
// current epoch e. A reader that pins under a later epoch comes after the
// unlinking and cannot reach the node, so the node is freed once no thread
// is pinned in its domain under e or an earlier epoch. The epoch is a clock
// that whoever frees moves on while something waits for it.
//
// Pinning writes only the calling thread's own record, so readers on many
// cores share no written cache line. A writer never waits for readers.
// What a thread retired is freed by that thread when one of its writes
// ends (see WriteScope), or, when the thread stops writing or has ended, by
// the library's reclaiming thread, which also moves the epoch on: memory
// comes back whether or not anyone writes again. Pins nest.
//
// Freeing runs the destructors of values, which may be user code that
// writes to a map: it never happens under a map's lock, inside a read, or
// inside the walk over what is due (a destructor's own retirements wait
// for a later turn). Values may so be destroyed on the reclaiming thread
// (which ends when it has had nothing to do for a few seconds).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zelk::epoch {

// What a reader pins and a writer retires into is a domain: each shard of a
// map has one (handed out in turn), and what is retired in a domain waits
// only for the readers pinned in it, not for those reading other shards.
inline constexpr unsigned kDomains = 16;
// The domain of a shard made now.
unsigned next_domain() noexcept;

namespace detail {
// Pinned across domains (a read inside the callback of another read).
inline constexpr unsigned kAnyDomain = kDomains;
inline constexpr unsigned kDomainShift = 1;
inline constexpr unsigned kEpochShift = 6;

// A thread's record: `state` is 0 while unpinned, else
// (epoch << kEpochShift) | (domain << kDomainShift) | 1, on a line of its
// own (the thread writes it on every pin). What else a thread keeps (what it
// retired, its spare cells) follows it in core/epoch.cpp. A record lives as
// long as its thread.
struct alignas(64) Record {
    std::atomic<std::uint64_t> state{0};
};

// A thread's spare cells (see cell_alloc).
struct Cells;

extern std::atomic<std::uint64_t> g_epoch;
Record* register_thread() noexcept;
void collect_due() noexcept;
void widen_pin() noexcept;

struct ThreadPin {
    Record* record = nullptr;
    unsigned depth = 0;    // nested Guards
    unsigned domain = 0;   // of the outermost Guard, or kAnyDomain
    unsigned writing = 0;  // nested WriteScopes
    bool due = false;      // what the thread retired asks for a collection
    Cells* cells = nullptr;  // its record's, reached without going through it
};
constinit inline thread_local ThreadPin t_pin{};
}  // namespace detail

// Pins the calling thread in `domain` until it goes out of scope: nothing
// retired in that domain while it exists is freed before it ends. A nested
// Guard of another domain widens the pin to every domain.
class Guard {
public:
    explicit Guard(unsigned domain) noexcept : pin_(detail::t_pin) {
        if (pin_.depth++ != 0) {
            if (pin_.domain != domain && pin_.domain != detail::kAnyDomain) [[unlikely]]
                detail::widen_pin();
            return;
        }
        detail::Record* r = pin_.record;
        if (!r) [[unlikely]]
            r = detail::register_thread();
        pin_.domain = domain;
        // Acquire: a pin under an epoch comes after the step to it.
        const std::uint64_t e = detail::g_epoch.load(std::memory_order_acquire);
        // A full barrier: the reads of shared nodes that follow come after
        // the pin is visible to a thread that frees.
        r->state.exchange((e << detail::kEpochShift) | (domain << detail::kDomainShift) | 1, std::memory_order_seq_cst);
    }
    ~Guard() {
        if (--pin_.depth == 0) pin_.record->state.store(0, std::memory_order_release);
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
// calling thread frees what of its own retirements has expired, if enough
// has piled up since it last looked.
class WriteScope {
public:
    WriteScope() noexcept { ++detail::t_pin.writing; }
    ~WriteScope() {
        detail::ThreadPin& p = detail::t_pin;
        if (--p.writing == 0 && p.due && p.depth == 0) detail::collect_due();
    }
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
};

// Hands `p`, reached by readers pinned in `domain`, over to be freed by
// `free(p)` once none of them can hold it. Call it after the sequentially
// consistent store that unlinked `p`, inside a WriteScope. It only records
// `p` (it frees nothing and never waits), so it may be called under a lock.
// `bytes` is what freeing it gives back.
void retire(unsigned domain, void* p, void (*free)(void*), std::size_t bytes);

// Memory for nodes: `size` bytes aligned to a cache line, `size` a
// multiple of 64. Each thread keeps a few freed cells of the small sizes
// for its next allocations.
void* cell_alloc(std::size_t size);
void cell_free(void* p, std::size_t size) noexcept;

}  // namespace zelk::epoch
