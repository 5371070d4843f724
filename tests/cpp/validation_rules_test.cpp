/*
 * Runs the validation rules through their common base type, one table row per rule and value. A
 * row says whether the value passes or which error code, and at times which message, it must give;
 * one loop then checks the error's other fields, which are alike for every rule. A second table
 * pins the name each rule reports. A new rule needs rows in both tables to be covered.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "validation/rules.hpp"

namespace zelk {
namespace {

// The message is optional: a row that expects a code but leaves the message null has only its code
// and the common fields checked.
struct Case {
    std::shared_ptr<const ZELKValidationRule> rule;
    std::string value;
    const char* code;  // nullptr: passes
    const char* message = nullptr;
};

// Builds a rule of type R as a pointer to the base, so that rules of different types fit in one
// table. Arguments are taken by value, so a string literal arrives as a const char pointer.
template <class R, class... A>
std::shared_ptr<const ZELKValidationRule> r(A... a) {
    return std::make_shared<const R>(a...);
}

TEST(ValidationRules, Table) {
    const std::vector<Case> cases = {
        // integers: optional sign, ASCII digits, i64; anything else passes
        {r<RangeRule>(1, 10), "abc", nullptr},
        {r<RangeRule>(1, 10), "+7", nullptr},
        {r<RangeRule>(1, 10), "11", "RANGE", "Value must be between 1 and 10"},
        {r<RangeRule>(-5, -1), "0", "RANGE", "Value must be between -5 and -1"},
        {r<RangeRule>(1, 10), "12345678901234567890", nullptr},
        {r<RangeRule>(1, 10), " 11", nullptr},
        {r<RangeRule>(1, 10), "\xd9\xa1\xd9\xa1", nullptr},  // Arabic-Indic 11 is not an integer here
        {r<RangeRule>(10, 1), "5", "RANGE"},
        {r<MaxValueRule>(5), "6", "MAX_VALUE", "Value must be at most 5"},
        {r<MaxValueRule>(5), "-9223372036854775808", nullptr},
        {r<MinValueRule>(-3), "-4", "MIN_VALUE", "Value must be at least -3"},
        {r<MinValueRule>(-3), "-3", nullptr},
        // lengths count code points
        {r<MinLengthRule>(5), "h\xc3\xa9llo", nullptr},
        {r<MaxLengthRule>(5), "h\xc3\xa9llo", nullptr},
        {r<MaxLengthRule>(4), "h\xc3\xa9llo", "MAX_LENGTH", "Value must be at most 4 characters"},
        {r<MinLengthRule>(3), "ab", "MIN_LENGTH", "Value must be at least 3 characters"},
        // not empty trims Unicode white space
        {r<NotEmptyRule>(), " \t\xe3\x80\x80\xc2\xa0", "NOT_EMPTY", "Value cannot be empty"},
        {r<NotEmptyRule>(), " x ", nullptr},
        // contains: empty passes everything, byte-exact
        {r<ContainsRule>(""), "", nullptr},
        {r<ContainsRule>("Ab"), "xaby", "CONTAINS", "Value must contain 'Ab'"},
        {r<ContainsRule>("Ab"), "xAby", nullptr},
        // numeric: Unicode digits, no exponent, sign or bare point
        {r<NumericRule>(), "-3.14", nullptr},
        {r<NumericRule>(), "42", nullptr},
        {r<NumericRule>(), "\xd9\xa4\xd9\xa2", nullptr},
        {r<NumericRule>(), "1e5", "NUMERIC", "Value must be a valid number"},
        {r<NumericRule>(), "+1", "NUMERIC"},
        {r<NumericRule>(), ".5", "NUMERIC"},
        {r<NumericRule>(), "1.", "NUMERIC"},
        {r<NumericRule>(), "42\n", "NUMERIC"},
        // base64 and alphanumeric
        {r<Base64Rule>(), "", nullptr},
        {r<Base64Rule>(), "aGk=", nullptr},
        {r<Base64Rule>(), "aGk===", "BASE64", "Invalid Base64 format"},
        {r<AlphanumericRule>(), "", "ALPHANUMERIC", "Value must contain only alphanumeric characters"},
        {r<AlphanumericRule>(), "abc123", nullptr},
        {r<AlphanumericRule>(), "ab\xc3\xa9", "ALPHANUMERIC"},
        // uuid
        {r<UuidRule>(), "123E4567-E89B-12D3-A456-426614174000", nullptr},
        {r<UuidRule>(), "{123e4567-e89b-12d3-a456-426614174000}", "UUID", "Invalid UUID format"},
        {r<UuidRule>(), "123e4567e89b-12d3-a456-426614174000", "UUID"},
        // email
        {r<EmailRule>(), "a.b+c@example.co", nullptr},
        {r<EmailRule>(), "a@b.c", "EMAIL", "Invalid email format"},
        {r<EmailRule>(), "a@example.com\n", "EMAIL"},
        // ip address: expression, then octet range on ASCII parts
        {r<IpAddressRule>(), "256.1.1.1", "IP_ADDRESS_RANGE", "IP address octet out of range"},
        {r<IpAddressRule>(), "1.2.3", "IP_ADDRESS", "Invalid IP address format"},
        {r<IpAddressRule>(), "01.002.3.4", nullptr},
        {r<IpAddressRule>(), "255.255.255.255", nullptr},
        {r<IpAddressRule>(), "1.2.3.999", "IP_ADDRESS_RANGE"},
        {r<IpAddressRule>(), "\xd9\xa9\xd9\xa9\xd9\xa9.1.1.1", nullptr},  // non-ASCII part skipped
        {r<IpAddressRule>(), "1.2.3.4.", "IP_ADDRESS"},
        // url
        {r<UrlRule>(), "https://example.com/x?y#z", nullptr},
        {r<UrlRule>(), "example.com", "URL", "Invalid URL format"},
    };
    for (const auto& c : cases) {
        // All rows share the assertions below, so the trace is what tells which rule and value
        // failed.
        SCOPED_TRACE(std::string(c.rule->name()) + " <" + c.value + ">");
        auto e = c.rule->validate(c.value);
        if (!c.code) {
            // The streamed message is evaluated only when the check fails, that is when an error
            // exists, so a passing row never dereferences an empty result.
            EXPECT_FALSE(e.has_value()) << e->message;
            continue;
        }
        // This must be an ASSERT, because the lines below dereference the error. It ends the whole
        // test, so later rows do not run after such a failure.
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->code, c.code);
        // The rules know no field name of their own, so the error carries the fixed word "value".
        EXPECT_EQ(e->field, "value");
        EXPECT_EQ(e->severity, ZELKValidationSeverity::Error);
        // The error does not carry the rejected input, even though the rule had it at hand.
        EXPECT_FALSE(e->value.has_value());
        // Rows that repeat a code mostly leave the message out: "1e5" checks the text for NUMERIC,
        // "+1" only the code.
        if (c.message) {
            EXPECT_EQ(e->message, c.message);
        }
    }
}

TEST(ValidationRules, Names) {
    // The name is the type's name without the ending Rule. The constructor arguments serve only to
    // build the objects; the expected names hold none of them.
    const std::vector<std::pair<std::shared_ptr<const ZELKValidationRule>, const char*>> names = {
        {r<UrlRule>(), "Url"},           {r<UuidRule>(), "Uuid"},
        {r<EmailRule>(), "Email"},       {r<RangeRule>(0, 1), "Range"},
        {r<Base64Rule>(), "Base64"},     {r<NumericRule>(), "Numeric"},
        {r<ContainsRule>("x"), "Contains"}, {r<MaxValueRule>(1), "MaxValue"},
        {r<MinValueRule>(1), "MinValue"}, {r<NotEmptyRule>(), "NotEmpty"},
        {r<IpAddressRule>(), "IpAddress"}, {r<MaxLengthRule>(1), "MaxLength"},
        {r<MinLengthRule>(1), "MinLength"}, {r<AlphanumericRule>(), "Alphanumeric"},
    };
    for (const auto& [rule, name] : names) EXPECT_EQ(rule->name(), name);
}

}  // namespace
}  // namespace zelk
