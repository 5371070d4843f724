/*
 * Pins down the exact wording and kind of every error the factories build, then of the errors
 * converted from errno values, std::error_code, AMQP and Redis messages and JSON exceptions, and
 * last the debug form. Most checks compare whole strings, so one changed character in a message
 * fails a test. The JSON cases take real exceptions from nlohmann::json, so their expected text
 * rests on the library's wording as well as on the converter. The tests share no state and can run
 * in any order.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>

#include "core/json_error.hpp"

namespace zelk {
namespace {

using K = ZELKError::Kind;

struct DisplayCase {
    ZELKError error;
    std::string text;
};

TEST(ZELKErrorTest, DisplayTextOfEveryVariant) {
    // The order of the rows matters: row i must hold the kind whose numeric value is i, so a new
    // kind needs its row at the matching place.
    const std::vector<DisplayCase> cases = {
        {ZELKError::io("x"), "IO error: x"},
        {ZELKError::serde("x"), "Serialization error: x"},
        {ZELKError::config("x"), "Configuration error: x"},
        {ZELKError::hook("x"), "Hook error: x"},
        {ZELKError::prometheus("x"), "Prometheus error: x"},
        {ZELKError::service_mesh("x"), "Service mesh error: x"},
        {ZELKError::invalid_state("x"), "Invalid state: x"},
        {ZELKError::invalid_input("x"), "Invalid input: x"},
        {ZELKError::security_violation("x"), "Security violation: x"},
        {ZELKError::device_not_found("d1"), "Device not found: d1"},
        {ZELKError::device_allocation_failed("d1", "busy"), "Device allocation failed for d1: busy"},
        {ZELKError::allocation_not_found("a1"), "Allocation not found: a1"},
        {ZELKError::module_not_found("cache"), "Module not found: cache"},
        {ZELKError::module_init_failed("m", "r"), "Module initialization failed for m: r"},
        {ZELKError::module_start_failed("m", "r"), "Module start failed for m: r"},
        {ZELKError::module_shutdown_failed("m", "r"), "Module shutdown failed for m: r"},
        {ZELKError::circular_dependency({"a", "b", "c"}), "Circular dependency detected: a -> b -> c"},
        {ZELKError::missing_dependency("api", "db"), "Module api depends on missing module: db"},
        {ZELKError::other("just this"), "just this"},
        {ZELKError::external("x"), "External error: x"},
        {ZELKError::pool("x"), "Pool error: x"},
        {ZELKError::device("x"), "Device error: x"},
        {ZELKError::redis("x"), "Redis error: x"},
        {ZELKError::http_client("x"), "HTTP client error: x"},
        {ZELKError::toml("x"), "TOML error: x"},
        {ZELKError::yaml("x"), "YAML error: x"},
        {ZELKError::queue("x"), "Queue error: x"},
        {ZELKError::frame("x"), "Frame error: x"},
        {ZELKError::database("x"), "Database error: x"},
    };
    // Stops the test on a wrong row count; with the index check below, equal counts mean that each
    // value from 0 up has its row.
    ASSERT_EQ(cases.size(), static_cast<std::size_t>(ZELKError::kKindCount));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // For example, io is row 0 and circular_dependency row 16, so swapping two enumerators
        // fails at both rows.
        EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i) << "tag order at " << i;
        EXPECT_EQ(cases[i].error.display(), cases[i].text);
        EXPECT_EQ(cases[i].error.info().kind, cases[i].error.kind());
    }
}

TEST(ZELKErrorTest, CircularDependencyJoins) {
    EXPECT_EQ(ZELKError::circular_dependency({"a"}).display(), "Circular dependency detected: a");
    // An empty list keeps the prefix with its trailing space, and a repeated name below is joined
    // like any other.
    EXPECT_EQ(ZELKError::circular_dependency({}).display(), "Circular dependency detected: ");
    EXPECT_EQ(ZELKError::circular_dependency({"a", "a"}).display(), "Circular dependency detected: a -> a");
}

TEST(ZELKErrorTest, ValuesStandUnchanged) {
    // This kind adds no prefix, so an empty message displays as nothing at all.
    EXPECT_EQ(ZELKError::other("").display(), "");
    // Braces, quotes and the newline come out raw: display neither formats nor escapes the
    // message, unlike debug.
    EXPECT_EQ(ZELKError::config("{} \"q\"\nline").display(), "Configuration error: {} \"q\"\nline");
    EXPECT_EQ(ZELKError::device_allocation_failed("{device_id}", "{reason}").display(),
              "Device allocation failed for {device_id}: {reason}");
}

TEST(ZELKErrorTest, IoConversionCarriesOsText) {
    ZELKError e = ZELKError::from_errno(ENOENT);
    EXPECT_EQ(e.kind(), K::Io);
    EXPECT_EQ(e.display(), "IO error: I/O operation failed: No such file or directory (os error 2)");
    // The field holds the message without the "IO error: " that display puts before it.
    EXPECT_EQ(ZELKError::from_io(std::error_code(EACCES, std::system_category())).field(0),
              "I/O operation failed: Permission denied (os error 13)");
    // The bare OS part, without the "I/O operation failed: " that the conversions add.
    EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
}

TEST(ZELKErrorTest, AmqpAndRedisConversions) {
    // AMQP errors become Other, which displays without a prefix, so "RabbitMQ error: " has to be
    // part of the stored message.
    ZELKError amqp = ZELKError::from_amqp("channel closed");
    EXPECT_EQ(amqp.kind(), K::Other);
    EXPECT_EQ(amqp.display(), "RabbitMQ error: channel closed");
    ZELKError redis = ZELKError::from_redis("Connection refused");
    EXPECT_EQ(redis.kind(), K::RedisError);
    EXPECT_EQ(redis.display(), "Redis error: Connection refused");
}

std::string parse_error_text(const std::string& doc) {
    try {
        auto parsed = nlohmann::json::parse(doc);
        (void)parsed;
    } catch (const nlohmann::json::exception& e) {
        return json_error_text(e);
    }
    // A document that parses after all gives a text no case expects, so it fails the comparison.
    return "parsed";
}

TEST(ZELKErrorTest, JsonParseErrorsEndWithLineAndColumn) {
    struct Case {
        std::string doc;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"", "unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
        {"{\"a\": 1,}", "unexpected '}'; expected string literal at line 1 column 9"},
        {"[1,\n  x]", "invalid literal at line 2 column 3"},
        {"{\"a\" 1}", "unexpected number literal; expected ':' at line 1 column 6"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error_text(c.doc), c.text) << c.doc;
}

TEST(ZELKErrorTest, JsonErrorBecomesSerdeUnchanged) {
    try {
        auto parsed = nlohmann::json::parse("[1,");
        (void)parsed;
        FAIL();
    } catch (const nlohmann::json::exception& e) {
        ZELKError err = from_json_error(e);
        EXPECT_EQ(err.kind(), K::Serde);
        EXPECT_EQ(err.display(), "Serialization error: " + json_error_text(e));
        // The library opens its what() text with a bracketed exception name and id, which must not
        // reach the user.
        EXPECT_EQ(err.display().find("[json.exception"), std::string::npos);
    }
    try {
        // A number has no keys, so at() throws a type error; having no place in a document, its
        // text ends without line and column.
        auto v = nlohmann::json(1).at("k");
        (void)v;
        FAIL();
    } catch (const nlohmann::json::exception& e) {
        EXPECT_EQ(json_error_text(e), "cannot use at() with number");
    }
}

TEST(ZELKErrorTest, DebugForms) {
    EXPECT_EQ(ZELKError::io("x").debug(), "Io(\"x\")");
    EXPECT_EQ(ZELKError::missing_dependency("a", "b").debug(),
              "MissingDependency { module_name: \"a\", dependency: \"b\" }");
    EXPECT_EQ(ZELKError::device_not_found("d").debug(), "DeviceNotFound { device_id: \"d\" }");
    EXPECT_EQ(ZELKError::circular_dependency({"a", "b"}).debug(), "CircularDependency { modules: [\"a\", \"b\"] }");
    EXPECT_EQ(ZELKError::circular_dependency({}).debug(), "CircularDependency { modules: [] }");
    // The input holds a quote, a backslash followed by n, and a real newline; escaping the
    // backslash too keeps the last two apart in the output.
    EXPECT_EQ(ZELKError::other("q\"b\\n\n").debug(), "Other(\"q\\\"b\\\\n\\n\")");
}

}  // namespace
}  // namespace zelk
