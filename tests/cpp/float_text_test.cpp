/*
 * Checks the three ways a double is turned into text: a table pins the exact strings of each form,
 * then a second test parses the texts back and expects the very same double.
 */
#include "core/float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelk {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
    double value;
    const char* json;
    const char* plain;
    const char* debug;
};

TEST(FloatTextTest, AllThreeForms) {
    // The rows sit on both sides of each switch to exponents: 9999999999999998.0 is the last
    // double below 1e16, where the JSON and debug forms change over. Going down they part: 1e-5 is
    // still 0.00001 in JSON but 1e-5 in debug.
    const Case cases[] = {
        {1.0, "1.0", "1", "1.0"},
        {0.25, "0.25", "0.25", "0.25"},
        {0.1, "0.1", "0.1", "0.1"},
        {-1.5, "-1.5", "-1.5", "-1.5"},
        {0.0, "0.0", "0", "0.0"},
        {-0.0, "-0.0", "-0", "-0.0"},
        {1e15, "1000000000000000.0", "1000000000000000", "1000000000000000.0"},
        {1e16, "1e+16", "10000000000000000", "1e16"},
        {1.5e16, "1.5e+16", "15000000000000000", "1.5e16"},
        {1e20, "1e+20", "100000000000000000000", "1e20"},
        {1e21, "1e+21", "1000000000000000000000", "1e21"},
        {1e-5, "0.00001", "0.00001", "1e-5"},
        {1e-4, "0.0001", "0.0001", "0.0001"},
        {1e-6, "1e-6", "0.000001", "1e-6"},
        {2.5e-7, "2.5e-7", "0.00000025", "2.5e-7"},
        {1e-7, "1e-7", "0.0000001", "1e-7"},
        {123.456, "123.456", "123.456", "123.456"},
        {9999999999999998.0, "9999999999999998.0", "9999999999999998", "9999999999999998.0"},
        {1.2345678901234568e17, "1.2345678901234568e+17", "123456789012345680", "1.2345678901234568e17"},
        {5e-324, "5e-324", nullptr, "5e-324"},
        {kInf, "inf", "inf", "inf"},
        {-kInf, "-inf", "-inf", "-inf"},
        {kNaN, "NaN", "NaN", "NaN"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_double_text(c.value), c.json) << c.json;
        // A null plain text skips that check, as for 5e-324; comparing a string with a null
        // pointer would be undefined.
        if (c.plain) {
            EXPECT_EQ(plain_double_text(c.value), c.plain) << c.json;
        }
        EXPECT_EQ(debug_double_text(c.value), c.debug) << c.json;
    }
}

TEST(FloatTextTest, PlainFormReadsBack) {
    // Equality is exact, so a text one digit too short fails, also for the subnormal 4.9e-320. NaN
    // could not be listed, since it never equals itself.
    for (double v : {0.1, 1.0 / 3, 2.0 / 3e10, 6.02214076e23, 1e300, 4.9e-320}) {
        EXPECT_EQ(std::strtod(plain_double_text(v).c_str(), nullptr), v);
        EXPECT_EQ(std::strtod(json_double_text(v).c_str(), nullptr), v);
        EXPECT_EQ(std::strtod(debug_double_text(v).c_str(), nullptr), v);
    }
}

}  // namespace
}  // namespace zelk
