// The bytes the allocator has handed out and not had back, for tests that
// check that memory follows the data held: mallinfo2 (the arenas' blocks in
// use plus the chunks malloc mapped on its own), or, under a sanitizer,
// whose allocator replaces malloc's, that allocator's own count. Resident
// size would not do: freed memory is not always returned to the system at
// once.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' allocator statistics (their allocator_interface
// header is not shipped with this compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace zelk::testing {

// The sanitizers' allocators are not fork-safe: a child forked while
// another thread holds one of their locks (the address sanitizer's
// allocator, the thread sanitizer's record of allocation stacks) hangs in
// its first allocation. Fork cases keep other threads from allocating
// across the fork under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kForkWhileAllocating = false;
#else
inline constexpr bool kForkWhileAllocating = true;
#endif

inline std::size_t malloc_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

}  // namespace zelk::testing
