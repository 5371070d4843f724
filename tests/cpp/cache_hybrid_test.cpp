// The hybrid backend over a memory level and a scripted second level, and
// the cache module's choice of backend and its fallback warnings.
#include "cache/backends/hybrid_backend.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <utility>

#include "cache/cache_module.hpp"
#include "core/clock.hpp"
#include "core/diagnostics.hpp"
#include "services_env.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::ZELKCacheBackendType;
using zelk::ZELKCacheConfig;
using zelk::ZELKCacheModule;
using zelk::ZELKCacheStats;
using zelk::ZELKError;
using zelk::ZELKHybridCache;
using zelk::ZELKMemoryCache;
using zelk::clock::FakeClock;

// A second level: a memory backend that can be made to fail, with a hook
// that runs inside its `get`.
class SecondLevel final : public zelk::ZELKCache {
public:
    ZELKMemoryCache store;
    bool down = false;
    std::function<void()> during_get;
    // Run once the stored value has been read, removed or cleared.
    std::function<void()> after_get, after_del, after_clear;
    ZELKCacheStats scripted;

    zelk::Result<std::optional<std::string>> get(std::string_view key) override {
        if (during_get) during_get();
        if (down) return std::unexpected(error());
        auto r = store.get(key);
        if (after_get) after_get();
        return r;
    }
    zelk::Result<void> set(std::string_view k, std::string_view v, std::optional<std::uint64_t> t) override {
        if (down) return std::unexpected(error());
        return store.set(k, v, t);
    }
    zelk::Result<bool> del(std::string_view k) override {
        if (down) return std::unexpected(error());
        auto r = store.del(k);
        if (after_del) after_del();
        return r;
    }
    zelk::Result<void> clear() override {
        if (down) return std::unexpected(error());
        auto r = store.clear();
        if (after_clear) after_clear();
        return r;
    }
    ZELKCacheStats stats() override { return scripted; }
    zelk::Result<std::size_t> cleanup_expired() override { return std::size_t{0}; }
    bool exists(std::string_view k) override { return !down && store.exists(k); }
    zelk::Result<std::vector<std::string>> keys() override {
        if (down) return std::unexpected(error());
        return store.keys();
    }

private:
    static ZELKError error() { return ZELKError::other("Redis set error: Connection refused"); }
};

struct Hybrid {
    std::shared_ptr<ZELKMemoryCache> memory = ZELKMemoryCache::create();
    std::shared_ptr<SecondLevel> redis = std::make_shared<SecondLevel>();
    ZELKHybridCache cache{memory, redis};
};

TEST(CacheHybrid, ARedisHitIsPromotedForAnHour) {
    FakeClock clock;
    Hybrid h;
    ASSERT_TRUE(h.redis->store.set("k", "v", std::nullopt));
    EXPECT_EQ(h.cache.get("k").value(), "v");   // memory misses, Redis answers
    EXPECT_EQ(h.cache.get("k").value(), "v");   // memory answers now
    EXPECT_EQ(h.memory->stats().misses, 1u);
    EXPECT_EQ(h.memory->stats().hits, 1u);
    EXPECT_EQ(h.redis->store.stats().hits, 1u);
    clock.advance(3599s);
    EXPECT_EQ(h.memory->get("k").value(), "v");
    clock.advance(1s);  // now + 3600: gone from memory, read from Redis again
    EXPECT_EQ(h.memory->get("k").value(), std::nullopt);
    EXPECT_EQ(h.cache.get("k").value(), "v");
    EXPECT_EQ(h.redis->store.stats().hits, 2u);
}

TEST(CacheHybrid, ASetBetweenTheRedisReadAndThePromotionWins) {
    Hybrid h;
    ASSERT_TRUE(h.redis->store.set("k", "old", std::nullopt));
    h.redis->during_get = [&] { ASSERT_TRUE(h.memory->set("k", "newer", std::nullopt)); };
    EXPECT_EQ(h.cache.get("k").value(), "old");
    h.redis->during_get = nullptr;
    EXPECT_EQ(h.memory->get("k").value(), "newer");
}

// A read that took the value from Redis before a delete or a clear must not
// put it back into memory once the removal has finished, wherever its
// promotion falls: after the removal, or between the removal's Redis step
// and its end (on another thread).
TEST(CacheHybrid, AReadNeverUndoesAFinishedRemoval) {
    for (bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "clear" : "delete");
        auto remove = [&](Hybrid& h) {
            if (clear) {
                ASSERT_TRUE(h.cache.clear());
            } else {
                ASSERT_TRUE(h.cache.del("k"));
            }
        };
        {
            Hybrid h;
            ASSERT_TRUE(h.redis->store.set("k", "v", std::nullopt));
            bool removed = false;
            h.redis->after_get = [&] {
                if (!std::exchange(removed, true)) remove(h);
            };
            EXPECT_EQ(h.cache.get("k").value(), "v");  // read before the removal
            EXPECT_EQ(h.memory->get("k").value(), std::nullopt);
            EXPECT_EQ(h.cache.get("k").value(), std::nullopt);
        }
        {
            Hybrid h;
            ASSERT_TRUE(h.redis->store.set("k", "v", std::nullopt));
            std::promise<void> read_redis, removed_from_redis, read_done;
            h.redis->after_get = [&] {
                read_redis.set_value();
                removed_from_redis.get_future().wait();
            };
            auto read = std::async(std::launch::async, [&] {
                auto got = h.cache.get("k");
                read_done.set_value();
                return got;
            });
            read_redis.get_future().wait();
            auto promoted = read_done.get_future();
            auto in_the_middle = [&] {
                removed_from_redis.set_value();
                promoted.wait();  // the read has promoted what it read
            };
            (clear ? h.redis->after_clear : h.redis->after_del) = in_the_middle;
            remove(h);
            EXPECT_EQ(read.get().value(), "v");
            h.redis->after_get = nullptr;
            EXPECT_EQ(h.memory->get("k").value(), std::nullopt);
            EXPECT_EQ(h.cache.get("k").value(), std::nullopt);
        }
    }
}

TEST(CacheHybrid, RedisFailuresKeepTheMemoryStep) {
    Hybrid h;
    h.redis->down = true;
    EXPECT_EQ(h.cache.get("x").value(), std::nullopt);  // an error is a miss
    auto set = h.cache.set("k", "v", std::nullopt);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().display(), "Redis set error: Connection refused");
    EXPECT_EQ(h.cache.get("k").value(), "v");  // memory answers
    EXPECT_TRUE(h.cache.exists("k"));
    EXPECT_FALSE(h.cache.del("k"));
    EXPECT_EQ(h.memory->get("k").value(), std::nullopt);  // the memory removal stays
    ASSERT_TRUE(h.memory->set("m", "1", std::nullopt));
    EXPECT_FALSE(h.cache.clear());
    EXPECT_EQ(h.memory->stats().entries, 0u);
    EXPECT_FALSE(h.cache.keys());
}

TEST(CacheHybrid, DeleteExistsKeysAndStats) {
    Hybrid h;
    ASSERT_TRUE(h.redis->store.set("r", "1", std::nullopt));
    EXPECT_TRUE(h.cache.exists("r"));
    EXPECT_EQ(h.memory->stats().entries, 0u);  // exists never promotes
    EXPECT_TRUE(h.cache.del("r").value());
    EXPECT_FALSE(h.cache.del("r").value());

    ASSERT_TRUE(h.cache.set("both", "1", std::nullopt));
    ASSERT_TRUE(h.memory->set("m1", "1", std::nullopt));
    ASSERT_TRUE(h.redis->store.set("r1", "1", std::nullopt));
    auto keys = h.cache.keys().value();
    ASSERT_EQ(keys.size(), 3u);
    // Memory's keys first, in their order, then each Redis key not listed.
    EXPECT_EQ(keys.back(), "r1");
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "both"), 1);

    Hybrid s;
    ASSERT_TRUE(s.memory->set("k", "v", std::nullopt));
    ASSERT_TRUE(s.memory->get("k"));
    s.redis->scripted.entries = 4;
    s.redis->scripted.eviction_count = 2;
    auto stats = s.cache.stats();
    EXPECT_DOUBLE_EQ(stats.avg_hit_rate, 0.5);  // (1.0 + 0.0) / 2
    EXPECT_EQ(stats.hits, 1u);
    EXPECT_EQ(stats.entries, 5u);
    EXPECT_EQ(stats.eviction_count, 2u);

    s.redis->store.set("z", "v", 0).value();
    ASSERT_TRUE(s.memory->set("gone", "v", 0));
    EXPECT_EQ(s.cache.cleanup_expired().value(), 1u);
}


zelk::redis::ConnectPolicy no_wait() {
    zelk::redis::ConnectPolicy p;
    p.sleep = [](std::chrono::milliseconds) {};
    return p;
}

TEST(CacheModule, MemoryContactsNothing) {
    zelk::diag::CaptureSink sink;
    auto m = ZELKCacheModule::create(ZELKCacheConfig{});
    EXPECT_EQ(m.status(), "Cache manager initialized with backend: Memory");
    EXPECT_NE(std::dynamic_pointer_cast<ZELKMemoryCache>(m.manager()->backend()), nullptr);
    EXPECT_TRUE(sink.messages("zelk::cache").empty());
}

TEST(CacheModule, RedisTroubleFallsBackToMemoryWithOneMaskedWarning) {
    const std::string port = std::to_string(zelk::testing::services::closed_port());
    struct Case {
        ZELKCacheBackendType type;
        std::string url;
        std::string warning;
    };
    const Case cases[] = {
        {ZELKCacheBackendType::Redis, "redis://:secretpw@127.0.0.1:notaport",
         "Failed to create Redis cache (redis:****): Redis client error: invalid port "
         "number. Falling back to memory backend"},
        {ZELKCacheBackendType::Hybrid, "redis://u:secretpw@127.0.0.1:" + port,
         "Failed to create hybrid cache backend (Redis URL: redis://u:****@127.0.0.1:" + port +
             "): Redis connection error: Connection refused. Falling back to memory backend"},
        {ZELKCacheBackendType::Redis, "redis://:secret/pw@h", ""},
        {ZELKCacheBackendType::Hybrid, "rediss://:secretpw@h", ""},
        {ZELKCacheBackendType::Redis, "http://u:secretpw@h", ""},
        {ZELKCacheBackendType::Redis, "redis://u:secretpw@[::1/0", ""},
        {ZELKCacheBackendType::Redis, "redis:/:secretpw@127.0.0.1",
         "Failed to create Redis cache (redis:****): Redis client error: not a Redis URL (redis://host[:port][/db]). "
         "Falling back to memory backend"},
        {ZELKCacheBackendType::Hybrid, "redis:secretpw@127.0.0.1",
         "Failed to create hybrid cache backend (Redis URL: redis:****): Redis client error: not a Redis URL "
         "(redis://host[:port][/db]). Falling back to memory backend"},
        {ZELKCacheBackendType::Redis, "redis:///:secretpw@127.0.0.1", ""},
        {ZELKCacheBackendType::Hybrid, "secretpw@127.0.0.1", ""},
    };
    for (const auto& c : cases) {
        zelk::diag::CaptureSink sink;
        ZELKCacheConfig config;
        config.backend_type = c.type;
        config.redis_url = c.url;
        auto m = ZELKCacheModule::create(config, no_wait());
        const auto lines = sink.messages();
        ASSERT_EQ(sink.messages("zelk::cache").size(), 1u) << c.url;
        if (!c.warning.empty()) {
            EXPECT_EQ(sink.messages("zelk::cache")[0], c.warning);
        }
        for (const auto& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(sink.entries()[0].level, zelk::diag::Level::Warn);
        EXPECT_NE(std::dynamic_pointer_cast<ZELKMemoryCache>(m.manager()->backend()), nullptr);
        EXPECT_EQ(m.status(), std::string("Cache manager initialized with backend: ") +
                                  (c.type == ZELKCacheBackendType::Redis ? "Redis" : "Hybrid"));
        ASSERT_TRUE(m.manager()->set("k", "v", std::nullopt));
        EXPECT_EQ(m.manager()->get("k").value(), "v");
    }
}

TEST(CacheModule, KeepsItsOwnCopyOfTheConfiguration) {
    ZELKCacheConfig config;
    auto m = ZELKCacheModule::create(config);
    config.backend_type = ZELKCacheBackendType::Hybrid;
    config.redis_url = "redis://elsewhere";
    EXPECT_EQ(m.status(), "Cache manager initialized with backend: Memory");
    EXPECT_EQ(m.config().redis_url, "redis://127.0.0.1:6379");
}

}  // namespace
