#include "core/fork_generation.hpp"

#include <pthread.h>

namespace zelk::fork_detail {

std::atomic<std::uint64_t> generation{0};

namespace {

void next_generation() noexcept { generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the program loads, as soon as anything reads the
// generation (which links this file in).
[[maybe_unused]] const int g_registered = pthread_atfork(nullptr, nullptr, &next_generation);

}  // namespace

}  // namespace zelk::fork_detail
