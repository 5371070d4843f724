// Epochs for structures that readers walk without taking a lock.
//
// A reader pins its thread for as long as it looks at shared nodes; a writer
// that unlinks a node cannot free it at once, since a pinned reader may
// still hold it, so it retires the node under the current epoch, and the
// node is freed once the epoch has moved on twice: the epoch moves from e
// to e + 1 only when no thread is pinned under an epoch older than e, so by
// then every reader that could have reached the node has let go of it.
//
// Pinning writes only the calling thread's own record, so readers on many
// cores share no written cache line; a writer never waits for readers,
// except briefly when what it retired holds much memory (then it waits a
// bounded moment so that memory goes back soon). Pins nest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zelk::epoch {

namespace detail {
// A thread's record: 0 while unpinned, else (epoch << 1) | 1. Records live
// for the whole process; a thread that ends hands its record to the next
// one that starts.
struct alignas(64) Record {
    std::atomic<std::uint64_t> state{0};
    std::atomic<bool> in_use{true};
    Record* next = nullptr;
};

extern std::atomic<std::uint64_t> g_epoch;
Record* register_thread() noexcept;

struct ThreadPin {
    Record* record = nullptr;
    unsigned depth = 0;
};
constinit inline thread_local ThreadPin t_pin{};
}  // namespace detail

// Pins the calling thread until it goes out of scope: nothing retired while
// it exists is freed before it ends.
class Guard {
public:
    Guard() noexcept : pin_(detail::t_pin) {
        if (pin_.depth++ != 0) return;
        detail::Record* r = pin_.record;
        if (!r) [[unlikely]]
            r = pin_.record = detail::register_thread();
        const std::uint64_t e = detail::g_epoch.load(std::memory_order_relaxed);
        // A full barrier: the reads of shared nodes that follow come after
        // the pin is visible to a thread moving the epoch on.
        r->state.exchange((e << 1) | 1, std::memory_order_seq_cst);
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

// Hands `p` over to be freed by `free(p)` once no reader can hold it. Call
// it after the sequentially consistent store that unlinked `p`. `bytes`
// is what freeing it gives back: past a bound the calling thread (unless
// pinned) waits a moment for the readers and frees at once.
void retire(void* p, void (*free)(void*), std::size_t bytes);

// Memory for nodes: `size` bytes aligned to a cache line, `size` a
// multiple of 64. Each thread keeps a few freed cells of the small sizes
// for its next allocations.
void* cell_alloc(std::size_t size);
void cell_free(void* p, std::size_t size) noexcept;

}  // namespace zelk::epoch
