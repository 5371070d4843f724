#include "auth/json_members.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace zelk::auth_json {
namespace {

using Kind = Member::Kind;

// An object of `count` members with distinct names and small values of
// every kind, one in eight an array of strings.
std::string object_of(std::size_t count) {
    std::string out = "{";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out.push_back(',');
        out += "\"m" + std::to_string(i) + "\":";
        switch (i % 8) {
            case 0: out += "[\"a\",\"b\"]"; break;
            case 1: out += "\"text\""; break;
            case 2: out += "-5"; break;
            case 3: out += "1.5"; break;
            case 4: out += "true"; break;
            case 5: out += "null"; break;
            case 6: out += "{\"inner\":1}"; break;
            default: out += "18446744073709551615"; break;
        }
    }
    out.push_back('}');
    return out;
}

TEST(AuthJsonMembersTest, KeepsTopLevelMembersInFirstSeenOrder) {
    auto r = read_members(R"({"b":1,"a":"x","b":[ "s", 2, "t" ],"c":{"b":5,"d":[1]},"e":["p","q"],"f":[[1]]})",
                          {.max_depth = 8});
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_TRUE(r->is_object);
    std::vector<std::string> names;
    for (const auto& [name, m] : r->by_name) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c", "e", "f"}));

    const Member* b = r->find("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->occurrences, 2u);  // the last value is kept
    EXPECT_EQ(b->kind, Kind::Array);
    EXPECT_FALSE(b->strings);
    EXPECT_EQ(b->first_other, "integer `2`");
    EXPECT_EQ(r->find("a")->text, "x");
    EXPECT_EQ(r->find("c")->kind, Kind::Object);
    EXPECT_EQ(r->find("d"), nullptr);  // nested members are not kept
    EXPECT_EQ(r->find("e")->strings, (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(r->find("f")->first_other, "sequence");
    EXPECT_EQ(r->find(""), nullptr);

    // Past a handful of members, names are found through an index: the same
    // answers, repeats included.
    std::string many = object_of(40);
    many.back() = ',';
    many += R"("m3":"again","m39":"last","m7":[],"late":1})";
    auto m = read_members(many, {.max_depth = 8});
    ASSERT_TRUE(m) << m.error().text;
    ASSERT_EQ(m->by_name.size(), 41u);
    for (std::size_t i = 0; i < 40; ++i) {
        ASSERT_NE(m->find("m" + std::to_string(i)), nullptr) << i;
        EXPECT_EQ(m->by_name[i].first, "m" + std::to_string(i));
    }
    EXPECT_EQ(m->find("m3")->text, "again");
    EXPECT_EQ(m->find("m3")->occurrences, 2u);
    EXPECT_EQ(m->find("m39")->occurrences, 2u);
    EXPECT_EQ(m->find("m7")->strings, std::vector<std::string>{});
    EXPECT_EQ(m->find("m1")->occurrences, 1u);
    EXPECT_EQ(m->find("late")->integer, 1);
    EXPECT_EQ(m->by_name.back().first, "late");
    EXPECT_EQ(m->find("m40"), nullptr);

    auto array = read_members(R"([{"a":1}])", {.max_depth = 8});
    ASSERT_TRUE(array);
    EXPECT_FALSE(array->is_object);
    EXPECT_EQ(array->top_kind, Kind::Array);
    EXPECT_TRUE(array->by_name.empty());
}

TEST(AuthJsonMembersTest, MemberCapStopsTheReading) {
    struct Row {
        std::string text;
        std::size_t cap;
        bool too_many;
    };
    const Row rows[] = {
        {object_of(64), 64, false},
        {object_of(65), 64, true},
        {R"({"a":1,"a":2,"a":3})", 2, true},                          // repeats count
        {R"({"a":{"x":1,"y":2,"z":3}})", 1, false},                   // nested members do not
        {R"([{"x":1,"y":2,"z":3}])", 1, false},                       // nor members of an array's objects
        {R"({"a":1,"b":2,"c":3,"d" oops})", 2, true},                 // nothing past the cap is read
        {R"({"a":1,"b" oops})", 2, false},                            // a syntax error before it is reported
        {"{}", 0, false},
        {R"({"a":1})", 0, true},
    };
    for (const Row& row : rows) {
        auto r = read_members(row.text, {.max_depth = 8, .max_members = row.cap});
        if (row.too_many) {
            ASSERT_FALSE(r) << row.text;
            EXPECT_TRUE(r.error().too_many_members) << row.text;
        } else if (!r) {
            EXPECT_FALSE(r.error().too_many_members) << row.text;
            EXPECT_NE(r.error().text.find(" at line 1 column "), std::string::npos) << r.error().text;
        }
    }
    auto all = read_members(object_of(64), {.max_depth = 8, .max_members = 64});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->by_name.size(), 64u);
}

TEST(AuthJsonMembersTest, OnlyTheNamedMembersAreKept) {
    constexpr std::string_view kNames[] = {"b", "e"};
    auto r = read_members(R"({"a":[1],"b":["x"],"c":{"b":2},"b":["y","z"],"d":"x","e":null,"f":[{"e":1}]})",
                          {.max_depth = 8, .only = kNames});
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->by_name.size(), 2u);
    EXPECT_EQ(r->find("b")->strings, (std::vector<std::string>{"y", "z"}));
    EXPECT_EQ(r->find("b")->occurrences, 2u);
    EXPECT_EQ(r->find("e")->kind, Kind::Null);
    EXPECT_EQ(r->find("a"), nullptr);
    // Members passed over are still read as JSON and still count.
    EXPECT_FALSE(read_members(R"({"a":[1,],"b":1})", {.max_depth = 8, .only = kNames}));
    EXPECT_FALSE(read_members(R"({"a":[[[1]]]})", {.max_depth = 2, .only = kNames}));
    auto capped = read_members(R"({"a":1,"c":2,"b":3})", {.max_depth = 8, .max_members = 2, .only = kNames});
    ASSERT_FALSE(capped);
    EXPECT_TRUE(capped.error().too_many_members);
}

// Outside text decides how many members there are: reading twice as many
// must take about twice as long, not four times. The best of several rounds
// is compared, and a loaded machine gets more than one try.
TEST(AuthJsonMembersTest, ReadingTimeGrowsWithTheLength) {
    constexpr std::size_t kMembers = 10'000;
    constexpr std::string_view kNames[] = {"m1", "m2"};
    const std::string once = object_of(kMembers);
    const std::string twice = object_of(2 * kMembers);
    auto best_of = [&](const std::string& text) {
        auto best = std::chrono::steady_clock::duration::max();
        for (int round = 0; round < 9; ++round) {
            auto start = std::chrono::steady_clock::now();
            auto r = read_members(text, {.max_depth = 8, .only = kNames});
            best = std::min(best, std::chrono::steady_clock::now() - start);
            EXPECT_TRUE(r && r->find("m2"));
        }
        return std::chrono::duration<double>(best).count();
    };
    double ratio = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ratio = best_of(twice) / best_of(once);
        if (ratio < 3.0) break;
    }
    EXPECT_LT(ratio, 3.0) << "reading " << 2 * kMembers << " members against " << kMembers;
}

}  // namespace
}  // namespace zelk::auth_json
