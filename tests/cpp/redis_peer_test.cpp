// The Redis clients (the shared connection, the cache backend, the list
// queue) against peers that misbehave: one that accepts and never answers,
// one that closes in the middle of a reply, one that announces replies it
// never sends, one that goes away for good. No Redis server is involved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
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

// A field of /proc/self/status in KiB ("VmHWM", "VmSize"); -1 if missing.
long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    return -1;
}
// Starts the peak resident size (VmHWM) over from the current one.
bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

// For its scope, caps the process's address space at its current size plus
// `room`: an allocation of the size a peer announces then fails, where it
// would otherwise pass unseen (memory allocated but never touched is not
// resident). Not under the sanitizers, whose runtimes map memory as they go.
class AddressSpaceCap {
public:
    explicit AddressSpaceCap(std::size_t room) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        if (::getrlimit(RLIMIT_AS, &saved_) != 0) return;
        rlimit capped = saved_;
        capped.rlim_cur = static_cast<rlim_t>(status_kib("VmSize")) * 1024 + room;
        active_ = ::setrlimit(RLIMIT_AS, &capped) == 0;
#else
        (void)room;
#endif
    }
    ~AddressSpaceCap() {
        if (active_) ::setrlimit(RLIMIT_AS, &saved_);
    }
    AddressSpaceCap(const AddressSpaceCap&) = delete;
    AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

private:
    rlimit saved_{};
    bool active_ = false;
};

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

// A peer announces more than it sends: memory follows the bytes received,
// not the count or length announced, and the call ends at once when the
// peer stops. Counts beyond what the reader takes are a protocol error.
TEST_F(RedisPeerTest, AnnouncedSizesAllocateNothingAhead) {
    struct Case {
        std::string answer;
        std::string set_error;  // after "Redis set error: "
    };
    const Case cases[] = {
        {"*50000000\r\n", kClosed},
        {"*2147483647\r\n", kClosed},
        {"*3\r\n:1\r\n*2147483647\r\n", kClosed},  // nested
        {"*2147483648\r\n", "Multi-bulk length out of range"},
        {"*4294967296\r\n", "Multi-bulk length out of range"},
        {"$2147483647\r\nabc", kClosed},
        {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n",
         "No support for nested multi bulk replies with depth > 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        LoopbackHttpPeer peer(c.answer, /*silent=*/false, /*raw=*/true);
        for (bool read : {true, false}) {
            auto made = ZELKRedisCache::create(url_of(peer), quick_policy());
            ASSERT_TRUE(made) << made.error().display();
            ASSERT_TRUE(reset_peak_rss());
            const long before = status_kib("VmHWM");
            AddressSpaceCap cap(64u << 20);
            timed([&] {
                if (read) {
                    auto got = (*made)->get("k");
                    ASSERT_TRUE(got);
                    EXPECT_FALSE(*got);
                } else {
                    auto s = (*made)->set("k", "v", std::nullopt);
                    ASSERT_FALSE(s);
                    EXPECT_EQ(s.error().display(), "Redis set error: " + c.set_error);
                }
            });
            EXPECT_LT(status_kib("VmHWM") - before, 4 * 1024) << "KiB more at the peak";
        }
    }
}

// A string value longer than the largest one allowed fails the command with
// a protocol error as soon as the reader holds more than that, and the
// connection drops; a value within the limit arrives whole.
TEST_F(RedisPeerTest, StringValuesAreBoundedWhileTheyArrive) {
    constexpr std::size_t kMax = 64 * 1024;
    auto policy = quick_policy();
    policy.max_bulk_bytes = kMax;
    const std::string fits(kMax, 'a');
    LoopbackHttpPeer ok("$" + std::to_string(kMax) + "\r\n" + fits + "\r\n", false, true);
    auto c = redis::Connection::open(redis::parse_url(url_of(ok)).value(), policy);
    ASSERT_TRUE(c) << c.error().message;
    auto r = (*c)->command({"GET", "k"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->str, fits);

    // The peer streams far more than the limit and stays on.
    LoopbackHttpPeer big("$1000000000\r\n" + std::string(1 << 20, 'b'), false, true);
    auto d = redis::Connection::open(redis::parse_url(url_of(big)).value(), policy);
    ASSERT_TRUE(d) << d.error().message;
    auto refused = (*d)->command({"GET", "k"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, redis::Error::Kind::Protocol);
    EXPECT_EQ(refused.error().message, "Redis connection error: a reply value of more than 65536 bytes");
    EXPECT_EQ(redis::ConnectPolicy{}.max_bulk_bytes, std::size_t{512} << 20);
}

// SET and SETEX succeed on the OK status only; any other reply is a failure
// with its own text, never a success.
TEST_F(RedisPeerTest, SetTakesOnlyTheOkStatusAsStored) {
    struct Case {
        std::string answer;
        std::optional<std::string> error;  // none: stored
    };
    const Case cases[] = {
        {"+OK\r\n", std::nullopt},
        {"$-1\r\n", "Redis set error: unexpected reply nil"},
        {":1\r\n", "Redis set error: unexpected reply integer 1"},
        {"+QUEUED\r\n", "Redis set error: unexpected reply status \"QUEUED\""},
        {"$2\r\nOK\r\n", "Redis set error: unexpected reply string \"OK\""},
        {"*0\r\n", "Redis set error: unexpected reply array of 0 elements"},
        {"-ERR no\r\n", "Redis set error: ERR no"},
    };
    for (const auto& c : cases) {
        LoopbackHttpPeer peer(c.answer, false, true);
        for (std::optional<std::uint64_t> ttl : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(60)}) {
            SCOPED_TRACE(c.answer + (ttl ? " to SETEX" : " to SET"));
            auto made = ZELKRedisCache::create(url_of(peer), quick_policy());
            ASSERT_TRUE(made) << made.error().display();
            auto s = (*made)->set("k", "v", ttl);
            if (!c.error) {
                EXPECT_TRUE(s) << s.error().display();
            } else {
                ASSERT_FALSE(s);
                EXPECT_EQ(s.error().display(), *c.error);
            }
        }
    }
}

// The server goes away for good while eight callers use the cache: one run
// of the reconnection policy serves all of them, so each call ends within
// one run from its arrival instead of waiting for the runs of the callers
// before it.
TEST_F(RedisPeerTest, CallersDuringAnOutageShareOneReconnection) {
    constexpr auto kWait = 300ms;  // each of the policy's six waits
    std::atomic<int> waits{0};
    auto policy = quick_policy();
    policy.retries = 6;
    policy.sleep = [&](std::chrono::milliseconds) {
        ++waits;
        std::this_thread::sleep_for(kWait);
    };
    auto server = std::make_unique<LoopbackHttpPeer>("", /*silent=*/true);
    auto made = ZELKRedisCache::create(url_of(*server), policy);
    ASSERT_TRUE(made) << made.error().display();
    auto cache = *made;
    server.reset();  // the port is closed from now on

    // The call that meets the dropped connection fails at once.
    timed([&] { EXPECT_FALSE(cache->get("k").value()); });
    EXPECT_EQ(waits.load(), 0);

    constexpr int kCallers = 8;
    const auto one_run = 6 * kWait;
    std::latch start(kCallers);
    std::vector<std::future<Clock::duration>> calls;
    for (int i = 0; i < kCallers; ++i) {
        calls.push_back(std::async(std::launch::async, [&, i] {
            start.arrive_and_wait();
            const auto t0 = Clock::now();
            if (i % 2) {
                EXPECT_FALSE(cache->get("k").value());
            } else {
                auto s = cache->set("k", "v", std::nullopt);
                EXPECT_EQ(s ? std::string("<stored>") : s.error().display(), "Redis set error: Connection refused");
            }
            return Clock::now() - t0;
        }));
    }
    for (auto& f : calls) EXPECT_LT(f.get(), one_run + kSlack);
    EXPECT_EQ(waits.load(), 6) << "more than one run of the policy";
}

}  // namespace
}  // namespace zelk
