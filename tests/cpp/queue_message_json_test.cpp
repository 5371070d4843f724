// The message record's JSON form: the writer byte for byte, the reader's
// accepted forms and its exact error texts with their positions.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "core/clock.hpp"
#include "queue/message_json.hpp"

namespace zelk {
namespace {

// Pins down the JSON form of a queue message by comparing exact output, accepted input and exact
// error texts. One fixed example message and its text serve as the base that the writer tests
// alter; the helper written() turns a message into text, and read_error() turns a text into its
// bare error. Reader tests feed hand-written texts and compare either the whole message or the
// error with its line and column. The last test sends random messages through writer and reader
// and expects them back unchanged. Tests that need a known time hold a fake clock while the
// message is created.
constexpr const char* kExampleId = "3b1f6c52-8a4e-4d0b-9c7e-2f5a1d9e6b40";
// The payload is an array of byte values, not a string: 'h' is 104 and 'i' is 105.
constexpr const char* kExampleJson =
    R"({"id":"3b1f6c52-8a4e-4d0b-9c7e-2f5a1d9e6b40","payload":[104,105],"headers":{},)"
    R"("timestamp":{"secs_since_epoch":1700000000,"nanos_since_epoch":250000000},"retry_count":0,"max_retries":3})";

// The fake clock has to exist before create, which takes the time from it: 1,700,000,000 s plus
// 250 ms gives the 250000000 nanoseconds in the expected text.
ZELKQueueMessage example() {
    clock::FakeClock fake;  // 1,700,000,000 s
    fake.advance(std::chrono::milliseconds(250));
    ZELKQueueMessage m = ZELKQueueMessage::create({'h', 'i'});
    // Replaces the fresh id, which differs on each call and could not be matched against a fixed
    // text.
    m.id = kExampleId;
    return m;
}

// A writer error is reported as a test failure and yields an empty string, so the caller goes on
// to its own comparison.
std::string written(const ZELKQueueMessage& m) {
    auto r = message_to_json(m);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? *r : std::string();
}

// The reader's error text without the "Serialization error: " of the display.
std::string read_error(std::string_view text) {
    auto r = message_from_json(text);
    // No error text looks like this, so a text accepted by mistake shows up clearly in a table
    // test. The nesting test uses it as its sign of success.
    if (r) return "<accepted>";
    EXPECT_EQ(r.error().kind(), ZELKError::Kind::Serde);
    // field(0) is the bare message; display() would put the prefix in front of it.
    return r.error().field(0);
}

TEST(QueueMessage, NewHasFreshIdNowAndDefaultCounts) {
    clock::FakeClock fake;
    ZELKQueueMessage a = ZELKQueueMessage::create({1, 2, 3});
    ZELKQueueMessage b = ZELKQueueMessage::create({});
    // The fake clock stands still between the two calls, so the ids cannot owe their difference to
    // the time.
    EXPECT_NE(a.id, b.id);
    // 36 characters are 32 hex digits and four hyphens, the usual text form of a UUID.
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_EQ(a.payload, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(a.headers.empty());
    EXPECT_EQ(a.timestamp, (QueueTimestamp{1'700'000'000, 0}));
    EXPECT_EQ(a.retry_count, 0u);
    EXPECT_EQ(a.max_retries, 3u);
    ZELKQueueMessage copy = a;
    EXPECT_EQ(copy, a);
}

TEST(QueueMessage, TimestampsBeforeTheEpochKeepNanosInRange) {
    using std::chrono::nanoseconds;
    // Nanoseconds count forward from the second, so seconds round down: one nanosecond before the
    // epoch is second -1 plus 999,999,999.
    EXPECT_EQ(QueueTimestamp::from_system(clock::SystemTime(nanoseconds(-1))), (QueueTimestamp{-1, 999'999'999}));
    // -1.5 s becomes -2 s plus 0.5 s. Rounding towards zero would give -1 s and a negative
    // remainder, which the unsigned nanoseconds cannot hold.
    EXPECT_EQ(QueueTimestamp::from_unix_millis(-1500), (QueueTimestamp{-2, 500'000'000}));
    EXPECT_EQ(QueueTimestamp::from_unix_millis(1'700'000'000'123), (QueueTimestamp{1'700'000'000, 123'000'000}));
}

// Comparing the whole text also fixes the order of the members and the absence of spaces.
TEST(QueueMessageJson, WritesTheWorkedExampleByteForByte) { EXPECT_EQ(written(example()), kExampleJson); }

TEST(QueueMessageJson, WriterEscapesExactlyTheJsonSpecials) {
    // Each raw text is used as the id, as a header name and as a header value, so one row checks
    // the escaping in all three places.
    struct Case {
        // Adjacent literals such as "a\xff" "b" are deliberate: a hex escape takes as many hex
        // digits as follow, so it would swallow the b.
        std::string raw, escaped;
    } cases[] = {
        {"\"", R"(\")"},
        {"\\", R"(\\)"},
        {"/", "/"},
        {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
        {std::string("\0", 1), R"(\u0000)"},
        {"\x01\x0b\x0e\x1f", R"(\u0001\u000b\u000e\u001f)"},
        {"\x7f", "\x7f"},                          // DEL stays raw
        {"é😀\u2028", "é😀\u2028"},                // non-ASCII stays raw
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},        // invalid UTF-8 from C++: U+FFFD
        {"\xc3", "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        ZELKQueueMessage m = example();
        m.id = c.raw;
        m.headers = {{c.raw, c.raw}};
        std::string expected = std::string(kExampleJson);
        // The id is replaced first, while it still has its known text.
        expected.replace(expected.find(kExampleId), std::string_view(kExampleId).size(), c.escaped);
        // The first {} in the example is the empty headers object, and none of the escaped ids
        // puts another in front of it.
        expected.replace(expected.find("{}"), 2, "{\"" + c.escaped + "\":\"" + c.escaped + "\"}");
        EXPECT_EQ(written(m), expected) << c.escaped;
    }
    // Every control character below U+0020 has an escape.
    for (int ch = 0; ch < 0x20; ++ch) {
        ZELKQueueMessage m = example();
        // The count and character form keeps the NUL byte when ch is 0; a C string would end there
        // and give an empty id.
        m.id = std::string(1, static_cast<char>(ch));
        std::string w = written(m);
        // The raw byte must be absent from the whole output, whichever kind of escape was chosen
        // for it.
        EXPECT_EQ(w.find(static_cast<char>(ch)), std::string::npos) << ch;
        // Reading the text back shows that the escape stands for the same character, which the
        // search above does not prove.
        auto back = message_from_json(w);
        ASSERT_TRUE(back.has_value()) << ch;
        EXPECT_EQ(back->id, m.id);
    }
}

TEST(QueueMessageJson, WriterFieldsAndItsOnlyFailure) {
    ZELKQueueMessage m = example();
    m.payload = {};
    // Given as b, a but expected as a, b: the headers live in a sorted map, so the output does not
    // depend on insertion order.
    m.headers = {{"b", "2"}, {"a", "1"}};
    // The largest 32-bit value must come out unsigned; printed as a signed number it would be -1.
    m.retry_count = 4294967295u;
    m.max_retries = 0;
    // Second 0 can still be written; the step to second -1 below is what makes the writer refuse.
    m.timestamp = {0, 999'999'999};
    EXPECT_EQ(written(m), R"({"id":")" + std::string(kExampleId) +
                              R"(","payload":[],"headers":{"a":"1","b":"2"},"timestamp":{"secs_since_epoch":0,)"
                              R"("nanos_since_epoch":999999999},"retry_count":4294967295,"max_retries":0})");
    // This is one nanosecond before the epoch. The reader takes seconds as u64, so a negative
    // count has no form it would accept.
    m.timestamp = {-1, 999'999'999};
    auto r = message_to_json(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Serialization error: timestamp must be later than the Unix epoch");
    // Text already in the buffer shows whether a failed append leaves anything behind. A caller
    // may go on using the buffer after an error, because no half-written record is in it.
    std::string out = "kept";
    EXPECT_FALSE(append_message_json(out, m).has_value());
    EXPECT_EQ(out, "kept");
}

// Header names from C++ (or a Kafka record) may be any bytes; each invalid
// sequence is written as U+FFFD. Names that meet after that would come back
// as one header, so that message is refused instead of losing one.
TEST(QueueMessageJson, HeaderNamesThatBecomeEqualAreRefusedOthersRoundTrip) {
    // The three bytes are U+FFFD in UTF-8.
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        // The map compares raw bytes, so "a\xff" and "a\xfe" are two entries here. Both are
        // written as "a" plus U+FFFD, and a reader would keep one of them.
        std::map<std::string, std::string> headers;
        // An empty map can mark refusal because no accepted row has empty headers. Where names are
        // expected back, they are the replaced ones: "a\xff\xfe" yields two U+FFFD and "a\xff"
        // one, so those two stay apart.
        std::map<std::string, std::string> read_back;  // empty: refused
    } cases[] = {
        {{{"a\xff", "1"}, {"a\xfe", "2"}}, {}},
        {{{"a\xff", "1"}, {"a" + fffd, "2"}}, {}},   // meets a valid name
        {{{"\xff", "1"}, {"\xc3", "2"}}, {}},        // a lone byte and a cut sequence
        {{{"a\xff", "1"}, {"b\xff", "2"}}, {{"a" + fffd, "1"}, {"b" + fffd, "2"}}},
        {{{"a\xff\xfe", "1"}, {"a\xff", "2"}}, {{"a" + fffd + fffd, "1"}, {"a" + fffd, "2"}}},
        {{{"k", "\xff"}, {"l", "\xfe"}}, {{"k", fffd}, {"l", fffd}}},  // values never collide
        {{{"a", "1"}, {"A", "2"}}, {{"a", "1"}, {"A", "2"}}},
    };
    for (const auto& c : cases) {
        ZELKQueueMessage m = example();
        m.headers = c.headers;
        auto json = message_to_json(m);
        std::string out = "kept";
        // Both entry points run on the same message, since they must agree on accepting or
        // refusing it.
        auto appended = append_message_json(out, m);
        if (c.read_back.empty()) {
            ASSERT_FALSE(json.has_value()) << *json;
            EXPECT_EQ(json.error().display(),
                      "Serialization error: header names collide after replacing invalid UTF-8");
            EXPECT_FALSE(appended.has_value());
            // The collision must be found before anything reaches the buffer, or be undone.
            EXPECT_EQ(out, "kept");
            continue;
        }
        ASSERT_TRUE(json.has_value()) << json.error().display();
        auto back = message_from_json(*json);
        ASSERT_TRUE(back.has_value()) << *json;
        // The comparison is with the replaced names and values, as invalid bytes do not survive
        // the trip.
        EXPECT_EQ(back->headers, c.read_back) << *json;
    }
}

TEST(QueueMessageJson, ReadsBothFormsInAnyOrder) {
    // All the texts below describe this one message, so each must give an equal result however it
    // is laid out.
    ZELKQueueMessage want;
    want.id = "a";
    want.payload = {1};
    want.headers = {{"k", "v"}};
    want.timestamp = {1, 2};
    want.retry_count = 0;
    want.max_retries = 3;
    // The array form has no names, so position decides: id, payload, headers, timestamp,
    // retry_count, max_retries, with seconds before nanoseconds in the inner array. The two forms
    // may be mixed, as in an object with an array timestamp. An unknown member is skipped, while a
    // repeated header name is allowed and its last value wins: "x" then "v" gives "v".
    const char* accepted[] = {
        R"({"id":"a","payload":[1],"headers":{"k":"v"},"timestamp":{"secs_since_epoch":1,"nanos_since_epoch":2},"retry_count":0,"max_retries":3,"extra":true})",
        R"({"max_retries":3,"retry_count":0,"timestamp":{"nanos_since_epoch":2,"secs_since_epoch":1},"headers":{"k":"v"},"payload":[1],"id":"a"})",
        R"(["a",[1],{"k":"v"},[1,2],0,3])",
        " \t\r\n{ \"id\" : \"a\" , \"payload\" : [ 1 ] , \"headers\" : { \"k\" : \"v\" } , \"timestamp\" : [ 1 , 2 ] , "
        "\"retry_count\" : 0 , \"max_retries\" : 3 } \n",
        // Escapes in keys and values; unknown members of every JSON kind are skipped.
        R"({"\u0069d":"\u0061","x":[{"y":[null,false,-1.5e3,"s\n"]}],"payload":[1],"headers":{"k":"x","k":"v"},)"
        R"("timestamp":{"secs_since_epoch":1,"nanos_since_epoch":2},"retry_count":0,"max_retries":3,"z":{}})",
        // Nanoseconds of a second or more carry into the seconds.
        R"({"id":"a","payload":[1],"headers":{"k":"v"},"timestamp":[0,1000000002],"retry_count":0,"max_retries":3})",
    };
    for (const char* text : accepted) {
        auto r = message_from_json(text);
        ASSERT_TRUE(r.has_value()) << text << "\n" << r.error().display();
        EXPECT_EQ(*r, want) << text;
    }
}

TEST(QueueMessageJson, ReadsTheFullRangeOfEveryNumber) {
    // The seconds are 4 below the largest signed 64-bit value, so the carry from the nanoseconds
    // lands exactly on that limit without passing it.
    auto r = message_from_json(
        R"({"id":"\ud83d\ude00","payload":[0,255],"headers":{},"timestamp":{"secs_since_epoch":9223372036854775803,)"
        R"("nanos_since_epoch":4294967295},"retry_count":4294967295,"max_retries":0})");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->id, "😀");
    EXPECT_EQ(r->payload, (std::vector<std::uint8_t>{0, 255}));
    // 4294967295 ns carry 4 s into the seconds.
    EXPECT_EQ(r->timestamp, (QueueTimestamp{9223372036854775807, 294967295}));
    // Also the largest value of its type; one more is refused in the error table below.
    EXPECT_EQ(r->retry_count, 4294967295u);
}

// Every failure, with its text and the position where reading stopped.
TEST(QueueMessageJson, ReaderErrorsNameWhatAndWhere) {
    // A row that starts with this has its error column at 37 plus the bytes read after it. With
    // "retry_count":-1 that is 37 + 14 + 2 = 53.
    const std::string head = R"({"id":"a","payload":[1],"headers":{},)";  // 37 bytes
    // 57 bytes including the closing comma, so that counts can follow directly.
    const std::string ts = R"("timestamp":{"secs_since_epoch":1,"nanos_since_epoch":2},)";
    // 32 bytes with the closing brace, so head, ts and counts make a full message of 126 bytes. An
    // extra {} is then reported at column 127, and a space followed by x at 128.
    const std::string counts = R"("retry_count":0,"max_retries":3})";
    // Columns count bytes read on the current line, and a line break starts again at 0. A scalar
    // of the wrong type is reported after its last byte, an array or object before its bracket:
    // {"id":1} gives column 7, {"id":[1]} gives 6.
    struct Case {
        // Invalid UTF-8 is reported once the closing quote is read: in {"id":"a\xff"} the bad byte
        // is the ninth, but the column is 10. The same check applies to the strings of members
        // that are skipped. A missing member is noticed at the closing brace, so {} reports column
        // 2.
        std::string text, error;
    } cases[] = {
        // Top level.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"null", "invalid type: null, expected struct ZELKQueueMessage at line 1 column 4"},
        {"\"x\"", "invalid type: string \"x\", expected struct ZELKQueueMessage at line 1 column 3"},
        {"12", "invalid type: integer `12`, expected struct ZELKQueueMessage at line 1 column 2"},
        {"x", "expected value at line 1 column 1"},
        {head + ts + counts + " x", "trailing characters at line 1 column 128"},
        {head + ts + counts + "{}", "trailing characters at line 1 column 127"},
        // Object form.
        {R"({"id":"a","payload":[1],"headers":{"k":"v"},"timestamp":{"secs_since_epoch":1,"nanos_since_epoch":2},"retry_count":0,"extra":true})",
         "missing field `max_retries` at line 1 column 130"},
        {"{}", "missing field `id` at line 1 column 2"},
        {R"({"payload":[],"headers":{}})", "missing field `id` at line 1 column 27"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {R"({"id":"a" "payload":[]})", "expected `,` or `}` at line 1 column 11"},
        {R"({"id" "a"})", "expected `:` at line 1 column 7"},
        {R"({"id":"a",})", "key must be a string at line 1 column 11"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
        {R"({"id")", "EOF while parsing an object at line 1 column 5"},
        {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
        {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
        // Array form.
        {R"(["a",[1],{},[1,2],0])", "invalid length 5, expected struct ZELKQueueMessage with 6 elements at line 1 column 20"},
        {"[]", "invalid length 0, expected struct ZELKQueueMessage with 6 elements at line 1 column 2"},
        {R"(["a",[1],{},[1,2],0,3,4])", "trailing characters at line 1 column 23"},
        {R"(["a",[1],{},[1,2],0,3,])", "trailing characters at line 1 column 23"},
        {R"(["a" [1]])", "expected `,` or `]` at line 1 column 6"},
        {R"(["a",)", "EOF while parsing a value at line 1 column 5"},
        {R"(["a")", "EOF while parsing a list at line 1 column 4"},
        // Member types.
        {R"({"id":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
        {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        {R"({"id":true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
        {R"({"id":[1]})", "invalid type: sequence, expected a string at line 1 column 6"},
        {R"({"id":"a","payload":"ab"})", "invalid type: string \"ab\", expected a sequence at line 1 column 24"},
        {R"({"id":"a","payload":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
        {R"({"id":"a","payload":[1,256]})", "invalid value: integer `256`, expected u8 at line 1 column 26"},
        {R"({"id":"a","payload":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 23"},
        {R"({"id":"a","payload":[1.5]})", "invalid type: floating point `1.5`, expected u8 at line 1 column 24"},
        {R"({"id":"a","payload":[-0]})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 23"},
        {R"({"id":"a","payload":[1,]})", "expected value at line 1 column 24"},
        {R"({"id":"a","payload":[1)", "EOF while parsing a list at line 1 column 22"},
        {R"({"id":"a","payload":[],"headers":[]})", "invalid type: sequence, expected a map at line 1 column 33"},
        {R"({"id":"a","payload":[],"headers":{"k":5}})", "invalid type: integer `5`, expected a string at line 1 column 39"},
        {R"({"id":"a","payload":[],"headers":{"k":"v",}})", "key must be a string at line 1 column 43"},
        {head + R"("retry_count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 53"},
        {head + R"("retry_count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 61"},
        {head + R"("retry_count":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 54"},
        {head + R"("retry_count":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 54"},
        {head + R"("retry_count":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u32 at line 1 column 71"},
        {head + R"("retry_count":"3"})", "invalid type: string \"3\", expected u32 at line 1 column 54"},
        {head + R"("retry_count":{}})", "invalid type: map, expected u32 at line 1 column 51"},
        // Timestamp: strict members, both forms.
        {head + R"("timestamp":"x"})", "invalid type: string \"x\", expected struct timestamp at line 1 column 52"},
        {head + R"("timestamp":{"secs_since_epoch":1}})", "missing field `nanos_since_epoch` at line 1 column 71"},
        {head + R"("timestamp":{"nanos_since_epoch":1}})", "missing field `secs_since_epoch` at line 1 column 72"},
        {head + R"("timestamp":{"secs_since_epoch":1,"x":2}})",
         "unknown field `x`, expected `secs_since_epoch` or `nanos_since_epoch` at line 1 column 74"},
        {head + R"("timestamp":{"secs_since_epoch":1,"secs_since_epoch":2}})",
         "duplicate field `secs_since_epoch` at line 1 column 89"},
        {head + R"("timestamp":[1]})", "invalid length 1, expected struct timestamp at line 1 column 52"},
        {head + R"("timestamp":[]})", "invalid length 0, expected struct timestamp at line 1 column 51"},
        {head + R"("timestamp":[1,2,3]})", "trailing characters at line 1 column 55"},
        {head + R"("timestamp":[-1,2]})", "invalid value: integer `-1`, expected u64 at line 1 column 52"},
        {head + R"("timestamp":[1,4294967296]})", "invalid value: integer `4294967296`, expected u32 at line 1 column 62"},
        // Seconds past 2^63 - 1, alone or with carried nanoseconds.
        {head + R"("timestamp":[9223372036854775808,0]})", "overflow deserializing timestamp at line 1 column 72"},
        {head + R"("timestamp":[18446744073709551615,0]})", "overflow deserializing timestamp at line 1 column 73"},
        {head + R"("timestamp":{"secs_since_epoch":9223372036854775807,"nanos_since_epoch":1000000000}})",
         "overflow deserializing timestamp at line 1 column 120"},
        {head + R"("timestamp":[18446744073709551616,0]})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 70"},
        // Strings and numbers.
        {R"({"id":"a\x"})", "invalid escape at line 1 column 10"},
        {R"({"id":"\u12g4"})", "invalid escape at line 1 column 13"},
        {R"({"id":"\u12)", "EOF while parsing a string at line 1 column 11"},
        {R"({"id":"\ud800"})", "invalid unicode code point at line 1 column 14"},
        {R"({"id":"\udc00"})", "invalid unicode code point at line 1 column 13"},
        {R"({"id":"\ud800\u0041"})", "invalid unicode code point at line 1 column 19"},
        {"{\"id\":\"a\xff\"}", "invalid unicode code point at line 1 column 10"},
        {"{\"x\":\"\xc3\",\"id\":\"a\"}", "invalid unicode code point at line 1 column 8"},
        {"{\"id\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"({"id":"a","payload":[01]})", "invalid number at line 1 column 23"},
        {R"({"id":"a","payload":[1.]})", "invalid number at line 1 column 24"},
        {R"({"id":"a","payload":[1e]})", "invalid number at line 1 column 24"},
        {R"({"id":"a","payload":[-]})", "invalid number at line 1 column 23"},
        {R"({"id":"a","payload":[1e400]})", "invalid number at line 1 column 26"},
        {R"({"x":tru})", "expected value at line 1 column 9"},
        {R"({"x":nul)", "EOF while parsing a value at line 1 column 8"},
        {"{\"x\":\n\n  @}", "expected value at line 3 column 3"},
    };
    // EXPECT keeps going after a mismatch, so one run lists all the rows that differ.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(QueueMessageJson, NestingIsCappedAt128Levels) {
    // Builds a valid message with an unknown member x that holds levels - 1 arrays inside one
    // another. Skipped values count towards the depth too, otherwise x could nest without limit.
    auto nested = [](int levels) {
        // The message object is the first level.
        return R"({"x":)" + std::string(static_cast<std::size_t>(levels - 1), '[') +
               std::string(static_cast<std::size_t>(levels - 1), ']') +
               R"(,"id":"a","payload":[],"headers":{},"timestamp":[0,0],"retry_count":0,"max_retries":3})";
    };
    // 127 arrays inside the object make exactly 128 levels, the deepest text that is accepted.
    EXPECT_EQ(read_error(nested(128)), "<accepted>");
    // With 128 arrays, the last opening bracket is level 129. It follows the 5 bytes of {"x": and
    // so stands at column 5 + 128 = 133.
    EXPECT_EQ(read_error(nested(129)), "recursion limit exceeded at line 1 column 133");
    // Deep enough to exhaust a stack without the cap.
    std::string deep = "{\"x\":" + std::string(1'000'000, '[');
    // The column matches the one above although a million brackets follow and none is closed:
    // reading stops at the first level too deep and does not reach the end of the text.
    EXPECT_EQ(read_error(deep), "recursion limit exceeded at line 1 column 133");
}

TEST(QueueMessageJson, DisplayCarriesTheSerializationPrefix) {
    // The error table compares texts without their prefix, so the full form of a reader error is
    // checked here.
    auto r = message_from_json("{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Serialization error: missing field `id` at line 1 column 2");
}

TEST(QueueMessageJson, RandomMessagesRoundTrip) {
    // A fixed seed makes a failing message come back on the next run. The values are taken with %
    // instead of a standard distribution, whose results may differ between libraries.
    std::mt19937_64 rng(20240601);
    // max_len limits the pieces added, not the bytes, because a multi-byte character counts as
    // one.
    auto text = [&](std::size_t max_len) {
        std::string s;
        std::size_t n = rng() % (max_len + 1);
        // Every byte below 0x80, plus whole multi-byte characters.
        static const char* extra[] = {"é", "😀", "\u2028", "\xef\xbf\xbf"};
        for (std::size_t i = 0; i < n; ++i) {
            // About one piece in five is a multi-byte character. They are added whole, so the text
            // stays valid UTF-8; a cut one would be replaced by the writer and the message would
            // not come back equal.
            if (rng() % 5 == 0) {
                s += extra[rng() % 4];
            } else {
                // Covers 0 to 0x7f, and so NUL, the other control characters, quotes and
                // backslashes, which the writer has to escape.
                s += static_cast<char>(rng() % 0x80);
            }
        }
        return s;
    };
    for (int i = 0; i < 500; ++i) {
        ZELKQueueMessage m;
        m.id = text(40);
        m.payload.resize(rng() % 64);
        // The cast keeps the low 8 bits, which gives any byte value.
        for (auto& b : m.payload) b = static_cast<std::uint8_t>(rng());
        // Asks for up to four headers. Equal names overwrite each other in the map, so there may
        // be fewer, and valid names cannot collide when written.
        for (std::size_t h = rng() % 5; h > 0; --h) m.headers[text(10)] = text(20);
        // The shift clears the top bit, so the seconds fit a signed 64-bit number and are not
        // negative, which the writer would refuse. Nanoseconds stay below one second because the
        // reader would carry more into the seconds, and the result would differ from m.
        m.timestamp = {static_cast<std::int64_t>(rng() >> 1), static_cast<std::uint32_t>(rng() % 1'000'000'000)};
        m.retry_count = static_cast<std::uint32_t>(rng());
        m.max_retries = static_cast<std::uint32_t>(rng());
        auto back = message_from_json(written(m));
        ASSERT_TRUE(back.has_value()) << written(m) << "\n" << back.error().display();
        // Whole messages are compared, so a change in any of the fields set above would show.
        EXPECT_EQ(*back, m);
    }
}

}  // namespace
}  // namespace zelk
