#include "core/debug_quote.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(DebugQuoteTest, EscapesAndPassThrough) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The NUL case passes a length of 3, because a std::string built from the bare literal would
    // end at the NUL and hold just one character. The invalid byte comes out as EF BF BD, which is
    // U+FFFD, not as an escape.
    const std::vector<Case> cases = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"it's", "\"it's\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                // é stays
        {"e\xcc\x81", "\"e\\u{301}\""},                    // combining acute accent
        {"\xe2\x80\x8b", "\"\\u{200b}\""},                 // zero width space (format)
        {"\xc2\xa0", "\"\\u{a0}\""},                       // no-break space
        {"\xe2\x80\xa8", "\"\\u{2028}\""},                 // line separator
        {"\xef\xbf\xbe", "\"\\u{fffe}\""},                 // noncharacter, unassigned
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},      // emoji stays
        {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},
        {"\xff", "\"\xef\xbf\xbd\""},                      // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelk
