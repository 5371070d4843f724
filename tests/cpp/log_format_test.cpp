/*
 * Checks the way from a log record to a printed line, and the sampling that decides whether an
 * event is logged at all. A record is turned into an entry by make_entry, and the entry is then
 * printed as a text line or as JSON. The records share one fixed time, so whole lines can be
 * compared. Sampling is tested first as pure functions of rate and draw, then with real random
 * draws.
 */
#include <gtest/gtest.h>

#include "log/log_format.hpp"
#include "log/sampling.hpp"

namespace zelk {
namespace {

using namespace std::chrono;

// The extra 999 microseconds show that times are cut to milliseconds, not rounded: the text ends
// in .007, not .008.
const clock::SystemTime kAt{seconds(1'700'000'000) + milliseconds(7) + microseconds(999)};

// An empty context becomes a null pointer, the same form a thread without context entries yields.
LogRecord record(ZELKLogLevel level, std::string target, std::string message,
                 ZELKLogContext::Map context = {}) {
    return LogRecord{level, std::move(target), std::move(message), kAt,
                     context.empty() ? nullptr : std::make_shared<const ZELKLogContext::Map>(std::move(context))};
}

TEST(LogFormatTest, Timestamps) {
    EXPECT_EQ(timestamp_text(kAt), "1700000000.007Z");
    EXPECT_EQ(timestamp_text(clock::SystemTime{seconds(5)}), "5.000Z");
    // Times before the epoch print as zero instead of a negative number.
    EXPECT_EQ(timestamp_text(clock::SystemTime{milliseconds(-1)}), "0.000Z");
}

TEST(LogFormatTest, TextLines) {
    struct Case {
        LogRecord rec;
        bool color;
        std::string line;
    };
    // Level names are padded to five characters, and the event is the target unless the context
    // names one. Only trace_id and span_id get a column ahead of the message, which is left out
    // when both are absent. Other entries, parent_span_id included, follow the message in key
    // order.
    const Case cases[] = {
        {record(ZELKLogLevel::Info, "worker", "hello"), true,
         "\U0001F7E9 | 1700000000.007Z | INFO  | worker | event=worker | \"hello\" | event=\"worker\""},
        {record(ZELKLogLevel::Error, "db", "x"), true,
         "\U0001F7E5 | 1700000000.007Z | ERROR | db | event=db | \"x\" | event=\"db\""},
        {record(ZELKLogLevel::Debug, "a", "b"), true,
         "\U0001F7E6 | 1700000000.007Z | DEBUG | a | event=a | \"b\" | event=\"a\""},
        {record(ZELKLogLevel::Warn, "w", "quote\" and\nline"), false,
         "1700000000.007Z | WARN  | w | event=w | \"quote\\\" and\\nline\" | event=\"w\""},
        {record(ZELKLogLevel::Warn, "api", "m",
                {{"trace_id", "t1"}, {"span_id", "s1"}, {"parent_span_id", "p0"}, {"user", "a\"b\x01"}}),
         false,
         "1700000000.007Z | WARN  | api | event=api | trace_id=\"t1\" span_id=\"s1\" | \"m\" | "
         "event=\"api\", parent_span_id=\"p0\", user=\"a\\\"b\\u0001\""},
        {record(ZELKLogLevel::Info, "api", "m", {{"span_id", "s1"}}), false,
         "1700000000.007Z | INFO  | api | event=api | span_id=\"s1\" | \"m\" | event=\"api\""},
        // A context entry named event replaces the event; one named level
        // changes the field but not the level column.
        {record(ZELKLogLevel::Info, "api", "m", {{"event", "login"}, {"level", "x"}}), false,
         "1700000000.007Z | INFO  | api | event=login | \"m\" | event=\"login\""},
    };
    for (const auto& c : cases) EXPECT_EQ(text_line(make_entry(c.rec), c.color), c.line);
}

TEST(LogFormatTest, JsonLines) {
    // The entry's message is already a quoted JSON string, and writing it as a JSON value quotes
    // it again. A tab thus becomes \t in the first pass and \\t in the second.
    EXPECT_EQ(json_line(make_entry(record(ZELKLogLevel::Info, "worker", "hello"))),
              R"({"event":"worker","level":"INFO","message":"\"hello\"","target":"worker","timestamp":"1700000000.007Z"})");
    EXPECT_EQ(json_line(make_entry(record(ZELKLogLevel::Error, "t", "caf\xC3\xA9\t",
                                          {{"trace_id", "t1"}, {"Z", "\x1f"}, {"level", "custom"}}))),
              "{\"Z\":\"\\u001f\",\"event\":\"t\",\"level\":\"custom\",\"message\":\"\\\"caf\xC3\xA9\\\\t\\\"\","
              "\"target\":\"t\",\"timestamp\":\"1700000000.007Z\",\"trace_id\":\"t1\"}");
    // Fields lacking the four record members get them from the record.
    LogEntry bare{"t", "\"m\"", "1.000Z", nlohmann::json::object(), ZELKLogLevel::Warn};
    EXPECT_EQ(json_line(bare), R"({"level":"WARN","message":"\"m\"","target":"t","timestamp":"1.000Z"})");
}

TEST(LogFormatTest, InvalidUtf8DoesNotLoseTheLine) {
    // The byte 0xFF never occurs in UTF-8, and nlohmann's dump throws on it by default. The line
    // must come out with U+FFFD in its place.
    auto line = json_line(make_entry(record(ZELKLogLevel::Info, "bad\xFF", "m")));
    EXPECT_NE(line.find("\"target\":\"bad\xEF\xBF\xBD\""), std::string::npos) << line;
}

TEST(LogSamplingTest, RatesByTarget) {
    const float nan = std::nanf("");
    struct Case {
        const char* target;
        float rate;
        float p;
    };
    // Some targets have a fixed probability that overrides the rate, even a NaN one: api_request
    // stays at 0.5 with rate 0. Names are case-sensitive, so "Error" follows the rate. For other
    // targets the rate is clamped to 0..1 and NaN counts as 0.
    const Case cases[] = {
        {"error", 0.0f, 1.0f},        {"cache_miss", nan, 1.0f},   {"warning", 1.0f, 0.8f},
        {"api_request", 0.0f, 0.5f},  {"database_query", 1.0f, 0.1f}, {"cache_hit", 1.0f, 0.05f},
        {"Error", 0.0f, 0.0f},        {"other", nan, 0.0f},        {"other", -1.0f, 0.0f},
        {"other", 2.5f, 1.0f},        {"other", 0.3f, 0.3f},
    };
    for (const auto& c : cases) EXPECT_EQ(keep_probability(c.target, c.rate), c.p) << c.target << " " << c.rate;
    // Only the top 24 bits of a draw count.
    EXPECT_TRUE(draw_keeps(((1u << 23) - 1) << 8 | 0xFF, 0.5f));
    // Shifted right by 8 this draw is 2^23, exactly half of 2^24. It is dropped, so a draw must
    // lie strictly below the probability.
    EXPECT_FALSE(draw_keeps(1u << 31, 0.5f));
    EXPECT_TRUE(draw_keeps(0, 0.05f));
    EXPECT_FALSE(draw_keeps(0xFFFFFFFFu, 0.99f));
}

TEST(LogSamplingTest, DecisionsFollowTheRates) {
    EXPECT_TRUE(should_log_event("error", 0.0f));
    int kept = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        kept += should_log_event("warning", 0.0f);
        EXPECT_FALSE(should_log_event("other", 0.0f));
        EXPECT_TRUE(should_log_event("other", 1.0f));
    }
    // For 20000 draws at 0.8 the standard deviation is about 0.003, so a margin of 0.03
    // practically never fails by chance.
    EXPECT_NEAR(kept / double(n), 0.8, 0.03);
}

}  // namespace
}  // namespace zelk
