/*
 * Checks the list of revoked tokens held by ZELKJWTRevocationList: lookup, lifetimes in seconds,
 * purging and the limit on its size. Entries leave through removal, through cleanup, or through
 * the purge and limit applied when another token is revoked. A lookup does not drop expired
 * entries itself, so the tests move a fake clock and then call for a purge to see time take
 * effect.
 */
#include "auth/revocation_list.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

TEST(RevocationListTest, RevokeLookupAndPurge) {
    clock::FakeClock fake;
    ZELKJWTRevocationList list;
    list.revoke_token("t0", "u", std::nullopt, 0);  // gone in the same call
    EXPECT_FALSE(list.is_revoked("t0"));
    EXPECT_EQ(list.get_revoked_count(), 0u);

    list.revoke_token("t1", "u", "logout", 1);
    // The replacement brings its own lifetime: at 2 seconds the first record, with 1 second, would
    // be purged, but this one runs to 100.
    list.revoke_token("t1", "u", "again", 100);  // one entry, record replaced
    list.revoke_token("t2", "v", std::nullopt, 1);
    EXPECT_EQ(list.get_revoked_count(), 2u);
    EXPECT_TRUE(list.is_revoked("t1"));
    EXPECT_FALSE(list.is_revoked("t1 "));
    EXPECT_FALSE(list.is_revoked("T1"));

    fake.advance(2s);
    EXPECT_TRUE(list.is_revoked("t2"));  // expired, but no purge ran yet
    EXPECT_EQ(list.cleanup(), 1u);
    EXPECT_FALSE(list.is_revoked("t2"));
    EXPECT_TRUE(list.is_revoked("t1"));
    EXPECT_EQ(list.cleanup(), 0u);

    list.remove_revoked_token("t1");
    list.remove_revoked_token("absent");
    EXPECT_EQ(list.get_revoked_count(), 0u);
}

TEST(RevocationListTest, RevokeByUser) {
    clock::FakeClock fake;
    ZELKJWTRevocationList list;
    EXPECT_FALSE(list.revoke_by_user("u"));
    list.revoke_token("a", "u", std::nullopt, 60);
    list.revoke_token("b", "u", std::nullopt, 60);
    list.revoke_token("c", "w", std::nullopt, 60);
    EXPECT_TRUE(list.revoke_by_user("u"));
    EXPECT_EQ(list.get_revoked_count(), 1u);
    EXPECT_FALSE(list.is_revoked("a"));
    EXPECT_TRUE(list.is_revoked("c"));
    EXPECT_FALSE(list.revoke_by_user("U"));
}

TEST(RevocationListTest, BoundKeepsTheNewestWhenOlderExpireSooner) {
    clock::FakeClock fake;
    ZELKJWTRevocationList list;
    // Entry i lives 1000 + i seconds, so "old0" is the first to expire and the order of eviction
    // is known. This fills the list exactly to its limit.
    for (int i = 0; i < 10000; ++i) list.revoke_token("old" + std::to_string(i), "u", std::nullopt, 1000 + i);
    EXPECT_EQ(list.get_revoked_count(), 10000u);
    list.revoke_token("newest", "u", std::nullopt, 1'000'000);
    EXPECT_EQ(list.get_revoked_count(), 10000u);
    EXPECT_TRUE(list.is_revoked("newest"));
    EXPECT_FALSE(list.is_revoked("old0"));  // the one that expired soonest
    EXPECT_TRUE(list.is_revoked("old1"));

    // A revocation shorter than every other is the one dropped.
    list.revoke_token("brief", "u", std::nullopt, 5);
    EXPECT_EQ(list.get_revoked_count(), 10000u);
    EXPECT_FALSE(list.is_revoked("brief"));
    EXPECT_TRUE(list.is_revoked("old1"));
}

TEST(RevocationListTest, TimesSaturateAndBeforeEpochCountsAsZero) {
    clock::FakeClock fake;
    ZELKJWTRevocationList list;
    // Adding this lifetime to the current time would overflow. A wrapped sum would land just
    // before now and the next purge would drop the entry, so the expiry has to stop at the
    // maximum.
    list.revoke_token("forever", "u", std::nullopt, UINT64_MAX);
    fake.advance(1000s);
    list.revoke_token("other", "u", std::nullopt, 10);  // its purge keeps "forever"
    EXPECT_TRUE(list.is_revoked("forever"));

    fake.set(clock::SystemTime(-10s));
    list.revoke_token("early", "u", std::nullopt, 5);  // stored as 0 .. 5, now reads 0
    EXPECT_TRUE(list.is_revoked("early"));
    // With the time read as 0, an expiry of 5 still lies ahead, so cleanup finds nothing to
    // remove.
    EXPECT_EQ(list.cleanup(), 0u);
}

}  // namespace
}  // namespace zelk
