// The JSON string codec: one table both ways, and what decoding refuses.
#include "cache/json_string.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using zelk::json_string::decode;
using zelk::json_string::DecodeError;
using zelk::json_string::encode;

struct Case {
    std::string text;
    std::string json;
};

TEST(CacheJsonString, EncodesAndDecodesTheTable) {
    const Case cases[] = {
        {"", "\"\""},
        {"abc", "\"abc\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x0b\x1e", "\"\\u000b\\u001e\""},  // lower-case hex
        {"\x7f", "\"\x7f\""},                 // DEL as itself
        {"/", "\"/\""},
        {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},  // non-ASCII as itself
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                   // outside the BMP
    };
    for (const auto& c : cases) {
        auto e = encode(c.text);
        ASSERT_TRUE(e) << c.json;
        EXPECT_EQ(*e, c.json);
        auto d = decode(c.json);
        ASSERT_TRUE(d) << c.json << ": " << d.error().text;
        EXPECT_EQ(*d, c.text);
        // What the JSON reader makes of our text agrees.
        EXPECT_EQ(nlohmann::json::parse(*e).get<std::string>(), c.text);
    }
}

// The scan for bytes that need escaping works on blocks of bytes: a byte of
// each kind at every place of texts around the block edges is found.
TEST(CacheJsonString, FindsEveryByteToEscapeWhereverItStands) {
    const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\xc3\xa9"};
    for (std::size_t len = 1; len <= 40; ++len) {
        for (std::size_t at = 0; at < len; ++at) {
            for (const auto& sp : specials) {
                std::string text(len, 'a');
                text.replace(at, 1, sp);
                auto e = encode(text);
                ASSERT_TRUE(e) << len << "/" << at;
                EXPECT_EQ(*e, nlohmann::json(text).dump()) << len << "/" << at;
                auto d = decode(*e);
                ASSERT_TRUE(d) << len << "/" << at;
                EXPECT_EQ(*d, text);
            }
        }
    }
}

TEST(CacheJsonString, DecodesEveryEscapeAndSurroundingWhiteSpace) {
    const Case cases[] = {
        {"\"\\/\\u00e9\\u00E9\"", "/\xc3\xa9\xc3\xa9"},
        {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},  // a surrogate pair
        {" \t\r\n\"x\"\n ", "x"},
        {"\"\\u0000\"", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        auto d = decode(c.text);
        ASSERT_TRUE(d) << c.text << ": " << d.error().text;
        EXPECT_EQ(*d, c.json);
    }
}

TEST(CacheJsonString, RefusesWhatAJsonReaderRefuses) {
    struct Bad {
        std::string json;
        DecodeError::Kind kind;
        std::string text;  // the error text, or a prefix of it ending in '*'
    };
    using K = DecodeError::Kind;
    const Bad cases[] = {
        {"abc", K::NotJson, "invalid literal at line 1 column 1"},
        {"123", K::NotString, "invalid type: number, expected a string at line 1 column 1"},
        {" \n [1]", K::NotString, "invalid type: array, expected a string at line 2 column 2"},
        {"{}", K::NotString, "invalid type: object, expected a string at line 1 column 1"},
        {"null", K::NotString, "invalid type: null, expected a string at line 1 column 1"},
        {"true", K::NotString, "invalid type: boolean, expected a string at line 1 column 1"},
        {"\"a\" \"b\"", K::NotJson, "*"},
        {"\"a\nb\"", K::NotJson, "*"},             // a raw control character
        {"\"\\ud800\"", K::NotJson, "*"},          // a lone high surrogate
        {"\"\\udc00\"", K::NotJson, "*"},          // a lone low surrogate
        {"\"\\ud800\\u0041\"", K::NotJson, "*"},   // a high surrogate without its low half
        {"\"\\u12g4\"", K::NotJson, "*"},          // malformed \u
        {"\"\\x\"", K::NotJson, "*"},              // unknown escape
        {"\"\xff\"", K::NotJson, "*"},             // invalid UTF-8
        {"\"\xc0\xaf\"", K::NotJson, "*"},         // an overlong form
        {"\"\xed\xa0\x80\"", K::NotJson, "*"},     // an encoded surrogate
        {"\"abc", K::NotJson, "*"},
        {"", K::NotJson, "*"},
    };
    for (const auto& c : cases) {
        auto d = decode(c.json);
        ASSERT_FALSE(d) << c.json;
        EXPECT_EQ(d.error().kind, c.kind) << c.json;
        if (c.text == "*") {
            EXPECT_NE(d.error().text.find(" at line "), std::string::npos) << c.json << ": " << d.error().text;
        } else {
            EXPECT_EQ(d.error().text, c.text) << c.json;
        }
    }
}

TEST(CacheJsonString, DeepNestingIsRefusedWithoutRecursing) {
    std::string deep(200000, '[');
    auto d = decode(deep);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, DecodeError::Kind::NotJson);
    auto typed = decode(deep + std::string(200000, ']'));
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().kind, DecodeError::Kind::NotString);
}

TEST(CacheJsonString, EncodingRefusesTextThatIsNotUtf8) {
    auto bad = encode("a\xff");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid UTF-8 byte at index 1: 0xFF");
    auto cut = encode("a\xc3");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "incomplete UTF-8 string; last byte: 0xC3");
    EXPECT_FALSE(encode("\xed\xa0\x80"));  // an encoded surrogate
}

}  // namespace
