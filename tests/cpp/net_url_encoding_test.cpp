/*
 * Checks the two encoders against each other on the same bytes: percent_encode for URLs, and the
 * form serializer behind append_form_field and form_body, which differs on the space, "~" and "*".
 */
#include "net/url_encoding.hpp"

#include <gtest/gtest.h>

namespace zelk::net {
namespace {

struct Case {
    std::string_view in;
    std::string_view url;   // percent_encode
    std::string_view form;  // form serializer
};

// The two encoders on the bytes where they part ways, and where they agree.
TEST(UrlEncodingTest, UrlAndFormEncodersTable) {
    const Case cases[] = {
        {"", "", ""},
        {"abcXYZ019", "abcXYZ019", "abcXYZ019"},
        {" ", "%20", "+"},
        {"~", "~", "%7E"},
        {"*", "%2A", "*"},
        {"-._", "-._", "-._"},
        {"&", "%26", "%26"},
        {"=", "%3D", "%3D"},
        {"+", "%2B", "%2B"},
        {"#?/:", "%23%3F%2F%3A", "%23%3F%2F%3A"},
        {"%", "%25", "%25"},
        {"\xc3\xa9", "%C3%A9", "%C3%A9"},  // é, byte by byte, upper-case digits
        {std::string_view("\0\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF"},
        {"a b&c=d~e", "a%20b%26c%3Dd~e", "a+b%26c%3Dd%7Ee"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percent_encode(c.in), c.url) << c.in;
        std::string form;
        // The input serves as both name and value, so one row checks both sides of the "=": a
        // space gives "+=+", and the empty input just "=".
        append_form_field(form, c.in, c.in);
        EXPECT_EQ(form, std::string(c.form) + "=" + std::string(c.form)) << c.in;
    }
}

TEST(UrlEncodingTest, FormBodyKeepsFieldOrderAndEmptyValues) {
    EXPECT_EQ(form_body({}), "");
    EXPECT_EQ(form_body({{"grant_type", "authorization_code"}, {"code", ""}, {"redirect_uri", "http://x/cb?a=1"}}),
              "grant_type=authorization_code&code=&redirect_uri=http%3A%2F%2Fx%2Fcb%3Fa%3D1");
    std::string out = "a=1";
    // The separator depends on `out` already holding something, not on the field: an empty name
    // and value still add "&=".
    append_form_field(out, "", "");
    EXPECT_EQ(out, "a=1&=");
}

}  // namespace
}  // namespace zelk::net
