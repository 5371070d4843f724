#include "core/sharded_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zelk {
namespace {

using Map = ZELKShardedLock<std::string, int>;

TEST(ShardedLockTest, FixedShardChoice) {
    EXPECT_EQ(calculate_hash("abc"), 0xef09e0f4895a251dULL);
    EXPECT_EQ(calculate_hash(""), 0x30406ea523c53defULL);
    Map m;
    EXPECT_EQ(m.shard_count(), 16u);
    EXPECT_EQ(m.shard_index("abc"), 13u);
    EXPECT_EQ(m.shard_index(""), 15u);
    // keys of every length around the 8-byte block edge hash consistently
    for (std::size_t n = 0; n < 20; ++n) {
        std::string k(n, 'k');
        EXPECT_EQ(calculate_hash(k), siphash13(0, 0, k + '\xff')) << n;
    }
}

TEST(ShardedLockTest, PairedHashEqualsTwoSingleHashes) {
    const SipKey a{0, 0}, b{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    for (std::size_t n = 0; n < 40; ++n) {
        std::string k;
        for (std::size_t i = 0; i < n; ++i) k += static_cast<char>('a' + i * 7 % 26);
        const auto [ha, hb] = siphash13_text_pair(a, b, k);
        EXPECT_EQ(ha, calculate_hash(k)) << n;
        EXPECT_EQ(hb, siphash13_text(b.k0, b.k1, k)) << n;
    }
}

TEST(ShardedLockTest, UpdateOrInsert) {
    Map m;
    int made = 0;
    m.update_or_insert("a", [](int& v) { v += 10; }, [&] { ++made; return 1; });
    EXPECT_EQ(m.get("a"), 1);
    m.update_or_insert("a", [](int& v) { v += 10; }, [&] { ++made; return 1; });
    EXPECT_EQ(m.get("a"), 11);
    EXPECT_EQ(made, 1);
}

TEST(ShardedLockTest, SingleKeyOperations) {
    Map m;
    EXPECT_EQ(m.insert("a", 1), std::nullopt);
    EXPECT_EQ(m.insert("a", 2), 1);
    EXPECT_EQ(m.get("a"), 2);
    EXPECT_EQ(m.remove("a"), 2);
    EXPECT_EQ(m.get("a"), std::nullopt);
    EXPECT_EQ(m.remove("a"), std::nullopt);
    Map copy = m;  // copies share the shards
    copy.insert("b", 3);
    EXPECT_EQ(m.get("b"), 3);
}

TEST(ShardedLockTest, WholeMapOperations) {
    Map m;
    EXPECT_TRUE(m.collect_all().empty());
    for (int i = 0; i < 100; ++i) m.insert("k" + std::to_string(i), i);
    m.insert("k1", 1000);
    auto all = m.collect_all();
    EXPECT_EQ(all.size(), 100u);
    EXPECT_EQ(all["k1"], 1000);
    EXPECT_EQ(m.collect_where([](const std::string&, int v) { return v >= 90; }).size(), 11u);
    EXPECT_EQ(m.remove_where([](const std::string&, int) { return false; }), 0u);
    EXPECT_EQ(m.remove_where([](const std::string&, int) { return true; }), 100u);
    EXPECT_TRUE(m.collect_all().empty());
}

// Enough keys for long bucket chains in every shard: each key is found by
// its own text, replaced and removed alone.
TEST(ShardedLockTest, ManyKeysEachFoundByItsOwnText) {
    Map m;
    constexpr int kKeys = 5000;
    for (int i = 0; i < kKeys; ++i) ASSERT_EQ(m.insert("user:" + std::to_string(i), i), std::nullopt);
    for (int i = 0; i < kKeys; i += 2) ASSERT_EQ(m.insert("user:" + std::to_string(i), -i), i);
    for (int i = 0; i < kKeys; i += 3) ASSERT_EQ(m.remove("user:" + std::to_string(i)), i % 2 ? i : -i);
    std::size_t left = 0;
    for (int i = 0; i < kKeys; ++i) {
        const std::string key = "user:" + std::to_string(i);
        const std::optional<int> want = i % 3 == 0 ? std::nullopt : std::optional<int>(i % 2 ? i : -i);
        ASSERT_EQ(m.get(key), want) << key;
        EXPECT_EQ(m.contains_key(key), want.has_value()) << key;
        left += want.has_value();
    }
    EXPECT_EQ(m.size(), left);
    EXPECT_EQ(m.keys().size(), left);
    EXPECT_EQ(m.get("user:"), std::nullopt);
    EXPECT_EQ(m.get("user:10000"), std::nullopt);
}

TEST(ShardedLockTest, ZeroShardsRefused) {
    EXPECT_FALSE(Map::create(0).has_value());
    auto one = Map::create(1);
    ASSERT_TRUE(one.has_value());
    one->insert("x", 1);
    EXPECT_EQ(one->shard_index("abc"), 0u);
}

TEST(ShardedLockTest, ConcurrentModifyLosesNoUpdate) {
    Map m;
    constexpr int kThreads = 8, kIncrements = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIncrements; ++i) {
                m.modify("counter", [](std::optional<int>& slot) { slot = slot.value_or(0) + 1; });
                m.modify("k" + std::to_string(i % 7), [](std::optional<int>& slot) { slot = slot.value_or(0) + 1; });
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(m.get("counter"), kThreads * kIncrements);
    int total = 0;
    for (int i = 0; i < 7; ++i) total += m.get("k" + std::to_string(i)).value_or(0);
    EXPECT_EQ(total, kThreads * kIncrements);
    // an emptied slot removes the key; the return value passes through
    bool existed = m.modify("counter", [](std::optional<int>& slot) {
        bool had = slot.has_value();
        slot.reset();
        return had;
    });
    EXPECT_TRUE(existed);
    EXPECT_EQ(m.get("counter"), std::nullopt);
}

TEST(ShardedLockTest, ShardsDoNotWaitForEachOther) {
    Map m;
    // "abc" is in shard 13, "" in shard 15: a held writer on one leaves the other free.
    std::atomic<bool> done{false};
    std::thread t;
    m.modify("abc", [&](std::optional<int>& slot) {
        t = std::thread([&] {
            m.insert("", 1);
            done = true;
        });
        t.join();
        slot = 1;
    });
    EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace zelk
