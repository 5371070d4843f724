// A UTC date and time with nanosecond resolution, and its two text forms.
// The range is the civil calendar's years -32767 to 32767, far wider than a
// clock time point (which ends in 2262), so a time plus a caller's timeout is
// checked against the calendar rather than against 64-bit nanoseconds.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"

namespace zelk {

class UtcTime {
public:
    // -32767-01-01T00:00:00 and 32767-12-31T23:59:59 in seconds since the epoch.
    static constexpr std::int64_t kMinSeconds = -1096193779200;
    static constexpr std::int64_t kMaxSeconds = 971890963199;

    constexpr UtcTime() noexcept = default;  // 1970-01-01T00:00:00

    // Seconds since the epoch and the nanoseconds of that second (below 10^9);
    // nullopt outside the range.
    static std::optional<UtcTime> from_unix(std::int64_t seconds, std::uint32_t nanos) noexcept;
    static UtcTime from(clock::SystemTime t) noexcept;
    // The library clock, read once.
    static UtcTime now() noexcept;

    std::int64_t unix_seconds() const noexcept { return seconds_; }
    std::uint32_t subsec_nanos() const noexcept { return nanos_; }

    // This time plus `seconds` whole seconds, the fraction kept; nullopt when
    // the sum leaves the range.
    std::optional<UtcTime> plus_seconds(std::uint64_t seconds) const noexcept;

    // Whole seconds from `earlier` to this time, truncated toward zero
    // (negative when `earlier` is later).
    std::int64_t whole_seconds_since(UtcTime earlier) const noexcept;

    // RFC 3339 in UTC: "2025-03-01T12:00:00.123456+00:00". The fraction is
    // written only when it is not zero, with 3, 6 or 9 digits (the fewest that
    // are exact); a year outside 0..9999 carries a sign and at least four
    // digits ("+10000", "-0001").
    std::string rfc3339() const;
    // Display form: "2025-03-01 12:00:00.123456 UTC", same fraction and year rules.
    std::string display() const;

    friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) noexcept = default;

private:
    constexpr UtcTime(std::int64_t s, std::uint32_t n) noexcept : seconds_(s), nanos_(n) {}
    std::string text(char date_time_separator, const char* suffix) const;

    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

// RFC 3339 and display texts of a clock time point.
std::string rfc3339_text(clock::SystemTime t);
std::string utc_display_text(clock::SystemTime t);

}  // namespace zelk
