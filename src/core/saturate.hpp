// Float-to-integer conversion that is defined for every input: a plain cast
// of a value outside the target's range (or of NaN) is undefined behaviour.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace zelk {

// `v` truncated toward zero and clamped to T's range; NaN gives 0.
template <std::integral T>
constexpr T saturating_cast(double v) noexcept {
    if (std::isnan(v)) return 0;
    constexpr T lo = std::numeric_limits<T>::min();
    constexpr T hi = std::numeric_limits<T>::max();
    // 2^digits is exact as a double; anything at or above it is out of range.
    constexpr double limit = static_cast<double>(hi / 2 + 1) * 2.0;
    if (v >= limit) return hi;
    if (v <= static_cast<double>(lo)) return lo;
    return static_cast<T>(v);
}

// a + b, stopping at T's largest value instead of wrapping.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) noexcept {
    const T r = static_cast<T>(a + b);
    return r < a ? std::numeric_limits<T>::max() : r;
}

}  // namespace zelk
