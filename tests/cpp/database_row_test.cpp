// The database value model: integer kinds, the strict readings, the compact
// text, row matching and the shared row list of a result.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json_compact.hpp"
#include "database/db_result.hpp"
#include "database/db_row.hpp"

namespace {

using zelk::compact_json_text;
using zelk::db_int;
using zelk::DBValue;
using zelk::ZELKDBResult;
using zelk::ZELKDBRow;

// The kind of the number follows its sign: zero and up is held as unsigned, even at the int64
// maximum, and only a negative value stays signed.
TEST(DBValue, IntegersFromZeroUpAreUnsigned) {
    EXPECT_TRUE(db_int(0).is_number_unsigned());
    EXPECT_TRUE(db_int(5).is_number_unsigned());
    EXPECT_TRUE(db_int(std::numeric_limits<std::int64_t>::max()).is_number_unsigned());
    EXPECT_TRUE(db_int(-1).is_number_integer());
    EXPECT_FALSE(db_int(-1).is_number_unsigned());
    EXPECT_EQ(db_int(-1).get<std::int64_t>(), -1);
}

// The signed reading gives a value only for an integer that fits in int64. 9223372036854775807
// passes, while one more gives nullopt instead of wrapping to a negative number. 3.0 is refused
// although it is whole, and "5" is not parsed.
TEST(DBValue, SignedReadingRefusesFloatsAndLargeUnsigned) {
    struct Case {
        DBValue v;
        std::optional<std::int64_t> want;
    } cases[] = {
        {db_int(7), 7},
        {db_int(-7), -7},
        {DBValue(std::uint64_t{9223372036854775807u}), std::numeric_limits<std::int64_t>::max()},
        {DBValue(std::uint64_t{9223372036854775808u}), std::nullopt},
        {DBValue(3.0), std::nullopt},
        {DBValue(-2.5), std::nullopt},
        {DBValue("5"), std::nullopt},
        {DBValue(true), std::nullopt},
        {DBValue(nullptr), std::nullopt},
        {DBValue::array({1}), std::nullopt},
    };
    // The dump names the failing case, since all of them share this one line.
    for (const auto& k : cases) EXPECT_EQ(zelk::db_value_i64(k.v), k.want) << k.v.dump();
}

TEST(DBValue, TextReadingTakesStringsOnly) {
    EXPECT_EQ(zelk::db_value_text(DBValue("blue")), "blue");
    // An empty string is a value, distinct from the nullopt that other kinds give.
    EXPECT_EQ(zelk::db_value_text(DBValue("")), "");
    EXPECT_EQ(zelk::db_value_text(db_int(7)), std::nullopt);
    EXPECT_EQ(zelk::db_value_text(DBValue(nullptr)), std::nullopt);
    EXPECT_EQ(zelk::db_value_text(DBValue(false)), std::nullopt);
}

// Pins the exact text, so a change of number formatting shows up here. A whole double keeps its
// ".0", 1e-5 is written out as 0.00001 but 2.5e-7 keeps an exponent, and NaN and infinity become
// null. The slash is not escaped, and the invalid byte ff becomes the three bytes of U+FFFD.
TEST(CompactJson, Table) {
    struct Case {
        DBValue v;
        const char* text;
    } cases[] = {
        {DBValue(nullptr), "null"},
        {DBValue(true), "true"},
        {DBValue(false), "false"},
        {db_int(0), "0"},
        {db_int(-42), "-42"},
        {DBValue(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {DBValue(1.0), "1.0"},
        {DBValue(-0.5), "-0.5"},
        {DBValue(2.5), "2.5"},
        {DBValue(1e16), "1e+16"},
        {DBValue(1e-5), "0.00001"},
        {DBValue(2.5e-7), "2.5e-7"},
        {DBValue(std::nan("")), "null"},
        {DBValue(std::numeric_limits<double>::infinity()), "null"},
        {DBValue("hello"), "\"hello\""},
        {DBValue("q\"b\\s/"), "\"q\\\"b\\\\s/\""},
        {DBValue("\b\f\n\r\t\x01\x1f"), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\""},
        {DBValue("é😀"), "\"é😀\""},
        {DBValue(std::string("a\xff")), "\"a\xef\xbf\xbd\""},
        {DBValue::array(), "[]"},
        {DBValue::object(), "{}"},
        {DBValue::array({db_int(1), DBValue::array({DBValue("x"), DBValue(nullptr)}), DBValue(1.5)}),
         "[1,[\"x\",null],1.5]"},
        {DBValue::parse(R"({"b": [1, {"z": null, "a": "x"}], "a": {}, "B": true})"),
         R"({"B":true,"a":{},"b":[1,{"a":"x","z":null}]})"},
    };
    for (const auto& k : cases) EXPECT_EQ(compact_json_text(k.v), k.text);
}

// Insertion order has no effect on the text. "Z" (5a) comes before "a" (61), and "é" comes last
// because its UTF-8 form starts with c3.
TEST(CompactJson, ObjectKeysIterateInByteOrder) {
    DBValue o = DBValue::object();
    o["é"] = 1;
    o["b"] = 2;
    o["a"] = 3;
    o["Z"] = 4;
    EXPECT_EQ(compact_json_text(o), "{\"Z\":4,\"a\":3,\"b\":2,\"é\":1}");
}

ZELKDBRow sample_row() {
    // The literal is split before "d" because a hex escape would otherwise take that letter as
    // another digit. "nul" holds no value at all, while "jnull" holds a JSON null.
    return ZELKDBRow({"Name", "name", "\xc4\xb0" "d", "id", "n", "f", "big", "nul", "jnull"},
                     {DBValue("blue"), DBValue("second"), db_int(1), db_int(2), db_int(7), DBValue(3.0),
                      DBValue(std::uint64_t{9223372036854775808u}), std::nullopt, DBValue(nullptr)});
}

// The search stops at the first match: "name" gives column 0, "Name", although column 1 is spelled
// exactly so.
TEST(DBRow, FirstColumnMatchingWithAsciiFoldingWins) {
    ZELKDBRow r = sample_row();
    EXPECT_EQ(r.get<std::string>("name"), "blue");
    EXPECT_EQ(r.get<std::string>("NAME"), "blue");
    EXPECT_EQ(r.get<std::string>("nAmE"), "blue");
    EXPECT_EQ(r.find("nam"), std::nullopt);  // same byte length only
    EXPECT_EQ(r.find("names"), std::nullopt);
    // Only A-Z fold: the dotted capital I (two bytes) folds to nothing.
    EXPECT_EQ(r.find("ID"), 3u);
    EXPECT_EQ(r.find("id"), 3u);
    EXPECT_EQ(r.find("\xc4\xb0" "D"), 2u);
    // This is the Unicode lower case of the dotted capital I, which a full case folding would
    // match.
    EXPECT_EQ(r.find("i\xcc\x87" "d"), std::nullopt);
}

// Wrong kind, out of range, null and missing column all read as nullopt, so a caller cannot tell
// them apart by this reading.
TEST(DBRow, TypedReadings) {
    ZELKDBRow r = sample_row();
    EXPECT_EQ(r.get<std::int64_t>("n"), 7);
    EXPECT_EQ(r.get<std::string>("n"), std::nullopt);
    EXPECT_EQ(r.get<std::int64_t>("f"), std::nullopt);
    EXPECT_EQ(r.get<std::int64_t>("big"), std::nullopt);
    EXPECT_EQ(r.get<std::int64_t>("nul"), std::nullopt);
    EXPECT_EQ(r.get<std::string>("jnull"), std::nullopt);
    EXPECT_EQ(r.get<std::int64_t>("missing"), std::nullopt);
}

// Four columns give three entries, because the second "id" overwrites the first and "Id" is a key
// of its own.
TEST(DBRow, ToMapMatchesExactlyAndTheLaterDuplicateWins) {
    ZELKDBRow r({"id", "id", "Id", "v"}, {db_int(1), db_int(2), db_int(3), std::nullopt});
    auto m = r.to_map();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at("id"), db_int(2));
    EXPECT_EQ(m.at("Id"), db_int(3));
    // A column without a value keeps its key, otherwise at() would throw.
    EXPECT_FALSE(m.at("v").has_value());
    // The row itself still reads the first "id", 1, where the map holds 2.
    EXPECT_EQ(r.get<std::int64_t>("id"), 1);
    EXPECT_EQ(r.size(), 4u);
}

TEST(DBRow, EmptyRowAndBrokenInvariant) {
    ZELKDBRow r;
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(r.columns().empty());
    EXPECT_TRUE(r.to_map().empty());
    // One name with no value: the constructor throws when the counts differ.
    EXPECT_THROW(ZELKDBRow({"a"}, {}), std::logic_error);
}

TEST(DBResult, CountsAndEmptyResult) {
    ZELKDBResult empty;
    EXPECT_EQ(empty.row_count(), 0u);
    EXPECT_EQ(empty.affected_rows(), 0u);
    // A missing insert id is nullopt, not 0.
    EXPECT_FALSE(empty.last_insert_id().has_value());
    EXPECT_TRUE(empty.rows().empty());

    ZELKDBResult r({sample_row(), sample_row()}, 2, 17);
    EXPECT_EQ(r.row_count(), 2u);
    EXPECT_EQ(r.affected_rows(), 2u);
    EXPECT_EQ(r.last_insert_id(), 17);
}

// The address of the row storage tells a move from a copy.
TEST(DBResult, IntoIterMovesOnlyWhenItHoldsTheOnlyReference) {
    ZELKDBResult a({sample_row(), ZELKDBRow({"x"}, {db_int(1)})}, 2, std::nullopt);
    const ZELKDBRow* data = a.rows().data();
    ZELKDBResult shared = a;  // copies share the list
    EXPECT_EQ(shared.rows().data(), data);
    // Two results hold the list here, so the rows must be copied or the other holder would lose
    // them.
    auto copied = std::move(a).into_iter();
    EXPECT_NE(copied.data(), data);
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[1].get<std::int64_t>("x"), 1);
    EXPECT_EQ(shared.rows().size(), 2u);  // the other holder keeps its rows
    // The first call gave up its reference, so this holder is the last and the same storage is
    // handed over.
    auto moved = std::move(shared).into_iter();
    EXPECT_EQ(moved.data(), data);
    EXPECT_EQ(moved.size(), 2u);
}

}  // namespace
