// The library's clock. Everything that reads the time reads it here, so tests
// can set it: while a FakeClock lives, both readings come from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zelk::clock {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// Wall-clock time (Unix epoch).
SystemTime now() noexcept;
// Monotonic time for durations and timeouts.
SteadyTime steady_now() noexcept;

// Wall-clock time as the kernel last stored it (it lags `now()` by up to one
// scheduler tick, a few milliseconds) at a fraction of the cost: for times
// kept in whole seconds and read on every operation. Whoever compares two
// times reads both from this one or both from `now()`: mixed, a time read
// here can fall in the second before one just read from `now()`.
SystemTime coarse_now() noexcept;

// Whole seconds since the Unix epoch of `now()` (fractions dropped); none
// while the clock reads before the epoch.
std::optional<std::uint64_t> unix_seconds() noexcept;

// Milliseconds and microseconds since the Unix epoch of `now()`.
std::int64_t unix_millis() noexcept;
std::int64_t unix_micros() noexcept;

// Replaces the clock for the lifetime of the object (tests only). Not
// nestable; both readings advance together.
class FakeClock {
public:
    explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1'700'000'000)));
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void advance(std::chrono::nanoseconds d) noexcept;
    void set(SystemTime t) noexcept;
};

}  // namespace zelk::clock
