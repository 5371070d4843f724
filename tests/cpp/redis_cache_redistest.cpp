// The Redis cache backend and the Redis connection against the redis-server
// of scripts/services, each test in a database of its own.
#include "cache/backends/redis_backend.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <latch>
#include <thread>

#include "cache/backends/hybrid_backend.hpp"
#include "cache/cache_module.hpp"
#include "services_env.hpp"

namespace {

namespace svc = zelk::testing::services;
using zelk::ZELKRedisCache;
using zelk::redis::Connection;
using zelk::redis::ConnectPolicy;
using zelk::redis::Reply;

// A database of this test's own, flushed, with a plain connection to it for
// setting up and looking at what the backend did.
class RedisCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A write to a closed socket must not end the process (the library
        // sends with MSG_NOSIGNAL); keep the signal at its default to see it.
        ::signal(SIGPIPE, SIG_DFL);
        auto db = svc::redis_database();
        ASSERT_TRUE(db) << db.error();
        db_.emplace(std::move(*db));
        auto url = zelk::redis::parse_url(db_->url());
        ASSERT_TRUE(url);
        auto raw = Connection::open(*url);
        ASSERT_TRUE(raw) << raw.error().message;
        raw_ = *raw;
        ASSERT_EQ(cmd({"FLUSHDB"}).str, "OK");
    }

    Reply cmd(std::initializer_list<std::string_view> args) {
        auto r = raw_->command(args);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : Reply{};
    }

    std::shared_ptr<ZELKRedisCache> backend(ConnectPolicy policy = {}) {
        auto b = ZELKRedisCache::create(db_->url(), std::move(policy));
        EXPECT_TRUE(b) << (b ? "" : b.error().display());
        return b ? *b : nullptr;
    }

    // The id of the other client on this test's database (the backend's).
    std::string backend_client_id() {
        const std::string mine = std::to_string(cmd({"CLIENT", "ID"}).integer);
        const std::string list = cmd({"CLIENT", "LIST"}).str;
        const std::string db = " db=" + std::to_string(db_->db()) + " ";
        std::size_t pos = 0;
        while (pos < list.size()) {
            auto end = list.find('\n', pos);
            std::string line = list.substr(pos, end - pos);
            pos = end == std::string::npos ? list.size() : end + 1;
            if (line.find(db) == std::string::npos) continue;
            std::string id = line.substr(3, line.find(' ') - 3);
            if (id != mine) return id;
        }
        return {};
    }

    std::optional<svc::RedisDatabase> db_;
    std::shared_ptr<Connection> raw_;
};

TEST_F(RedisCacheTest, GetHasThreeOutcomesAndCountsThem) {
    auto b = backend();
    ASSERT_TRUE(b);
    struct Case {
        std::string stored;
        std::optional<std::string> got;
    };
    const Case cases[] = {
        {"\"a\\nb\"", "a\nb"},  // a JSON string: its content (a hit)
        {"abc", "abc"},         // not JSON: as it is (a hit)
        {"\"a\" \"b\"", "\"a\" \"b\""},
        {"42", std::nullopt},  // any other JSON value: an error
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[]", std::nullopt},
        {" {} ", std::nullopt},
    };
    for (const auto& c : cases) {
        cmd({"SET", "k", c.stored});
        auto r = b->get("k");
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.got) << c.stored;
    }
    EXPECT_EQ(b->get("absent").value(), std::nullopt);  // nil: a miss
    cmd({"RPUSH", "list", "x"});
    EXPECT_EQ(b->get("list").value(), std::nullopt);  // not a string: a miss
    cmd({"SET", "bytes", "\xff\xfe"});
    EXPECT_EQ(b->get("bytes").value(), std::nullopt);  // not UTF-8: a miss

    auto s = b->stats();
    EXPECT_EQ(s.hits, 3u);
    EXPECT_EQ(s.misses, 3u);
    EXPECT_EQ(s.eviction_count, 5u);  // the error counter
    EXPECT_EQ(s.hit_count, 3u);
    EXPECT_EQ(s.miss_count, 3u);
    EXPECT_DOUBLE_EQ(s.avg_hit_rate, 0.5);
    EXPECT_EQ(s.entries, 3u);  // DBSIZE: k, list, bytes
    EXPECT_EQ(s.memory_usage_bytes, 0u);
    EXPECT_EQ(b->cleanup_expired().value(), 0u);
}

TEST_F(RedisCacheTest, SetExpiryDeleteAndExists) {
    auto b = backend();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->set("k", "\"v\"", 60));
    EXPECT_EQ(cmd({"TTL", "k"}).integer, 60);
    EXPECT_EQ(cmd({"GET", "k"}).str, "\"v\"");  // the caller's text, byte for byte
    ASSERT_TRUE(b->set("k", "w", std::nullopt));
    EXPECT_EQ(cmd({"TTL", "k"}).integer, -1);  // SET removed the expiry
    auto zero = b->set("k", "v", 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().display().rfind("Redis set error: ERR invalid expire time", 0), 0u)
        << zero.error().display();
    EXPECT_TRUE(b->exists("k"));
    EXPECT_TRUE(b->del("k").value());
    EXPECT_FALSE(b->del("k").value());
    EXPECT_FALSE(b->exists("k"));

    // Binary-safe keys and values, no prefix added.
    const std::string odd("a b\r\n\0*%s", 10);
    ASSERT_TRUE(b->set(odd, odd, std::nullopt));
    auto raw = raw_->command({"GET", odd});
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->str, odd);
}

TEST_F(RedisCacheTest, KeysAndClearTouchOnlyTheCachePrefix) {
    auto b = backend();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->set("a", "1", std::nullopt));
    ASSERT_TRUE(b->set("zelk:cache:a", "1", std::nullopt));
    ASSERT_TRUE(b->set("zelk:cache:b", "1", std::nullopt));
    auto keys = b->keys().value();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"zelk:cache:a", "zelk:cache:b"}));
    ASSERT_TRUE(b->clear());
    EXPECT_EQ(cmd({"EXISTS", "a"}).integer, 1);
    EXPECT_EQ(cmd({"EXISTS", "zelk:cache:a", "zelk:cache:b"}).integer, 0);
    // Nothing left to clear: KEYS is the last command, no DEL follows.
    ASSERT_TRUE(b->clear());
    const std::string id = backend_client_id();
    ASSERT_FALSE(id.empty());
    const std::string info = cmd({"CLIENT", "LIST", "ID", id}).str;
    EXPECT_NE(info.find(" cmd=keys "), std::string::npos) << info;
    EXPECT_EQ(b->delete_by_pattern("b$").value(), 0u);  // lists only the prefix
}

TEST_F(RedisCacheTest, AuthenticatesInBothFormsAndSelectsTheDatabase) {
    const std::string base = "@" + db_->host() + ":" + std::to_string(db_->port()) + "/" + std::to_string(db_->db());
    for (const std::string& url :
         {"redis://:" + db_->password() + base, "redis://" + db_->user() + ":" + db_->password() + base}) {
        auto b = ZELKRedisCache::create(url);
        ASSERT_TRUE(b) << b.error().display();
        ASSERT_TRUE((*b)->set("k", url, std::nullopt));
        EXPECT_EQ(cmd({"GET", "k"}).str, url);  // in this test's database
    }
    // A refused AUTH fails at once: no retry.
    int sleeps = 0;
    ConnectPolicy policy;
    policy.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
    auto wrong = ZELKRedisCache::create("redis://:wrong-password" + base, policy);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display().rfind("Redis connection error: WRONGPASS", 0), 0u) << wrong.error().display();
    EXPECT_EQ(sleeps, 0);
    auto bad_db = ZELKRedisCache::create("redis://:" + db_->password() + "@" + db_->host() + ":" +
                                         std::to_string(db_->port()) + "/999", policy);
    ASSERT_FALSE(bad_db);
    EXPECT_EQ(bad_db.error().display().rfind("Redis connection error: ERR", 0), 0u) << bad_db.error().display();
    EXPECT_EQ(sleeps, 0);
    auto client = ZELKRedisCache::create("rediss://" + db_->host());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().display().rfind("Redis client error: ", 0), 0u);
}

TEST_F(RedisCacheTest, ReconnectsAfterTheConnectionIsKilled) {
    auto b = backend();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->set("k", "1", std::nullopt));
    const std::string id = backend_client_id();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(cmd({"CLIENT", "KILL", "ID", id}).integer, 1);
    // The command that meets the dead connection fails with its text...
    auto failed = b->set("k", "2", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display().rfind("Redis set error: ", 0), 0u);
    // ...and the next one connects again.
    ASSERT_TRUE(b->set("k", "v3", std::nullopt));
    EXPECT_EQ(cmd({"GET", "k"}).str, "v3");
    EXPECT_EQ(b->get("k").value(), "v3");
}

TEST_F(RedisCacheTest, CallersOnManyThreadsEachGetTheirOwnReplies) {
    auto b = backend();
    ASSERT_TRUE(b);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string key = "t" + std::to_string(t) + ":" + std::to_string(i % 7);
                const std::string value = key + "=" + std::to_string(i);
                if (!b->set(key, value, std::nullopt)) ++wrong;
                auto got = b->get(key);
                if (!got || *got != value) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// One KEYS reply carries every cache key: a reply of millions of elements is
// read whole, and `clear` deletes them all with it.
TEST_F(RedisCacheTest, KeysAndClearTakeAReplyOfMillionsOfKeys) {
    constexpr std::size_t kKeys = 2'000'000;
    constexpr std::size_t kBatch = 50'000;
    for (std::size_t first = 0; first < kKeys; first += kBatch) {
        std::vector<std::string> texts;
        texts.reserve(kBatch);
        for (std::size_t i = first; i < first + kBatch; ++i) texts.push_back("zelk:cache:" + std::to_string(i));
        std::vector<std::string_view> args{"MSET"};
        for (const auto& t : texts) {
            args.push_back(t);
            args.push_back("v");
        }
        auto r = raw_->command(args);
        ASSERT_TRUE(r && r->str == "OK");
    }
    cmd({"SET", "other", "v"});
    // The reply takes a while to come on a loaded machine: a generous limit.
    ConnectPolicy policy;
    policy.command_timeout = std::chrono::seconds(120);
    auto b = backend(policy);
    ASSERT_TRUE(b);
    {
        auto keys = b->keys();
        ASSERT_TRUE(keys) << keys.error().display();
        ASSERT_EQ(keys->size(), kKeys);
        // Each key once: its number marks it seen.
        std::vector<bool> seen(kKeys);
        std::size_t distinct = 0;
        constexpr std::string_view kPrefix = "zelk:cache:";
        for (const auto& k : *keys) {
            std::size_t n = kKeys;
            if (k.starts_with(kPrefix)) std::from_chars(k.data() + kPrefix.size(), k.data() + k.size(), n);
            if (n < kKeys && !seen[n]) {
                seen[n] = true;
                ++distinct;
            }
        }
        EXPECT_EQ(distinct, kKeys);
    }
    ASSERT_TRUE(b->clear());
    EXPECT_EQ(cmd({"DBSIZE"}).integer, 1);
}

// A hybrid read racing a delete of a key that only Redis holds: whatever
// the interleaving, once both have ended the key is gone from both levels.
TEST_F(RedisCacheTest, HybridReadRacingADeleteNeverResurrectsTheValue) {
    auto made = zelk::ZELKHybridCache::create(db_->url());
    ASSERT_TRUE(made) << made.error().display();
    auto hybrid = *made;
    constexpr int kRuns = 300;
    int resurrected = 0;
    for (int run = 0; run < kRuns; ++run) {
        const std::string key = "k" + std::to_string(run);
        cmd({"SET", key, "\"v\""});
        std::latch start(2);
        auto read = std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            return hybrid->get(key);
        });
        auto removal = std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            return hybrid->del(key);
        });
        ASSERT_TRUE(read.get());
        ASSERT_TRUE(removal.get().value_or(false));
        if (hybrid->get(key).value_or(std::nullopt)) ++resurrected;
    }
    EXPECT_EQ(resurrected, 0) << "of " << kRuns << " runs";
}

// A listener on loopback that accepts connections and never answers.
struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    SilentListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};


TEST(RedisConnectPolicy, SevenAttemptsAgainstAClosedPort) {
    std::vector<std::uint64_t> bounds;
    ConnectPolicy policy;
    policy.sleep = [](std::chrono::milliseconds) {};
    policy.uniform = [&](std::uint64_t max) {
        bounds.push_back(max);
        return max;
    };
    auto r = ZELKRedisCache::create("redis://127.0.0.1:" + std::to_string(svc::closed_port()), policy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Redis connection error: Connection refused");
    // The default policy: six retries, each after up to 100 * 2^n ms.
    EXPECT_EQ(bounds, (std::vector<std::uint64_t>{200, 400, 800, 1600, 3200, 6400}));
}

TEST(RedisConnectPolicy, DefaultSleeperWaitsWithinTheBounds) {
    std::vector<std::chrono::milliseconds> waits;
    ConnectPolicy policy;
    policy.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
    auto r = ZELKRedisCache::create("redis://127.0.0.1:" + std::to_string(svc::closed_port()), policy);
    ASSERT_FALSE(r);
    ASSERT_EQ(waits.size(), 6u);
    for (std::size_t n = 0; n < waits.size(); ++n) {
        EXPECT_GE(waits[n].count(), 0);
        EXPECT_LE(waits[n].count(), 100 << (n + 1));
    }
}

TEST(RedisConnectPolicy, HandshakeTimeoutAgainstAListenerThatNeverAnswers) {
    SilentListener silent;
    ConnectPolicy policy;
    policy.retries = 2;
    policy.attempt_timeout = std::chrono::milliseconds(150);
    int sleeps = 0;
    policy.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
    const auto start = std::chrono::steady_clock::now();
    auto r = ZELKRedisCache::create("redis://:pw@127.0.0.1:" + std::to_string(silent.port), policy);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("Redis connection error: ", 0), 0u);
    EXPECT_EQ(sleeps, 2);  // a timeout is retried
    EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace

namespace {

TEST_F(RedisCacheTest, ModuleAndHybridOverTheServer) {
    zelk::ZELKCacheConfig config;
    config.backend_type = zelk::ZELKCacheBackendType::Redis;
    config.redis_url = db_->url();
    auto redis = zelk::ZELKCacheModule::create(config);
    EXPECT_NE(std::dynamic_pointer_cast<ZELKRedisCache>(redis.manager()->backend()), nullptr);
    config.backend_type = zelk::ZELKCacheBackendType::Hybrid;
    auto hybrid = zelk::ZELKCacheModule::create(config);
    auto h = std::dynamic_pointer_cast<zelk::ZELKHybridCache>(hybrid.manager()->backend());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(hybrid.status(), "Cache manager initialized with backend: Hybrid");
    // Written through to Redis, read back from memory or Redis alike.
    ASSERT_TRUE(h->set("zelk:cache:k", "v", 30));
    EXPECT_EQ(cmd({"GET", "zelk:cache:k"}).str, "v");
    EXPECT_EQ(cmd({"TTL", "zelk:cache:k"}).integer, 30);
    cmd({"SET", "zelk:cache:only", "\"r\""});
    EXPECT_EQ(h->get("zelk:cache:only").value(), "r");
    auto keys = h->keys().value();
    EXPECT_EQ(keys.size(), 2u);
}

}  // namespace
