// Strict number and word parsers for configuration values and rules. None of
// them trims: callers trim first where their rule says so (text::trim).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelk {

// Decimal float: optional sign, then digits with an optional point (at least
// one digit on either side) and an optional exponent, or "inf", "infinity",
// "nan" in any letter case. Nothing else (no hex, no "_", no "nan(...)").
// A magnitude beyond the double range gives infinity.
std::optional<double> parse_f64(std::string_view s) noexcept;

// Unsigned decimal integer: optional "+", one or more ASCII digits, at most
// 18446744073709551615.
std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept;

// Signed decimal integer: optional "+" or "-", one or more ASCII digits,
// within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view s) noexcept;

// "1", "on", "yes", "true" / "0", "no", "off", "false", ASCII letters in any
// case; anything else (the empty text included) gives none.
std::optional<bool> parse_bool_word(std::string_view s) noexcept;

}  // namespace zelk
