// Redis restarted under a cache manager on the Redis backend and a Redis
// queue built by the queue manager, all checked in one outage.
//
// The cache's connection reconnects: its calls fail during the outage with
// the backend's texts (or miss, for the calls that never fail) and succeed
// afterwards on the same objects. A queue producer's or consumer's
// connection is never opened again: its later calls fail, at once, with the
// queue's error text. The queue object holds no connection, so producers and
// consumers made after the restart work, and so does a queue deleted and
// made again through the manager. Messages: what was acknowledged before the
// restart never comes back, what a send reported as sent is all there, and
// what a send reported as failed is not.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include "cache/backends/redis_backend.hpp"
#include "cache/cache_manager.hpp"
#include "fault_servers.hpp"
#include "queue/manager.hpp"
#include "redis/redis_url.hpp"

namespace zelk::testing::faults {
namespace {

std::string text_of(const ZELKQueueMessage& m) { return std::string(m.payload.begin(), m.payload.end()); }

// Every call here is either answered or refused by a loopback server: a few
// seconds cover the reconnect policy below many times over.
constexpr auto kLimit = kCallLimit;

TEST(RedisRestart, CacheReconnectsQueueConnectionsStayFailedNothingLostOrRepeated) {
    ::signal(SIGPIPE, SIG_DFL);  // a write to a dropped socket must not end the process
    auto db = services::redis_database();
    ASSERT_TRUE(db) << db.error();
    const std::string url = db->url();

    // The cache: the connection manager's policy with short waits, so the
    // calls during the outage, each of which tries the whole policy, stay
    // quick (7 attempts, at most 1.3 s of waits).
    redis::ConnectPolicy policy;
    policy.base = 10ms;
    auto backend = ZELKRedisCache::create(url, policy);
    ASSERT_TRUE(backend) << error_text(backend);
    ZELKCacheManager cache(*backend);
    ASSERT_TRUE(cache.set("zelk:cache:fault", "before", std::nullopt));
    ASSERT_TRUE(cache.clear());

    // The queues: one with traffic, one whose consumer waits in BLPOP when
    // the server goes.
    ZELKQueueManager manager(ZELKQueueConfig::with_redis_backend(url));
    const std::string name = services::unique_name("zelk_fault_q");
    const std::string idle_name = name + "_idle";
    auto queue = manager.create_queue(name);
    auto idle_queue = manager.create_queue(idle_name);
    ASSERT_TRUE(queue && idle_queue);
    auto producer = (*queue)->create_producer();
    auto consumer = (*queue)->create_consumer("g");
    auto idle_consumer = (*idle_queue)->create_consumer("g");
    ASSERT_TRUE(producer && consumer && idle_consumer);

    std::vector<std::string> sent;
    for (const char* t : {"m1", "m2", "m3", "m4"}) {
        auto m = text_message(t);
        ASSERT_TRUE((*producer)->send(m)) << t;
        sent.push_back(m.id);
    }
    for (int i = 0; i < 2; ++i) {  // m1 and m2 received and acknowledged
        auto m = receive_one(**consumer);
        ASSERT_TRUE(m && m->id == sent[i]);
        ASSERT_TRUE((*consumer)->ack(m->id));
    }
    // Over this backend the manager decodes a stored string twice (see
    // cache_manager.cpp): the values are texts of JSON strings, read back
    // as their content.
    ASSERT_TRUE(cache.set("zelk:cache:a", R"("one")", std::nullopt));

    // A second cache whose policy waits a fixed time before each retry, for
    // many callers at once during the outage.
    constexpr auto kWait = 250ms;
    std::atomic<int> waits{0};
    redis::ConnectPolicy fixed;
    fixed.sleep = [&](std::chrono::milliseconds) {
        ++waits;
        std::this_thread::sleep_for(kWait);
    };
    auto crowded = ZELKRedisCache::create(url, fixed);
    ASSERT_TRUE(crowded) << error_text(crowded);
    ASSERT_TRUE((*crowded)->set("zelk:cache:crowded", "v", std::nullopt));

    auto blocked = std::async(std::launch::async, [&] { return (*idle_consumer)->receive(); });
    std::this_thread::sleep_for(300ms);  // in BLPOP by now

    down("redis");

    // The receive waiting in BLPOP ends with the drop instead of its 5 s.
    ASSERT_EQ(blocked.wait_for(4s), std::future_status::ready) << "a BLPOP outlived its connection";
    auto ended = blocked.get();
    expect_failure(ended, "Redis error: ", "a receive waiting in BLPOP");

    // The cache: the first call meets the drop, the next ones try to connect.
    for (int i = 0; i < 2; ++i) {
        auto set = within(kLimit, "a cache set", [&] { return cache.set("zelk:cache:a", R"("two")", std::nullopt); });
        expect_failure(set, "Redis set error: ", "a set during the outage");
    }
    auto del = within(kLimit, "a cache delete", [&] { return cache.del("zelk:cache:a"); });
    expect_failure(del, "Redis delete error: ", "a delete during the outage");
    auto got = within(kLimit, "a cache get", [&] { return cache.get("zelk:cache:a"); });
    ASSERT_TRUE(got.has_value()) << error_text(got);  // a failed GET is a miss
    EXPECT_FALSE(got->has_value());
    EXPECT_FALSE(within(kLimit, "a cache exists", [&] { return cache.exists("zelk:cache:a"); }));

    // Eight callers at once share one reconnection: each ends within one
    // run of the policy (six waits) from its arrival, not after the runs of
    // the callers before it.
    EXPECT_FALSE(within(kLimit, "a cache get", [&] { return (*crowded)->get("zelk:cache:crowded"); }).value());
    waits = 0;
    {
        constexpr int kCallers = 8;
        std::latch start(kCallers);
        std::vector<std::future<std::chrono::steady_clock::duration>> calls;
        for (int i = 0; i < kCallers; ++i) {
            calls.push_back(std::async(std::launch::async, [&] {
                start.arrive_and_wait();
                const auto t0 = std::chrono::steady_clock::now();
                EXPECT_FALSE((*crowded)->get("zelk:cache:crowded").value());
                return std::chrono::steady_clock::now() - t0;
            }));
        }
        for (auto& call : calls) {
            ASSERT_EQ(call.wait_for(kLimit), std::future_status::ready) << "a get during the outage";
            EXPECT_LT(call.get(), 6 * kWait + 3s);
        }
        EXPECT_EQ(waits.load(), 6) << "more than one run of the policy";
    }

    // The queue: its producer, its consumer and a new producer fail.
    auto lost = text_message("lost during the outage");
    auto send = within(kLimit, "a queue send", [&] { return (*producer)->send(lost); });
    expect_failure(send, "Redis error: ", "a send during the outage");
    auto receive = within(kLimit, "a queue receive", [&] { return (*consumer)->receive(); });
    expect_failure(receive, "Redis error: ", "a receive during the outage");
    auto fresh = within(kLimit, "a producer's creation", [&] { return (*queue)->create_producer(); });
    expect_failure(fresh, "Redis error: ", "a producer's creation during the outage");

    up("redis");

    // The same cache objects work again, on the data the server kept.
    auto kept = within(kLimit, "a cache get", [&] { return cache.get("zelk:cache:a"); });
    ASSERT_TRUE(kept.has_value()) << error_text(kept);
    EXPECT_EQ(kept->value_or("<none>"), "one");
    ASSERT_TRUE(within(kLimit, "a cache set", [&] { return cache.set("zelk:cache:a", R"("three")", std::nullopt); }));
    EXPECT_EQ(cache.get("zelk:cache:a").value_or(std::nullopt).value_or("<none>"), "three");
    EXPECT_TRUE(cache.exists("zelk:cache:a"));
    EXPECT_EQ(cache.del("zelk:cache:a").value_or(false), true);

    // The old producer and consumer stay failed: no hang, no false success.
    auto after = text_message("sent after the restart on the old producer");
    auto resend = within(kLimit, "a queue send", [&] { return (*producer)->send(after); });
    expect_failure(resend, "Redis error: ", "a send on a dropped producer");
    auto rereceive = within(kLimit, "a queue receive", [&] { return (*consumer)->receive(); });
    expect_failure(rereceive, "Redis error: ", "a receive on a dropped consumer");

    // The registered queue makes working consumers: m3 and m4 are there, in
    // order and once; m1, m2 (acknowledged) and the failed sends are not.
    EXPECT_EQ(message_count(**queue), 2u);
    auto again = (*queue)->create_consumer("g");
    ASSERT_TRUE(again) << error_text(again);
    for (int i = 2; i < 4; ++i) {
        auto m = receive_one(**again);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->id, sent[i]) << text_of(*m);
        ASSERT_TRUE((*again)->ack(m->id));
    }
    EXPECT_EQ(message_count(**queue), 0u);

    // Deleted and made again through the manager, the queue carries traffic.
    ASSERT_TRUE(within(kLimit, "a queue deletion", [&] { return manager.delete_queue(name); }));
    EXPECT_EQ(manager.get_queue(name), nullptr);
    auto remade = manager.create_queue(name);
    ASSERT_TRUE(remade) << error_text(remade);
    auto p2 = (*remade)->create_producer();
    auto c2 = (*remade)->create_consumer("g");
    ASSERT_TRUE(p2 && c2);
    auto m5 = text_message("m5");
    ASSERT_TRUE((*p2)->send(m5));
    auto got5 = receive_one(**c2);
    ASSERT_TRUE(got5);
    EXPECT_EQ(got5->id, m5.id);
    EXPECT_EQ(text_of(*got5), "m5");

    for (const auto& n : {name, idle_name}) (void)manager.delete_queue(n);
    (void)cache.clear();
}

}  // namespace
}  // namespace zelk::testing::faults
