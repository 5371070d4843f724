// The driver template over fake connections: a call that fails because its
// connection's cached statement went stale goes to another connection,
// each stale one closed on the way, until it succeeds or fails on a
// connection opened for it; every other failure ends the call at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/sql_driver.hpp"

namespace {

using zelk::DBParams;
using zelk::ZELKDBResult;
using zelk::ZELKDBRow;
using zelk::sql::Outcome;

struct World {
    int opened = 0;
    int closed = 0;
    // Whether the connection opened n-th (from 1) holds a stale statement.
    bool (*stale)(int serial) = [](int) { return false; };
};

struct FakeConn {
    World* world;
    bool stale;
    bool broken = false;
    bool retry = false;

    ~FakeConn() { world->closed++; }

    Outcome<std::uint64_t> execute(std::string_view sql, const DBParams&) {
        retry = false;
        if (sql == "refused") return std::unexpected(std::string("error returned from database: refused"));
        if (stale) {
            broken = retry = true;
            return std::unexpected(std::string("error communicating with database: stale"));
        }
        return 1;
    }
    Outcome<ZELKDBResult> query(std::string_view sql, const DBParams& p) {
        auto r = execute(sql, p);
        if (!r) return std::unexpected(r.error());
        return ZELKDBResult();
    }
    Outcome<std::optional<ZELKDBRow>> query_one(std::string_view sql, const DBParams& p) {
        auto r = execute(sql, p);
        if (!r) return std::unexpected(r.error());
        return std::optional<ZELKDBRow>();
    }
    Outcome<void> begin() { return {}; }
    Outcome<void> commit() { return {}; }
    Outcome<void> rollback() { return {}; }
    bool is_alive() const { return !broken; }
    bool make_clean() const { return !broken; }
    bool retry_elsewhere() const { return retry; }
};

struct FakeEngine {
    static constexpr std::string_view name = "Fake";
    static constexpr zelk::DatabaseType type = zelk::DatabaseType::SQLite;
    using Conn = FakeConn;
};

using Driver = zelk::sql::SqlDriver<FakeEngine>;

std::unique_ptr<Driver> make_driver(World& w, std::size_t max_connections) {
    zelk::sql::PoolOptions o;
    o.max_connections = max_connections;
    o.acquire_timeout = std::chrono::seconds(2);
    auto pool = Driver::Pool::create(o, [&w](Driver::Pool::Deadline) -> Outcome<std::unique_ptr<FakeConn>> {
        w.opened++;
        return std::unique_ptr<FakeConn>(new FakeConn{&w, w.stale(w.opened)});
    });
    return std::make_unique<Driver>(zelk::ZELKDatabaseConfig::create_sqlite(), std::move(pool));
}

// `n` connections lent at once and given back in turn: the last one is
// lent first.
void fill(Driver& d, int n) {
    std::vector<Driver::Pool::Lease> held;
    for (int i = 0; i < n; ++i) {
        auto l = d.pool()->acquire();
        ASSERT_TRUE(l);
        held.push_back(std::move(*l));
    }
    for (auto& l : held) auto back = std::move(l);
}

TEST(SqlDriver, StaleConnectionsAreClosedUntilTheCallIsServed) {
    struct Case {
        const char* what;
        std::size_t max_connections;
        int idle;  // connections in the pool before the call
        bool (*stale)(int serial);
        bool served;
        int opened;  // in all, the idle ones included
        int closed;
    } cases[] = {
        {"a pool of one: the stale one goes before the next opens", 1, 1, [](int s) { return s == 1; }, true, 2, 1},
        {"every idle one stale, then a fresh one", 3, 3, [](int s) { return s <= 3; }, true, 4, 3},
        {"the next idle one serves", 3, 3, [](int s) { return s == 3; }, true, 3, 1},
        {"opened for the call and stale: the error", 1, 0, [](int) { return true; }, false, 1, 1},
        {"stale idle ones, then a fresh one stale too", 3, 2, [](int) { return true; }, false, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        w.stale = c.stale;
        auto d = make_driver(w, c.max_connections);
        fill(*d, c.idle);
        auto r = d->execute("UPDATE t SET x = 1");
        if (c.served) {
            EXPECT_EQ(r, 1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "Fake execute error: error communicating with database: stale");
        }
        EXPECT_EQ(w.opened, c.opened);
        EXPECT_EQ(w.closed, c.closed);
        EXPECT_EQ(d->pool()->size(), static_cast<std::size_t>(c.opened - c.closed));
    }
}

TEST(SqlDriver, OtherFailuresAndTransactionsAreNotRepeated) {
    World w;
    auto d = make_driver(w, 3);
    auto refused = d->query_with_params("refused", {});
    EXPECT_EQ(refused.error().display(), "Fake query_with_params error: error returned from database: refused");
    EXPECT_EQ(w.opened, 1);
    EXPECT_EQ(d->pool()->idle_count(), 1u);  // given back as it was

    // A transaction keeps its connection: the error is the caller's.
    w.stale = [](int s) { return s == 2; };
    fill(*d, 2);  // the idle one, and a stale one opened beside it, lent next
    auto tx = d->transaction();
    ASSERT_TRUE(tx);
    EXPECT_EQ((*tx)->execute("UPDATE t SET x = 1").error().display(),
              "Fake transaction execute error: error communicating with database: stale");
    EXPECT_EQ(w.opened, 2);
    EXPECT_TRUE((*tx)->rollback());
    EXPECT_EQ(w.closed, 1);  // broken: closed, not kept
}

}  // namespace
