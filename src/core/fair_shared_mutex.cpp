#include "core/fair_shared_mutex.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <climits>

namespace zelk::lock_detail {

std::atomic<std::uint32_t> SystemEnv::generation{0};

namespace {

// Each child starts one generation after its parent. Registered when this
// file's code is linked in, that is with the lock's slow paths.
void next_generation() noexcept { SystemEnv::generation.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const int g_registered = pthread_atfork(nullptr, nullptr, &next_generation);

// The address of the word's low half.
std::uint32_t* low_half(std::atomic<std::uint64_t>& word) noexcept {
    static_assert(sizeof(word) == 8 && std::atomic<std::uint64_t>::is_always_lock_free);
    auto* halves = reinterpret_cast<std::uint32_t*>(&word);
    return std::endian::native == std::endian::little ? halves : halves + 1;
}

}  // namespace

void SystemEnv::wait(std::atomic<std::uint64_t>& word, std::uint32_t seen, unsigned kinds) noexcept {
    syscall(SYS_futex, low_half(word), FUTEX_WAIT_BITSET_PRIVATE, seen, nullptr, nullptr, kinds);
}

void SystemEnv::wake(std::atomic<std::uint64_t>& word, unsigned kinds) noexcept {
    syscall(SYS_futex, low_half(word), FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, nullptr, nullptr, kinds);
}

void SystemEnv::wake_one(std::atomic<std::uint64_t>& word, unsigned kinds) noexcept {
    syscall(SYS_futex, low_half(word), FUTEX_WAKE_BITSET_PRIVATE, 1, nullptr, nullptr, kinds);
}

void SystemEnv::yield() noexcept { sched_yield(); }

template class PhaseFairLock<SystemEnv>;

}  // namespace zelk::lock_detail
