/*
 * Runs a JSON schema and a JSON document, both given as text, through the validator and compares
 * the complete result text. Further tests look at the error fields behind that text and at very
 * deep nesting. The two helpers, pattern search and JSON equality, are then called directly,
 * because their finer distinctions are hard to see through a validator result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "validation/json_same.hpp"
#include "validation/schema_pattern.hpp"
#include "validation/schema_validator.hpp"

namespace zelk {
namespace {

// One row holds both inputs as raw text, so parsing is under test as well. The expected text
// carries the verdict, the error count, the fields and the messages in a single comparison.
struct SchemaCase {
    const char* schema;
    const char* document;
    std::string text;  // result text
};

// Unusable parts of a schema impose nothing: text that is not JSON, a non-object schema, a type
// given as a list, a minLength of 3.0, a negative maxLength or a pattern that does not compile all
// let the document pass. A document that cannot be parsed is different: it is checked as null, so
// "{bad" fails an object type with "got null", and so does the overflowing 1e400 for a number.
TEST(SchemaValidator, Table) {
    // An integer must be written as one and fit a signed 64-bit value: 5.0 fails,
    // -9223372036854775808 passes and 9223372036854775808, one above the maximum, fails. String
    // keywords ignore other kinds, so the document 1 with minLength 2 gets only the type error. In
    // required, the 3 is skipped and just b and c are reported. The last row breaks four keywords
    // at once and fixes their order: type, length, pattern, enum.
    const std::vector<SchemaCase> cases = {
        {"not json", "[1,2]", "Validation passed"},
        {"[]", "1", "Validation passed"},
        {R"({"type":"integer"})", "5", "Validation passed"},
        {R"({"type":"integer"})", "5.0", "Validation failed with 1 error(s): root: Expected integer, got 5.0"},
        {R"({"type":"integer"})", "-9223372036854775808", "Validation passed"},
        {R"({"type":"integer"})", "9223372036854775808",
         "Validation failed with 1 error(s): root: Expected integer, got 9223372036854775808"},
        {R"({"type":"integer"})", "\"abc\"", "Validation failed with 1 error(s): root: Expected integer, got \"abc\""},
        {R"({"type":"number"})", "1e400", "Validation failed with 1 error(s): root: Expected number, got null"},
        {R"({"type":"number"})", "1.5", "Validation passed"},
        {R"({"type":"object"})", "{bad", "Validation failed with 1 error(s): root: Expected object, got null"},
        {R"({"type":"string"})", R"({"b":[1, 2.5, null],"a":"x y"})",
         R"(Validation failed with 1 error(s): root: Expected string, got {"a":"x y","b":[1,2.5,null]})"},
        {R"({"type":"boolean"})", "false", "Validation passed"},
        {R"({"type":"array"})", "{}", "Validation failed with 1 error(s): root: Expected array, got {}"},
        {R"({"type":"null"})", "1", "Validation passed"},
        {R"({"type":["string"]})", "1", "Validation passed"},
        {R"({"type":"string","minLength":2})", "1",
         "Validation failed with 1 error(s): root: Expected string, got 1"},
        {R"({"required":["a","b",3,"c"]})", R"({"a":1})",
         "Validation failed with 2 error(s): b: Field is required, c: Field is required"},
        {R"({"required":["a"]})", "[]", "Validation passed"},
        {R"({"minLength":3})", "\"h\u00e9\u00e9\"", "Validation passed"},
        {R"({"minLength":3})", "\"h\u00e9\"",
         "Validation failed with 1 error(s): root: String must be at least 3 characters"},
        {R"({"maxLength":2})", "\"abc\"", "Validation failed with 1 error(s): root: String must be at most 2 characters"},
        {R"({"minLength":3.0,"maxLength":-1})", "\"a\"", "Validation passed"},
        {R"({"pattern":"a"})", "\"ba\"", "Validation passed"},
        {R"({"pattern":"^a"})", "\"ba\"",
         "Validation failed with 1 error(s): root: String does not match required pattern"},
        {R"({"pattern":"("})", "\"x\"", "Validation passed"},
        {R"j({"pattern":"(?=a)"})j", "\"x\"", "Validation passed"},
        {R"({"pattern":"^\\d+$"})", "\"\u0661\u0662\"", "Validation passed"},
        {R"({"pattern":"^\\w+\\s\\w+$"})", "\"\u00e9t\u00e9\u3000caf\u00e9\"", "Validation passed"},
        {R"({"pattern":"^[\\d]+$"})", "\"\u0661x\"",
         "Validation failed with 1 error(s): root: String does not match required pattern"},
        {R"({"pattern":"a"})", "1", "Validation passed"},
        {R"({"enum":[1,"x"]})", "1.0", "Validation failed with 1 error(s): root: Value must be one of the allowed values"},
        {R"({"enum":[1,"x"]})", "\"x\"", "Validation passed"},
        {R"({"enum":[1,"x"]})", "1", "Validation passed"},
        {R"({"enum":[1.0]})", "1", "Validation failed with 1 error(s): root: Value must be one of the allowed values"},
        {R"({"enum":[-1]})", "-1", "Validation passed"},
        {R"({"enum":[{"a":[1,{"b":2}],"c":null}]})", R"({"c":null,"a":[1,{"b":2}]})", "Validation passed"},
        {R"({"enum":[{"a":1}]})", R"({"a":1.0})",
         "Validation failed with 1 error(s): root: Value must be one of the allowed values"},
        {R"({"enum":[]})", "null", "Validation failed with 1 error(s): root: Value must be one of the allowed values"},
        {R"({"type":"integer","minLength":1,"pattern":"z","enum":["q"]})", "\"\"",
         "Validation failed with 4 error(s): root: Expected integer, got \"\", root: String must be at least 1 "
         "characters, root: String does not match required pattern, root: Value must be one of the allowed values"},
    };
    for (const auto& c : cases) {
        // Names the schema and document of a failing row, since many rows share the same expected
        // text.
        SCOPED_TRACE(std::string(c.schema) + " / " + c.document);
        ZELKSchemaValidator v(std::string_view{c.schema});
        EXPECT_EQ(v.validate_json(c.document).text(), c.text);
    }
}

TEST(SchemaValidator, ErrorFieldsAndCodes) {
    // An empty object satisfies the type, leaving only the missing key. Its error carries the
    // key's name as the field instead of "root", and no value, as there is none to show.
    ZELKSchemaValidator v(std::string_view{R"({"type":"object","required":["id"]})"});
    auto r = v.validate_json("{}");
    ASSERT_EQ(r.errors().size(), 1u);
    EXPECT_EQ(r.errors()[0].field, "id");
    EXPECT_EQ(r.errors()[0].code, "REQUIRED");
    EXPECT_EQ(r.errors()[0].severity, ZELKValidationSeverity::Error);
    EXPECT_FALSE(r.errors()[0].value.has_value());
    EXPECT_EQ(v.validate_json("[]").errors()[0].code, "TYPE_MISMATCH");
}

TEST(SchemaValidator, DeepNestingIsNotADocument) {
    // 100000 levels are refused as a document and checked as null, which is neither a string nor
    // the single allowed value [[1]]; hence two errors.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    ZELKSchemaValidator v(std::string_view{R"({"type":"string","enum":[[[1]]]})"});
    EXPECT_EQ(v.validate_json(deep).text(),
              "Validation failed with 2 error(s): root: Expected string, got null, root: Value must be one of the "
              "allowed values");
    // 128 levels must still parse. Below, the unclosed brackets stand inside a string, where they
    // are text and not nesting.
    std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(parse_json_or_null(ok).is_array());
    EXPECT_TRUE(parse_json_or_null("[\"[[[[\"]").is_array());
}

TEST(SchemaPattern, UnicodeShorthandsAndBudget) {
    struct P {
        const char* pattern;
        const char* text;
        // Three outcomes: true for a match, false for none, and nullopt when the pattern cannot be
        // used at all.
        std::optional<bool> found;
    };
    // The byte escapes are UTF-8: an Arabic-Indic digit, a no-break space, Greek letters and é, so
    // the shorthands must work on characters beyond ASCII, inside brackets too. A leading ] and
    // [:alpha:] must survive the bracket handling, and an escaped backslash before d is not a
    // shorthand. The backreference and the nested repeat, 1000 times 1000 copies, give nullopt.
    const std::vector<P> cases = {
        {R"(\d)", "\xd9\xa1", true},
        {R"(^\D$)", "\xd9\xa1", false},
        {R"(^\s$)", "\xc2\xa0", true},
        {R"(^[\S]$)", "\xc2\xa0", false},
        {R"(^[^\s]$)", "x", true},
        {R"(^\w+$)", "\xce\xb1\xce\xb2_1", true},
        {R"(^\W$)", "\xce\xb1", false},
        {R"(^[\w-]+$)", "\xc3\xa9-x", true},
        {R"(^[]a]+$)", "]a", true},
        {R"(^[[:alpha:]\d]+$)", "a1", true},
        {R"(\\d)", "\\d", true},
        {R"((a)\1)", "aa", std::nullopt},
        {"a{1000}{1000}", "a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(schema_pattern::search(c.pattern, c.text), c.found) << c.pattern;
}

TEST(JsonSame, KindsMatter) {
    using nlohmann::json;
    // The library stores json(5) as signed but a parsed 5 as unsigned; the two must still be
    // equal.
    EXPECT_TRUE(json_same(json(5), json::parse("5")));
    // The library's own == would call these equal. Telling 1 from 1.0 is what makes the enum rows
    // in the table above fail.
    EXPECT_FALSE(json_same(json::parse("1"), json::parse("1.0")));
    EXPECT_FALSE(json_same(json::parse("[1]"), json::parse("[1,1]")));
    EXPECT_FALSE(json_same(json::parse(R"({"a":1})"), json::parse(R"({"b":1})")));
    // Floats are compared by value, so the sign of zero makes no difference.
    EXPECT_TRUE(json_same(json::parse("-0.0"), json::parse("0.0")));
}

}  // namespace
}  // namespace zelk
