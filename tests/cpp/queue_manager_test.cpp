// The queue manager over backends of the test's own, the connection pool with
// a counting opener, and the module.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "queue/backends/memory_backend.hpp"
#include "queue/manager.hpp"
#include "queue/queue_module.hpp"

namespace zelk {
namespace {

// A queue whose delete can be made to fail; counts what reached it.
class FakeQueue final : public ZELKQueue {
public:
    // Counts calls, failed ones included, because the increment comes before the check of
    // fail_delete.
    std::atomic<int> deletes{0};
    // Read at the time of the delete, so a test can set it after the manager has already
    // registered the queue.
    bool fail_delete = false;
    // Producers and consumers are refused, since these tests deal with registering and deleting
    // queues, not with messages.
    Result<std::unique_ptr<ZELKQueueProducer>> create_producer() override { return Unexpected(ZELKError::queue("n/a")); }
    Result<std::unique_ptr<ZELKQueueConsumer>> create_consumer(std::string_view) override {
        return Unexpected(ZELKError::queue("n/a"));
    }
    Result<ZELKQueueStats> get_stats() override { return ZELKQueueStats{}; }
    Result<void> purge() override { return {}; }
    Result<void> delete_queue() override {
        ++deletes;
        if (fail_delete) return Unexpected(ZELKError::queue("broker gone"));
        return {};
    }
};

// Stands in for a backend and records what the manager asked of it. The builder it gives out
// points back to this object, so it has to outlive every manager that may still build through it.
struct FakeBackend {
    std::atomic<int> builds{0};
    std::vector<std::string> fail_names;
    std::string last_connection_string;
    bool last_had_pool = false;

    QueueBackendBuilder builder() {
        return [this](const QueueBuildRequest& r) -> Result<std::shared_ptr<ZELKQueue>> {
            // Counted before the name is checked, so a refused build counts too.
            ++builds;
            last_connection_string = r.config.connection_string;
            last_had_pool = r.pool != nullptr;
            // The list is consulted on each build, so a test can make a name fail after the
            // manager has been set up.
            if (std::find(fail_names.begin(), fail_names.end(), r.name) != fail_names.end())
                return Unexpected(ZELKError::queue("cannot build " + std::string(r.name)));
            return std::make_shared<FakeQueue>();
        };
    }
};

// The serial is the opener's count at the time of opening, starting from 1.
struct FakeConnection : QueueConnection {
    int serial;
    explicit FakeConnection(int s) : serial(s) {}
};
// Shares only the base class with FakeConnection, so a dynamic_cast to that type yields null and
// the pooled build has to reject it.
struct OtherConnection : QueueConnection {};

// Opens fake connections and counts them. The lambda refers to this object, so setting fail later
// also affects pools that already hold the opener; a refused opening is not counted.
struct CountingOpener {
    std::atomic<int> opened{0};
    bool fail = false;
    QueueConnectionOpener opener() {
        return [this](std::string_view) -> Result<std::shared_ptr<QueueConnection>> {
            if (fail) return Unexpected(ZELKError::other("RabbitMQ error: refused"));
            return std::make_shared<FakeConnection>(++opened);
        };
    }
};

// Registers the fake only for the backend type named in the config. The type is read for both
// registrations before the config is moved into the manager. Without an opener the manager gets an
// empty set of them, which is enough as long as no connection is drawn.
ZELKQueueManager manager_with(ZELKQueueConfig config, FakeBackend& backend, CountingOpener* opener = nullptr) {
    QueueBackends backends;
    backends.set(config.backend_type, backend.builder());
    QueueConnectionOpeners openers;
    if (opener) openers.set(config.backend_type, opener->opener());
    return ZELKQueueManager(std::move(config), std::move(backends), std::move(openers));
}

ZELKQueueConfig config_for(ZELKQueueBackendType type, std::string connection = "x://host") {
    ZELKQueueConfig c;
    c.backend_type = type;
    c.connection_string = std::move(connection);
    return c;
}

TEST(QueueManager, CreateGetListDelete) {
    FakeBackend backend;
    auto m = manager_with(config_for(ZELKQueueBackendType::Kafka, "127.0.0.1:9092"), backend);
    EXPECT_TRUE(m.list_queues().empty());
    EXPECT_EQ(m.get_queue("a"), nullptr);

    auto a = m.create_queue("a");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(backend.last_connection_string, "127.0.0.1:9092");
    EXPECT_TRUE(backend.last_had_pool);
    // A registered name is handed back without building anything.
    auto again = m.create_queue("a");
    ASSERT_TRUE(again.has_value());
    // Compares the shared pointers, so this must be the very same queue and not an equal one.
    EXPECT_EQ(*again, *a);
    EXPECT_EQ(backend.builds, 1);
    EXPECT_EQ(m.get_queue("a"), *a);

    ASSERT_TRUE(m.create_queue("").has_value());  // any text is a name
    ASSERT_TRUE(m.create_queue("b").has_value());
    // Created in the order a, empty, b but listed sorted, with the empty name first.
    EXPECT_EQ(m.list_queues(), (std::vector<std::string>{"", "a", "b"}));

    // A failed construction registers nothing.
    backend.fail_names = {"bad"};
    auto bad = m.create_queue("bad");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "Queue error: cannot build bad");
    EXPECT_EQ(m.list_queues(), (std::vector<std::string>{"", "a", "b"}));

    // The raw pointer stays valid after the delete because a still holds a share of the queue,
    // which lets the count be read once the manager has let go.
    auto* fake = static_cast<FakeQueue*>(a->get());
    ASSERT_TRUE(m.delete_queue("a").has_value());
    EXPECT_EQ(fake->deletes, 1);
    EXPECT_EQ(m.get_queue("a"), nullptr);
    // An unknown name succeeds and reaches no backend.
    ASSERT_TRUE(m.delete_queue("a").has_value());
    EXPECT_EQ(fake->deletes, 1);

    // A failed delete still leaves the name unregistered.
    auto b = m.get_queue("b");
    // b keeps its own share, and the flag is set on the registered object itself, so the coming
    // delete sees it.
    static_cast<FakeQueue*>(b.get())->fail_delete = true;
    auto del = m.delete_queue("b");
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().display(), "Queue error: broker gone");
    EXPECT_EQ(m.list_queues(), std::vector<std::string>{""});
}

TEST(QueueManager, ConcurrentCreatesOfOneNameBuildOnce) {
    FakeBackend backend;
    auto m = manager_with(config_for(ZELKQueueBackendType::Memory), backend);
    constexpr int kThreads = 8;
    // Holds the threads back until all eight have arrived, so that their creates overlap instead
    // of running one after another.
    std::barrier start(kThreads);
    std::vector<std::shared_ptr<ZELKQueue>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes only its own slot of a vector sized beforehand, so the results
            // need no lock.
            got[i] = m.create_queue("shared").value();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(backend.builds, 1);
    for (const auto& q : got) EXPECT_EQ(q, got[0]);
}

TEST(QueueManager, OnlyNonMemoryManagersHaveAPoolOfTen) {
    FakeBackend backend;
    EXPECT_EQ(manager_with(config_for(ZELKQueueBackendType::Memory), backend).connection_pool(), nullptr);
    for (auto type : {ZELKQueueBackendType::RabbitMQ, ZELKQueueBackendType::Kafka, ZELKQueueBackendType::Redis}) {
        auto config = config_for(type, "amqp://u@h/");
        // Set to 3 on purpose: the pool must still report 10, which shows that its size does not
        // follow this setting.
        config.max_connections = 3;
        auto m = manager_with(config, backend);
        ASSERT_NE(m.connection_pool(), nullptr);
        EXPECT_EQ(m.connection_pool()->max_size(), 10u);
        EXPECT_EQ(m.connection_pool()->kind(), type);
        EXPECT_EQ(m.connection_pool()->connection_string(), "amqp://u@h/");
        // Building the manager puts no connection into the pool.
        EXPECT_EQ(m.connection_pool()->idle_count(), 0u);
    }
}

TEST(QueueManager, BackendsNotBuiltInFailWithTheirName) {
    // Built from the config alone, so only the backends and openers that the manager has by
    // default are in play.
    ZELKQueueManager m(config_for(ZELKQueueBackendType::Redis, "redis://localhost"));
    auto r = m.create_queue("q");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Queue error: the Redis queue backend is not available in this build");
    EXPECT_TRUE(m.list_queues().empty());
    // The pool exists even without an opener for its type; the lack of one shows only when a
    // connection is drawn.
    auto opened = m.connection_pool()->get_connection();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().display(), "Queue error: no connection opener for the Redis backend in this build");

    ZELKQueueManager memory{ZELKQueueConfig{}};
    auto q = memory.create_queue("q");
    ASSERT_TRUE(q.has_value());
    // The cast shows that the default config yields the real in-memory queue.
    EXPECT_NE(dynamic_cast<ZELKMemoryQueue*>(q->get()), nullptr);
}

TEST(QueueConnectionPool, LastReturnedFirstAndAtMostTheMaximumKept) {
    CountingOpener opener;
    QueueConnectionPool pool(ZELKQueueBackendType::RabbitMQ, "amqp://h", 10, opener.opener());
    // An empty pool opens a connection and does not keep it.
    auto a = pool.get_connection().value();
    auto b = pool.get_connection().value();
    EXPECT_EQ(opener.opened, 2);
    EXPECT_EQ(pool.idle_count(), 0u);
    pool.return_connection(a);
    pool.return_connection(b);
    // b went back last and comes out first, then a. The count of openings stays at 2 because both
    // draws were served from the pool.
    EXPECT_EQ(pool.get_connection().value(), b);
    EXPECT_EQ(pool.get_connection().value(), a);
    EXPECT_EQ(opener.opened, 2);

    std::vector<std::shared_ptr<QueueConnection>> many;
    // Both earlier connections are out again, so all eleven draws open new ones. The maximum of 10
    // limits how many are kept, not how many may be out at once.
    for (int i = 0; i < 11; ++i) many.push_back(pool.get_connection().value());
    // Watches the last connection without owning it; a shared pointer here would keep it alive and
    // the expiry check could not hold.
    std::weak_ptr<QueueConnection> eleventh = many.back();
    // Moved rather than copied, and returned in order, so the first ten fill the pool and the
    // eleventh finds no room.
    for (auto& c : many) pool.return_connection(std::move(c));
    many.clear();
    EXPECT_EQ(pool.idle_count(), 10u);
    EXPECT_TRUE(eleventh.expired());  // dropped, not kept

    // With a maximum of 0 a draw fails instead of opening a connection, and a returned one is not
    // kept.
    QueueConnectionPool empty(ZELKQueueBackendType::RabbitMQ, "amqp://h", 0, opener.opener());
    auto exhausted = empty.get_connection();
    ASSERT_FALSE(exhausted.has_value());
    EXPECT_EQ(exhausted.error().kind(), ZELKError::Kind::Other);
    EXPECT_EQ(exhausted.error().display(), "Connection pool exhausted");
    empty.return_connection(std::make_shared<FakeConnection>(0));
    EXPECT_EQ(empty.idle_count(), 0u);

    opener.fail = true;
    // Asks for a new connection directly, because get_connection would hand out one of the ten
    // still kept and never reach the failing opener.
    auto failed = pool.create_connection();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "RabbitMQ error: refused");
}

// The draw around a pooled backend's construction.
TEST(QueueConnectionPool, PooledBuildReturnsTheConnectionOnlyOnSuccess) {
    CountingOpener opener;
    QueueConnectionPool pool(ZELKQueueBackendType::RabbitMQ, "amqp://h", 10, opener.opener());
    // Tells the pooled build whether a drawn connection is of the kind this backend can work with.
    auto usable = [](const QueueConnection& c) { return dynamic_cast<const FakeConnection*>(&c) != nullptr; };
    // What the last build was given; null means that the backend was left to open its own.
    std::shared_ptr<QueueConnection> seen;
    bool fail = false;
    auto build = [&](std::shared_ptr<QueueConnection> c) -> Result<std::shared_ptr<ZELKQueue>> {
        // Stored before the failure check, so failed builds are recorded as well.
        seen = c;
        if (fail) return Unexpected(ZELKError::other("RabbitMQ error: no channel"));
        return std::make_shared<FakeQueue>();
    };

    // No pool: the backend opens its own.
    ASSERT_TRUE(build_with_pooled_connection(nullptr, usable, build).has_value());
    EXPECT_EQ(seen, nullptr);

    ASSERT_TRUE(build_with_pooled_connection(&pool, usable, build).has_value());
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(pool.idle_count(), 1u);  // handed back after success

    fail = true;
    // This draw takes the connection kept by the build before it, so the pool goes from one idle
    // connection to none when the failure drops it.
    auto r = build_with_pooled_connection(&pool, usable, build);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "RabbitMQ error: no channel");
    EXPECT_EQ(pool.idle_count(), 0u);  // dropped after failure
    fail = false;

    // A connection of another kind is dropped and the backend opens its own.
    pool.return_connection(std::make_shared<OtherConnection>());
    // The draw gets the OtherConnection just returned, usable rejects it and build is called with
    // null. As nothing was lent to the build, nothing comes back and the pool ends empty.
    ASSERT_TRUE(build_with_pooled_connection(&pool, usable, build).has_value());
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(pool.idle_count(), 0u);

    // A failed draw is the result.
    QueueConnectionPool empty(ZELKQueueBackendType::RabbitMQ, "amqp://h", 0, opener.opener());
    auto exhausted = build_with_pooled_connection(&empty, usable, build);
    ASSERT_FALSE(exhausted.has_value());
    EXPECT_EQ(exhausted.error().display(), "Connection pool exhausted");
}

TEST(QueueModule, BuildsAMemoryManagerWithAThirtySecondProducerTimeout) {
    ZELKQueueConfig expected;
    // The only departure from the defaults, where this timeout is 5000. Comparing whole configs
    // also catches a change in any other field that takes part in the comparison.
    expected.producer_timeout_ms = 30000;
    EXPECT_EQ(ZELKQueueModule::module_config(), expected);
    auto module = ZELKQueueModule::create(ZELKQueueModule::module_config());
    ASSERT_TRUE(module.has_value());
    const auto& manager = module->manager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->config(), expected);
    EXPECT_EQ(manager->connection_pool(), nullptr);
    // Copies of the module share one manager.
    ZELKQueueModule copy = *module;
    // Created through the copy and then listed through the original's manager, which works only if
    // both refer to one object.
    ASSERT_TRUE(copy.manager()->create_queue("q").has_value());
    EXPECT_EQ(manager->list_queues(), std::vector<std::string>{"q"});
}

TEST(QueueConfig, DefaultsAndBackendNames) {
    ZELKQueueConfig c;
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.backend_type, ZELKQueueBackendType::Memory);
    EXPECT_EQ(c.connection_string, "memory://localhost");
    EXPECT_EQ(c.max_connections, 10u);
    EXPECT_EQ(c.message_max_size, 1048576u);
    EXPECT_EQ(c.consumer_timeout_ms, 30000u);
    EXPECT_EQ(c.producer_timeout_ms, 5000u);
    EXPECT_EQ(c.retry_policy, (ZELKRetryPolicy{3, 1000, 60000, 2.0}));
    EXPECT_FALSE(c.dead_letter_config.has_value());
    EXPECT_EQ(ZELKDeadLetterConfig{}, (ZELKDeadLetterConfig{false, 3, "dead_letter", 24}));
    // Only the switch, the name and the last number change; the 3 stays at its default.
    EXPECT_EQ(ZELKDeadLetterConfig::enabled_with("dlq", 48), (ZELKDeadLetterConfig{true, 3, "dlq", 48}));
    auto redis = ZELKQueueConfig::with_redis_backend("");
    EXPECT_EQ(redis.backend_type, ZELKQueueBackendType::Redis);
    EXPECT_EQ(redis.connection_string, "");

    using T = ZELKQueueBackendType;
    // Names match regardless of case but are not trimmed, and anything unknown gives Memory.
    // Lower-casing has to follow Unicode: U+212A, the Kelvin sign, becomes a plain k and so
    // matches kafka, while the dotted capital İ does not become a plain i, so that spelling of
    // redis falls back to Memory.
    struct Case {
        const char* text;
        T type;
    } cases[] = {{"memory", T::Memory},     {"KAFKA", T::Kafka},  {"RabbitMQ", T::RabbitMQ}, {"redis", T::Redis},
                 {"\u212Aafka", T::Kafka},  {"rabbit", T::Memory}, {"", T::Memory},         {" redis", T::Memory},
                 {"redis ", T::Memory},     {"REDİS", T::Memory}};
    for (const auto& k : cases) EXPECT_EQ(queue_backend_from_string(k.text), k.type) << k.text;
}

}  // namespace
}  // namespace zelk
