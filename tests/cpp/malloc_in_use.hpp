// The bytes malloc has handed out and not had back (mallinfo2: the arenas'
// blocks in use plus the chunks it mapped on its own), for tests that check
// that memory follows the data held. Resident size would not do: freed
// memory is not always returned to the system at once.
#pragma once

#include <malloc.h>

#include <cstddef>

namespace zelk::testing {

inline std::size_t malloc_in_use() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

}  // namespace zelk::testing
