/*
 * Checks which texts the number and word parsers take and which they refuse. Each parser answers
 * with an optional, so a refused text is nullopt rather than zero or a partly read value. The
 * tables compare whole optionals, so one loop covers both outcomes, and the offending text is
 * printed on failure.
 */
#include "core/number_parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelk {
namespace {

TEST(NumberParseTest, F64Grammar) {
    struct Case {
        const char* in;
        std::optional<double> out;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"2.5e3", 2500.0}, {"1", 1.0}, {"+1.5", 1.5}, {"-0.5", -0.5}, {"1.", 1.0}, {".5", 0.5},
        {"1E-2", 0.01},    {"1e+2", 100.0}, {"inf", inf}, {"-Infinity", -inf}, {"+INF", inf},
        {"1e400", inf},    {"-1e400", -inf}, {"1e-400", 0.0},
        {"", std::nullopt}, {".", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt},
        {"1_000", std::nullopt}, {"0x10", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"nan(1)", std::nullopt}, {"--1", std::nullopt}, {"+", std::nullopt}, {"1.2.3", std::nullopt},
        {"infin", std::nullopt},
    };
    // Overflow and underflow are results here, not refusals: 1e400 gives infinity and 1e-400 gives
    // 0.0.
    for (const Case& c : cases) EXPECT_EQ(parse_f64(c.in), c.out) << c.in;
    // NaN never compares equal, even to itself, so it cannot be a table row.
    EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
    EXPECT_TRUE(std::isnan(*parse_f64("-nan")));
}

TEST(NumberParseTest, Integers) {
    EXPECT_EQ(parse_u64("+42"), 42u);
    EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
    // The first entry is 2^64, one more than the largest value accepted above.
    for (const char* bad : {"18446744073709551616", "-1", "+", "", "4.0", " 1", "1 ", "0x1", "++1"})
        EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse_i64("+7"), 7);
    EXPECT_EQ(parse_i64("007"), 7);
    // The first entry is refused although its negative is accepted above, so the range check has
    // to know the sign.
    for (const char* bad : {"9223372036854775808", "-", "+", "", "1.0", "+-1", "-+1", "1e3"})
        EXPECT_EQ(parse_i64(bad), std::nullopt) << bad;
}

TEST(NumberParseTest, BoolWords) {
    for (const char* t : {"1", "on", "YES", "True", "tRuE"}) EXPECT_EQ(parse_bool_word(t), true) << t;
    for (const char* f : {"0", "no", "OFF", "False"}) EXPECT_EQ(parse_bool_word(f), false) << f;
    for (const char* n : {"", "2", "y", "truee", " true"}) EXPECT_EQ(parse_bool_word(n), std::nullopt) << n;
}

}  // namespace
}  // namespace zelk
