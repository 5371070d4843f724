// Which records a logger keeps, by target. A few well-known noisy targets
// carry fixed rates; every other target uses the logger's default rate.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelk {

// The probability of keeping a record of `target` under the default `rate`:
// 1 keeps without a draw, 0 drops without one (NaN and rates at or below 0
// give 0, rates at or above 1 give 1).
float keep_probability(std::string_view target, float rate) noexcept;

// Whether a 32-bit draw keeps a record of probability `p`: its top 24 bits
// as a fraction in [0, 1) must be below `p`.
bool draw_keeps(std::uint32_t draw, float p) noexcept;

// The sampling decision, drawing from the calling thread's generator
// (seeded from the operating system) only when the probability is strictly
// between 0 and 1.
bool should_log_event(std::string_view target, float rate) noexcept;

}  // namespace zelk
