/*
 * Exercises ZELKPermissionManager, which links users to roles and roles to permission strings. The
 * single-threaded tests cover the built-in roles, deletion, lookups and return values; the last
 * two run assignments against removals and against a deletion from several threads. A recurring
 * rule is that deleting a role also takes it from its holders, which the tests show by creating
 * the id again and finding that nobody has it. Each test builds its own manager, so no roles or
 * users carry over.
 */
#include "auth/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace zelk {
namespace {

using Strings = std::vector<std::string>;

// Takes a copy and returns it in order, for comparing permission lists whose order is not fixed.
Strings sorted(Strings v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(PermissionManagerTest, DefaultRolesAndIds) {
    ZELKPermissionManager m;
    auto admin = m.get_role("admin");
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->name, "Administrator");
    EXPECT_EQ(admin->description, "Full system access");
    EXPECT_EQ(admin->permissions, (std::unordered_set<std::string>{"*"}));
    EXPECT_TRUE(admin->is_system);
    auto user = m.get_role("user");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->name, "User");
    EXPECT_EQ(user->permissions, (std::unordered_set<std::string>{"read:profile", "update:profile", "read:own_data"}));
    EXPECT_EQ(m.list_roles().size(), 2u);
    EXPECT_TRUE(m.list_permissions().empty());

    EXPECT_EQ(ZELKPermission::default_id("posts", "read"), "posts:read");
    // Each space turns into its own underscore, so two spaces give two; a tab is only passed
    // through. Lower-casing goes beyond ASCII, as the next lines show.
    EXPECT_EQ(ZELKRole::default_id("Content  Editor"), "content__editor");
    EXPECT_EQ(ZELKRole::default_id("A\tB"), "a\tb");
    EXPECT_EQ(ZELKRole::default_id("\xc3\x84RGER \xe1\xba\x9e"), "\xc3\xa4rger_\xc3\x9f");  // ÄRGER ẞ
    EXPECT_EQ(ZELKRole::default_id("\xc4\xb0"), "i\xcc\x87");  // İ lower-cases to two code points
}

TEST(PermissionManagerTest, DeleteRoleCases) {
    ZELKPermissionManager m;
    // Both built-in roles and an unknown id give the same false, so the result does not say which
    // of the two it was.
    EXPECT_FALSE(m.delete_role("admin"));
    EXPECT_FALSE(m.delete_role("user"));
    EXPECT_FALSE(m.delete_role("nobody"));
    EXPECT_EQ(m.list_roles().size(), 2u);

    m.create_role(ZELKRole{"editor", "Editor", "", {"posts:write"}, false});
    EXPECT_TRUE(m.assign_role_to_user("alice", "editor"));
    EXPECT_TRUE(m.assign_role_to_user("bob", "editor"));
    EXPECT_TRUE(m.assign_role_to_user("bob", "user"));
    EXPECT_TRUE(m.delete_role("editor"));
    EXPECT_FALSE(m.delete_role("editor"));
    EXPECT_TRUE(m.get_user_roles("alice").empty());  // entry stays, emptied
    ASSERT_EQ(m.get_user_roles("bob").size(), 1u);
    EXPECT_EQ(m.get_user_roles("bob")[0].id, "user");
    // A role created later under the deleted id is not granted to former holders.
    m.create_role(ZELKRole{"editor", "Editor", "", {"posts:write"}, false});
    EXPECT_FALSE(m.has_permission("alice", "posts:write"));
    EXPECT_FALSE(m.remove_role_from_user("alice", "editor"));  // meets the empty set, removes the entry

    // A system role can be replaced; the replacement's flag decides.
    m.create_role(ZELKRole{"admin", "Admin", "", {"ops"}, false});
    EXPECT_TRUE(m.assign_role_to_user("carol", "admin"));
    // The replacement has no "*", so a holder of "admin" now gets "ops" and nothing more.
    EXPECT_FALSE(m.has_permission("carol", "anything"));
    // Works this time because the stored role no longer has is_system set; the id "admin" itself
    // gives no protection.
    EXPECT_TRUE(m.delete_role("admin"));
}

TEST(PermissionManagerTest, ChecksTable) {
    ZELKPermissionManager m;
    m.create_role(ZELKRole{"a", "", "", {"x", "shared", "posts:*"}, false});
    // The empty string is put in as a permission on purpose, to show that it is matched like any
    // other text.
    m.create_role(ZELKRole{"b", "", "", {"shared", ""}, false});
    m.assign_role_to_user("root", "admin");
    m.assign_role_to_user("plain", "user");
    m.assign_role_to_user("two", "a");
    m.assign_role_to_user("two", "b");
    m.assign_role_to_user("", "a");
    // The role is deleted while "orphan" holds it and another, then created again: the user must
    // keep "user" and not regain "ghost".
    m.create_role(ZELKRole{"ghost", "", "", {"boo"}, false});
    m.assign_role_to_user("orphan", "ghost");
    m.assign_role_to_user("orphan", "user");
    m.delete_role("ghost");
    m.create_role(ZELKRole{"ghost", "", "", {"boo"}, false});  // not re-granted

    struct Row {
        const char* user;
        const char* permission;
        bool granted;
    };
    // Matching is exact, case and trailing spaces included. Only the whole permission "*" is a
    // wildcard: "posts:*" grants a request for "posts:*" but not for "posts:read". An empty user
    // name is an ordinary user, and a user called "*" has no special standing.
    const Row rows[] = {
        {"root", "anything", true},       {"root", "", true},
        {"plain", "read:profile", true},  {"plain", "READ:PROFILE", false},
        {"plain", "read:profile ", false}, {"two", "posts:*", true},
        {"two", "posts:read", false},     {"two", "", true},
        {"", "x", true},                  {"", "shared", true},
        {"nobody", "x", false},           {"orphan", "boo", false},
        {"orphan", "update:profile", true}, {"*", "x", false},
    };
    for (const Row& r : rows) EXPECT_EQ(m.has_permission(r.user, r.permission), r.granted) << r.user << " " << r.permission;

    // The wildcard is returned as it is stored, not expanded into known permissions.
    EXPECT_EQ(m.get_user_permissions("root"), Strings{"*"});
    // "shared" comes from both roles but is listed once.
    EXPECT_EQ(sorted(m.get_user_permissions("two")), (Strings{"", "posts:*", "shared", "x"}));
    EXPECT_TRUE(m.get_user_permissions("nobody").empty());
    EXPECT_EQ(sorted(m.get_user_permissions("plain")), (Strings{"read:own_data", "read:profile", "update:profile"}));

    // With an empty list "any" is false even for an administrator, and "all" is true even for an
    // unknown user. Callers that build the list at run time need to allow for the second case.
    EXPECT_FALSE(m.has_any_permission("root", {}));
    EXPECT_TRUE(m.has_all_permissions("nobody", {}));
    EXPECT_FALSE(m.has_all_permissions("nobody", {"x"}));
    EXPECT_TRUE(m.has_any_permission("two", {"nope", "x"}));
    EXPECT_TRUE(m.has_all_permissions("two", {"x", "x"}));
    EXPECT_FALSE(m.has_all_permissions("two", {"x", "nope"}));
    EXPECT_FALSE(m.has_all_permissions("two", {"nope", "x"}));
}

TEST(PermissionManagerTest, AssignAndRemove) {
    ZELKPermissionManager m;
    EXPECT_FALSE(m.assign_role_to_user("u", "missing"));
    EXPECT_TRUE(m.get_user_roles("u").empty());
    EXPECT_TRUE(m.assign_role_to_user("u", "user"));
    // False means that nothing changed, here because the user already holds the role; above it was
    // because the role does not exist.
    EXPECT_FALSE(m.assign_role_to_user("u", "user"));
    EXPECT_EQ(m.get_user_roles("u").size(), 1u);
    EXPECT_FALSE(m.remove_role_from_user("u", "admin"));
    EXPECT_TRUE(m.remove_role_from_user("u", "user"));
    EXPECT_FALSE(m.remove_role_from_user("u", "user"));
    EXPECT_FALSE(m.has_permission("u", "read:profile"));

    m.create_permission(ZELKPermission{"p", "P", "", "r", "a"});
    // The same id replaces the earlier record, so the count stays at 1 and the name becomes "P2".
    m.create_permission(ZELKPermission{"p", "P2", "", "r", "a"});
    EXPECT_EQ(m.list_permissions().size(), 1u);
    EXPECT_EQ(m.get_permission("p")->name, "P2");
    EXPECT_TRUE(m.delete_permission("p"));
    EXPECT_FALSE(m.delete_permission("p"));
    EXPECT_FALSE(m.get_permission("p"));
}

TEST(PermissionManagerTest, ConcurrentAssignAndRemoveLoseNothing) {
    ZELKPermissionManager m;
    constexpr int kRoles = 64;
    for (int i = 0; i < kRoles; ++i) m.create_role(ZELKRole{"r" + std::to_string(i), "", "", {}, false});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Thread t takes t, t + 4, t + 8 and so on, 16 roles each with no overlap, while all
            // four change the same user's set.
            for (int i = t; i < kRoles; i += 4) {
                m.assign_role_to_user("u", "r" + std::to_string(i));
                m.assign_role_to_user("u", "user");
                m.remove_role_from_user("u", "user");
            }
        });
    }
    for (auto& th : threads) th.join();
    // Exactly the 64 numbered roles must remain. Each thread removes "user" after its own last
    // assignment of it, so that role cannot be left over in any interleaving.
    EXPECT_EQ(m.get_user_roles("u").size(), static_cast<std::size_t>(kRoles));
}

TEST(PermissionManagerTest, DeleteRoleRacingAssignmentsNeverLeavesTheId) {
    for (int round = 0; round < 100; ++round) {
        ZELKPermissionManager m;
        m.create_role(ZELKRole{"temp", "", "", {"t"}, false});
        std::atomic<bool> go{false};
        std::thread assigner([&] {
            // Spins until the flag is set, so the time taken to start the thread does not keep the
            // two sides from overlapping.
            while (!go) {
            }
            for (int i = 0; i < 50; ++i) m.assign_role_to_user("u" + std::to_string(i), "temp");
        });
        go = true;
        // Each assignment falls either before the deletion, which then has to strip it, or after
        // it, when the role is gone and the assignment must fail.
        m.delete_role("temp");
        assigner.join();
        // Bringing the id back makes a leftover visible: a user still linked to "temp" would now
        // be granted "t".
        m.create_role(ZELKRole{"temp", "", "", {"t"}, false});
        for (int i = 0; i < 50; ++i) EXPECT_FALSE(m.has_permission("u" + std::to_string(i), "t")) << round << " " << i;
    }
}

}  // namespace
}  // namespace zelk
