#include "auth/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "malloc_in_use.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

std::size_t live_sessions_of(ZELKSessionManager& m, const std::vector<std::string>& ids) {
    std::size_t n = 0;
    for (const auto& id : ids) n += m.get_session(id).has_value();
    return n;
}

TEST(SessionManagerTest, EvictionTable) {
    struct Row {
        const char* name;
        std::chrono::seconds step;   // clock step between the first five creations
        std::uint64_t timeout;
        int expired_before_sixth;    // advance past the timeout before the sixth
        std::size_t evicted;         // how many of the first five are gone afterwards
    };
    const Row rows[] = {
        {"different seconds", 1s, 3600, 0, 1},
        {"one second", 0s, 3600, 0, 1},
        {"expired not counted", 1s, 10, 1, 0},
    };
    for (const Row& row : rows) {
        clock::FakeClock fake;
        ZELKSessionManager m(row.timeout);
        std::vector<std::string> first;
        for (int i = 0; i < 5; ++i) {
            first.push_back(m.create_session("u", std::nullopt, std::nullopt));
            fake.advance(row.step);
        }
        m.create_session("other", "1.2.3.4", "agent");
        if (row.expired_before_sixth) fake.advance(std::chrono::seconds(row.timeout + 10));
        std::string sixth = m.create_session("u", std::nullopt, std::nullopt);
        EXPECT_EQ(sixth.size(), 36u) << row.name;
        if (row.evicted && row.step > 0s) {
            EXPECT_FALSE(m.get_session(first[0])) << row.name;  // the oldest went
        }
        std::size_t gone = 0;
        for (const auto& id : first) gone += !m.destroy_session(id);
        EXPECT_EQ(gone, row.evicted) << row.name;
    }
}

TEST(SessionManagerTest, SameSecondEvictsTheFirstMetInScanOrder) {
    clock::FakeClock fake;
    ZELKSessionManager m(3600);
    ZELKShardedLock<std::string, int> order;  // the scan order of the session ids
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(m.create_session("u", std::nullopt, std::nullopt));
    std::string first_met;
    std::size_t best_shard = SIZE_MAX;
    for (const auto& id : ids) {
        if (order.shard_index(id) < best_shard) {
            best_shard = order.shard_index(id);
            first_met = id;
        }
    }
    // Ties inside a shard follow map order, which this test cannot see: only
    // check the case without one.
    std::size_t in_best = 0;
    for (const auto& id : ids) in_best += order.shard_index(id) == best_shard;
    m.create_session("u", std::nullopt, std::nullopt);
    if (in_best == 1) {
        EXPECT_FALSE(m.get_session(first_met));
    }
    EXPECT_EQ(live_sessions_of(m, ids), 4u);
}

TEST(SessionManagerTest, ZeroTimeoutLivesItsSecond) {
    clock::FakeClock fake;
    ZELKSessionManager m(0);
    std::string id = m.create_session("u", std::nullopt, std::nullopt);
    auto s = m.get_session(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->expires_at, s->created_at);
    fake.advance(1s);
    EXPECT_FALSE(m.get_session(id));  // removed when met
    EXPECT_FALSE(m.destroy_session(id));
    EXPECT_EQ(m.cleanup_expired(), 0u);
}

TEST(SessionManagerTest, ExtendUpdateDestroyCleanup) {
    clock::FakeClock fake;
    ZELKSessionManager m(3600);
    std::string id = m.create_session("u", "10.0.0.1", std::nullopt);
    auto created = *m.get_session(id);
    EXPECT_EQ(created.ip_address, "10.0.0.1");
    EXPECT_EQ(created.user_agent, std::nullopt);

    fake.advance(100s);
    EXPECT_TRUE(m.extend_session(id));
    fake.advance(5s);
    auto s = m.get_session(id);  // refreshes last_accessed only
    EXPECT_EQ(s->expires_at, created.created_at + 100 + 3600);
    EXPECT_EQ(s->last_accessed, created.created_at + 105);

    EXPECT_TRUE(m.update_session(id, {{"a", "0"}, {"b", "2"}}));
    EXPECT_TRUE(m.update_session(id, {{"a", "1"}}));
    fake.advance(1s);
    EXPECT_TRUE(m.update_session(id, {}));
    s = m.get_session(id);
    EXPECT_EQ(s->data, (std::unordered_map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(s->last_accessed, created.created_at + 106);

    EXPECT_FALSE(m.extend_session("nope"));
    EXPECT_FALSE(m.update_session("nope", {{"x", "y"}}));
    EXPECT_FALSE(m.get_session("nope"));

    std::string stale = m.create_session("v", std::nullopt, std::nullopt);
    fake.advance(3000s);
    EXPECT_TRUE(m.extend_session(stale));
    fake.advance(1000s);
    EXPECT_EQ(m.cleanup_expired(), 1u);  // `id` expired; `stale` was extended
    EXPECT_EQ(m.cleanup_expired(), 0u);
    EXPECT_TRUE(m.get_session(stale));
    std::string expired = m.create_session("w", std::nullopt, std::nullopt);
    fake.advance(3601s);
    EXPECT_TRUE(m.destroy_session(expired));  // expired but stored
    EXPECT_FALSE(m.destroy_session(expired));
}

// A write frees what it replaced before it returns, also a large value
// replaced by a small one under the same name.
TEST(SessionManagerTest, AnUpdateFreesTheValueItReplaces) {
    ZELKSessionManager m(3600);
    const std::string id = m.create_session("u", std::nullopt, std::nullopt);
    const std::size_t before = testing::malloc_in_use();
    ASSERT_TRUE(m.update_session(id, {{"d", std::string(8 << 20, 'x')}}));
    EXPECT_GT(testing::malloc_in_use(), before + (8 << 20));
    ASSERT_TRUE(m.update_session(id, {{"d", "s"}}));
    EXPECT_LT(testing::malloc_in_use(), before + (1 << 20)) << "the 8 MiB value is still held";
    EXPECT_EQ(m.get_session(id)->data.at("d"), "s");
}

TEST(SessionManagerTest, TimesSaturateAndBeforeEpochNothingExpires) {
    clock::FakeClock fake;
    ZELKSessionManager forever(UINT64_MAX);
    std::string id = forever.create_session("u", std::nullopt, std::nullopt);
    EXPECT_EQ(forever.get_session(id)->expires_at, UINT64_MAX);
    EXPECT_TRUE(forever.extend_session(id));
    EXPECT_EQ(forever.get_session(id)->expires_at, UINT64_MAX);

    fake.set(clock::SystemTime(-5s));
    ZELKSessionManager m(0);
    std::string early = m.create_session("u", std::nullopt, std::nullopt);
    auto s = m.get_session(early);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->created_at, 0u);
    EXPECT_EQ(s->expires_at, 0u);
    EXPECT_EQ(m.cleanup_expired(), 0u);
}

TEST(SessionManagerTest, DestroyedSessionNeverReturns) {
    ZELKSessionManager m(3600);
    for (int round = 0; round < 200; ++round) {
        std::string id = m.create_session("u" + std::to_string(round), std::nullopt, std::nullopt);
        std::atomic<bool> go{false};
        std::thread reader([&] {
            while (!go) {
            }
            for (int i = 0; i < 20; ++i) {
                m.get_session(id);
                m.extend_session(id);
                m.update_session(id, {{"k", "v"}});
            }
        });
        go = true;
        m.destroy_session(id);
        reader.join();
        EXPECT_FALSE(m.get_session(id)) << round;
    }
}

TEST(SessionManagerTest, ConcurrentCreationsKeepAtMostFive) {
    ZELKSessionManager m(3600);
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<std::string> ids;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                std::string id = m.create_session("shared", std::nullopt, std::nullopt);
                std::lock_guard l(mu);
                ids.push_back(id);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(live_sessions_of(m, ids), 5u);
}

}  // namespace
}  // namespace zelk
