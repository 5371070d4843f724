// A span of time as whole seconds and nanoseconds (below one second), wide
// enough for any span a host hands over (a Python timedelta reaches about
// 2.7 million years, past std::chrono::nanoseconds).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace zelk {

struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // 0 to 999'999'999

    static constexpr Duration from_secs(std::uint64_t s) noexcept { return {s, 0}; }

    // Saturates at the largest std::chrono::nanoseconds.
    constexpr std::chrono::nanoseconds to_chrono() const noexcept {
        constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(INT64_MAX) / 1'000'000'000ULL - 1;
        if (secs > max_secs) return std::chrono::nanoseconds::max();
        return std::chrono::seconds(static_cast<std::int64_t>(secs)) + std::chrono::nanoseconds(nanos);
    }

    auto operator<=>(const Duration&) const = default;
};

}  // namespace zelk
