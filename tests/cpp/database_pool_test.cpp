// The database pool over fake connections made by an injected factory (so
// creation can fail on cue): counters, returns, scaling and its edge cases,
// the stale scan, the limit on connections with its waits, and connection
// creation for the real engines.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "core/clock.hpp"
#include "database/database_pool.hpp"
#include "fs_scratch_dir.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::DatabaseMetrics;
using zelk::DatabaseType;
using zelk::DBParams;
using zelk::DBValue;
using zelk::Result;
using zelk::ZELKDatabase;
using zelk::ZELKDatabaseConfig;
using zelk::ZELKDatabasePool;
using zelk::ZELKDBResult;
using zelk::ZELKDBRow;
using zelk::ZELKError;

// A connection that touches no database: statements succeed with fixed answers, except that
// execute_with_params can be told to fail. close() and close_nowait() only set a flag, and
// statements do not look at it, so a test learns of a closed connection from that flag and not
// from a failed call.
class FakeDb final : public ZELKDatabase {
public:
    explicit FakeDb(int serial) : serial(serial) {}
    DatabaseType database_type() const override { return DatabaseType::SQLite; }
    Result<std::uint64_t> execute(std::string_view) override { return 1; }
    Result<ZELKDBResult> query(std::string_view) override { return ZELKDBResult(); }
    Result<std::optional<ZELKDBRow>> query_one(std::string_view) override { return std::nullopt; }
    Result<bool> ping() override { return true; }
    bool is_connected() const override { return !closed; }
    void close() override { closed = true; }
    Result<std::uint64_t> execute_with_params(std::string_view, const DBParams& p) override {
        // The first parameter being the text "fail" selects the error, which lets a batch fail at
        // a chosen item. The empty check has to come first, since p[0] of an empty list would read
        // past its end.
        if (!p.empty() && p[0] == DBValue("fail")) return zelk::Unexpected(ZELKError::other("SQLite execute_with_params error: x"));
        return 1;
    }
    Result<ZELKDBResult> query_with_params(std::string_view, const DBParams&) override { return ZELKDBResult(); }
    Result<std::unique_ptr<zelk::ZELKDatabaseTransaction>> transaction() override {
        return zelk::Unexpected(ZELKError::other("no transactions here"));
    }
    void close_nowait() override { closed = true; }

    // The factory's creation number, which starts at 1 and also counts failed attempts, while the
    // pool's ids start at 0: the first connection of a pool has serial 1 and id 0.
    int serial;
    // Atomic because the pool may close a connection on one thread while Factory::closed() reads
    // the flag on another.
    std::atomic<bool> closed{false};
    // How many threads are using this connection right now. ConcurrentGetsNeverShareAConnection
    // raises it after a get and lowers it before the handle goes back, so a value above 1 means
    // two callers had the same connection.
    std::atomic<int> holders{0};
};

// Makes FakeDb connections; `fail_at` lists the creation numbers (1-based)
// that fail.
struct Factory {
    // Counts attempts, not successes: a creation listed in fail_at raises it too, but adds nothing
    // to `all`.
    std::atomic<int> made{0};
    // Read without the lock when a connection is made, so a test fills it before the pool's first
    // get and leaves it alone afterwards.
    std::vector<int> fail_at;
    // Keeps a share of every connection made, so one that the pool has closed and dropped can
    // still be counted and its flag read.
    std::vector<std::shared_ptr<FakeDb>> all;
    std::mutex mu;

    // The returned function holds a pointer to this Factory, so the Factory must outlive every
    // pool that may still create a connection. The tests declare it before the pool, which
    // destroys it after the pool.
    ZELKDatabasePool::ConnectionFactory fn() {
        return [this](const ZELKDatabaseConfig&) -> Result<std::shared_ptr<ZELKDatabase>> {
            int n = ++made;
            if (std::find(fail_at.begin(), fail_at.end(), n) != fail_at.end())
                return zelk::Unexpected(ZELKError::config("Failed to connect to SQLite database: no"));
            auto db = std::make_shared<FakeDb>(n);
            // Several callers can create connections at the same time; the lock covers the shared
            // list only, as `made` is atomic and the new connection is still private to this call.
            std::lock_guard lk(mu);
            all.push_back(db);
            return db;
        };
    }
    int closed() {
        std::lock_guard lk(mu);
        return static_cast<int>(std::count_if(all.begin(), all.end(), [](auto& d) { return d->closed.load(); }));
    }
    // Made and not closed.
    int open() {
        // closed() locks `mu` itself and std::mutex is not recursive, so it has to finish before
        // the lock below is taken; calling it under that lock would deadlock.
        int c = closed();
        std::lock_guard lk(mu);
        return static_cast<int>(all.size()) - c;
    }
};

// The settings most tests start from. They become the pool's dynamic limits, a minimum of 2 and a
// maximum of 10, which a test can then change with update_dynamic_config without touching this
// configuration.
ZELKDatabaseConfig pg_like() {
    auto c = ZELKDatabaseConfig::create_sqlite();  // the factory decides what a connection is
    c.max_connections = 10;
    c.min_idle_connections = 2;
    return c;
}

// The order matters, because the tests write these as bare lists: {1, 2, 3, 0, 0} is one active,
// two idle, three in total, no queries and no errors.
struct Counts {
    std::uint64_t active, idle, total, queries, errors;
};

// Compares all five counters from a single metrics() snapshot. A mismatch is reported at the lines
// below and not at the calling test's line, so tell the calls apart by the expected values.
void expect_counts(const ZELKDatabasePool& p, Counts want) {
    DatabaseMetrics m = p.metrics();
    EXPECT_EQ(m.active_connections, want.active);
    EXPECT_EQ(m.idle_connections, want.idle);
    EXPECT_EQ(m.total_connections, want.total);
    EXPECT_EQ(m.total_queries, want.queries);
    EXPECT_EQ(m.total_errors, want.errors);
}

// Building a pool makes no connection. The pool size starts at the configured maximum of 10 and
// not at the number of connections, and utilization is 0 although there is no total to divide by.
TEST(DatabasePool, NewPoolIsEmpty) {
    Factory f;
    ZELKDatabasePool p(pg_like(), f.fn());
    expect_counts(p, {0, 0, 0, 0, 0});
    EXPECT_EQ(p.current_pool_size(), 10u);
    EXPECT_EQ(p.utilization(), 0.0);
    EXPECT_FALSE(p.is_scaling());
    EXPECT_TRUE(p.idle_ids().empty());
    EXPECT_EQ(p.status(), "Pool status - Active: 0, Idle: 0, Total: 0, Queries: 0, Errors: 0, Utilization: 0.00%");
    auto d = p.dynamic_config();
    EXPECT_EQ(d.min_connections, 2u);
    EXPECT_EQ(d.max_connections, 10u);
    EXPECT_EQ(d.scale_up_threshold, 0.8);
    EXPECT_EQ(d.scale_down_threshold, 0.3);
    EXPECT_EQ(d.scale_down_cooldown_secs, 300u);
    EXPECT_EQ(d.scale_up_step, 2u);
    EXPECT_EQ(d.scale_down_step, 1u);
    EXPECT_TRUE(d.enable_dynamic_scaling);
    EXPECT_EQ(f.made, 0);
}

// Scale-up runs inside get, after the caller has its connection. The first get has 1 of 1 active,
// 1.0 against a threshold of 0.8, so two idle ones are added. The second reuses id 1 and stands at
// 2 of 3, between the thresholds, so nothing changes. The third reaches 3 of 3 and adds two more.
TEST(DatabasePool, WalkThroughWithReturns) {
    Factory f;
    ZELKDatabasePool p(pg_like(), f.fn());
    {
        auto h1 = p.get();
        ASSERT_TRUE(h1);
        EXPECT_EQ(h1->id(), 0u);
        expect_counts(p, {1, 2, 3, 0, 0});  // scaled up by 2 idle connections
        EXPECT_EQ(p.idle_ids(), (std::vector<std::uint32_t>{1, 2}));
        EXPECT_EQ(p.current_pool_size(), 3u);
        auto h2 = p.get();
        expect_counts(p, {2, 1, 3, 0, 0});
        EXPECT_NEAR(p.utilization(), 2.0 / 3.0, 1e-12);
        auto h3 = p.get();
        expect_counts(p, {3, 2, 5, 0, 0});  // utilization 1.0 again: 2 more
        EXPECT_EQ(p.current_pool_size(), 5u);
        ASSERT_TRUE(h3->query("SELECT 1"));
    }
    // Every handle gave its connection back.
    expect_counts(p, {0, 5, 5, 1, 0});
    EXPECT_EQ(p.idle_ids().size(), 5u);
    EXPECT_EQ(f.made, 5);
    // Later calls reuse them; utilization 1/5 is low, but the cooldown runs.
    { auto h = p.get(); }
    EXPECT_EQ(f.made, 5);
    EXPECT_EQ(p.status(), "Pool status - Active: 0, Idle: 5, Total: 5, Queries: 1, Errors: 0, Utilization: 0.00%");
}

// Utilization is active over total at the moment of asking: 1 of 3 gives 33.33% while the handle
// is out, and 0 of 3 once it is back. The query shows in the count after it has run.
TEST(DatabasePool, FirstRepositoryCallStatus) {
    Factory f;
    ZELKDatabasePool p(pg_like(), f.fn());
    {
        auto h = p.get();
        EXPECT_EQ(p.status(),
                  "Pool status - Active: 1, Idle: 2, Total: 3, Queries: 0, Errors: 0, Utilization: 33.33%");
        ASSERT_TRUE(h->query_with_params("SELECT 1", {}));
    }
    EXPECT_EQ(p.status(), "Pool status - Active: 0, Idle: 3, Total: 3, Queries: 1, Errors: 0, Utilization: 0.00%");
}

// Closing through the handle takes the connection out of both the active and the total count, and
// the handle's end must not put it among the idle ones. Scaling is off so that this is the pool's
// only connection.
TEST(DatabasePool, HandleClosedThroughItGivesNothingBack) {
    Factory f;
    ZELKDatabasePool p(pg_like(), f.fn());
    p.update_dynamic_config([](auto& d) { d.enable_dynamic_scaling = false; });
    {
        auto h = p.get();
        h->close();
        EXPECT_FALSE(h->is_connected());
    }
    expect_counts(p, {0, 0, 0, 0, 0});
    EXPECT_TRUE(p.idle_ids().empty());
}

TEST(DatabasePool, CountsEveryStatementRunThroughAHandle) {
    Factory f;
    ZELKDatabasePool p(pg_like(), f.fn());
    auto h = p.get();
    ASSERT_TRUE(h->execute("x"));
    ASSERT_TRUE(h->query("x"));
    ASSERT_TRUE(h->query_one("x"));
    ASSERT_TRUE(h->execute_with_params("x", {}));
    ASSERT_TRUE(h->query_with_params("x", {}));
    ASSERT_TRUE(h->ping());
    // The five statements count and the ping does not.
    EXPECT_EQ(p.metrics().total_queries, 5u);
    ASSERT_TRUE(h->batch_query("x", {{}, {}}));
    auto failed = h->batch_execute("x", {{}, {DBValue("fail")}, {}});  // stops at the second item
    EXPECT_EQ(failed.error().display(), "SQLite execute_with_params error: x");
    // 5 before, 2 from batch_query, and 2 from batch_execute: the item that failed counts like the
    // one that succeeded, and the third item never ran.
    EXPECT_EQ(p.metrics().total_queries, 9u);
}

// Each case makes one get on an empty pool, so utilization is 1 of 1, exactly 1.0, when the check
// runs. The comparison is strict, so a threshold of 1.0 does nothing. In the last case the limit
// of 2 leaves room for 1 of the 5 wanted. A size of 10 afterwards is the starting value, left
// untouched.
TEST(DatabasePool, ScaleUpEdges) {
    struct Case {
        const char* what;
        double up;
        std::uint32_t step;
        std::uint32_t max;
        std::uint64_t total_after;
        std::uint64_t size_after;
    } cases[] = {
        {"threshold equal to utilization: between", 1.0, 2, 50, 1, 10},
        {"NaN threshold never matches", std::nan(""), 2, 50, 1, 10},
        {"step 0 creates nothing but sets the size", 0.8, 0, 50, 1, 1},
        {"max at current: nothing, size kept", 0.8, 2, 1, 1, 10},
        {"room for one only", 0.8, 5, 2, 2, 2},
    };
    for (const auto& c : cases) {
        Factory f;
        ZELKDatabasePool p(pg_like(), f.fn());
        p.update_dynamic_config([&](auto& d) {
            d.scale_up_threshold = c.up;
            d.scale_up_step = c.step;
            d.max_connections = c.max;
        });
        auto h = p.get();
        ASSERT_TRUE(h) << c.what;
        EXPECT_EQ(p.metrics().total_connections, c.total_after) << c.what;
        EXPECT_EQ(p.current_pool_size(), c.size_after) << c.what;
    }
}

// The threshold of 2.0 and the cooldown of 0 would let scale-down act at every get, so only the
// switch holds it back. The three handles live side by side, which makes three connections; the
// later get reuses one of them.
TEST(DatabasePool, DisabledScalingAddsAndClosesNothing) {
    Factory f;
    ZELKDatabasePool p(pg_like(), f.fn());
    p.update_dynamic_config([](auto& d) {
        d.enable_dynamic_scaling = false;
        d.scale_down_cooldown_secs = 0;
        d.scale_down_threshold = 2.0;
    });
    { auto a = p.get(), b = p.get(), c = p.get(); }
    { auto a = p.get(); }
    expect_counts(p, {0, 3, 3, 0, 0});
    EXPECT_EQ(p.current_pool_size(), 10u);
}

// Ten idle connections, made with scaling off.
void fill(ZELKDatabasePool& p, int n) {
    // With scaling off each get makes exactly one connection, so the ids are 0 to n-1 and no
    // cooldown has started when the test proper begins.
    p.update_dynamic_config([](auto& d) { d.enable_dynamic_scaling = false; });
    std::vector<zelk::PooledDatabase> held;
    // All handles stay held until the loop is over; one given back early would be handed out again
    // instead of a new one being made. Keep n within the limit, or get would wait for a connection
    // that nobody returns.
    for (int i = 0; i < n; ++i) held.push_back(std::move(*p.get()));
    held.clear();
    p.update_dynamic_config([](auto& d) { d.enable_dynamic_scaling = true; });
}

// The first get has 1 of 10 active, below 0.3, and closes one idle connection: 8 idle and 9 in
// total. The second has 1 of 9, still low, and closes another.
TEST(DatabasePool, CooldownZeroScalesDownAtTheFirstLowCheck) {
    Factory f;
    ZELKDatabasePool p(pg_like(), f.fn());
    fill(p, 10);
    p.update_dynamic_config([](auto& d) { d.scale_down_cooldown_secs = 0; });
    {
        auto h = p.get();  // utilization 1/10
        expect_counts(p, {1, 8, 9, 0, 0});
        EXPECT_EQ(p.current_pool_size(), 9u);
    }
    { auto h = p.get(); }  // still low: no new cooldown, one more goes
    expect_counts(p, {0, 8, 8, 0, 0});
    EXPECT_EQ(f.closed(), 2);
}

// The first low check starts the cooldown and closes nothing. After 1999 ms only one whole second
// has passed, short of 2; one millisecond later the check closes a connection. That leaves 9, the
// minimum, so the last get closes none.
TEST(DatabasePool, CooldownCountsWholeSecondsAndStopsAtTheMinimum) {
    zelk::clock::FakeClock clock;
    Factory f;
    auto cfg = pg_like();
    cfg.min_idle_connections = 9;
    ZELKDatabasePool p(cfg, f.fn());
    fill(p, 10);
    p.update_dynamic_config([](auto& d) { d.scale_down_cooldown_secs = 2; });
    { auto h = p.get(); }  // low from now on
    clock.advance(1999ms);
    { auto h = p.get(); }
    EXPECT_EQ(p.metrics().total_connections, 10u);
    clock.advance(1ms);
    { auto h = p.get(); }
    EXPECT_EQ(p.metrics().total_connections, 9u);
    { auto h = p.get(); }  // at the minimum
    EXPECT_EQ(p.metrics().total_connections, 9u);
}

TEST(DatabasePool, LowUtilizationWithoutIdleConnectionsStillStartsTheCooldown) {
    zelk::clock::FakeClock clock;
    Factory f;
    auto cfg = pg_like();
    cfg.min_idle_connections = 0;
    ZELKDatabasePool p(cfg, f.fn());
    // 1.0 counts as low and never as high: every check is a low one.
    p.update_dynamic_config([](auto& d) {
        d.scale_up_threshold = 2.0;
        d.scale_down_threshold = 1.5;
        d.scale_down_cooldown_secs = 10;
    });
    auto h1 = p.get();
    // Held in optionals so that each can be given back at a chosen moment with reset().
    std::optional<zelk::PooledDatabase> h2(std::move(*p.get())), h3(std::move(*p.get()));
    expect_counts(p, {3, 0, 3, 0, 0});  // nothing idle to close
    clock.advance(10s);
    h2.reset();
    h3.reset();
    // This get takes one of the two returned connections, leaving 2 of 3 active and one idle. Had
    // the cooldown not started while nothing was idle, it would only start here and the total
    // would stay 3.
    auto h4 = p.get();  // cooldown long over: one idle connection closes at once
    expect_counts(p, {2, 0, 2, 0, 0});
    EXPECT_EQ(f.closed(), 1);
}

TEST(DatabasePool, StaleConnectionsGoFirstInScaleDown) {
    zelk::clock::FakeClock clock;
    Factory f;
    auto cfg = pg_like();
    cfg.idle_timeout_secs = 100;
    ZELKDatabasePool p(cfg, f.fn());
    fill(p, 4);  // ids 0..3, all returned now
    p.update_dynamic_config([](auto& d) { d.enable_dynamic_scaling = false; });
    // Both must be out while the clock moves: id 1 comes back later with a fresh time of use, and
    // id 0 stays held to the end, so it is never among the idle ones.
    std::optional<zelk::PooledDatabase> a(std::move(*p.get())), b(std::move(*p.get()));  // ids 0 and 1
    clock.advance(50s);
    b.reset();  // id 1 used at 50 s
    clock.advance(60s);  // id 2, 3 idle for 110 s; id 1 for 60 s
    p.update_dynamic_config([](auto& d) {
        d.enable_dynamic_scaling = true;
        d.scale_down_cooldown_secs = 0;
        d.scale_down_step = 1;
        d.min_connections = 0;
        d.scale_up_threshold = 2.0;
        d.scale_down_threshold = 1.5;
    });
    // The scan meets id 1 first, which is fresh; scale-down then removes a
    // stale entry (2) before any other.
    auto c = p.get();
    EXPECT_EQ(c->id(), 1u);
    // Id 3 is as stale as id 2 was, but the step of 1 allows one removal in this check.
    EXPECT_EQ(p.idle_ids(), (std::vector<std::uint32_t>{3}));
}

// The scan closes stale entries on its way to the first usable one and stops there, so entries
// behind it are not looked at.
TEST(DatabasePool, StaleScanClosesUntilTheFirstFreshEntry) {
    zelk::clock::FakeClock clock;
    Factory f;
    auto cfg = pg_like();
    cfg.idle_timeout_secs = 10;
    ZELKDatabasePool p(cfg, f.fn());
    p.update_dynamic_config([](auto& d) { d.enable_dynamic_scaling = false; });
    std::optional<zelk::PooledDatabase> h0(std::move(*p.get())), h1(std::move(*p.get())), h2(std::move(*p.get())),
        h3(std::move(*p.get()));
    h0.reset();
    h1.reset();
    clock.advance(11s);
    h2.reset();
    h3.reset();
    auto got = p.get();  // 0 and 1 are stale and closed, 2 is handed out, 3 stays
    EXPECT_EQ(got->id(), 2u);
    EXPECT_EQ(p.idle_ids(), (std::vector<std::uint32_t>{3}));
    expect_counts(p, {1, 1, 2, 0, 0});
    EXPECT_EQ(f.closed(), 2);
    // Idle longer than the lifetime counts as stale too; with every entry
    // stale, all close and a new connection is made.
    clock.advance(11s);
    auto fresh = p.get();
    // Ids are not given out twice: 0, 1 and 3 are closed by now and 2 is still held, yet the new
    // connection gets 4.
    EXPECT_EQ(fresh->id(), 4u);
    EXPECT_TRUE(p.idle_ids().empty());
    EXPECT_EQ(f.closed(), 3);
}

TEST(DatabasePool, CreationFailures) {
    Factory f;
    f.fail_at = {1, 4};
    ZELKDatabasePool p(pg_like(), f.fn());
    auto failed = p.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Configuration error: Failed to connect to SQLite database: no");
    // A failed creation leaves only an error behind: neither the active nor the total count keeps
    // a place for it.
    expect_counts(p, {0, 0, 0, 0, 1});
    // The permit is free again; a failure inside scale-up (creation 4) is
    // counted and dropped, and the size keeps its value.
    auto h = p.get();  // creation 2, scale-up: 3 ok, 4 fails
    ASSERT_TRUE(h);
    expect_counts(p, {1, 1, 2, 0, 2});
    EXPECT_EQ(p.current_pool_size(), 10u);
}

// A configured maximum of 0 is reported as a configuration error before the factory is called. A
// limit lowered to 0 on a running pool ends in a PoolError instead, as
// ASecondCallerOfAPoolOfOneTimesOut shows.
TEST(DatabasePool, ZeroMaxConnectionsRefusesAtOnce) {
    Factory f;
    auto cfg = pg_like();
    cfg.max_connections = 0;
    ZELKDatabasePool p(cfg, f.fn());
    auto r = p.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Configuration error: max_connections is 0: the pool hands out no connection");
    EXPECT_EQ(f.made, 0);
}

// The three connections made through q, one for the caller and two by scale-up, show in p's
// metrics, and a dynamic setting changed through p is read back from q.
TEST(DatabasePool, CopiesShareStateButNotTheConfiguration) {
    Factory f;
    ZELKDatabasePool p(pg_like(), f.fn());
    ZELKDatabasePool q = p.clone();
    { auto h = q.get(); }
    EXPECT_EQ(p.metrics().total_connections, 3u);
    p.update_dynamic_config([](auto& d) { d.scale_up_step = 7; });
    EXPECT_EQ(q.dynamic_config().scale_up_step, 7u);
}

TEST(DatabasePool, ConcurrentGetsNeverShareAConnection) {
    Factory f;
    auto cfg = pg_like();
    cfg.max_connections = 4;
    ZELKDatabasePool p(cfg, f.fn());
    std::atomic<int> shared_seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                auto h = p.get();
                ASSERT_TRUE(h);
                auto* db = static_cast<FakeDb*>(h->database().get());
                // fetch_add returns the value from before: anything but 0 means another thread was
                // still using this connection. The yield after it gives such an overlap a better
                // chance to show.
                if (db->holders.fetch_add(1) != 0) shared_seen++;
                std::this_thread::yield();
                db->holders.fetch_sub(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared_seen, 0);
    // Read after the joins, when every handle has gone back, so nothing may be active and the
    // whole total must be idle.
    auto m = p.metrics();
    EXPECT_EQ(m.active_connections, 0u);
    EXPECT_EQ(m.idle_connections, m.total_connections);
}

// Raises the largest value seen so far to `v`.
template <class T>
void note_most(std::atomic<T>& most, T v) {
    T seen = most.load();
    // A failed exchange loads the current value into `seen`, so the loop compares again. With 2
    // stored and v at 3, another thread storing 4 first makes the exchange fail, and the loop ends
    // with 4 kept.
    while (v > seen && !most.compare_exchange_weak(seen, v)) {
    }
}

// Twelve callers, each taking a connection and running a statement on it,
// as a service's request threads do.
struct Load {
    ZELKDatabasePool& pool;
    Factory& factory;
    std::atomic<int> failures{0};
    std::atomic<int> calls{0};
    // The pool's own count, kept beside most_open, which comes from the factory: a connection the
    // pool lost track of would show only in the second.
    std::atomic<std::uint64_t> most_total{0};
    std::atomic<int> most_open{0};

    void run(int threads, int calls_each, const std::function<void()>& midway = {}) {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
            ts.emplace_back([&] {
                for (int i = 0; i < calls_each; ++i) {
                    auto h = pool.get();
                    // The query is skipped when get failed, as there is no handle to call it on.
                    // Either failure goes to `failures` and leaves `calls` alone.
                    if (!h || !h->query("SELECT 1")) {
                        failures++;
                        continue;
                    }
                    note_most(most_total, pool.metrics().total_connections);
                    note_most(most_open, factory.open());
                    // The increment yields each number once, so midway runs on one thread only:
                    // with 12 threads of 200 calls, at the 800th success. That thread still holds
                    // its connection, so midway should not wait for one of its own.
                    if (++calls == threads * calls_each / 3 && midway) midway();
                }
            });
        }
        for (auto& t : ts) t.join();
    }
};

void set_limit(const ZELKDatabasePool& p, std::uint32_t limit) {
    p.update_dynamic_config([&](auto& d) { d.max_connections = limit; });
}

// Each caller used to make a connection whenever none was idle, whatever
// the limit: 12 callers held up to 12.
TEST(DatabasePoolLimit, TwelveCallersNeverHoldMoreThanTheLimit) {
    for (std::uint32_t limit : {1u, 2u, 4u}) {
        Factory f;
        ZELKDatabasePool p(pg_like(), f.fn());  // 10 callers at a time
        set_limit(p, limit);
        Load load{p, f};
        load.run(12, 200);
        // With 12 callers and as few as one connection, no failures means that waiting callers
        // were all served within the acquire time.
        EXPECT_EQ(load.failures, 0) << limit;
        EXPECT_LE(load.most_total, limit);
        EXPECT_LE(load.most_open, static_cast<int>(limit));
        auto m = p.metrics();
        EXPECT_EQ(m.active_connections, 0u);
        EXPECT_EQ(m.idle_connections, m.total_connections);
        // The factory's count of open connections must match the pool's total, so none was dropped
        // without being closed or closed without being counted.
        EXPECT_EQ(f.open(), static_cast<int>(m.total_connections));
    }
}

TEST(DatabasePoolLimit, ASecondCallerOfAPoolOfOneTimesOut) {
    Factory f;
    ZELKDatabasePool p(pg_like(), f.fn(), 200ms);
    set_limit(p, 1);
    std::optional<zelk::PooledDatabase> held(std::move(*p.get()));
    // Started after the first connection is made, so only the second caller's wait is measured.
    const auto start = std::chrono::steady_clock::now();
    auto second = p.get();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ZELKError::Kind::PoolError);
    EXPECT_EQ(second.error().display(), "Pool error: pool timed out while waiting for an open connection");
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 20s);
    // The time-out counts as an error and the caller leaves the waiting count, while the held
    // connection is undisturbed.
    expect_counts(p, {1, 0, 1, 0, 1});
    EXPECT_EQ(p.waiting(), 0u);
    // Given back, the one connection serves the next caller.
    held.reset();
    {
        auto again = p.get();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->id(), 0u);
    }
    EXPECT_EQ(f.made, 1);
    // A limit of 0 lets nothing through: the idle connection closes.
    set_limit(p, 0);
    auto none = p.get();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ZELKError::Kind::PoolError);
    expect_counts(p, {0, 0, 0, 0, 2});
    EXPECT_EQ(f.closed(), 1);
}

TEST(DatabasePoolLimit, AWaitingCallerGetsWhatComesBackOrTheRoomOfARaisedLimit) {
    Factory f;
    ZELKDatabasePool p(pg_like(), f.fn());
    p.update_dynamic_config([](auto& d) {
        d.max_connections = 1;
        d.enable_dynamic_scaling = false;
    });
    std::optional<zelk::PooledDatabase> held(std::move(*p.get()));
    std::optional<std::uint32_t> got;
    std::thread waiter([&] {
        auto h = p.get();
        if (h) got = h->id();
    });
    // The connection may go back only once the other thread is really waiting; otherwise its get
    // would simply find an idle connection and the hand-over would go untested.
    ASSERT_TRUE(zelk::testing::wait_until([&] { return p.waiting() == 1; }));
    held.reset();
    waiter.join();
    // `got` is written by the other thread and read after its join. If that get had failed, `got`
    // would be empty, which does not equal 0.
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(f.made, 1);

    held.emplace(std::move(*p.get()));
    got.reset();
    std::thread opener([&] {
        auto h = p.get();
        if (h) got = h->id();
    });
    ASSERT_TRUE(zelk::testing::wait_until([&] { return p.waiting() == 1; }));
    // Id 0 is still held here, so raising the limit is the only thing that can let the waiting
    // caller through, and it does so by making a second connection, id 1.
    set_limit(p, 2);
    opener.join();
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(f.made, 2);
}

TEST(DatabasePoolLimit, LoweringTheLimitClosesConnectionsAsTheyComeBack) {
    Factory f;
    ZELKDatabasePool p(pg_like(), f.fn());
    p.update_dynamic_config([](auto& d) {
        d.max_connections = 4;
        d.enable_dynamic_scaling = false;
    });
    std::vector<zelk::PooledDatabase> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::move(*p.get()));
    set_limit(p, 2);
    expect_counts(p, {4, 0, 4, 0, 0});  // none is taken from its caller
    held.pop_back();
    held.pop_back();
    // Each return found the total above the limit, first 4 and then 3 against 2, and closed its
    // connection. The next two come back with the total at 2 and are kept as idle.
    expect_counts(p, {2, 0, 2, 0, 0});
    EXPECT_EQ(f.closed(), 2);
    held.clear();
    expect_counts(p, {0, 2, 2, 0, 0});
    // Idle ones above a lowered limit close at the next call, which keeps one.
    set_limit(p, 1);
    auto h = p.get();
    ASSERT_TRUE(h);
    expect_counts(p, {1, 0, 1, 0, 0});
    EXPECT_EQ(f.closed(), 3);
}

TEST(DatabasePoolLimit, LoweringTheLimitUnderLoadConvergesToIt) {
    Factory f;
    ZELKDatabasePool p(pg_like(), f.fn());
    set_limit(p, 4);
    Load load{p, f};
    load.run(12, 200, [&] { set_limit(p, 2); });
    EXPECT_EQ(load.failures, 0);
    // Samples from before the change are included, so the highest total is held to the old limit
    // of 4; the new limit is checked only once all callers are done.
    EXPECT_LE(load.most_total, 4u);
    EXPECT_LE(p.metrics().total_connections, 2u);
    EXPECT_LE(f.open(), 2);
}

// The step asks for 5, but one connection is made already and the limit is 3, so 2 are added. At
// the third get utilization is 1.0 again and there is no room left, so nothing more is made.
TEST(DatabasePoolLimit, ScaleUpStopsAtTheLimit) {
    Factory f;
    ZELKDatabasePool p(pg_like(), f.fn());
    p.update_dynamic_config([](auto& d) {
        d.max_connections = 3;
        d.scale_up_step = 5;
    });
    std::vector<zelk::PooledDatabase> held;
    held.push_back(std::move(*p.get()));  // one made, two added idle
    expect_counts(p, {1, 2, 3, 0, 0});
    held.push_back(std::move(*p.get()));
    held.push_back(std::move(*p.get()));
    expect_counts(p, {3, 0, 3, 0, 0});
    EXPECT_EQ(f.made, 3);
}

// Connection creation for the engines built so far.
class PoolCreation : public zelk::testing::ScratchDir {};

TEST_F(PoolCreation, UnsupportedEnginesFailAtOnce) {
    for (auto t : {DatabaseType::MongoDB, DatabaseType::Redis}) {
        auto cfg = ZELKDatabaseConfig::create_sqlite();
        cfg.database_type = t;
        ZELKDatabasePool p(cfg);
        EXPECT_EQ(p.create_connection().error().display(), "Configuration error: Unsupported database type");
        auto g = p.get();
        EXPECT_EQ(g.error().display(), "Configuration error: Unsupported database type");
        // Only the failure inside get is counted; the direct create_connection call before it
        // added no error.
        EXPECT_EQ(p.metrics().total_errors, 1u);
    }
}

TEST_F(PoolCreation, SqliteFailureIsWrappedAsConfig) {
    auto cfg = ZELKDatabaseConfig::create_sqlite();
    cfg.database = at("absent.db");
    ZELKDatabasePool p(cfg);
    EXPECT_EQ(p.create_connection().error().display(),
              "Configuration error: Failed to connect to SQLite database: error returned from database: unable to "
              "open database file");
    EXPECT_EQ(p.create_connection().error().kind(), ZELKError::Kind::Config);
}

TEST_F(PoolCreation, InMemoryPoolHasOneDatabaseThatOutlivesItsConnections) {
    zelk::clock::FakeClock clock;
    ZELKDatabasePool p(ZELKDatabaseConfig::create_sqlite());
    {
        auto h = p.get();
        ASSERT_TRUE(h);
        ASSERT_TRUE(h->execute("CREATE TABLE kept(x); INSERT INTO kept VALUES (42)"));
    }
    for (int i = 0; i < 3; ++i) {
        // The clone is a temporary that is gone before the query runs; the handle works without it
        // because the state is shared with p.
        auto h = p.clone().get();
        auto r = h->query("SELECT x FROM kept");
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->rows()[0].values()[0], zelk::db_int(42));
    }
    // Every idle connection goes stale and closes; the database stays.
    clock.advance(601s);
    auto h = p.get();
    EXPECT_EQ(p.metrics().total_connections, 3u);  // the stale ones closed, one new plus scale-up
    auto r = h->query("SELECT x FROM kept");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->row_count(), 1u);
    // Another pool has another database.
    ZELKDatabasePool other(ZELKDatabaseConfig::create_sqlite());
    EXPECT_FALSE(other.get()->query("SELECT x FROM kept"));
}

}  // namespace
