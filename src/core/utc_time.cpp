/*
 * Keeps a UTC time as seconds since 1970 plus a non-negative nanosecond part, and turns it into
 * text through integer calendar arithmetic, with no time zone database or C library calls. Clock
 * readings and raw seconds become a UtcTime first; both text forms then go through text(), which
 * splits the seconds into day and time of day and converts the day to a date. Rounding is toward
 * the past throughout that path, so times before 1970 work the same way.
 */
#include "core/utc_time.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace zelk {

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (exact over
// the whole 64-bit range of days used here).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080;
    // 584388 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr Civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing, so a year's 366th day stays in its year: doe 1460
    // gives 1459 / 365 = 3, not 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Ties the header's literal limits to the calendar functions: a change to either that breaks the
// match fails to compile.
static_assert(days_from_civil(-32767, 1, 1) * kDay == UtcTime::kMinSeconds);
static_assert(days_from_civil(32767, 12, 31) * kDay + kDay - 1 == UtcTime::kMaxSeconds);

// Floor division and its non-negative remainder.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    // Plain division truncates toward zero: -1 / 86400 is 0, corrected here to -1, which leaves
    // second 86399 of the previous day.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

std::optional<UtcTime> UtcTime::from_unix(std::int64_t seconds, std::uint32_t nanos) noexcept {
    // The constructor checks nothing, so values from callers are checked here.
    if (nanos >= kNanosPerSecond || seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
    return UtcTime(seconds, nanos);
}

UtcTime UtcTime::from(clock::SystemTime t) noexcept {
    // A time point's range (±292 years around 1970) lies well inside ours.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const std::int64_t s = floor_div(ns, kNanosPerSecond);
    return UtcTime(s, static_cast<std::uint32_t>(ns - s * kNanosPerSecond));
}

UtcTime UtcTime::now() noexcept { return from(clock::now()); }

std::optional<UtcTime> UtcTime::plus_seconds(std::uint64_t seconds) const noexcept {
    // Compared before adding, so a huge `seconds` can't overflow; the difference is never negative
    // because seconds_ stays at or below kMaxSeconds.
    if (seconds > static_cast<std::uint64_t>(kMaxSeconds - seconds_)) return std::nullopt;
    return UtcTime(seconds_ + static_cast<std::int64_t>(seconds), nanos_);
}

std::int64_t UtcTime::whole_seconds_since(UtcTime earlier) const noexcept {
    std::int64_t s = seconds_ - earlier.seconds_;
    const std::int64_t n = static_cast<std::int64_t>(nanos_) - static_cast<std::int64_t>(earlier.nanos_);
    // The fractions can make the gap a second shorter: 5.2 - 3.9 starts as 2 and becomes 1, and
    // the reverse goes from -2 to -1.
    if (s > 0 && n < 0) --s;
    if (s < 0 && n > 0) ++s;
    return s;
}

std::string UtcTime::text(char date_time_separator, const char* suffix) const {
    const std::int64_t days = floor_div(seconds_, kDay);
    const std::int64_t secs_of_day = seconds_ - days * kDay;
    const Civil c = civil_from_days(days);

    std::string out;
    out.reserve(40);
    if (c.year >= 0 && c.year <= 9999) {
        fmt::format_to(std::back_inserter(out), "{:04}", c.year);
    } else {
        // The sign is written apart from the absolute value, so it doesn't use up one of the four
        // padded digits.
        fmt::format_to(std::back_inserter(out), "{}{:04}", c.year < 0 ? '-' : '+', std::llabs(c.year));
    }
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}{}{:02}:{:02}:{:02}", c.month, c.day, date_time_separator,
                   secs_of_day / 3600, secs_of_day / 60 % 60, secs_of_day % 60);
    // The coarsest exact unit is tried first: 120000000 gives ".120", 123456000 gives ".123456".
    if (nanos_ != 0) {
        if (nanos_ % 1'000'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:03}", nanos_ / 1'000'000);
        } else if (nanos_ % 1'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:06}", nanos_ / 1'000);
        } else {
            fmt::format_to(std::back_inserter(out), ".{:09}", nanos_);
        }
    }
    out += suffix;
    return out;
}

std::string UtcTime::rfc3339() const { return text('T', "+00:00"); }
std::string UtcTime::display() const { return text(' ', " UTC"); }

std::string rfc3339_text(clock::SystemTime t) { return UtcTime::from(t).rfc3339(); }
std::string utc_display_text(clock::SystemTime t) { return UtcTime::from(t).display(); }

}  // namespace zelk
