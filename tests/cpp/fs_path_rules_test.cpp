/*
 * Tables of path strings pin down how parent, file_name and join split and combine paths, with
 * nothing created on disk.
 */
#include "fs/path_rules.hpp"

#include <gtest/gtest.h>

namespace zelk::fs_path {
namespace {

constexpr const char* kNone = "<none>";

struct Case {
    std::string_view path;
    const char* parent;
    const char* name;
};

// Turns a missing value into kNone, so that a row can tell it from an empty one: "out.txt" has the
// parent "", while "/" has none.
std::string show(std::optional<std::string_view> v) { return v ? std::string(*v) : kNone; }

TEST(FsPathRulesTest, ParentAndFileName) {
    const Case cases[] = {
        {"", kNone, kNone},
        {"/", kNone, kNone},
        {"//", kNone, kNone},
        {"out.txt", "", "out.txt"},
        {"a/b/c.txt", "a/b", "c.txt"},
        {"/foo", "/", "foo"},
        {"//foo", "/", "foo"},
        {"a/b/", "a", "b"},
        {"a//b//", "a", "b"},
        {"a/./b", "a", "b"},
        {"a/.", "", "a"},
        {".", "", kNone},
        {"./foo", ".", "foo"},
        {"..", "", kNone},
        {"a/..", "a", kNone},
        {"../x", "..", "x"},
        {".hidden", "", ".hidden"},
        {"/a/b/c.log", "/a/b", "c.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(show(parent(c.path)), c.parent);
        EXPECT_EQ(show(file_name(c.path)), c.name);
    }
}

TEST(FsPathRulesTest, Join) {
    struct JoinCase {
        std::string_view base, tail, joined;
    };
    // The tail is added as it stands, so .. stays in a/../x and an empty tail leaves a/; an
    // absolute tail such as /etc/x replaces the base.
    const JoinCase cases[] = {
        {"a", "b", "a/b"},     {"a/", "b", "a/b"},         {"", "b", "b"},
        {"a", "", "a/"},       {"a", "/etc/x", "/etc/x"},  {"a", "../x", "a/../x"},
        {"/", ".zel", "/.zel"}, {"", ".zel", ".zel"},
    };
    for (const auto& c : cases) EXPECT_EQ(join(c.base, c.tail), c.joined) << c.base << " + " << c.tail;
}

}  // namespace
}  // namespace zelk::fs_path
