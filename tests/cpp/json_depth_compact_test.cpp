/*
 * Checks two JSON helpers against tables of input and expected result: a scan that reports where
 * bracket nesting first passes a limit, and a writer that turns a json value into compact text.
 * Each test ends with generated nesting that would be too long for a table row.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>

#include "core/json_depth.hpp"
#include "core/json_compact.hpp"

namespace zelk {
namespace {

TEST(JsonDepthTest, FindsTheFirstBracketPastTheLimit) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::optional<std::string> error;
    };
    // The reported place is that of the bracket that goes one level too deep. In the third row the
    // braces at columns 1 and 6 use up the limit of 2, so the square bracket at column 11 is
    // named.
    const Case cases[] = {
        {"[[]]", 2, std::nullopt},
        {"[[[]]]", 2, "recursion limit exceeded at line 1 column 3"},
        {"{\"a\":{\"b\":[1]}}", 2, "recursion limit exceeded at line 1 column 11"},
        {"[\n [\n  [1]]]", 2, "recursion limit exceeded at line 3 column 3"},
        // brackets inside strings, escaped quotes included, do not count
        {"[\"[[[[\\\"[[[[\"]", 1, std::nullopt},
        // siblings do not add up
        {"[[],[],[[]]]", 3, std::nullopt},
        {"", 0, std::nullopt},
        {"[", 0, "recursion limit exceeded at line 1 column 1"},
        // stray closers never let a later run through
        {"]]]][[[", 2, "recursion limit exceeded at line 1 column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_depth::too_deep(c.text, c.limit), c.error);
    }
    // With no limit given, 512 levels pass and 513 do not, which pins the default limit.
    EXPECT_FALSE(json_depth::too_deep(std::string(512, '[') + std::string(512, ']')));
    EXPECT_TRUE(json_depth::too_deep(std::string(513, '[') + std::string(513, ']')));
}

TEST(JsonCompactTest, CompactTextInTheLibrarysForms) {
    using nlohmann::json;
    struct Case {
        json doc;
        std::string text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {json::parse("[1e-7,1e15,1e-5]"), "[1e-7,1000000000000000.0,0.00001]"},
        {json::parse("[1.0,1e16,-0.0,2.5,-1,18446744073709551615]"),
         "[1.0,1e+16,-0.0,2.5,-1,18446744073709551615]"},
        {json::parse(R"({"b":[],"a":{"z":null,"y":true},"c":{}})"), R"({"a":{"y":true,"z":null},"b":[],"c":{}})"},
        {json(std::string("q\"b\\\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9")), "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\""},
        {json(std::string("bad\xff")), "\"bad\xef\xbf\xbd\""},
        {json::array({nan, std::numeric_limits<double>::infinity()}), "[null,null]"},
        {json(), "null"},
        {json::array({json::array(), json::object()}), "[[],{}]"},
    };
    for (const auto& c : cases) EXPECT_EQ(compact_json_text(c.doc), c.text);

    // Any depth: the writer keeps its own stack.
    json deep = json::array();
    json* inner = &deep;
    // emplace_back returns the new element, so each turn steps one level down. The outer array
    // plus 100000 nested ones give the 100001 brackets expected below.
    for (int i = 0; i < 100000; ++i) inner = &inner->emplace_back(json::array());
    std::string text = compact_json_text(deep);
    EXPECT_EQ(text, std::string(100001, '[') + std::string(100001, ']'));
}

}  // namespace
}  // namespace zelk
