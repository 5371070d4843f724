// The three document readers: scalar texts, member order, key building,
// skipped entries, parse failures and the walk limits.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "config/flatten.hpp"

namespace zelk {
namespace {

using Pairs = std::map<std::string, std::string>;

// Last write wins, as in the manager's map.
std::optional<Pairs> as_map(const std::optional<ConfigPairs>& pairs) {
    // A refused document stays nullopt here, so a case can tell it from an accepted one that
    // merely stores nothing, which becomes an empty map.
    if (!pairs) return std::nullopt;
    Pairs m;
    // Replaying the pairs in list order is what makes order matter in the tables. The YAML text
    // with a.b: 1 followed by a nested b: 2 gives the key a.b twice, and the second write leaves
    // 2.
    for (const auto& [k, v] : *pairs) m.insert_or_assign(k, v);
    return m;
}

// One row of a reader's table. An expected value of Pairs{} means the text parses and yields no
// pair, which is a different outcome from none.
struct Case {
    const char* name;
    const char* text;
    std::optional<Pairs> expected;  // none: the text counts as unparsable
};

// Takes the reader as a plain function pointer, so the three formats share one comparison. The
// trace adds format and case name to a failure, and EXPECT rather than ASSERT lets the remaining
// rows run after one fails.
void run(const char* format, std::optional<ConfigPairs> (*flatten)(std::string_view), const Case& c) {
    SCOPED_TRACE(std::string(format) + ": " + c.name);
    EXPECT_EQ(as_map(flatten(c.text)), c.expected);
}

// Pins how JSON values become text and keys. Path parts are joined with dots and array elements
// use their index, so hosts ["a", "b"] under server gives server.hosts.0 and server.hosts.1. A
// top-level scalar has no path and gets the empty key. In the twin case the member a sorts before
// a.b, so the nested 2 is written first and the dotted name's 1 replaces it.
TEST(ConfigFlattenJson, Cases) {
    const Case cases[] = {
        {"nested object, array, null, fraction",
         R"({"server": {"port": 8080, "hosts": ["a", "b"], "tls": null, "ratio": 0.5}})",
         Pairs{{"server.port", "8080"}, {"server.hosts.0", "a"}, {"server.hosts.1", "b"}, {"server.tls", ""},
               {"server.ratio", "0.5"}}},
        {"top-level array", R"(["x", "y"])", Pairs{{"0", "x"}, {"1", "y"}}},
        {"top-level scalar", "5", Pairs{{"", "5"}}},
        {"top-level null", "null", Pairs{{"", ""}}},
        {"booleans", R"({"t": true, "f": false})", Pairs{{"t", "true"}, {"f", "false"}}},
        {"integers", R"({"neg": -42, "max": 18446744073709551615, "min": -9223372036854775808, "z": -0})",
         Pairs{{"neg", "-42"}, {"max", "18446744073709551615"}, {"min", "-9223372036854775808"}, {"z", "0"}}},
        {"float forms",
         R"({"one": 1.0, "q": 0.25, "e15": 1e15, "e16": 1e16, "small": 1e-5, "tiny": 1e-6, "f": 2.5e-7, "n": -1.5})",
         Pairs{{"one", "1.0"}, {"q", "0.25"}, {"e15", "1000000000000000.0"}, {"e16", "1e+16"},
               {"small", "0.00001"}, {"tiny", "1e-6"}, {"f", "2.5e-7"}, {"n", "-1.5"}}},
        {"integer beyond both ranges is a double", R"({"big": 18446744073709551616, "low": -9223372036854775809})",
         Pairs{{"big", "1.8446744073709552e+19"}, {"low", "-9.223372036854776e+18"}}},
        {"empty containers store nothing", R"({"a": {}, "b": [], "c": [[], {}]})", Pairs{}},
        {"dotted name sorts after its nested twin", R"({"a.b": 1, "a": {"b": 2}})", Pairs{{"a.b", "1"}}},
        {"names in byte order, not document order", R"({"\u00e9": {"x": 1}, "z": 2, "A": 3})",
         Pairs{{"\xc3\xa9.x", "1"}, {"z", "2"}, {"A", "3"}}},
        {"empty name at the top stands alone", R"({"": {"a": 1}, "k": {"": 2}})", Pairs{{"a", "1"}, {"k.", "2"}}},
        {"malformed", R"({"a": )", std::nullopt},
        {"trailing garbage", R"({"a": 1} x)", std::nullopt},
    };
    for (const auto& c : cases) run("json", flatten_json_static, c);
}

// Checks the raw pair list, because as_map would sort the keys itself and hide the reader's order.
// Z is byte 0x5A and comes before a (0x61), while the accented letter starts with 0xC3 in UTF-8
// and comes after b. Sorting applies inside nested objects too: x before y although the text has y
// first.
TEST(ConfigFlattenJson, MemberOrderIsByteOrder) {
    auto pairs = flatten_json_static(R"({"b": 1, "a": {"y": 2, "x": 3}, "\u00e9": 4, "Z": 5})");
    // Must be fatal, since the loop below dereferences the optional.
    ASSERT_TRUE(pairs);
    std::vector<std::string> keys;
    for (const auto& kv : *pairs) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a.x", "a.y", "b", "\xc3\xa9"}));
}

// Pins which plain scalars are rewritten and which keep their spelling. An integer within the
// signed 64-bit range is normalised to decimal, so 0x1F becomes 31, but 0x8000000000000000 is one
// past the maximum and stays as written. Floats keep their text, so 1.50 does not become 1.5. In
// the tag case b, c and e are absent from the expected map: a value that does not fit its core tag
// loses its entry while the rest of the document is kept.
TEST(ConfigFlattenYaml, Scalars) {
    const Case cases[] = {
        {"integers", "a: 0x1F\nb: +5\nc: 007\nd: -12\ne: 0o17\nf: 9223372036854775807\ng: -0",
         Pairs{{"a", "31"}, {"b", "5"}, {"c", "7"}, {"d", "-12"}, {"e", "15"}, {"f", "9223372036854775807"},
               {"g", "0"}}},
        {"integers out of range or malformed",
         "a: 0x8000000000000000\nb: 99999999999999999999\nc: 0x\nd: 0o8\ne: -0x1F\nf: 0X1F",
         Pairs{{"a", "0x8000000000000000"}, {"b", "99999999999999999999"}, {"c", "0x"}, {"d", "0o8"},
               {"e", "-0x1F"}, {"f", "0X1F"}}},
        {"floats as written", "a: 1.50\nb: .inf\nc: -.Inf\nd: .NAN\ne: NaN\nf: 1.0\ng: 1e3\nh: +.INF",
         Pairs{{"a", "1.50"}, {"b", ".inf"}, {"c", "-.Inf"}, {"d", ".NAN"}, {"e", "NaN"}, {"f", "1.0"},
               {"g", "1e3"}, {"h", "+.INF"}}},
        {"booleans and their look-alikes", "a: true\nb: false\nc: yes\nd: True\ne: on\nf: FALSE",
         Pairs{{"a", "true"}, {"b", "false"}, {"c", "yes"}, {"d", "True"}, {"e", "on"}, {"f", "FALSE"}}},
        {"nulls", "a: ~\nb: null\nc:\nd: Null\ne: NULL\nf: &n NULL\ng: [Null, ~]",
         Pairs{{"a", ""}, {"b", ""}, {"c", ""}, {"d", "Null"}, {"e", "NULL"}, {"f", "NULL"}, {"g.0", "Null"},
               {"g.1", ""}}},
        {"empty value before a key spelled NULL", "b:\nNULL: 3", Pairs{{"b", ""}, {"NULL", "3"}}},
        {"quoted and block scalars are strings", "a: \"5\"\nb: 'true'\nc: |\n  0x1F\nd: \"\"",
         Pairs{{"a", "5"}, {"b", "true"}, {"c", "0x1F\n"}, {"d", ""}}},
        {"core tags demand their type",
         "a: !!int 42\nb: !!int 0x1F\nc: !!bool yes\nd: !!float 1.5\ne: !!float abc\nf: !!null ~\ng: !!str 5\n"
         "h: !custom 7",
         Pairs{{"a", "42"}, {"d", "1.5"}, {"f", ""}, {"g", "5"}, {"h", "7"}}},
        {"top-level scalar", "hello", Pairs{{"", "hello"}}},
        {"top-level sequence", "- x\n- y", Pairs{{"0", "x"}, {"1", "y"}}},
        {"empty document", "", Pairs{}},
    };
    for (const auto& c : cases) run("yaml", flatten_yaml_static, c);
}

// Covers what happens to entries rather than scalar texts. A key that resolves to a number,
// boolean, null or collection is dropped with its value, while the quoted "2" is a string and
// stays. Unlike the JSON and TOML readers, this one follows document order, so in the a.b case the
// nested 2 comes last and wins. Several documents feed one list, yet a parse error in a later one
// discards the pairs of the earlier ones as well.
TEST(ConfigFlattenYaml, Structure) {
    const Case cases[] = {
        {"non-string keys are skipped with their value",
         "1: a\n1.5: b\ntrue: c\n~: d\n[x]: e\n{k: v}: f\n\"2\": g\nkeep: {3: h, i: j}",
         Pairs{{"2", "g"}, {"keep.i", "j"}}},
        {"keys spelled Null and NULL are strings", "Null: 1\n? NULL\n: 2", Pairs{{"Null", "1"}, {"NULL", "2"}}},
        {"document order: later entry wins", "a.b: 1\na:\n  b: 2", Pairs{{"a.b", "2"}}},
        {"two documents: the second wins", "a:\n  b: 1\n---\na:\n  b: 2", Pairs{{"a.b", "2"}}},
        {"a malformed later document drops the whole file", "a: 1\n---\nb: [1, 2\n", std::nullopt},
        {"alias copies its anchor under its own path", "base: &b {x: 1, y: [2]}\nother: *b",
         Pairs{{"base.x", "1"}, {"base.y.0", "2"}, {"other.x", "1"}, {"other.y.0", "2"}}},
        {"alias to an unknown anchor", "a: *nothing", std::nullopt},
        {"empty containers store nothing", "a: {}\nb: []", Pairs{}},
        {"duplicate keys: last wins", "a: 1\na: 2", Pairs{{"a", "2"}}},
    };
    for (const auto& c : cases) run("yaml", flatten_yaml_static, c);
}

// The same value can give different text here than in JSON: 1.0 is stored as 1 and 1e20 is written
// out in full. Date-times come back in one normal form, with a T in place of the space and
// trailing zeros of the fraction removed, so 00:32:00.500 becomes 00:32:00.5. A repeated key is a
// parse failure, where the YAML reader lets the last one win.
TEST(ConfigFlattenToml, Cases) {
    const Case cases[] = {
        {"integers in every notation", "a = 0x1F\nb = 0o17\nc = 0b101\nd = 1_000\ne = -42\nf = +7",
         Pairs{{"a", "31"}, {"b", "15"}, {"c", "5"}, {"d", "1000"}, {"e", "-42"}, {"f", "7"}}},
        {"float forms", "a = 1.0\nb = 0.5\nc = 1e20\nd = 1e-7\ne = inf\nf = -inf\ng = nan\nh = -0.0\ni = 2.5e3",
         Pairs{{"a", "1"}, {"b", "0.5"}, {"c", "100000000000000000000"}, {"d", "0.0000001"}, {"e", "inf"},
               {"f", "-inf"}, {"g", "NaN"}, {"h", "-0"}, {"i", "2500"}}},
        {"strings and booleans", "s = \"x\"\nt = true\nf = false", Pairs{{"s", "x"}, {"t", "true"}, {"f", "false"}}},
        {"date-times",
         "a = 1979-05-27T07:32:00Z\nb = 1979-05-27T00:32:00.999999-07:00\nc = 1979-05-27 07:32:00\n"
         "d = 1979-05-27\ne = 07:32:00\nf = 00:32:00.500\ng = 1979-05-27T07:32:00+05:30",
         Pairs{{"a", "1979-05-27T07:32:00Z"}, {"b", "1979-05-27T00:32:00.999999-07:00"},
               {"c", "1979-05-27T07:32:00"}, {"d", "1979-05-27"}, {"e", "07:32:00"}, {"f", "00:32:00.5"},
               {"g", "1979-05-27T07:32:00+05:30"}}},
        {"tables and arrays of tables", "[server]\nport = 8080\nhosts = [\"a\", \"b\"]\n[[item]]\nn = 1\n[[item]]\nn = 2",
         Pairs{{"server.port", "8080"}, {"server.hosts.0", "a"}, {"server.hosts.1", "b"}, {"item.0.n", "1"},
               {"item.1.n", "2"}}},
        {"dotted name sorts after its nested twin", "\"a.b\" = 1\n[a]\nb = 2", Pairs{{"a.b", "1"}}},
        {"empty containers store nothing", "a = []\n[b]", Pairs{}},
        {"malformed", "a = ", std::nullopt},
        {"duplicate key", "a = 1\na = 2", std::nullopt},
    };
    for (const auto& c : cases) run("toml", flatten_toml_static, c);
}

// Nine levels of ten aliases each: 10^9 copies of `leaf`.
std::string alias_bomb(const std::string& leaf) {
    // The first anchor holds ten leaves directly. Each later line lists ten aliases of the line
    // before, so a1 expands to 100 leaves and a2 to 1000, while the text grows by only one short
    // line per level.
    std::string doc = "a0: &a0 [" + leaf;
    for (int j = 1; j < 10; ++j) doc += ", " + leaf;
    doc += "]\n";
    for (int i = 1; i <= 9; ++i) {
        std::string prev = "*a" + std::to_string(i - 1);
        doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
        for (int j = 1; j < 10; ++j) doc += ", " + prev;
        doc += "]\n";
    }
    return doc;
}

// Documents built to exhaust memory, time or the stack are refused like
// unparsable ones instead.
TEST(ConfigFlattenLimits, HostileDocumentsCountAsParseFailures) {
    EXPECT_EQ(flatten_yaml_static(alias_bomb("x")), std::nullopt);
    // Empty sequences as leaves produce no pair but still a huge walk.
    EXPECT_EQ(flatten_yaml_static(alias_bomb("[]")), std::nullopt);

    // Following this alias would never end, because the anchor is still open when its own content
    // refers to it.
    EXPECT_EQ(flatten_yaml_static("a: &x [*x]"), std::nullopt) << "an anchor that contains itself";

    // Derived from the limit, so the test keeps its meaning if kMaxDepth changes.
    const std::size_t deep = FlattenLimits::kMaxDepth + 10;
    EXPECT_EQ(flatten_json_static(std::string(deep, '[') + std::string(deep, ']')), std::nullopt);
    // Far beyond the limit, to show that refusal also holds where one stack frame per level would
    // be a danger in itself.
    EXPECT_EQ(flatten_json_static(std::string(100000, '[') + std::string(100000, ']')), std::nullopt);
    EXPECT_EQ(flatten_yaml_static(std::string(deep, '[') + std::string(deep, ']')), std::nullopt);
    EXPECT_EQ(flatten_yaml_static(std::string(100000, '[') + std::string(100000, ']')), std::nullopt);
    // Dotted keys nest without any bracket: each .k adds one more table, so this single line goes
    // as deep as the bracket strings above.
    std::string dotted = "k";
    for (std::size_t i = 0; i < deep; ++i) dotted += ".k";
    EXPECT_EQ(flatten_toml_static(dotted + " = 1"), std::nullopt);
    EXPECT_EQ(flatten_toml_static("a = " + std::string(10000, '[') + std::string(10000, ']')), std::nullopt);
}

// The counterpart of the refusals: nesting of exactly kMaxDepth and a wide, flat array must both
// pass, so the limits cannot be tightened unnoticed.
TEST(ConfigFlattenLimits, GenerousDocumentsPass) {
    std::string nested(FlattenLimits::kMaxDepth, '[');
    // The innermost 1 is needed because empty arrays store nothing; with it the document yields
    // exactly one pair, which shows that the walk reached the bottom.
    nested += "1" + std::string(FlattenLimits::kMaxDepth, ']');
    auto pairs = flatten_json_static(nested);
    ASSERT_TRUE(pairs);
    ASSERT_EQ(pairs->size(), 1u);

    std::string many = "[";
    // The first element goes without a comma, since JSON allows no leading one.
    for (int i = 0; i < 200000; ++i) many += i ? ",1" : "1";
    many += "]";
    pairs = flatten_json_static(many);
    ASSERT_TRUE(pairs);
    // Counts the pair list itself, one pair per element, with no merging by key.
    EXPECT_EQ(pairs->size(), 200000u);
}

}  // namespace
}  // namespace zelk
