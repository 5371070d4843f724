// The memory backend with a fake clock, and the provided multi-key
// operations of the cache interface.
#include "cache/backends/memory_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "core/clock.hpp"
#include "malloc_in_use.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::ZELKCachedValue;
using zelk::ZELKError;
using zelk::ZELKMemoryCache;
using zelk::clock::FakeClock;

constexpr std::uint64_t kStart = 1'700'000'000;

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(CacheCachedValue, ExpiresInTheSecondItNames) {
    FakeClock clock;
    auto v = ZELKCachedValue::create("x", 10);
    EXPECT_EQ(v.expires_at, kStart + 10);
    EXPECT_EQ(v.last_accessed, kStart);
    clock.advance(9999ms);
    EXPECT_FALSE(v.is_expired());
    clock.advance(1ms);
    EXPECT_TRUE(v.is_expired());

    EXPECT_TRUE(ZELKCachedValue::create("x", 0).is_expired());
    auto forever = ZELKCachedValue::create("x", std::nullopt);
    EXPECT_FALSE(forever.expires_at);
    EXPECT_FALSE(forever.is_expired());
    // now + TTL past the range stops at the largest value.
    EXPECT_EQ(ZELKCachedValue::create("x", std::numeric_limits<std::uint64_t>::max()).expires_at,
              std::numeric_limits<std::uint64_t>::max());

    auto d = ZELKCachedValue::default_value();
    EXPECT_EQ(d.value, "");
    EXPECT_FALSE(d.expires_at);
    clock.advance(5s);
    d.touch();
    EXPECT_EQ(d.last_accessed, kStart + 15);
}

TEST(CacheCachedValue, ClockBeforeTheEpochReadsZero) {
    FakeClock clock(zelk::clock::SystemTime(-5s));
    EXPECT_EQ(zelk::cache_clock::now_secs(), 0u);
    EXPECT_EQ(ZELKCachedValue::create("x", 3).expires_at, 3u);
}

TEST(CacheMemoryBackend, GetCountsHitsAndMissesAndRemovesExpiredEntries) {
    FakeClock clock;
    auto cache = ZELKMemoryCache::create();
    auto s = cache->stats();
    EXPECT_EQ(s.hits + s.misses + s.entries, 0u);
    EXPECT_EQ(s.avg_hit_rate, 0.0);

    ASSERT_TRUE(cache->set("a", "1", std::nullopt));
    ASSERT_TRUE(cache->set("b", "2", 5));
    ASSERT_TRUE(cache->set("zero", "z", 0));
    EXPECT_EQ(cache->stats().entries, 3u);

    EXPECT_EQ(cache->get("a").value(), "1");
    EXPECT_EQ(cache->get("zero").value(), std::nullopt);  // expired at once, removed
    EXPECT_EQ(cache->get("none").value(), std::nullopt);
    EXPECT_EQ(sorted(cache->keys().value()), (std::vector<std::string>{"a", "b"}));
    clock.advance(5s);
    EXPECT_EQ(cache->get("b").value(), std::nullopt);  // exactly at expires_at

    s = cache->stats();
    EXPECT_EQ(s.hits, 1u);
    EXPECT_EQ(s.misses, 3u);
    EXPECT_EQ(s.hit_count, 1u);
    EXPECT_EQ(s.miss_count, 3u);
    EXPECT_EQ(s.entries, 1u);
    EXPECT_DOUBLE_EQ(s.avg_hit_rate, 0.25);
    EXPECT_EQ(s.memory_usage_bytes, 0u);
    EXPECT_EQ(s.eviction_count, 0u);
}

// On the real clock, across second boundaries: every time the backend reads
// (creation, expiry, the read that tests it) comes from one clock, so an
// entry stored with a TTL of 0 never reads as live.
TEST(CacheMemoryBackend, ZeroTtlEntryIsNeverLiveOnTheRealClock) {
    auto cache = ZELKMemoryCache::create();
    const std::uint64_t first = zelk::cache_clock::now_secs();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int rounds = 0;
    while (zelk::cache_clock::now_secs() < first + 2 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(cache->set("zero", "z", 0));
        ASSERT_EQ(cache->get("zero").value(), std::nullopt) << "round " << rounds;
        ASSERT_TRUE(cache->set("zero", "z", 0));
        ASSERT_FALSE(cache->exists("zero")) << "round " << rounds;
        ++rounds;
    }
    EXPECT_GE(zelk::cache_clock::now_secs(), first + 2);  // two boundaries crossed
    EXPECT_EQ(cache->stats().hits, 0u);
}

TEST(CacheMemoryBackend, ExistsDeleteKeysAndCleanupOnExpiredEntries) {
    FakeClock clock;
    auto cache = ZELKMemoryCache::create();
    ASSERT_TRUE(cache->set("gone1", "x", 1));
    ASSERT_TRUE(cache->set("gone2", "x", 1));
    ASSERT_TRUE(cache->set("gone3", "x", 1));
    ASSERT_TRUE(cache->set("kept", "x", std::nullopt));
    ASSERT_TRUE(cache->set("later", "x", 100));
    clock.advance(1s);

    // Listed and counted until something removes them.
    EXPECT_EQ(cache->keys().value().size(), 5u);
    EXPECT_EQ(cache->stats().entries, 5u);
    EXPECT_FALSE(cache->exists("gone1"));  // removed, counts nothing
    EXPECT_TRUE(cache->del("gone2").value());  // stored though expired
    EXPECT_EQ(cache->stats().entries, 3u);
    EXPECT_EQ(cache->cleanup_expired().value(), 1u);  // only gone3
    EXPECT_EQ(sorted(cache->keys().value()), (std::vector<std::string>{"kept", "later"}));
    EXPECT_EQ(cache->cleanup_expired().value(), 0u);
    EXPECT_TRUE(cache->exists("kept"));
    EXPECT_FALSE(cache->del("gone1").value());

    auto s = cache->stats();
    EXPECT_EQ(s.hits + s.misses, 0u);

    // set replaces value and expiry: stored with a TTL, then without one.
    ASSERT_TRUE(cache->set("later", "y", std::nullopt));
    clock.advance(1000s);
    EXPECT_EQ(cache->get("later").value(), "y");

    ASSERT_TRUE(cache->clear());
    EXPECT_EQ(cache->stats().entries, 0u);
    EXPECT_EQ(cache->stats().hits, 1u);  // clear keeps the counters
}

TEST(CacheMemoryBackend, HoldersShareOneStoreAndNewBackendsShareNothing) {
    auto a = ZELKMemoryCache::create();
    ZELKMemoryCache copy = *a;
    ASSERT_TRUE(a->set("k", "v", std::nullopt));
    EXPECT_EQ(copy.get("k").value(), "v");
    EXPECT_EQ(a->stats().hits, 1u);
    auto b = ZELKMemoryCache::create();
    EXPECT_EQ(b->get("k").value(), std::nullopt);
    EXPECT_EQ(a->stats().misses, 0u);
}

TEST(CacheMemoryBackend, RemovalOfAnExpiredEntrySparesAValueStoredSinceTheRead) {
    FakeClock clock;
    ZELKMemoryCache cache;
    ASSERT_TRUE(cache.set("k", "old", 0));
    // Between the read that found the entry expired and the removal, a new
    // value lands: the removal must see it and leave it.
    ASSERT_TRUE(cache.set("k", "new", 60));
    EXPECT_FALSE(cache.remove_if_expired("k"));
    EXPECT_EQ(cache.get("k").value(), "new");
    ASSERT_TRUE(cache.set("k", "old", 0));
    EXPECT_TRUE(cache.remove_if_expired("k"));

    // And under load: readers that find expired entries never take away a
    // live value a writer stored.
    std::atomic<bool> stop{false};
    std::atomic<int> lost{0};
    std::thread reader([&] {
        while (!stop.load()) {
            (void)cache.get("race");
            (void)cache.exists("race");
        }
    });
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(cache.set("race", "expired", 0));
        ASSERT_TRUE(cache.set("race", "live", 60));
        // Nothing but this thread writes a live value, and nothing deletes it.
        if (cache.get("race").value() != "live") ++lost;
    }
    stop = true;
    reader.join();
    EXPECT_EQ(lost.load(), 0);
}

// A small value written over a large one gets storage of its own size: the
// large allocation does not stay with the key.
TEST(CacheMemoryBackend, OverwritingLargeValuesGivesTheirStorageBack) {
    ZELKMemoryCache cache;
    constexpr int kKeys = 50;
    const std::size_t before = zelk::testing::malloc_in_use();
    {
        const std::string large(1 << 20, 'v');
        for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(cache.set("k" + std::to_string(i), large, std::nullopt));
    }
    // (Less a value's worth: what other threads free meanwhile counts too.)
    EXPECT_GT(zelk::testing::malloc_in_use(), before + (kKeys - 1) * (1u << 20));
    for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(cache.set("k" + std::to_string(i), "x", std::nullopt));
    EXPECT_LT(zelk::testing::malloc_in_use(), before + (2u << 20));
    EXPECT_EQ(cache.get("k7").value(), "x");
    EXPECT_EQ(cache.stats().entries, static_cast<std::uint64_t>(kKeys));
}

// A set writes its entry into one an earlier set of the same thread
// replaced: nothing of that entry (its expiry, its text) shows through.
TEST(CacheMemoryBackend, ASetLeavesNothingOfAnEarlierEntryBehind) {
    FakeClock clock;
    ZELKMemoryCache cache;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i) {
            const std::string key = "k" + std::to_string(i);
            ASSERT_TRUE(cache.set(key, std::string(40, 'x') + std::to_string(round), 0));
            ASSERT_TRUE(cache.set(key, std::to_string(round), std::nullopt));
        }
        for (int i = 0; i < 100; ++i) ASSERT_EQ(cache.get("k" + std::to_string(i)).value(), std::to_string(round)) << i;
        clock.advance(std::chrono::hours(24 * 365));
        for (int i = 0; i < 100; i += 7) ASSERT_TRUE(cache.exists("k" + std::to_string(i))) << i;
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(cache.set("k" + std::to_string(i), "short-lived", 10));
        clock.advance(std::chrono::seconds(10));
        ASSERT_FALSE(cache.exists("k5"));
    }
}

TEST(CacheMemoryBackend, InsertIfAbsentKeepsAnExistingEntry) {
    ZELKMemoryCache cache;
    EXPECT_TRUE(cache.insert_if_absent("k", "first", std::nullopt));
    EXPECT_FALSE(cache.insert_if_absent("k", "second", std::nullopt));
    EXPECT_EQ(cache.get("k").value(), "first");
}

TEST(CacheProvidedOperations, MultiKeyOperationsOverMemory) {
    ZELKMemoryCache cache;
    EXPECT_TRUE(cache.get_multi({}).value().empty());
    EXPECT_TRUE(cache.exists_multi({}).empty());
    ASSERT_TRUE(cache.set_multi({}, std::nullopt));
    ASSERT_TRUE(cache.set_multi({{"a", "1"}, {"b", "2"}}, std::nullopt));
    auto got = cache.get_multi({"a", "x", "a"}).value();
    EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"1", std::nullopt, "1"}));
    EXPECT_EQ(cache.stats().hits, 2u);  // each key read on its own
    EXPECT_EQ(cache.exists_multi({"a", "x", "b"}), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(cache.delete_multi({"a", "a", "x"}).value(), 1u);
    EXPECT_EQ(cache.keys().value(), std::vector<std::string>{"b"});
}

TEST(CacheProvidedOperations, DeleteByPattern) {
    FakeClock clock;
    struct Case {
        std::string pattern;
        std::vector<std::string> left;
        std::size_t count;
    };
    const Case cases[] = {
        {"^user:", {"a:user:2", "old", "session:1"}, 2},
        {"user:", {"old", "session:1"}, 3},
        {"", {}, 5},             // matches everything, the expired entry too
        {"^old$", {"a:user:2", "session:1", "user:1", "user:3"}, 1},  // expired but listed
        {"nomatch", {"a:user:2", "old", "session:1", "user:1", "user:3"}, 0},
    };
    for (const auto& c : cases) {
        ZELKMemoryCache cache;
        for (const char* k : {"user:1", "user:3", "a:user:2", "session:1"}) ASSERT_TRUE(cache.set(k, "v", std::nullopt));
        ASSERT_TRUE(cache.set("old", "v", 0));
        auto n = cache.delete_by_pattern(c.pattern);
        ASSERT_TRUE(n) << c.pattern;
        EXPECT_EQ(*n, c.count) << c.pattern;
        EXPECT_EQ(sorted(cache.keys().value()), c.left) << c.pattern;
    }

    ZELKMemoryCache cache;
    ASSERT_TRUE(cache.set("k", "v", std::nullopt));
    auto bad = cache.delete_by_pattern("(");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ZELKError::Kind::Other);
    EXPECT_EQ(bad.error().display().rfind("Invalid pattern: ", 0), 0u) << bad.error().display();
    EXPECT_EQ(cache.keys().value().size(), 1u);
    // A pattern over the engine's memory budget is an invalid pattern too.
    EXPECT_FALSE(cache.delete_by_pattern("((((((((((a{1000}){1000}){1000}){1000})))))))"));
}

// A backend whose operations fail from the n-th call on, recording each call.
class FailingBackend final : public zelk::ZELKCache {
public:
    explicit FailingBackend(int fail_at) : fail_at_(fail_at) {}
    std::vector<std::string> calls;

    zelk::Result<std::optional<std::string>> get(std::string_view key) override {
        if (step("get", key)) return std::unexpected(boom());
        return std::optional<std::string>(std::string(key));
    }
    zelk::Result<void> set(std::string_view key, std::string_view, std::optional<std::uint64_t>) override {
        if (step("set", key)) return std::unexpected(boom());
        return {};
    }
    zelk::Result<bool> del(std::string_view key) override {
        if (step("del", key)) return std::unexpected(boom());
        return true;
    }
    zelk::Result<void> clear() override { return std::unexpected(boom()); }
    zelk::ZELKCacheStats stats() override { return {}; }
    zelk::Result<std::size_t> cleanup_expired() override { return std::unexpected(boom()); }
    bool exists(std::string_view key) override {
        step("exists", key);
        return true;
    }
    zelk::Result<std::vector<std::string>> keys() override {
        if (step("keys", "")) return std::unexpected(boom());
        return std::vector<std::string>{"k1", "k2", "k3"};
    }

private:
    static ZELKError boom() { return ZELKError::other("boom"); }
    bool step(const char* op, std::string_view key) {
        calls.push_back(std::string(op) + " " + std::string(key));
        return static_cast<int>(calls.size()) >= fail_at_;
    }
    int fail_at_;
};

TEST(CacheProvidedOperations, StopAtTheFirstErrorAndReturnItUnchanged) {
    {
        FailingBackend b(2);
        auto r = b.get_multi({"a", "b", "c"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "boom");
        EXPECT_EQ(b.calls, (std::vector<std::string>{"get a", "get b"}));
    }
    {
        FailingBackend b(2);
        EXPECT_FALSE(b.set_multi({{"a", "1"}, {"b", "2"}, {"c", "3"}}, 5));
        EXPECT_EQ(b.calls, (std::vector<std::string>{"set a", "set b"}));
    }
    {
        FailingBackend b(3);
        EXPECT_FALSE(b.delete_multi({"a", "b", "c", "d"}));
        EXPECT_EQ(b.calls.size(), 3u);
    }
    {
        FailingBackend b(1);  // exists never fails
        EXPECT_EQ(b.exists_multi({"a", "b"}), (std::vector<bool>{true, true}));
    }
    {
        FailingBackend b(1);  // keys fails: its error unchanged, nothing deleted
        auto r = b.delete_by_pattern("(");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "boom");
        EXPECT_EQ(b.calls, std::vector<std::string>{"keys "});
    }
    {
        FailingBackend b(3);  // the second delete fails
        auto r = b.delete_by_pattern("k");
        ASSERT_FALSE(r);
        EXPECT_EQ(b.calls, (std::vector<std::string>{"keys ", "del k1", "del k2"}));
    }
}

}  // namespace
