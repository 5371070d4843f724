/*
 * Checks how logging settings are built and how per-thread log context behaves. Level names go
 * through two parsers that differ in how they upper-case. Settings come either from explicit
 * arguments or from string keys in a ZELKConfig, where a value that cannot be used falls back to a
 * default. The context test runs as one sequence on a single thread, so each step relies on what
 * the steps before it set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "config/config.hpp"
#include "log/log_config.hpp"
#include "log/log_context.hpp"

namespace zelk {
namespace {

// Compares field by field with EXPECT, so one run reports each field that differs instead of
// stopping at the first. A field added to ZELKLogConfig goes unchecked until it is added here too.
void expect_same(const ZELKLogConfig& a, const ZELKLogConfig& b) {
    EXPECT_EQ(a.level, b.level);
    EXPECT_EQ(a.console_enabled, b.console_enabled);
    EXPECT_EQ(a.file_enabled, b.file_enabled);
    EXPECT_EQ(a.sampling_default, b.sampling_default);
    EXPECT_EQ(a.file_name, b.file_name);
    EXPECT_EQ(a.json_format, b.json_format);
    EXPECT_EQ(a.rotate_when, b.rotate_when);
    EXPECT_EQ(a.max_bytes, b.max_bytes);
    EXPECT_EQ(a.color_blocks, b.color_blocks);
}

TEST(LogLevelTest, TextsAndNameParsing) {
    EXPECT_EQ(level_text(ZELKLogLevel::Debug), "DEBUG");
    EXPECT_EQ(level_text(ZELKLogLevel::Warn), "WARN");
    struct Case {
        const char* name;
        ZELKLogLevel unicode;  // create: full upper-casing
        ZELKLogLevel ascii;    // from_config: ASCII upper-casing
    };
    // Names are matched whole after upper-casing, without trimming: the trailing blank in the
    // fifth row makes the name unknown. Unknown and empty names give Info rather than an error.
    const Case cases[] = {
        {"debug", ZELKLogLevel::Debug, ZELKLogLevel::Debug},
        {"Warning", ZELKLogLevel::Warn, ZELKLogLevel::Warn},
        {"warn", ZELKLogLevel::Warn, ZELKLogLevel::Warn},
        {"ERROR", ZELKLogLevel::Error, ZELKLogLevel::Error},
        {"warn ", ZELKLogLevel::Info, ZELKLogLevel::Info},
        {"verbose", ZELKLogLevel::Info, ZELKLogLevel::Info},
        {"", ZELKLogLevel::Info, ZELKLogLevel::Info},
        // A dotless i upper-cases to I by the Unicode rules only.
        {"warn\xC4\xB1ng", ZELKLogLevel::Warn, ZELKLogLevel::Info},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_level_name(c.name), c.unicode) << c.name;
        EXPECT_EQ(parse_level_name_ascii(c.name), c.ascii) << c.name;
    }
}

TEST(LogConfigTest, BothDefaultSets) {
    auto d = ZELKLogConfig::default_config();
    EXPECT_TRUE(d.file_enabled);
    EXPECT_EQ(d.file_name, "zel.log");
    // 10485760 is 10 * 1024 * 1024, the same value that rejected log.max_bytes settings fall back
    // to.
    EXPECT_EQ(d.max_bytes, 10485760u);
    EXPECT_EQ(d.rotate_when, "size");
    // Sampling rate and rotation rule are not among these arguments, yet the result must still
    // hold usable values for them: 1.0 and "size".
    auto c = ZELKLogConfig::create("warning", false, false, "zelk.log", true, 7, false);
    EXPECT_EQ(c.level, ZELKLogLevel::Warn);
    EXPECT_FALSE(c.console_enabled);
    EXPECT_EQ(c.sampling_default, 1.0f);
    EXPECT_EQ(c.rotate_when, "size");
    EXPECT_TRUE(c.json_format);
    EXPECT_EQ(c.max_bytes, 7u);
    // A config with no keys set must lead to the same settings as default_config, so the two sets
    // of defaults have to be changed together.
    expect_same(ZELKLogConfig::from_config(ZELKConfig()), d);
}

TEST(LogConfigTest, FromConfigKeyRules) {
    struct Case {
        const char* key;
        const char* value;
        // A lambda without captures converts to a plain function pointer, so each row can carry a
        // check of just the field its key affects.
        void (*check)(const ZELKLogConfig&);
    };
    // Trimming depends on the key: numbers and switches ignore blanks around them, while level,
    // file name and file format are taken as written. Sampling rates are clamped to 0..1, so 1.5
    // gives 1 and -inf gives 0, but NaN passes through. For log.max_bytes zero, negative numbers
    // and 18446744073709551616, one more than 64 bits can hold, give the default. An unknown
    // switch word such as "maybe" leaves the default in place.
    const Case cases[] = {
        {"log.level", "warning", [](const ZELKLogConfig& c) { EXPECT_EQ(c.level, ZELKLogLevel::Warn); }},
        {"log.level", "Warning", [](const ZELKLogConfig& c) { EXPECT_EQ(c.level, ZELKLogLevel::Warn); }},
        {"log.level", "warn ", [](const ZELKLogConfig& c) { EXPECT_EQ(c.level, ZELKLogLevel::Info); }},
        {"log.level", "fatal", [](const ZELKLogConfig& c) { EXPECT_EQ(c.level, ZELKLogLevel::Info); }},
        {"log.sampling_default", "1.5", [](const ZELKLogConfig& c) { EXPECT_EQ(c.sampling_default, 1.0f); }},
        {"log.sampling_default", "-3", [](const ZELKLogConfig& c) { EXPECT_EQ(c.sampling_default, 0.0f); }},
        {"log.sampling_default", " 0.25 ", [](const ZELKLogConfig& c) { EXPECT_EQ(c.sampling_default, 0.25f); }},
        {"log.sampling_default", "+0.1", [](const ZELKLogConfig& c) { EXPECT_EQ(c.sampling_default, 0.1f); }},
        {"log.sampling_default", "abc", [](const ZELKLogConfig& c) { EXPECT_EQ(c.sampling_default, 1.0f); }},
        {"log.sampling_default", "NaN", [](const ZELKLogConfig& c) { EXPECT_TRUE(std::isnan(c.sampling_default)); }},
        {"log.sampling_default", "-inf", [](const ZELKLogConfig& c) { EXPECT_EQ(c.sampling_default, 0.0f); }},
        {"log.file_name", "app.log", [](const ZELKLogConfig& c) { EXPECT_EQ(c.file_name, "app.log"); }},
        {"log.file_name", " a ", [](const ZELKLogConfig& c) { EXPECT_EQ(c.file_name, " a "); }},
        {"log.file_name", "", [](const ZELKLogConfig& c) { EXPECT_EQ(c.file_name, "zel.log"); }},
        {"log.file_format", "JSON", [](const ZELKLogConfig& c) { EXPECT_TRUE(c.json_format); }},
        {"log.file_format", " json", [](const ZELKLogConfig& c) { EXPECT_FALSE(c.json_format); }},
        {"log.file_format", "text", [](const ZELKLogConfig& c) { EXPECT_FALSE(c.json_format); }},
        {"log.rotate_when", "daily", [](const ZELKLogConfig& c) { EXPECT_EQ(c.rotate_when, "daily"); }},
        {"log.rotate_when", "", [](const ZELKLogConfig& c) { EXPECT_EQ(c.rotate_when, "size"); }},
        {"log.max_bytes", "0", [](const ZELKLogConfig& c) { EXPECT_EQ(c.max_bytes, 10485760u); }},
        {"log.max_bytes", "+2048", [](const ZELKLogConfig& c) { EXPECT_EQ(c.max_bytes, 2048u); }},
        {"log.max_bytes", " 4096 ", [](const ZELKLogConfig& c) { EXPECT_EQ(c.max_bytes, 4096u); }},
        {"log.max_bytes", "-5", [](const ZELKLogConfig& c) { EXPECT_EQ(c.max_bytes, 10485760u); }},
        {"log.max_bytes", "18446744073709551616", [](const ZELKLogConfig& c) { EXPECT_EQ(c.max_bytes, 10485760u); }},
        {"log.file_enabled", "off", [](const ZELKLogConfig& c) { EXPECT_FALSE(c.file_enabled); }},
        {"log.file_enabled", "maybe", [](const ZELKLogConfig& c) { EXPECT_TRUE(c.file_enabled); }},
        {"log.console_enabled", " NO ", [](const ZELKLogConfig& c) { EXPECT_FALSE(c.console_enabled); }},
        {"log.color_blocks", "0", [](const ZELKLogConfig& c) { EXPECT_FALSE(c.color_blocks); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // A fresh config for each row keeps a key set by one row from affecting the next.
        ZELKConfig config;
        config.set(c.key, c.value);
        c.check(ZELKLogConfig::from_config(config));
    }
}

TEST(LogContextTest, PerThreadMap) {
    EXPECT_EQ(ZELKLogContext::get("trace_id"), std::nullopt);
    // With nothing set on this thread the snapshot is a null pointer, not an empty map, so callers
    // have to test it before use.
    EXPECT_EQ(ZELKLogContext::snapshot(), nullptr);
    ZELKLogContext::set("trace_id", "t1");
    // The snapshot stays valid across the next set, which therefore has to leave the map held here
    // untouched.
    auto before = ZELKLogContext::snapshot();
    ZELKLogContext::set("trace_id", "t2");
    EXPECT_EQ(ZELKLogContext::get("trace_id"), "t2");
    // A snapshot taken earlier is not changed by later writes.
    EXPECT_EQ(before->at("trace_id"), "t1");
    // The map still holds t2 on this thread, so finding nothing on the new one shows that threads
    // neither share nor inherit entries.
    std::thread([] { EXPECT_EQ(ZELKLogContext::get("trace_id"), std::nullopt); }).join();
    // Also leaves the thread empty for tests that run on it later.
    ZELKLogContext::clear();
    EXPECT_EQ(ZELKLogContext::get("trace_id"), std::nullopt);
}

}  // namespace
}  // namespace zelk
