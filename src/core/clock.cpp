/*
 * Serves real time from the system clocks, or one settable time while a FakeClock lives. Each
 * reading checks g_fake first, and the unix_ functions are built on now(), so they follow the fake
 * as well.
 */
#include "core/clock.hpp"

#include <time.h>

#include <atomic>

namespace zelk::clock {

namespace {
std::atomic<bool> g_fake{false};
std::atomic<std::int64_t> g_fake_ns{0};  // system time, ns since the epoch

SystemTime fake_now() noexcept {
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::nanoseconds(g_fake_ns.load(std::memory_order_acquire))));
}
}  // namespace

SystemTime now() noexcept {
    if (g_fake.load(std::memory_order_acquire)) return fake_now();
    return std::chrono::system_clock::now();
}

SteadyTime steady_now() noexcept {
    // A fake steady clock runs in step with the fake system clock.
    if (g_fake.load(std::memory_order_acquire))
        return SteadyTime(std::chrono::nanoseconds(g_fake_ns.load(std::memory_order_acquire)));
    return std::chrono::steady_clock::now();
}

SystemTime coarse_now() noexcept {
    if (g_fake.load(std::memory_order_acquire)) return fake_now();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    // The cast drops what the system clock's duration cannot hold, if it is coarser than
    // nanoseconds.
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec)));
}

std::optional<std::uint64_t> unix_seconds() noexcept {
    auto since = now().time_since_epoch();
    // Tested before the conversion: a negative count would wrap to a huge unsigned value, and half
    // a second before the epoch would truncate to 0.
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::int64_t unix_millis() noexcept {
    // Truncates toward zero: 1.9996 s gives 1999.
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

std::int64_t unix_micros() noexcept {
    return std::chrono::duration_cast<std::chrono::microseconds>(now().time_since_epoch()).count();
}

FakeClock::FakeClock(SystemTime start) {
    set(start);
    // Raised after the time is stored; the release pairs with the readers' acquire load, so
    // whoever sees the flag also sees the start time.
    g_fake.store(true, std::memory_order_release);
}

FakeClock::~FakeClock() { g_fake.store(false, std::memory_order_release); }

void FakeClock::advance(std::chrono::nanoseconds d) noexcept {
    // An atomic add, so concurrent advances are not lost. A negative span moves both clocks back,
    // the steady one included.
    g_fake_ns.fetch_add(d.count(), std::memory_order_acq_rel);
}

void FakeClock::set(SystemTime t) noexcept {
    g_fake_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
                    std::memory_order_release);
}

}  // namespace zelk::clock
