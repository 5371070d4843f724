// How many forks lie between the first process and this one: 0 in a
// process that was not forked, and one more in each child than its parent
// had at the fork. What the library keeps of a process's own (a lock's
// places, a buffer of random bytes, the lookups its threads run) is known
// to be the parent's in a child by the generation it was made in.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelk {

namespace fork_detail {
// Counted by a fork handler's child part, registered with this (one atomic
// add: it allocates nothing and takes no lock).
extern std::atomic<std::uint64_t> generation;
}  // namespace fork_detail

inline std::uint64_t fork_generation() noexcept {
    return fork_detail::generation.load(std::memory_order_relaxed);
}

}  // namespace zelk
