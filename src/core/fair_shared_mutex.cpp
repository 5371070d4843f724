/*
 * Puts threads to sleep and wakes them through the Linux futex call, for the lock template
 * instantiated at the end. Sleepers and wakers meet on one 32-bit half of the lock word, and a
 * wake-up reaches only sleepers whose kinds share a bit with its own.
 */
#include "core/fair_shared_mutex.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>

namespace zelk::lock_detail {

namespace {

// The address of the word's low half.
std::uint32_t* low_half(std::atomic<std::uint64_t>& word) noexcept {
    static_assert(sizeof(word) == 8 && std::atomic<std::uint64_t>::is_always_lock_free);
    auto* halves = reinterpret_cast<std::uint32_t*>(&word);
    // A futex compares 32 bits, so a change in the high half alone does not keep a thread from
    // sleeping.
    return std::endian::native == std::endian::little ? halves : halves + 1;
}

constexpr std::uint64_t kNanos = 1'000'000'000;

}  // namespace

std::uint64_t SystemEnv::now() noexcept {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * kNanos + static_cast<std::uint64_t>(t.tv_nsec);
}

Woke SystemEnv::wait(std::atomic<std::uint64_t>& word, std::uint32_t seen, unsigned kinds, std::uint64_t limit) noexcept {
    // The bitset wait takes an absolute time on the monotonic clock.
    timespec at{};
    if (limit != 0) {
        // With now() at 5'999'900'000 and a limit of 200'000, this gives 6 s and 100'000 ns.
        const std::uint64_t t = now() + limit;
        at.tv_sec = static_cast<time_t>(t / kNanos);
        at.tv_nsec = static_cast<long>(t % kNanos);
    }
    if (syscall(SYS_futex, low_half(word), FUTEX_WAIT_BITSET_PRIVATE, seen, limit != 0 ? &at : nullptr, nullptr,
                kinds) == 0)
        return Woke::Up;
    // A word that no longer holds `seen` (EAGAIN) and a signal (EINTR) both end as Changed.
    return errno == ETIMEDOUT ? Woke::TimedOut : Woke::Changed;
}

void SystemEnv::wake(std::atomic<std::uint64_t>& word, unsigned kinds) noexcept {
    syscall(SYS_futex, low_half(word), FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, nullptr, nullptr, kinds);
}

bool SystemEnv::wake_one(std::atomic<std::uint64_t>& word, unsigned kinds) noexcept {
    // The call returns the number woken; an error, -1, counts as none.
    return syscall(SYS_futex, low_half(word), FUTEX_WAKE_BITSET_PRIVATE, 1, nullptr, nullptr, kinds) > 0;
}

void SystemEnv::yield() noexcept { sched_yield(); }

template class FairLockCore<SystemEnv>;

}  // namespace zelk::lock_detail
