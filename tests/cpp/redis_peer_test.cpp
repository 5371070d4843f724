// The Redis clients (the shared connection, the cache backend, the list
// queue) against peers that misbehave: one that accepts and never answers,
// one that closes in the middle of a reply. No Redis server is involved.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "cache/backends/redis_backend.hpp"
#include "loopback_http_peer.hpp"
#include "queue/backends/redis_backend.hpp"
#include "redis/redis_connection.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpPeer;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLimit = 300ms;
// Room above a limit for a loaded machine; a hang is caught all the same.
constexpr std::chrono::milliseconds kSlack = 3s;
// Half of a bulk reply; the peer closes right after it.
const std::string kCutReply = "$10\r\nabc";
const std::string kTimedOut = "Connection timed out";
const std::string kClosed = "Server closed the connection";

std::string url_of(const LoopbackHttpPeer& p, std::string_view path = "") {
    return "redis://127.0.0.1:" + std::to_string(p.port()) + std::string(path);
}

redis::ConnectPolicy quick_policy() {
    redis::ConnectPolicy p;
    p.retries = 0;
    p.attempt_timeout = 2s;
    p.command_timeout = kLimit;
    return p;
}

// How long `call` took; fails the test when it ran past `limit` + slack.
template <class F>
Clock::duration timed(F&& call, std::chrono::milliseconds limit = kLimit) {
    const auto t0 = Clock::now();
    call();
    const auto took = Clock::now() - t0;
    EXPECT_LT(took, limit + kSlack);
    return took;
}

// Waits (bounded) for the peer to have accepted `n` connections in all: its
// accept runs on its own thread, a moment after the client's connect.
bool accepted_reaches(const LoopbackHttpPeer& p, std::size_t n) {
    for (int i = 0; i < 400 && p.accepted() < n; ++i) std::this_thread::sleep_for(5ms);
    return p.accepted() == n;
}

class RedisPeerTest : public ::testing::Test {
protected:
    // Writes to a closed peer must not end the process (MSG_NOSIGNAL).
    void SetUp() override { ::signal(SIGPIPE, SIG_DFL); }
};

TEST_F(RedisPeerTest, CommandsInFlightOnASilentServerFailAtTheirLimit) {
    LoopbackHttpPeer silent("", /*silent=*/true);
    for (bool never_reconnect : {false, true}) {
        auto policy = quick_policy();
        policy.never_reconnect = never_reconnect;
        const std::size_t accepted_before = silent.accepted();
        auto c = redis::Connection::open(redis::parse_url(url_of(silent)).value(), policy);
        ASSERT_TRUE(c) << c.error().message;
        // Several callers multiplexed on the one socket: whoever reads and
        // whoever waits for the reader, all end by their limit.
        std::vector<std::future<std::expected<redis::Reply, redis::Error>>> calls;
        const auto t0 = Clock::now();
        for (int i = 0; i < 4; ++i)
            calls.push_back(std::async(std::launch::async, [&] { return (*c)->command({"GET", "k"}); }));
        for (auto& f : calls) {
            auto r = f.get();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, redis::Error::Kind::Io);
            EXPECT_EQ(r.error().message, kTimedOut);
        }
        const auto took = Clock::now() - t0;
        EXPECT_GE(took, kLimit - 10ms);
        EXPECT_LT(took, kLimit + kSlack);

        // The next command connects again and meets the same silence, unless
        // the connection is never re-established: then it fails at once.
        auto again = timed([&] {
            auto r = (*c)->command({"PING"});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, kTimedOut);
        });
        if (never_reconnect) {
            EXPECT_LT(again, kLimit);
            EXPECT_TRUE(accepted_reaches(silent, accepted_before + 1));
        } else {
            EXPECT_GE(again, kLimit - 10ms);
            EXPECT_TRUE(accepted_reaches(silent, accepted_before + 2));
        }
    }
}

// Every cache operation against both peers: the ones that never fail give
// their empty answer, the others their error text, all by the limit. Each
// call after a failure connects again.
TEST_F(RedisPeerTest, CacheCallsEndByTheLimitWithTheirErrors) {
    LoopbackHttpPeer silent("", /*silent=*/true);
    LoopbackHttpPeer cut(kCutReply, /*silent=*/false, /*raw=*/true);
    struct Peer {
        LoopbackHttpPeer& peer;
        std::string text;
    };
    for (const Peer& p : {Peer{silent, kTimedOut}, Peer{cut, kClosed}}) {
        SCOPED_TRACE(p.text);
        const std::size_t accepted_before = p.peer.accepted();
        auto made = ZELKRedisCache::create(url_of(p.peer), quick_policy());
        ASSERT_TRUE(made) << made.error().display();
        auto cache = *made;
        timed([&] {
            auto got = cache->get("k");
            ASSERT_TRUE(got);
            EXPECT_FALSE(*got);
        });
        timed([&] { EXPECT_FALSE(cache->exists("k")); });
        timed([&] {
            auto s = cache->set("k", "v", std::nullopt);
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().display(), "Redis set error: " + p.text);
        });
        timed([&] {
            auto d = cache->del("k");
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error().display(), "Redis delete error: " + p.text);
        });
        timed([&] {
            auto k = cache->keys();
            ASSERT_FALSE(k);
            EXPECT_EQ(k.error().display(), "Redis keys error: " + p.text);
        });
        timed([&] {
            auto c = cache->clear();
            ASSERT_FALSE(c);
            EXPECT_EQ(c.error().display(), "Redis keys error: " + p.text);
        });
        timed([&] {
            auto st = cache->stats();
            EXPECT_EQ(st.entries, 0u);
            EXPECT_EQ(st.misses, 1u);  // the failed GET
        });
        // The first connection made at construction, one more for each call
        // after a failure.
        EXPECT_TRUE(accepted_reaches(p.peer, accepted_before + 7));
    }

    // The handshake (SELECT) cut short fails the construction.
    timed([&] {
        auto r = ZELKRedisCache::create(url_of(cut, "/3"), quick_policy());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Redis connection error: " + kClosed);
    });
}

// The queue's connections are never re-established: the first failure ends
// them, later calls fail at once with the same text. BLPOP waits its own
// 5 s on top of the limit.
TEST_F(RedisPeerTest, QueueCallsEndByTheLimitAndStayFailed) {
    LoopbackHttpPeer silent("", /*silent=*/true);
    LoopbackHttpPeer cut(kCutReply, /*silent=*/false, /*raw=*/true);
    RedisQueueOptions options;
    options.connect_timeout = 2s;
    options.command_timeout = kLimit;
    auto queue_on = [&](const LoopbackHttpPeer& p) {
        return ZELKRedisQueue::new_with_client("q", redis::parse_url(url_of(p)).value(), options);
    };
    auto message = [] { return ZELKQueueMessage::create(std::vector<std::uint8_t>{'m'}); };

    // The silent BLPOP runs beside the other cases.
    auto silent_queue = queue_on(silent);
    auto silent_consumer = silent_queue->create_consumer("g");
    ASSERT_TRUE(silent_consumer);
    auto receive = std::async(std::launch::async, [&] {
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(ZELKRedisQueue::kReceiveTimeout) + kLimit;
        auto took = timed([&] {
            auto r = (*silent_consumer)->receive();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "Redis error: " + kTimedOut);
        }, limit);
        EXPECT_GE(took, limit - 10ms);
        timed([&] { EXPECT_EQ((*silent_consumer)->receive().error().display(), "Redis error: " + kTimedOut); }, 0ms);
    });

    struct Peer {
        LoopbackHttpPeer& peer;
        std::string text;
    };
    for (const Peer& p : {Peer{silent, kTimedOut}, Peer{cut, kClosed}}) {
        SCOPED_TRACE(p.text);
        const std::string error = "Redis error: " + p.text;
        auto queue = queue_on(p.peer);
        auto producer = queue->create_producer();
        ASSERT_TRUE(producer);
        timed([&] { EXPECT_EQ((*producer)->send(message()).error().display(), error); });
        // Never re-established: the same failure, at once.
        const std::size_t accepted = p.peer.accepted();
        timed([&] { EXPECT_EQ((*producer)->send(message()).error().display(), error); }, 0ms);
        timed([&] { EXPECT_EQ((*producer)->send_batch({message(), message()}).error().display(), error); }, 0ms);
        EXPECT_EQ(p.peer.accepted(), accepted);
        timed([&] { EXPECT_EQ(queue->get_stats().error().display(), error); });
        timed([&] { EXPECT_EQ(queue->purge().error().display(), error); });
        if (&p.peer == &cut) {
            auto consumer = queue->create_consumer("g");
            ASSERT_TRUE(consumer);
            timed([&] { EXPECT_EQ((*consumer)->receive().error().display(), error); });
        }
    }
    receive.get();
}

}  // namespace
}  // namespace zelk
