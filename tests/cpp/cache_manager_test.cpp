// The cache manager: JSON strings in the backend, its log lines, the
// statistics warning and the events, over memory and over a scripted backend.
#include "cache/cache_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "cache/backends/hybrid_backend.hpp"
#include "cache/backends/memory_backend.hpp"
#include "core/clock.hpp"
#include "core/diagnostics.hpp"
#include "malloc_in_use.hpp"

namespace {

using zelk::ZELKCacheEvent;
using zelk::ZELKCacheManager;
using zelk::ZELKCacheStats;
using zelk::ZELKError;
using zelk::ZELKMemoryCache;
namespace diag = zelk::diag;

constexpr std::string_view kTarget = "zelk::cache::manager";

// Stores raw texts; every fallible operation fails while `failing` is set.
class ScriptedBackend final : public zelk::ZELKCache {
public:
    bool failing = false;
    std::map<std::string, std::string, std::less<>> stored;
    ZELKCacheStats scripted_stats;
    std::size_t cleanup_count = 0;

    zelk::Result<std::optional<std::string>> get(std::string_view key) override {
        if (failing) return std::unexpected(error());
        auto it = stored.find(key);
        if (it == stored.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    zelk::Result<void> set(std::string_view key, std::string_view value, std::optional<std::uint64_t>) override {
        if (failing) return std::unexpected(error());
        stored[std::string(key)] = std::string(value);
        return {};
    }
    zelk::Result<bool> del(std::string_view key) override {
        if (failing) return std::unexpected(error());
        auto it = stored.find(key);
        if (it == stored.end()) return false;
        stored.erase(it);
        return true;
    }
    zelk::Result<void> clear() override {
        if (failing) return std::unexpected(error());
        stored.clear();
        return {};
    }
    ZELKCacheStats stats() override { return scripted_stats; }
    zelk::Result<std::size_t> cleanup_expired() override {
        if (failing) return std::unexpected(error());
        return cleanup_count;
    }
    bool exists(std::string_view key) override { return stored.contains(key); }
    zelk::Result<std::vector<std::string>> keys() override { return std::vector<std::string>{}; }

private:
    static ZELKError error() { return ZELKError::other("Redis set error: down"); }
};

TEST(CacheManager, StoresJsonStringsAndReadsThemBack) {
    auto memory = ZELKMemoryCache::create();
    ZELKCacheManager m(memory);
    for (std::string v : {"abc", "", "quote \" backslash \\ line\nfeed", "h\xc3\xa9llo \xe2\x82\xac", "\x7f\x01"}) {
        ASSERT_TRUE(m.set("k", v, std::nullopt));
        EXPECT_EQ(m.get("k").value(), v);
    }
    ASSERT_TRUE(m.set("abc", "abc", std::nullopt));
    EXPECT_EQ(memory->get("abc").value(), "\"abc\"");
    ASSERT_TRUE(m.set("empty", "", std::nullopt));
    EXPECT_EQ(memory->get("empty").value(), "\"\"");
    EXPECT_EQ(m.get("missing").value(), std::nullopt);
    EXPECT_TRUE(m.exists("abc"));
    EXPECT_TRUE(m.del("abc").value());
    EXPECT_FALSE(m.del("abc").value());
}

// The manager's per-thread encoding and decoding buffers give back what one
// large value made them grow to: once the value is deleted, the memory in
// use is back where it started.
TEST(CacheManager, ALargeValueLeavesNoBufferBehind) {
    ZELKCacheManager m(ZELKMemoryCache::create());
    const std::size_t before = zelk::testing::malloc_in_use();
    {
        const std::string value(64u << 20, 'v');
        ASSERT_TRUE(m.set("big", value, std::nullopt));
        auto got = m.get("big");
        ASSERT_TRUE(got && *got);
        EXPECT_TRUE(**got == value);
        EXPECT_TRUE(m.del("big").value());
    }
    EXPECT_LT(zelk::testing::malloc_in_use(), before + (2u << 20));
    // Small values still go through the kept buffers.
    ASSERT_TRUE(m.set("small", "v", std::nullopt));
    EXPECT_EQ(m.get("small").value(), "v");
}

TEST(CacheManager, StoredTextThatIsNotOneJsonStringFailsAndStays) {
    auto memory = ZELKMemoryCache::create();
    ZELKCacheManager m(memory);
    for (std::string raw : {"abc", "123", "\"a\" \"b\""}) {
        ASSERT_TRUE(memory->set("k", raw, std::nullopt));
        auto r = m.get("k");
        ASSERT_FALSE(r) << raw;
        EXPECT_EQ(r.error().kind(), ZELKError::Kind::Other);
        EXPECT_EQ(r.error().display().rfind("Deserialization error: ", 0), 0u) << r.error().display();
        EXPECT_EQ(memory->get("k").value(), raw);
    }
    auto r = [&] {
        EXPECT_TRUE(memory->set("k", "abc", std::nullopt));
        return m.get("k");
    }();
    EXPECT_EQ(r.error().display(), "Deserialization error: invalid literal at line 1 column 1");
}

TEST(CacheManager, ValueThatIsNotUtf8FailsBeforeTheBackend) {
    auto backend = std::make_shared<ScriptedBackend>();
    ZELKCacheManager m(backend);
    diag::CaptureSink sink;
    auto r = m.set("k", "bad\xff", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Serialization error: invalid UTF-8 byte at index 3: 0xFF");
    EXPECT_TRUE(backend->stored.empty());
    EXPECT_TRUE(m.recent_events().empty());
    EXPECT_EQ(sink.messages(kTarget), std::vector<std::string>{"[ZELK.Cache] Setting cache key: k with TTL: None"});
}

TEST(CacheManager, LogLinesAndEventsOfEachOperation) {
    auto backend = std::make_shared<ScriptedBackend>();
    ZELKCacheManager m(backend);
    diag::CaptureSink sink;
    ASSERT_TRUE(m.set("k", "v", 60));
    ASSERT_TRUE(m.get("k"));
    ASSERT_TRUE(m.get("none"));
    ASSERT_TRUE(m.del("k"));
    ASSERT_TRUE(m.del("k"));
    EXPECT_FALSE(m.exists("k"));
    ASSERT_TRUE(m.clear());
    EXPECT_EQ(m.cleanup_expired().value(), 0u);
    backend->cleanup_count = 3;
    EXPECT_EQ(m.cleanup_expired().value(), 3u);

    backend->failing = true;
    EXPECT_FALSE(m.set("k", "v", std::nullopt));
    EXPECT_FALSE(m.del("k"));
    EXPECT_FALSE(m.clear());
    EXPECT_FALSE(m.get("k"));
    EXPECT_FALSE(m.cleanup_expired());

    const std::vector<std::string> expected = {
        "[ZELK.Cache] Setting cache key: k with TTL: Some(60)",
        "[ZELK.Cache] Successfully set cache key: k",
        "[ZELK.Cache] Publishing cache event: Invalidate(key: k)",
        "[ZELK.Cache] Getting cache key: k",
        "[ZELK.Cache] Cache hit for key: k",
        "[ZELK.Cache] Getting cache key: none",
        "[ZELK.Cache] Cache miss for key: none",
        "[ZELK.Cache] Deleting cache key: k",
        "[ZELK.Cache] Successfully deleted cache key: k",
        "[ZELK.Cache] Publishing cache event: Invalidate(key: k)",
        "[ZELK.Cache] Deleting cache key: k",
        "[ZELK.Cache] Cache key not found for deletion: k",
        "[ZELK.Cache] Publishing cache event: Invalidate(key: k)",
        "[ZELK.Cache] Clearing all cache entries",
        "[ZELK.Cache] Successfully cleared all cache entries",
        "[ZELK.Cache] Publishing cache event: Clear",
        "[ZELK.Cache] Cleanup completed: 3 expired entries removed",
        "[ZELK.Cache] Setting cache key: k with TTL: None",
        "[ZELK.Cache] Failed to set cache key k: Redis set error: down",
        "[ZELK.Cache] Publishing cache event: Invalidate(key: k)",
        "[ZELK.Cache] Deleting cache key: k",
        "[ZELK.Cache] Failed to delete cache key k: Redis set error: down",
        "[ZELK.Cache] Publishing cache event: Invalidate(key: k)",
        "[ZELK.Cache] Clearing all cache entries",
        "[ZELK.Cache] Failed to clear cache: Redis set error: down",
        "[ZELK.Cache] Publishing cache event: Clear",
        "[ZELK.Cache] Getting cache key: k",
    };
    EXPECT_EQ(sink.messages(kTarget), expected);
    std::vector<diag::Level> levels;
    for (const auto& e : sink.entries()) levels.push_back(e.level);
    EXPECT_EQ(levels[0], diag::Level::Debug);
    EXPECT_EQ(levels[2], diag::Level::Info);
    EXPECT_EQ(levels[13], diag::Level::Info);
    EXPECT_EQ(levels[18], diag::Level::Error);

    // Events in every outcome, failures included.
    const std::vector<ZELKCacheEvent> events = {
        ZELKCacheEvent::invalidate("k"), ZELKCacheEvent::invalidate("k"), ZELKCacheEvent::invalidate("k"),
        ZELKCacheEvent::clear(),         ZELKCacheEvent::invalidate("k"), ZELKCacheEvent::invalidate("k"),
        ZELKCacheEvent::clear(),
    };
    EXPECT_EQ(m.recent_events(), events);
}

TEST(CacheManager, StatisticsLineAndLowHitRateWarning) {
    struct Case {
        std::uint64_t hits, misses;
        double avg;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {40, 61, 0.75,
         {"[ZELK.Cache] Cache Statistics: hits=40, misses=61, entries=7, hit_rate=75.00%",
          "[ZELK.Cache] Warning: Low cache hit rate (39.60%) with 101 total operations"}},
        {40, 60, 0.4, {"[ZELK.Cache] Cache Statistics: hits=40, misses=60, entries=7, hit_rate=40.00%"}},
        {60, 60, 0.5, {"[ZELK.Cache] Cache Statistics: hits=60, misses=60, entries=7, hit_rate=50.00%"}},
        {0, 0, 0.0, {"[ZELK.Cache] Cache Statistics: hits=0, misses=0, entries=7, hit_rate=0.00%"}},
    };
    for (const auto& c : cases) {
        auto backend = std::make_shared<ScriptedBackend>();
        backend->scripted_stats.hits = c.hits;
        backend->scripted_stats.misses = c.misses;
        backend->scripted_stats.entries = 7;
        backend->scripted_stats.avg_hit_rate = c.avg;
        ZELKCacheManager m(backend);
        diag::CaptureSink sink;
        auto s = m.stats();
        EXPECT_EQ(s.hits, c.hits);
        EXPECT_EQ(s.avg_hit_rate, c.avg);
        EXPECT_EQ(sink.messages(kTarget), c.lines);
        if (c.lines.size() == 2) {
            EXPECT_EQ(sink.entries()[1].level, diag::Level::Warn);
        }
    }
}

TEST(CacheManager, EventRingKeepsTheLastHundred) {
    ZELKCacheManager m(ZELKMemoryCache::create());
    for (int i = 0; i < 150; ++i) m.publish_event(ZELKCacheEvent::invalidate(std::to_string(i)));
    m.publish_event(ZELKCacheEvent::invalidate_pattern("^a"));
    auto events = m.recent_events();
    ASSERT_EQ(events.size(), ZELKCacheManager::kEventCapacity);
    EXPECT_EQ(events.front(), ZELKCacheEvent::invalidate("51"));
    EXPECT_EQ(events.back().description(), "InvalidatePattern(pattern: ^a)");
    ZELKCacheManager copy = m;  // copies share the ring
    EXPECT_EQ(copy.recent_events().size(), 100u);
}

// Copies of one manager over a hybrid cache, used from several threads at
// once (the ThreadSanitizer pass runs this): every read sees a value some
// writer stored, and the ring and statistics stay readable throughout.
TEST(CacheManager, CopiesRunConcurrentlyOverAHybridCache) {
    auto second = ZELKMemoryCache::create();
    ZELKCacheManager shared(std::make_shared<zelk::ZELKHybridCache>(ZELKMemoryCache::create(), second));
    constexpr int kThreads = 4, kRounds = 300;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t, m = shared] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string key = "k" + std::to_string(i % 7);
                if (!m.set(key, "v" + std::to_string(t), 60)) ++bad;
                // A concurrent delete may leave nothing; a value is a writer's.
                auto got = m.get(key);
                if (!got || (*got && (got->value().size() != 2 || got->value()[0] != 'v'))) ++bad;
                if (i % 5 == t) (void)m.del(key);
                if (i % 50 == 0) {
                    (void)m.stats();
                    if (m.recent_events().size() > ZELKCacheManager::kEventCapacity) ++bad;
                }
                (void)m.exists(key);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(shared.recent_events().size(), ZELKCacheManager::kEventCapacity);
}

}  // namespace
