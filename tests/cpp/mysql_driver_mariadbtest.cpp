// The MySQL driver against the MariaDB server of scripts/services. Every
// table and user a test makes has a name of its own and is dropped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/backends/mysql.hpp"
#include "database/database_pool.hpp"
#include "child_wait.hpp"
#include "database_servers.hpp"
#include "fork_pace.hpp"
#include "live_threads.hpp"
#include "run_alone.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::db_int;
using zelk::DBParams;
using zelk::DBValue;
using zelk::MySQLDatabase;
using zelk::SslMode;
using zelk::ZELKDatabase;
using zelk::ZELKDatabaseConfig;
using zelk::ZELKDBRow;
namespace services = zelk::testing::services;

struct MySQLEngine {
    static constexpr const char* server = "mariadb";
    static constexpr std::string_view name = "MySQL";
    static constexpr const char* b_to_varchar = "MODIFY b VARCHAR(10)";
    static constexpr const char* slow_query = "SELECT SLEEP(4.5)";
    static constexpr const char* tls_in_use = "SELECT CAST(VARIABLE_VALUE <> '' AS SIGNED) FROM "
                                              "information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'SSL_CIPHER'";
    // Require checks the server's certificate against the system's trust
    // store (OpenSSL's default paths, SSL_CERT_FILE first) and its name.
    static void trust(zelk::test::ScopedEnv& env, std::optional<std::string> ca) {
        env.set("SSL_CERT_FILE", std::move(ca));
    }
    static constexpr bool verifies_by_default = true, verifies_name = true, prefer_checks_given_cas = false;
    static zelk::testing::Relay::Serve without_tls(int port, bool answers_login = true) {
        return zelk::testing::mariadb_without_tls(port, answers_login);
    }
    static zelk::testing::Relay::Serve unanswered_after_tls(int port, bool reads = true) {
        return zelk::testing::mariadb_unanswered_after_tls(port, reads);
    }
    static zelk::testing::Relay::Serve failing_tls(int port) { return zelk::testing::mariadb_failing_tls(port); }
    static zelk::testing::Relay::Serve answer_in_byte_records(int port, std::size_t size) {
        return zelk::testing::mariadb_answer_in_byte_records(port, size);
    }
    static constexpr const char* no_tls_under_require =
        "TLS/SSL error: SSL is required, but the server does not support it";
    static constexpr const char* session_id = "SELECT CAST(CONNECTION_ID() AS SIGNED)";
    static std::string end_session(std::int64_t id) { return "KILL " + std::to_string(id); }
    static std::vector<std::string> a_after_b() { return {"ALTER TABLE {t} MODIFY a VARCHAR(10) AFTER b"}; }
    static ZELKDatabaseConfig base() { return ZELKDatabaseConfig::mysql(); }
    static zelk::Result<std::shared_ptr<ZELKDatabase>> create(const ZELKDatabaseConfig& c,
                                                              const zelk::sql::ServerOptions& o = {}) {
        return MySQLDatabase::create(c, o);
    }
};

using MySQLDriver = zelk::testing::ServerDatabaseTest<MySQLEngine>;
using zelk::testing::closed_port;
using zelk::testing::error_of;
using zelk::testing::first_int;
using zelk::testing::on_each_connection;
using zelk::testing::run_alone;

TEST_F(MySQLDriver, EveryNonNullValueReachesTheRow) {
    auto t = table(
        "i8 TINYINT, u8 TINYINT UNSIGNED, i16 SMALLINT, i24 MEDIUMINT, i32 INT, u32 INT UNSIGNED, i64 BIGINT, "
        "u64 BIGINT UNSIGNED, flag TINYINT(1), f FLOAT, d DOUBLE, bit1 BIT(1), bit16 BIT(16), num DECIMAL(10,3), "
        "dt DATETIME(3), dd DATE, tm TIME(2), yr YEAR, zero DATE, vb VARBINARY(4), vc VARCHAR(10), "
        "lat VARCHAR(10) CHARACTER SET latin1, js JSON, en ENUM('x','y'), tx TEXT, nul INT");
    auto ins = db_->execute("INSERT INTO " + t +
                            " VALUES (-1, 200, -300, 70000, -5, 200, -9000000000, 18446744073709551615, 1, 0.5, "
                            "2.25, b'1', b'0000000100000001', 12.5, '2024-01-02 03:04:05.678', '2024-01-02', "
                            "'-30:01:02.5', 2024, '0000-00-00', X'01FF', 'caf\xc3\xa9', 'caf\xc3\xa9', '{\"a\":1}', "
                            "'y', 'long text', NULL)");
    ASSERT_TRUE(ins) << error_of(ins);
    auto r = db_->query("SELECT * FROM " + t);
    ASSERT_TRUE(r) << error_of(r);
    ASSERT_EQ(r->row_count(), 1u);
    const auto& row = r->rows()[0];
    struct Case {
        const char* column;
        std::optional<DBValue> value;
    } cases[] = {
        {"i8", db_int(-1)},
        {"u8", DBValue(std::uint64_t{200})},
        {"i16", db_int(-300)},
        {"i24", db_int(70000)},
        {"i32", db_int(-5)},
        {"u32", DBValue(std::uint64_t{200})},
        {"i64", db_int(-9000000000)},
        {"u64", DBValue(std::uint64_t{18446744073709551615u})},
        {"flag", db_int(1)},
        {"f", DBValue(0.5)},
        {"d", DBValue(2.25)},
        {"bit1", DBValue(true)},
        {"bit16", DBValue::array({1, 1})},  // 257 read little-endian: outside the boolean rule
        {"num", DBValue("12.500")},
        {"dt", DBValue("2024-01-02 03:04:05.678")},
        {"dd", DBValue("2024-01-02")},
        {"tm", DBValue("-30:01:02.50")},
        {"yr", DBValue("2024")},
        {"zero", std::nullopt},
        {"vb", DBValue::array({1, 255})},
        {"vc", DBValue("café")},
        {"lat", DBValue("café")},  // the server sends it converted to utf8mb4
        {"js", DBValue("{\"a\":1}")},
        {"en", DBValue("y")},
        {"tx", DBValue("long text")},
        {"nul", std::nullopt},
    };
    for (const auto& c : cases) {
        auto i = row.find(c.column);
        ASSERT_TRUE(i) << c.column;
        EXPECT_EQ(row.values()[*i], c.value) << c.column;
    }
    auto special = db_->query("SELECT CAST(1 AS UNSIGNED) AS u, CAST(0 AS UNSIGNED) AS z, 'x' AS s, NULL AS n");
    ASSERT_TRUE(special);
    EXPECT_EQ(special->rows()[0].values()[0], DBValue(std::uint64_t{1}));
    EXPECT_FALSE(special->rows()[0].values()[3].has_value());
}

TEST_F(MySQLDriver, TextInOtherCollationsArrivesAsBytes) {
    auto t = table("lat VARCHAR(10) CHARACTER SET latin1, u VARCHAR(10) COLLATE utf8mb4_unicode_520_ci");
    ASSERT_TRUE(db_->execute("INSERT INTO " + t + " VALUES ('caf\xc3\xa9', 'ok')"));
    // A session without result conversion sends each column in its own
    // collation; a driver of its own, closed afterwards.
    auto raw = MySQLDatabase::create(config());
    ASSERT_TRUE(raw);
    auto tx = (*raw)->transaction();
    ASSERT_TRUE((*tx)->execute("SET character_set_results = NULL"));
    auto r = (*tx)->query("SELECT lat, u FROM " + t);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->rows()[0].values()[0], DBValue::array({'c', 'a', 'f', 0xe9}));
    EXPECT_EQ(r->rows()[0].values()[1], DBValue::array({'o', 'k'}));
    (void)(*tx)->rollback();
    (*raw)->close();
}

TEST_F(MySQLDriver, ParametersBindAsTheirValues) {
    auto t = table("id INT PRIMARY KEY, name VARCHAR(200), big BIGINT UNSIGNED, f DOUBLE, flag TINYINT, note TEXT");
    ASSERT_TRUE(db_->execute("INSERT INTO " + t + " VALUES (5, 'abc', 18446744073709551615, 1.5, 1, NULL), "
                             "(7, 'seven', 1, 2.5, 0, 'n')"));
    struct Case {
        std::string sql;
        DBValue param;
        std::uint64_t rows;
    } cases[] = {
        {"SELECT * FROM " + t + " WHERE id = ?", db_int(5), 1},
        {"SELECT * FROM " + t + " WHERE id = ?", DBValue("7"), 1},  // the string "7" matches the INT row 7
        {"SELECT * FROM " + t + " WHERE name = ?", DBValue("abc"), 1},
        {"SELECT * FROM " + t + " WHERE big = ?", DBValue(std::uint64_t{18446744073709551615u}), 1},
        {"SELECT * FROM " + t + " WHERE f = ?", DBValue(2.5), 1},
        {"SELECT * FROM " + t + " WHERE flag = ?", DBValue(true), 1},
        {"SELECT * FROM " + t + " WHERE note <=> ?", DBValue(nullptr), 1},  // NULL, not the text null
        {"SELECT * FROM " + t + " WHERE note = ?", DBValue(nullptr), 0},
        {"SELECT * FROM " + t + " WHERE name = ?", DBValue("abc' OR '1'='1"), 0},
    };
    for (const auto& c : cases) {
        auto r = db_->query_with_params(c.sql, {c.param});
        ASSERT_TRUE(r) << c.sql << ": " << error_of(r);
        EXPECT_EQ(r->row_count(), c.rows) << c.sql << " with " << c.param.dump();
    }
    EXPECT_EQ(db_->execute_with_params("UPDATE " + t + " SET name = ? WHERE id = ?", {DBValue("five"), db_int(5)}), 1u);
    struct Echo {
        DBValue param;
        DBValue back;
    } echoes[] = {
        {DBValue("quote ' \" backslash \\ semicolon ; DROP TABLE x; --"),
         DBValue("quote ' \" backslash \\ semicolon ; DROP TABLE x; --")},
        {DBValue(std::string(100'000, 'z')), DBValue(std::string(100'000, 'z'))},
        {DBValue::parse(R"({"b":1,"a":[true]})"), DBValue(R"({"a":[true],"b":1})")},
    };
    for (const auto& e : echoes) {
        auto r = db_->query_with_params("SELECT CAST(? AS CHAR) AS v", {e.param});
        ASSERT_TRUE(r) << error_of(r);
        EXPECT_EQ(r->rows()[0].values()[0], e.back);
    }
}

TEST_F(MySQLDriver, CountsAndErrorTexts) {
    auto t = table("id INT AUTO_INCREMENT PRIMARY KEY, v INT");
    EXPECT_EQ(db_->execute("INSERT INTO " + t + " (v) VALUES (1), (2), (3)"), 3u);
    auto q = db_->query("INSERT INTO " + t + " (v) VALUES (4)");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->row_count(), 0u);
    EXPECT_EQ(q->affected_rows(), 0u);
    EXPECT_FALSE(q->last_insert_id());  // the generated key appears nowhere
    EXPECT_EQ(db_->execute("UPDATE " + t + " SET v = v + 1"), 4u);
    EXPECT_EQ(db_->ping(), true);
    EXPECT_EQ(db_->database_type(), zelk::DatabaseType::MySQL);
    EXPECT_EQ(error_of(db_->query("SELEKT 1")),
              "MySQL query error: error returned from database: 1064 (42000): You have an error in your SQL syntax; "
              "check the manual that corresponds to your MariaDB server version for the right syntax to use near "
              "'SELEKT 1' at line 1");
    EXPECT_EQ(error_of(db_->execute_with_params("INSERT INTO " + t + " (id, v) VALUES (?, 0)", {db_int(1)})),
              "MySQL execute_with_params error: error returned from database: 1062 (23000): Duplicate entry '1' for "
              "key 'PRIMARY'");
    EXPECT_EQ(error_of(db_->query_with_params("SELECT ?", {})),
              "MySQL query_with_params error: error with configuration: the statement has 1 placeholder but 0 "
              "parameters were given");
    EXPECT_FALSE(db_->execute("SELECT 1; SELECT 2"));  // one statement per call
    db_->close();
    EXPECT_FALSE(db_->is_connected());
    EXPECT_EQ(error_of(db_->query("SELECT 1")), "MySQL query error: attempted to acquire a connection on a closed pool");
}

TEST_F(MySQLDriver, TransactionsGoOnAfterAFailedStatement) {
    auto t = table("v INT");
    auto tx = db_->transaction();
    ASSERT_TRUE(tx) << error_of(tx);
    ASSERT_TRUE((*tx)->execute("INSERT INTO " + t + " VALUES (1)"));
    EXPECT_EQ(error_of((*tx)->execute("SELEKT")),
              "MySQL transaction execute error: error returned from database: 1064 (42000): You have an error in "
              "your SQL syntax; check the manual that corresponds to your MariaDB server version for the right "
              "syntax to use near 'SELEKT' at line 1");
    ASSERT_TRUE((*tx)->execute("INSERT INTO " + t + " VALUES (2)"));
    EXPECT_TRUE((*tx)->commit());
    for (auto closed : {error_of((*tx)->commit()), error_of((*tx)->rollback()), error_of((*tx)->close()),
                        error_of((*tx)->execute("SELECT 1")), error_of((*tx)->query("SELECT 1"))})
        EXPECT_EQ(closed, "MySQL transaction already closed");
    EXPECT_EQ(db_->query("SELECT * FROM " + t)->row_count(), 2u);
}

TEST_F(MySQLDriver, DroppedTransactionIsRolledBackBeforeItsConnectionServesAgain) {
    auto t = table("v INT");
    {
        auto tx = db_->transaction();
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->execute("INSERT INTO " + t + " VALUES (1)"));
    }
    auto r = db_->query("SELECT @@in_transaction AS inside, (SELECT COUNT(*) FROM " + t + ") AS n");
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->rows()[0].values()[0], db_int(0));
    EXPECT_EQ(r->rows()[0].values()[1], db_int(0));
}

TEST_F(MySQLDriver, RepositoryFollowsSchemaChanges) { repository_follows_schema_changes(); }

TEST_F(MySQLDriver, ForksWaitForNoServer) { forks_wait_for_no_server(); }

TEST_F(MySQLDriver, ChildrenForkedBesideLoginsUseOpenSslOfTheirOwn) {
    children_forked_beside_logins_use_openssl_of_their_own();
}

std::int64_t session_of(ZELKDatabase& db) { return first_int(db, "SELECT CONNECTION_ID()"); }

// A changed column count leaves the new rows unread on every connection
// that had prepared the query: each such connection is closed (never lent
// again, so no later call reads a reply meant for another) and the call
// goes on to the next, until one opened for it serves.
TEST_F(MySQLDriver, ChangedColumnCountClosesEveryStaleConnection) {
    for (int connections : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << connections << " connections");
        auto t = table("id INT PRIMARY KEY, a VARCHAR(10)");
        auto other = table("id INT PRIMARY KEY, name VARCHAR(10)");
        ASSERT_TRUE(db_->execute("INSERT INTO " + t + " VALUES (1, 'x'), (2, 'y')"));
        ASSERT_TRUE(db_->execute("INSERT INTO " + other + " VALUES (1, 'one'), (2, 'two')"));
        const std::string all = "SELECT * FROM " + t, by_id = "SELECT * FROM " + t + " WHERE id = ?";
        auto db = driver(static_cast<std::size_t>(connections));
        std::set<std::int64_t> sessions;
        on_each_connection(*db, connections, [&] {
            ASSERT_TRUE(db->query(all));
            ASSERT_TRUE(db->query_with_params(by_id, {db_int(1)}));
            sessions.insert(session_of(*db));
        });
        ASSERT_EQ(sessions.size(), static_cast<std::size_t>(connections));

        ASSERT_TRUE(db_->execute("ALTER TABLE " + t + " ADD COLUMN extra INT DEFAULT 7"));
        auto r = db->query(all);
        ASSERT_TRUE(r) << error_of(r);
        EXPECT_EQ(r->rows()[0].columns(), (ZELKDBRow::Columns{"id", "a", "extra"}));
        EXPECT_EQ(sessions.count(session_of(*db)), 0u) << "served by a connection that had the stale query";
        std::string listed = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (";
        for (auto id : sessions) listed += std::to_string(id) + ",";
        listed.back() = ')';
        EXPECT_TRUE(zelk::testing::wait_until([&] { return first_int(*db_, listed) == 0; }))
            << "the stale connections are still open on the server";

        // Every later call reads its own reply, on every connection.
        on_each_connection(*db, connections, [&] {
            auto one = db->query_with_params(by_id, {db_int(2)});
            ASSERT_TRUE(one) << error_of(one);
            EXPECT_EQ(one->rows()[0].values(), (ZELKDBRow::Values{db_int(2), DBValue("y"), db_int(7)}));
            auto named = db->query_with_params("SELECT name FROM " + other + " WHERE id = ?", {db_int(2)});
            ASSERT_TRUE(named) << error_of(named);
            EXPECT_EQ(named->rows()[0].values()[0], DBValue("two"));
            EXPECT_EQ(first_int(*db, "SELECT COUNT(*) FROM " + other), 2);
            auto none = db->query_with_params("SELECT 1 FROM " + other + " WHERE id = ? LIMIT 1", {db_int(9)});
            ASSERT_TRUE(none) << error_of(none);
            EXPECT_EQ(none->row_count(), 0u);
        });
    }
}

// INSERT ... RETURNING has inserted by the time its changed columns are
// seen: it fails rather than insert twice. After a move, which keeps the
// count, it runs once and names its columns as they are now.
TEST_F(MySQLDriver, RowsChangedAndReturnedAreNotChangedTwice) {
    auto t = table("id INT AUTO_INCREMENT PRIMARY KEY, a INT");
    const std::string insert = "INSERT INTO " + t + " (a) VALUES (1) RETURNING *";
    auto db = driver(1);
    auto first = db->query(insert);
    ASSERT_TRUE(first) << error_of(first);
    EXPECT_EQ(first->rows()[0].values(), (ZELKDBRow::Values{db_int(1), db_int(1)}));
    ASSERT_TRUE(db_->execute("ALTER TABLE " + t + " ADD COLUMN extra INT DEFAULT 7"));
    EXPECT_EQ(error_of(db->query(insert)), "MySQL query error: error communicating with database: The number of "
                                           "parameters in bound buffers differs from number of columns in resultset");
    EXPECT_EQ(first_int(*db_, "SELECT COUNT(*) FROM " + t), 2);
    auto third = db->query(insert);
    ASSERT_TRUE(third) << error_of(third);
    EXPECT_EQ(third->rows()[0].values(), (ZELKDBRow::Values{db_int(3), db_int(1), db_int(7)}));
    ASSERT_TRUE(db_->execute("ALTER TABLE " + t + " MODIFY extra INT DEFAULT 7 FIRST"));
    auto fourth = db->query(insert);
    ASSERT_TRUE(fourth) << error_of(fourth);
    EXPECT_EQ(fourth->rows()[0].columns(), (ZELKDBRow::Columns{"extra", "id", "a"}));
    EXPECT_EQ(fourth->rows()[0].values(), (ZELKDBRow::Values{db_int(7), db_int(4), db_int(1)}));
    EXPECT_EQ(first_int(*db_, "SELECT COUNT(*) FROM " + t), 4);
}

// A change that keeps the column count: the connector refreshes the cached
// statement's column types but not its names, so the names come from each
// execution's own column definitions. On one connection, which serves every
// call (nothing is closed or run again), each value arrives under its new
// name on the first call after the change and on every later one, for
// every kind of call, a transaction's too; a two-column swap of one type
// included, where the types alone show no change. Each of the two
// statements is prepared once more after a change, then kept.
TEST_F(MySQLDriver, ColumnNamesFollowChangesThatKeepTheCount) {
    auto t = table("id INT PRIMARY KEY, a INT, b INT");
    ASSERT_TRUE(db_->execute("INSERT INTO " + t + " VALUES (1, 10, 20)"));
    const std::string all = "SELECT * FROM " + t, by_id = "SELECT * FROM " + t + " WHERE id = ?";
    auto db = driver(1);
    const auto session = session_of(*db);
    // The statements the driver prepared on its session: the server also
    // counts its own prepare of a statement whose table changed, both as a
    // prepare and as a reprepare.
    auto prepares = [&] {
        return first_int(*db, "SELECT CAST(SUM(IF(VARIABLE_NAME = 'COM_STMT_PREPARE', 1, -1) * VARIABLE_VALUE) "
                              "AS SIGNED) FROM information_schema.SESSION_STATUS "
                              "WHERE VARIABLE_NAME IN ('COM_STMT_PREPARE', 'COM_STMT_REPREPARE')");
    };
    auto expect_row = [&](const ZELKDBRow::Columns& columns, const ZELKDBRow::Values& values) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(::testing::Message() << "round " << round);
            std::vector<ZELKDBRow> rows;
            auto q = db->query(all);
            ASSERT_TRUE(q) << error_of(q);
            rows.push_back(q->rows()[0]);
            auto p = db->query_with_params(by_id, {db_int(1)});
            ASSERT_TRUE(p) << error_of(p);
            rows.push_back(p->rows()[0]);
            auto one = db->query_one(all);
            ASSERT_TRUE(one && *one) << error_of(one);
            rows.push_back(**one);
            auto tx = db->transaction();
            ASSERT_TRUE(tx) << error_of(tx);
            auto in_tx = (*tx)->query(all);
            ASSERT_TRUE(in_tx) << error_of(in_tx);
            rows.push_back(in_tx->rows()[0]);
            ASSERT_TRUE((*tx)->commit());
            for (const auto& row : rows) {
                EXPECT_EQ(row.columns(), columns);
                EXPECT_EQ(row.values(), values);
            }
        }
    };
    expect_row({"id", "a", "b"}, {db_int(1), db_int(10), db_int(20)});
    auto prepared = prepares();
    struct Change {
        const char* alter;
        ZELKDBRow::Columns columns;
        ZELKDBRow::Values values;
    } changes[] = {
        {"MODIFY b INT AFTER id", {"id", "b", "a"}, {db_int(1), db_int(20), db_int(10)}},
        {"MODIFY a INT FIRST", {"a", "id", "b"}, {db_int(10), db_int(1), db_int(20)}},
        {"RENAME COLUMN a TO c", {"c", "id", "b"}, {db_int(10), db_int(1), db_int(20)}},
        {"DROP COLUMN c, ADD COLUMN d VARCHAR(5) DEFAULT 'five'",
         {"id", "b", "d"},
         {db_int(1), db_int(20), DBValue("five")}},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.alter);
        ASSERT_TRUE(db_->execute("ALTER TABLE " + t + " " + c.alter));
        expect_row(c.columns, c.values);
        EXPECT_EQ(prepares() - prepared, 2);
        prepared = prepares();
    }
    EXPECT_EQ(session_of(*db), session);
}

// Inside a transaction the call cannot move: it fails, the connection is
// closed with the transaction on it, and the next call outside succeeds.
TEST_F(MySQLDriver, ChangedColumnCountInATransactionEndsIt) {
    auto other = table("v INT");
    auto db = driver(1);
    const std::string all = stale_select(*db, "DROP COLUMN a");
    auto tx = db->transaction();
    ASSERT_TRUE(tx) << error_of(tx);
    ASSERT_TRUE((*tx)->execute("INSERT INTO " + other + " VALUES (1)"));
    EXPECT_EQ(error_of((*tx)->query(all)),
              "MySQL transaction query error: error communicating with database: The number of parameters in bound "
              "buffers differs from number of columns in resultset");
    const std::string closed =
        "error communicating with database: the connection was closed after an earlier error on it";
    EXPECT_EQ(error_of((*tx)->execute("INSERT INTO " + other + " VALUES (2)")),
              "MySQL transaction execute error: " + closed);
    EXPECT_EQ(error_of((*tx)->commit()), "MySQL transaction commit error: " + closed);
    EXPECT_EQ(first_int(*db_, "SELECT COUNT(*) FROM " + other), 0);
    auto r = db->query(all);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->rows()[0].columns(), ZELKDBRow::Columns{"id"});
}

TEST_F(MySQLDriver, LoginsWithAwkwardPasswordsAndRefusals) {
    std::string user = services::unique_name("zu");
    at_end("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
    auto made = db_->execute("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'p@ss:/%w''\"x'");
    ASSERT_TRUE(made) << error_of(made);
    auto c = config();
    c.username = user;
    c.password = "p@ss:/%w'\"x";
    c.database = "";
    auto as_user = MySQLDatabase::create(c);
    ASSERT_TRUE(as_user) << error_of(as_user);
    EXPECT_EQ((*as_user)->query("SELECT CURRENT_USER() AS u")->rows()[0].values()[0],
              DBValue(user + "@127.0.0.1"));

    c.password = "wrong";
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(MySQLDatabase::create(c)), "Failed to connect to MySQL: error returned from database: 1045 "
                                                  "(28000): Access denied for user '" + user +
                                                  "'@'127.0.0.1' (using password: YES)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    auto nodb = config();
    nodb.database = "no_such_database";
    auto refused = MySQLDatabase::create(nodb);
    EXPECT_EQ(error_of(refused), "Failed to connect to MySQL: error returned from database: 1049 (42000): Unknown "
                                 "database 'no_such_database'");
    EXPECT_EQ(error_of(refused).find(server_.password), std::string::npos);
}

TEST_F(MySQLDriver, LocalhostIsReachedOverTcp) {
    auto c = config();
    c.host = "localhost";  // the connector would read it as its Unix socket
    auto db = MySQLDatabase::create(c);
    ASSERT_TRUE(db) << error_of(db);
    EXPECT_EQ((*db)->query("SELECT 1 AS one")->row_count(), 1u);
}

TEST_F(MySQLDriver, LoadDataLocalIsRefused) {
    auto t = table("line TEXT");
    auto dir = std::filesystem::temp_directory_path() / services::unique_name("zelk_infile");
    std::filesystem::create_directories(dir);
    auto file = dir / "secret.txt";
    std::ofstream(file) << "not for the server\n";
    auto r = db_->execute("LOAD DATA LOCAL INFILE '" + file.string() + "' INTO TABLE " + t);
    // The connection announces no LOCAL INFILE capability, so the server refuses.
    EXPECT_EQ(error_of(r), "MySQL execute error: error returned from database: 4166 (HY000): The used command is not "
                           "allowed because the MariaDB server or client has disabled the local infile capability");
    EXPECT_EQ(db_->query("SELECT * FROM " + t)->row_count(), 0u);
    std::filesystem::remove_all(dir);
}

TEST_F(MySQLDriver, RefusedServerIsRetriedUntilTheDeadline) {
    auto c = config();
    c.port = static_cast<std::uint16_t>(closed_port());
    zelk::sql::ServerOptions o;
    o.pool.acquire_timeout = 600ms;
    o.first_pause = 50ms;
    auto started = std::chrono::steady_clock::now();
    auto r = MySQLDatabase::create(c, o);
    auto took = std::chrono::steady_clock::now() - started;
    // The connector's text ends with the errno it saw ("(111)", or "(115)" for its own timed wait).
    EXPECT_TRUE(error_of(r).starts_with(
        "Failed to connect to MySQL: error communicating with database: Can't connect to server on '127.0.0.1'"))
        << error_of(r);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 600ms + 1s);
}

TEST_F(MySQLDriver, SslModes) { ssl_modes(); }

TEST_F(MySQLDriver, ForksBesideSlowHandshakes) { forks_beside_slow_handshakes(); }

TEST_F(MySQLDriver, StalledConnectsEndAtTheirBound) { stalled_connects_end_at_their_bound(); }

// Under Require the connector looks the name up itself, beside the
// driver's own lookup. Here the name server answers the driver at once and
// never the connector: twenty callers of a pool of ten, each get bounded at
// 200 ms, for three seconds, while a pool of another name (localhost, in
// the clear) connects now and then. The attempts begun at first contact
// (one for each place of the pool at most) each run a lookup of the
// connector's; once they have been left running without its answer, the
// next attempts wait for it, each within its own bound, and start none: no
// more such lookups begin than the pool's places, each get fails by its
// bound with the lookup's time-out (or the pool's), none at once, which
// would make its caller spin, and the other name is looked up and
// connects. Each attempt
// used to be left running with a lookup of its own: the process's lookups
// were all taken within half a second, every later get failed in
// microseconds, and so did the other pool's.
TEST_F(MySQLDriver, AttemptsOfANameShareTheConnectorsLookup) {
    using Clock = std::chrono::steady_clock;
    constexpr int kCallers = 20;
    constexpr std::uint32_t kPlaces = 10;
    constexpr std::chrono::milliseconds kBound = 200ms, kLate = 1s, kRun = 3s;
    const std::string lookup_failed = "Configuration error: Failed to connect to MySQL";
    const std::size_t threads_before = zelk::testing::live_threads();
    auto c = config();
    c.host = zelk::testing::kClientHungHost;
    c.ssl_mode = SslMode::Require;
    c.max_connections = kPlaces;
    auto other = config();
    other.host = "localhost";
    other.ssl_mode = SslMode::Disable;
    std::optional<zelk::testing::HungLookups> hung(std::in_place);
    const int lookups_before = zelk::testing::HungLookups::begun();
    zelk::ZELKDatabasePool pool(c, nullptr, kBound);
    zelk::testing::GettingCallers callers(pool, kCallers, kBound, kLate);
    std::size_t most_threads = 0;
    std::vector<std::string> other_failed;
    int other_gets = 0;
    for (const auto end = Clock::now() + kRun; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
        most_threads = std::max(most_threads, zelk::testing::live_threads());
        zelk::ZELKDatabasePool fresh(other, nullptr, kBound + kLate);
        auto got = fresh.get();
        ++other_gets;
        if (!got) other_failed.push_back(error_of(got));
    }
    callers.finish();
    const int gets = callers.gets.load();
    // The callers, the connector's lookups of the attempts at first contact,
    // and a lookup of the other name.
    EXPECT_LE(most_threads, threads_before + kCallers + kPlaces + 2) << gets << " gets";
    const int begun = zelk::testing::HungLookups::begun() - lookups_before;
    EXPECT_GE(begun, 1);
    EXPECT_LE(begun, static_cast<int>(kPlaces));
    EXPECT_EQ(callers.early.load(), 0) << "gets that ended before their bound, of " << gets;
    EXPECT_EQ(callers.late.load(), 0) << "gets that ended " << kLate.count() << " ms after their bound, of " << gets;
    callers.expect_only_time_outs(lookup_failed);
    EXPECT_TRUE(other_failed.empty()) << other_failed.size() << " of " << other_gets
                                      << " gets of the other pool failed, first: " << other_failed.front();
    hung.reset();
}

TEST(MySQLSetUp, DeadSessionsRaiseNoSigpipe) {
    const int status = run_alone("MySQLDriver.DISABLED_DeadSessionsRaiseNoSigpipe");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "status " + std::to_string(status));
}

TEST_F(MySQLDriver, DISABLED_DeadSessionsRaiseNoSigpipe) { dead_sessions_raise_no_sigpipe(); }

TEST_F(MySQLDriver, PoolCreatesMySQLConnections) {
    zelk::ZELKDatabasePool pool(config());
    auto h = pool.get();
    ASSERT_TRUE(h) << error_of(h);
    EXPECT_EQ(h->database_type(), zelk::DatabaseType::MySQL);
    EXPECT_TRUE(h->ping());
}

// The connector's one-time set-up, made by a process's first MariaDB
// database, while the process forks again and again: each child then makes
// a database of its own. A child forked between the end of the set-up and
// the mark that it is done found the set-up under way for ever, and its
// first database never came back. The set-up is once per process, so each
// round is a process of its own: this program again, running only the case
// below it; a child that has not made its database within 20 s is counted.
TEST(MySQLSetUp, AChildForkedDuringTheFirstConnectionConnectsOfItsOwn) {
    if (!zelk::testing::kForkWhileAllocating)
        GTEST_SKIP() << "the sanitizer's allocator hangs a child forked while another thread allocates";
    constexpr int kRounds = 30;
    int failed = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int status = run_alone("MySQLSetUp.DISABLED_ForkDuringTheFirstConnection");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0) << "rounds out of " << kRounds << " with a child that never made its database";
}

// The connector's set-up ignores SIGPIPE for the whole process: a handler
// the host had installed is still there after the first database (made in
// a process of its own, as the set-up is once per process).
TEST(MySQLSetUp, TheHostsSigpipeHandlerOutlivesTheSetUp) {
    const int status = run_alone("MySQLSetUp.DISABLED_SigpipeHandlerAfterTheSetUp");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A database at `port`, where nothing listens: refused at once. For the
// cases about the connector's set-up, which a process's first one makes.
zelk::Result<std::shared_ptr<ZELKDatabase>> refused_database(int port) {
    ZELKDatabaseConfig c = ZELKDatabaseConfig::mysql();
    c.host = "127.0.0.1";
    c.port = static_cast<std::uint16_t>(port);
    zelk::sql::ServerOptions o;
    o.pool.acquire_timeout = 300ms;
    o.attempt_timeout = 300ms;
    return MySQLDatabase::create(c, o);
}

extern "C" void count_sigpipe(int) {}

bool install_sigpipe_handler(void (*handler)(int)) {
    struct sigaction a {};
    a.sa_handler = handler;
    return sigaction(SIGPIPE, &a, nullptr) == 0;
}

TEST(MySQLSetUp, DISABLED_SigpipeHandlerAfterTheSetUp) {
    ASSERT_TRUE(install_sigpipe_handler(&count_sigpipe));
    (void)refused_database(closed_port());
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &count_sigpipe);
}

// The connector's set-up ignores SIGPIPE for the whole process for a few
// milliseconds before the host's handler is put back: a handler another
// host thread installs meanwhile stands. A thread watches the disposition
// and installs a handler of its own once it sees the connector's "ignore";
// after the first database, that handler is in place. A round is a process
// of its own (the set-up is once per process); one whose watcher never saw
// the connector's change tells nothing, and is only counted.
TEST(MySQLSetUp, AHandlerInstalledDuringTheSetUpStands) {
    constexpr int kRounds = 20;
    int lost = 0, unseen = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int status = run_alone("MySQLSetUp.DISABLED_HandlerInstalledDuringTheSetUp");
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
            ++unseen;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++lost;
        }
    }
    EXPECT_EQ(lost, 0) << "rounds out of " << kRounds << " whose handler was replaced (" << unseen
                       << " never saw the change)";
    EXPECT_LT(unseen, kRounds) << "no round saw the connector's change";
}

extern "C" void newer_sigpipe_handler(int) {}

TEST(MySQLSetUp, DISABLED_HandlerInstalledDuringTheSetUp) {
    ASSERT_TRUE(install_sigpipe_handler(&count_sigpipe));
    std::atomic<bool> stop{false}, saw{false};
    std::thread watcher([&] {
        while (!stop.load()) {
            struct sigaction now {};
            sigaction(SIGPIPE, nullptr, &now);
            if (now.sa_handler == SIG_IGN) {
                install_sigpipe_handler(&newer_sigpipe_handler);
                saw = true;
                return;
            }
        }
    });
    (void)refused_database(closed_port());
    stop = true;
    watcher.join();
    if (!saw) _exit(2);
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &newer_sigpipe_handler);
}

// One round of the first case above, in a process that has made no MariaDB
// database yet.
TEST(MySQLSetUp, DISABLED_ForkDuringTheFirstConnection) {
    const int port = closed_port();
    auto make = [port] { return refused_database(port); };
    std::atomic<bool> made{false};
    std::thread first([&] {
        (void)make();
        made = true;
    });
    std::vector<pid_t> children;
    while (!made.load() && children.size() < 1000) {
        const pid_t p = fork();
        if (p == 0) {
            alarm(20);  // a child that waits for good ends on the signal
            (void)make();
            _exit(0);
        }
        if (p > 0) children.push_back(p);
    }
    first.join();
    const zelk::testing::ChildEnds ends = zelk::testing::wait_for_children(children, 40s);
    EXPECT_EQ(ends.hung + ends.failed, 0) << "of " << children.size() << " children";
}

}  // namespace
