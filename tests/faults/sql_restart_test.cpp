// PostgreSQL and MariaDB restarted under a driver whose pool has a
// connection lent out (an open transaction) and idle ones, and under a
// database pool with a handle borrowed. During the outage every call fails
// with an error within the acquire time; afterwards the transaction that
// lost its connection fails (its uncommitted row is gone), and the same
// driver and pool serve every later call: no broken connection is handed
// out again, and no new pool is needed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/backends/mysql.hpp"
#include "database/backends/postgres.hpp"
#include "database/database_pool.hpp"
#include "fault_servers.hpp"

namespace zelk::testing::faults {
namespace {

// Short waits for a server that is not there: the driver tries again until
// the acquire deadline, which bounds every call of the outage.
sql::ServerOptions quick_options() {
    sql::ServerOptions o;
    o.pool.acquire_timeout = 2s;
    o.attempt_timeout = 1s;
    o.max_pause = 200ms;
    return o;
}

constexpr auto kLimit = 15s;

struct PostgresEngine {
    static constexpr const char* server = "postgres";
    static ZELKDatabaseConfig base() { return ZELKDatabaseConfig::postgres(); }
    static Result<std::shared_ptr<ZELKDatabase>> create(const ZELKDatabaseConfig& c) {
        return PostgresDatabase::create(c, quick_options());
    }
};

struct MariaDBEngine {
    static constexpr const char* server = "mariadb";
    static ZELKDatabaseConfig base() { return ZELKDatabaseConfig::mysql(); }
    static Result<std::shared_ptr<ZELKDatabase>> create(const ZELKDatabaseConfig& c) {
        return MySQLDatabase::create(c, quick_options());
    }
};

template <class Engine>
void restart_under_pools() {
    auto s = services::server(Engine::server);
    ASSERT_TRUE(s) << s.error();
    ZELKDatabaseConfig config = Engine::base();
    config.host = s->host;
    config.port = static_cast<std::uint16_t>(s->port);
    config.username = s->user;
    config.password = s->password;
    config.database = s->database;
    config.max_connections = 4;

    auto created = Engine::create(config);
    ASSERT_TRUE(created) << error_text(created);
    std::shared_ptr<ZELKDatabase> db = *created;
    const std::string table = services::unique_name("zelk_fault_t");
    ASSERT_TRUE(db->execute("CREATE TABLE " + table + " (x INT)"));
    ASSERT_TRUE(db->execute("INSERT INTO " + table + " VALUES (1)"));

    // Three connections: two idle after their transactions, one lent out
    // to a transaction holding an uncommitted row.
    {
        auto a = db->transaction();
        auto b = db->transaction();
        ASSERT_TRUE(a && b);
        ASSERT_TRUE((*a)->commit() && (*b)->commit());
    }
    auto lent = db->transaction();
    ASSERT_TRUE(lent) << error_text(lent);
    ASSERT_TRUE((*lent)->execute("INSERT INTO " + table + " VALUES (2)"));

    // A database pool with one handle borrowed and one given back.
    ZELKDatabasePool pool(config, [](const ZELKDatabaseConfig& c) { return Engine::create(c); });
    auto borrowed = pool.get();
    ASSERT_TRUE(borrowed) << error_text(borrowed);
    ASSERT_TRUE(borrowed->execute("INSERT INTO " + table + " VALUES (3)"));
    {
        auto returned = pool.get();
        ASSERT_TRUE(returned) << error_text(returned);
    }

    down(Engine::server);

    const std::string count = "SELECT x FROM " + table;
    auto during = within(kLimit, "a query during the outage", [&] { return db->query(count); });
    EXPECT_FALSE(during.has_value()) << "a query during the outage reported success";
    auto in_tx = within(kLimit, "a statement of the lent transaction", [&] {
        return (*lent)->execute("INSERT INTO " + table + " VALUES (4)");
    });
    EXPECT_FALSE(in_tx.has_value()) << "a statement on a lost connection reported success";
    auto on_handle = within(kLimit, "a query on the borrowed handle", [&] { return borrowed->query(count); });
    EXPECT_FALSE(on_handle.has_value()) << "a query on the borrowed handle reported success";
    auto from_pool = within(kLimit, "a pool get", [&] {
        auto h = pool.get();
        return h ? h->query(count) : Result<ZELKDBResult>(Unexpected(std::move(h.error())));
    });
    EXPECT_FALSE(from_pool.has_value()) << "a pooled query during the outage reported success";

    up(Engine::server);

    // The transaction's connection is gone, and its row with it.
    auto commit = within(kLimit, "a commit", [&] { return (*lent)->commit(); });
    EXPECT_FALSE(commit.has_value()) << "a commit on a lost connection reported success";
    lent->reset();

    // Every later call succeeds on the same driver, the first one included:
    // the broken idle connections are closed, not lent. More transactions
    // at once than there were idle connections, then plain statements.
    {
        std::vector<std::unique_ptr<ZELKDatabaseTransaction>> open;
        for (int i = 0; i < 3; ++i) {
            auto t = within(kLimit, "a transaction after the restart", [&] { return db->transaction(); });
            ASSERT_TRUE(t) << i << ": " << error_text(t);
            auto r = (*t)->query(count);
            ASSERT_TRUE(r) << i << ": " << error_text(r);
            open.push_back(std::move(*t));
        }
        for (auto& t : open) ASSERT_TRUE(t->commit());
    }
    for (int i = 0; i < 5; ++i) {
        auto r = within(kLimit, "a query after the restart", [&] { return db->query(count); });
        ASSERT_TRUE(r) << i << ": " << error_text(r);
        EXPECT_EQ(r->row_count(), 2u) << "rows 1 and 3 are committed, 2 was not";
    }

    // The same database pool: the borrowed handle and new ones work.
    auto again = within(kLimit, "the borrowed handle", [&] { return borrowed->query(count); });
    EXPECT_TRUE(again) << error_text(again);
    for (int i = 0; i < 3; ++i) {
        auto h = pool.get();
        ASSERT_TRUE(h) << error_text(h);
        auto r = within(kLimit, "a pooled query", [&] { return h->query(count); });
        EXPECT_TRUE(r) << error_text(r);
    }

    EXPECT_TRUE(db->execute("DROP TABLE " + table));
}

TEST(SqlRestart, PostgresPoolsDropBrokenConnectionsAndServeAfterwards) { restart_under_pools<PostgresEngine>(); }

TEST(SqlRestart, MariaDBPoolsDropBrokenConnectionsAndServeAfterwards) { restart_under_pools<MariaDBEngine>(); }

}  // namespace
}  // namespace zelk::testing::faults
