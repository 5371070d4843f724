/*
 * Pins exact byte results of the text helpers on short UTF-8 literals: trimming, counting,
 * checking and repairing, then case mapping.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace zelk::text {
namespace {

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("\xe3\x80\x80x\xc2\xa0"), "x");       // ideographic space, no-break space
    EXPECT_EQ(trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero width space is not White_Space
    EXPECT_EQ(trim(""), "");
}

TEST(TextTest, CodePointsAndUtf8) {
    EXPECT_EQ(code_points(""), 0u);
    EXPECT_EQ(code_points("abc"), 3u);
    EXPECT_EQ(code_points("caf\xc3\xa9"), 4u);
    EXPECT_EQ(code_points("\xf0\x9f\x98\x80"), 1u);
    // The literal is split because a hex escape swallows every hex digit after it, and b is one.
    // The stray byte counts as one: a, \xff, b make 3.
    EXPECT_EQ(code_points("a\xff" "b"), 3u);
    EXPECT_TRUE(is_utf8("caf\xc3\xa9"));
    EXPECT_FALSE(is_utf8("\xc3"));
    EXPECT_FALSE(is_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_EQ(lossy_utf8("a\xff" "b\xc3"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
    EXPECT_EQ(lossy_utf8("ok"), "ok");
}

TEST(TextTest, CaseMapping) {
    // Upper-casing may lengthen the text: the sharp s becomes SS, so 6 characters give 7.
    EXPECT_EQ(to_upper("stra\xc3\x9f" "e"), "STRASSE");
    EXPECT_EQ(to_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(to_lower("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");  // final sigma
    EXPECT_EQ(ascii_lower("AbC\xc3\x89"), "abc\xc3\x89");
    EXPECT_TRUE(ascii_iequals("LOG", "log"));
    EXPECT_FALSE(ascii_iequals("log", "logs"));
}

}  // namespace
}  // namespace zelk::text
