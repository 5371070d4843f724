/*
 * Checks UTC times as a pair of whole seconds since 1970 and nanoseconds within the second: their
 * two text forms, the limits of their range, addition and difference. Times then come from a
 * clock, where a fake one fixes the present, so that the expected text can be exact. The last test
 * is about another helper, which writes a double with a fixed number of decimals.
 */
#include "core/utc_time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/float_text.hpp"

namespace zelk {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// For values known to be in range only, since the result is dereferenced unchecked; the range
// tests call from_unix themselves.
UtcTime at(std::int64_t s, std::uint32_t n = 0) { return *UtcTime::from_unix(s, n); }

TEST(UtcTimeTest, TextForms) {
    struct Case {
        std::int64_t secs;
        std::uint32_t nanos;
        const char* rfc3339;
        const char* display;
    };
    // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 100'000'000 ns gives
    // .100 and 1'000 ns gives .000001. Nanoseconds count forward even before 1970, so -1 s with
    // 500'000'000 ns is 23:59:59.500. Years outside 0000 to 9999 carry a sign.
    const Case cases[] = {
        {1740830400, 0, "2025-03-01T12:00:00+00:00", "2025-03-01 12:00:00 UTC"},
        {1740830400, 123'000'000, "2025-03-01T12:00:00.123+00:00", "2025-03-01 12:00:00.123 UTC"},
        {1740830400, 123'456'000, "2025-03-01T12:00:00.123456+00:00", "2025-03-01 12:00:00.123456 UTC"},
        {1740830400, 123'456'789, "2025-03-01T12:00:00.123456789+00:00", "2025-03-01 12:00:00.123456789 UTC"},
        {1740830400, 1'000, "2025-03-01T12:00:00.000001+00:00", "2025-03-01 12:00:00.000001 UTC"},
        {1740830400, 1, "2025-03-01T12:00:00.000000001+00:00", "2025-03-01 12:00:00.000000001 UTC"},
        {1740830400, 100'000'000, "2025-03-01T12:00:00.100+00:00", "2025-03-01 12:00:00.100 UTC"},
        {0, 0, "1970-01-01T00:00:00+00:00", "1970-01-01 00:00:00 UTC"},
        {-1, 500'000'000, "1969-12-31T23:59:59.500+00:00", "1969-12-31 23:59:59.500 UTC"},
        {951782400, 0, "2000-02-29T00:00:00+00:00", "2000-02-29 00:00:00 UTC"},
        {253402300799, 0, "9999-12-31T23:59:59+00:00", "9999-12-31 23:59:59 UTC"},
        {253402300800, 0, "+10000-01-01T00:00:00+00:00", "+10000-01-01 00:00:00 UTC"},
        {-62167219200, 0, "0000-01-01T00:00:00+00:00", "0000-01-01 00:00:00 UTC"},
        {-62167219201, 0, "-0001-12-31T23:59:59+00:00", "-0001-12-31 23:59:59 UTC"},
        {UtcTime::kMinSeconds, 0, "-32767-01-01T00:00:00+00:00", "-32767-01-01 00:00:00 UTC"},
        {UtcTime::kMaxSeconds, 999'999'999, "+32767-12-31T23:59:59.999999999+00:00",
         "+32767-12-31 23:59:59.999999999 UTC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rfc3339);
        EXPECT_EQ(at(c.secs, c.nanos).rfc3339(), c.rfc3339);
        EXPECT_EQ(at(c.secs, c.nanos).display(), c.display);
    }
}

TEST(UtcTimeTest, RangeAndCheckedAddition) {
    EXPECT_FALSE(UtcTime::from_unix(UtcTime::kMaxSeconds + 1, 0));
    EXPECT_FALSE(UtcTime::from_unix(UtcTime::kMinSeconds - 1, 0));
    // A full second of nanoseconds is refused, not carried into the seconds.
    EXPECT_FALSE(UtcTime::from_unix(0, 1'000'000'000));

    const UtcTime t = at(1740830400, 123'456'000);
    auto later = t.plus_seconds(60);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->unix_seconds(), 1740830460);
    EXPECT_EQ(later->subsec_nanos(), 123'456'000u);
    EXPECT_EQ(t.plus_seconds(0), t);
    // Read as a signed number this count would be -1, so a careless cast would step back one
    // second instead of failing.
    EXPECT_FALSE(t.plus_seconds(std::numeric_limits<std::uint64_t>::max()));
    // The count is itself a valid time, but added to 1740830400 it passes the maximum.
    EXPECT_FALSE(t.plus_seconds(static_cast<std::uint64_t>(UtcTime::kMaxSeconds)));
    EXPECT_TRUE(at(UtcTime::kMaxSeconds - 5).plus_seconds(5));
    EXPECT_FALSE(at(UtcTime::kMaxSeconds - 5).plus_seconds(6));
    // Spans the whole range and lands exactly on the maximum. Both ends are cast before
    // subtracting: the negative minimum wraps modulo 2^64, and the difference still comes out
    // right.
    EXPECT_TRUE(at(UtcTime::kMinSeconds).plus_seconds(static_cast<std::uint64_t>(UtcTime::kMaxSeconds) -
                                                       static_cast<std::uint64_t>(UtcTime::kMinSeconds)));
}

TEST(UtcTimeTest, WholeSecondsTruncateTowardZero) {
    // The base is 100.5 s. 99.500000001 lies 0.999999999 s before it and gives 0, where rounding
    // down would give -1; 98 lies 2.5 s before it and gives -2.
    const UtcTime base = at(100, 500'000'000);
    EXPECT_EQ(at(101, 499'999'999).whole_seconds_since(base), 0);
    EXPECT_EQ(at(101, 500'000'000).whole_seconds_since(base), 1);
    EXPECT_EQ(at(99, 500'000'001).whole_seconds_since(base), 0);
    EXPECT_EQ(at(99, 500'000'000).whole_seconds_since(base), -1);
    EXPECT_EQ(at(98, 0).whole_seconds_since(base), -2);
    EXPECT_EQ(at(UtcTime::kMaxSeconds).whole_seconds_since(at(UtcTime::kMinSeconds)),
              UtcTime::kMaxSeconds - UtcTime::kMinSeconds);
}

TEST(UtcTimeTest, FromClockTimePoint) {
    // One nanosecond before 1970 must round down to second -1 with 999'999'999 ns, as the
    // nanosecond part cannot be negative.
    const clock::SystemTime before_epoch{nanoseconds(-1)};
    EXPECT_EQ(UtcTime::from(before_epoch), at(-1, 999'999'999));
    // The present stays at this time while the fake clock lives, so it must be a named object that
    // lasts to the end of the test.
    clock::FakeClock fake(clock::SystemTime(seconds(1740830400) + nanoseconds(7)));
    EXPECT_EQ(UtcTime::now(), at(1740830400, 7));
    EXPECT_EQ(rfc3339_text(clock::now()), "2025-03-01T12:00:00.000000007+00:00");
    EXPECT_EQ(utc_display_text(clock::now()), "2025-03-01 12:00:00.000000007 UTC");
}

TEST(FixedDoubleTextTest, TwoDigits) {
    struct Case {
        double v;
        const char* text;
    };
    // Rounding goes by the exact binary value, and only a true half goes to the even digit: 0.125
    // gives 0.12, and 2.5 without decimals gives 2. NaN loses its sign, infinity keeps it.
    const Case cases[] = {
        {0.0, "0.00"},
        {0.756, "0.76"},
        {0.005, "0.01"},  // 0.005 is stored a little above the half
        {0.125, "0.12"},  // exactly half: to even
        {-1.5, "-1.50"},
        {1e20, "100000000000000000000.00"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(fixed_double_text(c.v, 2), c.text) << c.v;
    EXPECT_EQ(fixed_double_text(2.5, 0), "2");
    // The largest double has 309 digits before the point; the point and two decimals make 312.
    EXPECT_EQ(fixed_double_text(std::numeric_limits<double>::max(), 2).size(), 312u);
}

}  // namespace
}  // namespace zelk
