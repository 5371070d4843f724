// The PostgreSQL driver against the PostgreSQL server of scripts/services.
// Every table and role a test makes has a name of its own and is dropped.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <set>

#include "database/backends/postgres.hpp"
#include "database/database_pool.hpp"
#include "database_servers.hpp"
#include "run_alone.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::db_int;
using zelk::DBParams;
using zelk::DBValue;
using zelk::PostgresDatabase;
using zelk::SslMode;
using zelk::ZELKDatabase;
using zelk::ZELKDatabaseConfig;
using zelk::ZELKDBRow;
namespace services = zelk::testing::services;

// Everything the shared ServerDatabaseTest needs to know about PostgreSQL: SQL texts, TLS
// behaviour, relays and the way to open a driver. The fixture takes it as a template argument, so
// the names and signatures here have to fit what that template uses. There is no state; all
// members are static.
struct PostgresEngine {
    static constexpr const char* server = "postgres";
    static constexpr std::string_view name = "PostgreSQL";
    static constexpr const char* b_to_varchar = "ALTER COLUMN b TYPE varchar(10)";
    // PostgreSQL cannot move a column: a copy of it goes to the end.
    static std::vector<std::string> a_after_b() {
        // The order matters: the copy is filled before the old column is dropped, and the new
        // column can take the name a only once that is free. {t} holds the place of the table's
        // name.
        return {"ALTER TABLE {t} ADD COLUMN a2 varchar(10)", "UPDATE {t} SET a2 = a", "ALTER TABLE {t} DROP COLUMN a",
                "ALTER TABLE {t} RENAME COLUMN a2 TO a"};
    }
    static constexpr const char* slow_query = "SELECT pg_sleep(4.5)";
    // Asks about the session that runs the query, found by its own backend pid. The flag is turned
    // into an int8 so that it reads as a number, like the session id below.
    static constexpr const char* tls_in_use =
        "SELECT (CASE WHEN ssl THEN 1 ELSE 0 END)::int8 FROM pg_stat_ssl WHERE pid = pg_backend_pid()";
    // libpq's require checks the server's certificate only against a root
    // CA it is given (PGSSLROOTCERT, or a file in the user's home), and
    // never against the name.
    static void trust(zelk::test::ScopedEnv& env, std::optional<std::string> ca) {
        // libpq reads this variable when it connects, so it has to be set before the driver is
        // created and does nothing for connections already open.
        env.set("PGSSLROOTCERT", std::move(ca));
    }
    static constexpr bool verifies_by_default = false, verifies_name = false, prefer_checks_given_cas = true;
    // This and the next three functions only pass their arguments on to the builders for
    // PostgreSQL's protocol. What they return is run by a Relay between driver and server, as the
    // test of TLS records below does with another such builder.
    static zelk::testing::Relay::Serve without_tls(int port, bool answers_login = true) {
        return zelk::testing::pg_without_tls(port, answers_login);
    }
    static zelk::testing::Relay::Serve unanswered_after_tls(int port, bool reads = true) {
        return zelk::testing::pg_unanswered_after_tls(port, reads);
    }
    static zelk::testing::Relay::Serve failing_tls(int port) { return zelk::testing::pg_failing_tls(port); }
    static zelk::testing::Relay::Serve answer_in_byte_records(int port, std::size_t size) {
        return zelk::testing::pg_answer_in_byte_records(port, size);
    }
    // This is libpq's own wording, so it has to follow libpq if that text changes.
    static constexpr const char* no_tls_under_require = "server does not support SSL, but SSL was required";
    // Pairs with end_session: the pid read here on one connection is what another connection
    // passes there to end it.
    static constexpr const char* session_id = "SELECT pg_backend_pid()::int8";
    static std::string end_session(std::int64_t id) {
        return "SELECT pg_terminate_backend(" + std::to_string(id) + ")";
    }
    static ZELKDatabaseConfig base() { return ZELKDatabaseConfig::postgres(); }
    // Without options of its own a caller gets the driver's defaults; tests about deadlines or
    // pool size pass theirs.
    static zelk::Result<std::shared_ptr<ZELKDatabase>> create(const ZELKDatabaseConfig& c,
                                                              const zelk::sql::ServerOptions& o = {}) {
        return PostgresDatabase::create(c, o);
    }
};

using PostgresDriver = zelk::testing::ServerDatabaseTest<PostgresEngine>;
using zelk::testing::closed_port;
using zelk::testing::error_of;
using zelk::testing::first_int;
using zelk::testing::on_each_connection;

TEST_F(PostgresDriver, EveryNonNullValueReachesTheRow) {
    // Types without a JSON counterpart come back as the server's text: numeric keeps its trailing
    // zero, char(2) is padded to two characters, and jsonb returns its keys in the server's order,
    // a before b. The bytea \x01ff arrives as an array of its byte values, 1 and 255.
    auto r = db_->query(
        "SELECT 1::int2 AS i2, -2::int4 AS i4, 9223372036854775807::int8 AS i8, 1.5::float4 AS f4, 2.25::float8 AS f8, "
        "'NaN'::float8 AS nan, '-Infinity'::float8 AS ninf, true AS b, '\\x01ff'::bytea AS raw, 12.50::numeric AS num, "
        "'x'::text AS t, 'v'::varchar AS vc, 'c'::char(2) AS ch, DATE '2024-01-02' AS d, "
        "TIMESTAMP '2024-01-02 03:04:05.5' AS ts, '00000000-0000-0000-0000-000000000001'::uuid AS u, "
        "'{\"b\": 1, \"a\": [2]}'::jsonb AS j, ARRAY[1, 2] AS arr, NULL::int4 AS nul");
    ASSERT_TRUE(r) << error_of(r);
    ASSERT_EQ(r->row_count(), 1u);
    // For a SELECT the affected rows are the rows returned.
    EXPECT_EQ(r->affected_rows(), 1u);
    EXPECT_FALSE(r->last_insert_id());
    const auto& row = r->rows()[0];
    // Two kinds of null are kept apart. A SQL NULL leaves the optional empty, while NaN and the
    // infinities, which JSON numbers cannot express, are present and hold a JSON null.
    struct Case {
        const char* column;
        std::optional<DBValue> value;
    } cases[] = {
        {"i2", db_int(1)},
        {"i4", db_int(-2)},
        {"i8", db_int(9223372036854775807)},
        {"f4", DBValue(1.5)},
        {"f8", DBValue(2.25)},
        {"nan", DBValue(nullptr)},
        {"ninf", DBValue(nullptr)},
        {"b", DBValue(true)},
        {"raw", DBValue::array({1, 255})},
        {"num", DBValue("12.50")},
        {"t", DBValue("x")},
        {"vc", DBValue("v")},
        {"ch", DBValue("c ")},
        {"d", DBValue("2024-01-02")},
        {"ts", DBValue("2024-01-02 03:04:05.5")},
        {"u", DBValue("00000000-0000-0000-0000-000000000001")},
        {"j", DBValue("{\"a\": [2], \"b\": 1}")},
        {"arr", DBValue("{1,2}")},
        {"nul", std::nullopt},
    };
    for (const auto& c : cases) {
        auto i = row.find(c.column);
        ASSERT_TRUE(i) << c.column;
        EXPECT_EQ(row.values()[*i], c.value) << c.column;
    }
    // A non-negative integer is held as an unsigned JSON number. This is asked separately because
    // comparing values need not show the difference.
    EXPECT_TRUE(row.values()[0]->is_number_unsigned());
}

TEST_F(PostgresDriver, ParametersBindAsTheirValues) {
    auto t = table("id int4 PRIMARY KEY, name text, big int8, flag bool, doc jsonb");
    // The id goes in as a string although its column is int4, and the object goes to jsonb as it
    // is. This is the only row of the table, so each count below is 1 for a match and 0 for none.
    ASSERT_TRUE(db_->execute_with_params("INSERT INTO " + t + " VALUES ($1, $2, $3, $4, $5)",
                                         {DBValue("7"), DBValue("abc"), db_int(-5), DBValue(true),
                                          DBValue::parse(R"({"k": [1, null]})")}));
    // The quoted OR text must match nothing: bound as a value it is compared as a whole, whereas
    // pasted into the SQL it would match the row. In the last case the condition does not look at
    // the row at all, so the count of 1 means that the parameter arrived as NULL.
    struct Case {
        std::string sql;
        DBValue param;
        std::uint64_t rows;
    } cases[] = {
        {"SELECT * FROM " + t + " WHERE name = $1", DBValue("abc"), 1},  // a string against a text column
        {"SELECT * FROM " + t + " WHERE id = $1", DBValue("7"), 1},      // ... and against int4
        {"SELECT * FROM " + t + " WHERE id = $1", db_int(7), 1},
        {"SELECT * FROM " + t + " WHERE big = $1", db_int(-5), 1},
        {"SELECT * FROM " + t + " WHERE flag = $1", DBValue(true), 1},
        {"SELECT * FROM " + t + " WHERE doc = $1", DBValue::parse(R"({"k": [1, null]})"), 1},
        {"SELECT * FROM " + t + " WHERE name = $1", DBValue("abc' OR '1'='1"), 0},
        {"SELECT * FROM " + t + " WHERE $1::text IS NULL", DBValue(nullptr), 1},  // SQL NULL
    };
    for (const auto& c : cases) {
        auto r = db_->query_with_params(c.sql, {c.param});
        ASSERT_TRUE(r) << c.sql << ": " << error_of(r);
        EXPECT_EQ(r->row_count(), c.rows) << c.sql << " with " << c.param.dump();
    }
    // Each value is sent as a parameter and read back as text. The large integer is 2^64 - 1,
    // beyond what int8 can hold (2^63 - 1), and has to come back with every digit.
    struct Echo {
        DBValue param;
        DBValue back;
    } echoes[] = {
        {DBValue("quote ' \" backslash \\ semicolon ; DROP TABLE x; --"),
         DBValue("quote ' \" backslash \\ semicolon ; DROP TABLE x; --")},
        {DBValue(std::string(200'000, 'z')), DBValue(std::string(200'000, 'z'))},
        {DBValue(std::uint64_t{18446744073709551615u}), DBValue("18446744073709551615")},  // numeric
        {DBValue(0.1), DBValue("0.1")},
        {DBValue(false), DBValue("false")},
    };
    for (const auto& e : echoes) {
        auto r = db_->query_with_params("SELECT $1::text AS v", {e.param});
        ASSERT_TRUE(r) << error_of(r);
        EXPECT_EQ(r->rows()[0].values()[0], e.back);
    }
    EXPECT_EQ(db_->execute_with_params("UPDATE " + t + " SET name = $1 WHERE id = $2", {DBValue("z"), DBValue("7")}),
              1u);
    // The string 7 was fine for this column because it reads as an integer; abc does not, and the
    // refusal is the server's own.
    auto refused = db_->query_with_params("SELECT * FROM " + t + " WHERE id = $1", {DBValue("abc")});
    EXPECT_EQ(error_of(refused), "PostgreSQL query_with_params error: error returned from database: invalid input "
                                 "syntax for type integer: \"abc\"");
    // The length is given explicitly because a plain literal would end at the NUL and the test
    // would send only the a. The error speaks of configuration and not of the database: the driver
    // refuses the value itself.
    auto text_nul = db_->query_with_params("SELECT $1::text", {DBValue(std::string("a\0b", 3))});
    EXPECT_EQ(error_of(text_nul), "PostgreSQL query_with_params error: error with configuration: a text parameter "
                                  "holds a NUL byte, which PostgreSQL text cannot hold");
}

TEST_F(PostgresDriver, CountsAndErrorTexts) {
    auto t = table("id serial PRIMARY KEY, v int4");
    EXPECT_EQ(db_->execute("INSERT INTO " + t + " (v) VALUES (1), (2), (3)"), 3u);
    // An INSERT sent through query() returns no rows, so both counts are 0 although the row is
    // stored. The UPDATE below proves that it is, by touching 4 rows.
    auto q = db_->query("INSERT INTO " + t + " (v) VALUES (4)");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->row_count(), 0u);
    EXPECT_EQ(q->affected_rows(), 0u);
    EXPECT_FALSE(q->last_insert_id());
    EXPECT_EQ(db_->execute("UPDATE " + t + " SET v = v + 1"), 4u);
    EXPECT_EQ(db_->ping(), true);
    EXPECT_EQ(db_->database_type(), zelk::DatabaseType::Postgres);
    // A question mark is no placeholder here: the server takes it for an operator and misses the
    // operand after it. Two statements in one text fail because each text is prepared, and a
    // prepared statement holds a single command.
    struct Case {
        std::string sql;
        std::string error;
    } cases[] = {
        {"SELEKT 1", "PostgreSQL query error: error returned from database: syntax error at or near \"SELEKT\""},
        {"SELECT * FROM " + t + " WHERE id = ?",
         "PostgreSQL query error: error returned from database: syntax error at end of input"},
        {"SELECT 1; SELECT 2",
         "PostgreSQL query error: error returned from database: cannot insert multiple commands into a prepared "
         "statement"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(db_->query(c.sql)), c.error);
    // The serial column gave id 1 to the first row inserted above, so this explicit 1 collides
    // with it. PostgreSQL names the constraint after the table, which is why the table's name is
    // in the text.
    auto dup = db_->execute_with_params("INSERT INTO " + t + " (id, v) VALUES ($1, 0)", {db_int(1)});
    EXPECT_EQ(error_of(dup), "PostgreSQL execute_with_params error: error returned from database: duplicate key "
                             "value violates unique constraint \"" + t + "_pkey\"");
    // A closed driver stays closed: the next query reports the closed pool and does not connect
    // again.
    db_->close();
    EXPECT_FALSE(db_->is_connected());
    EXPECT_EQ(error_of(db_->query("SELECT 1")),
              "PostgreSQL query error: attempted to acquire a connection on a closed pool");
}

TEST_F(PostgresDriver, FailedStatementAbortsTheTransactionUntilRollback) {
    auto t = table("v int4");
    auto tx = db_->transaction();
    ASSERT_TRUE(tx) << error_of(tx);
    ASSERT_TRUE((*tx)->execute("INSERT INTO " + t + " VALUES (1)"));
    EXPECT_EQ(error_of((*tx)->execute("SELEKT")),
              "PostgreSQL transaction execute error: error returned from database: syntax error at or near \"SELEKT\"");
    // The statement itself is valid; it is refused only because an earlier one failed in the same
    // transaction.
    EXPECT_EQ(error_of((*tx)->query("SELECT 1")),
              "PostgreSQL transaction query error: error returned from database: current transaction is aborted, "
              "commands ignored until end of transaction block");
    EXPECT_TRUE((*tx)->rollback());
    EXPECT_EQ(error_of((*tx)->commit()), "PostgreSQL transaction already closed");
    // The row inserted before the failure is gone too, as the rollback covers the whole
    // transaction.
    EXPECT_EQ(db_->query("SELECT * FROM " + t)->row_count(), 0u);

    // A commit of an aborted transaction is a rollback, and says so.
    auto aborted = db_->transaction();
    ASSERT_TRUE((*aborted)->execute("INSERT INTO " + t + " VALUES (2)"));
    EXPECT_FALSE((*aborted)->execute("SELEKT"));
    // The server answers such a COMMIT with a rollback and raises no error of its own. The driver
    // has to report it, or the caller would believe that the value 2 was stored.
    EXPECT_EQ(error_of((*aborted)->commit()),
              "PostgreSQL transaction commit error: error returned from database: the transaction was rolled back: "
              "a statement in it had failed");
    EXPECT_EQ(db_->query("SELECT * FROM " + t)->row_count(), 0u);

    auto ok = db_->transaction();
    ASSERT_TRUE((*ok)->execute("INSERT INTO " + t + " VALUES (3)"));
    EXPECT_TRUE((*ok)->commit());
    // After a commit all five calls give the same text, close() and rollback() included, so a
    // second ending is an error and not silently accepted.
    for (auto closed : {error_of((*ok)->commit()), error_of((*ok)->rollback()), error_of((*ok)->close()),
                        error_of((*ok)->execute("SELECT 1")), error_of((*ok)->query("SELECT 1"))})
        EXPECT_EQ(closed, "PostgreSQL transaction already closed");
    // Of the values 1, 2 and 3 only the last was committed.
    EXPECT_EQ(db_->query("SELECT * FROM " + t)->row_count(), 1u);
}

TEST_F(PostgresDriver, DroppedTransactionIsRolledBackBeforeItsConnectionServesAgain) {
    auto t = table("v int4");
    {
        // Leaves the block with neither commit nor rollback, so the destructor has to undo the
        // insert before the connection goes back to the pool.
        auto tx = db_->transaction();
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->execute("INSERT INTO " + t + " VALUES (1)"));
    }
    // The connection given back last is lent next: outside any transaction,
    // a plain statement has no transaction id of its own yet.
    auto r = db_->query("SELECT pg_current_xact_id_if_assigned() IS NULL AS fresh, (SELECT count(*) FROM " + t +
                        ") AS n");
    ASSERT_TRUE(r) << error_of(r);
    // Were the insert's transaction still open on this connection, it would have an id and this
    // would be false. The count of 0 then shows that the row was undone and not committed.
    EXPECT_EQ(r->rows()[0].values()[0], DBValue(true));
    EXPECT_EQ(r->rows()[0].values()[1], db_int(0));
}

// The driver runs no copy: a statement that begins one fails, and its
// connection serves the next statement of the same transaction (a copy into
// the server fails there, which aborts the transaction).
TEST_F(PostgresDriver, CopyStatementsFailAndTheConnectionGoesOn) {
    auto t = table("v int4");
    auto tx = db_->transaction();
    ASSERT_TRUE(tx);
    // The copy produces many rows that nobody wants. They have to be cleared from the connection,
    // or they would stand in the way of the next statement's answer.
    EXPECT_FALSE((*tx)->query("COPY (SELECT generate_series(1, 100000)) TO STDOUT"));
    auto after_out = (*tx)->query("SELECT 1 AS n");
    ASSERT_TRUE(after_out) << error_of(after_out);
    EXPECT_EQ(after_out->rows()[0].values()[0], db_int(1));
    // Unlike the copy out above, this one ends in an error on the server, so the next statement is
    // refused until the rollback.
    EXPECT_NE(error_of((*tx)->query("COPY " + t + " FROM STDIN")).find("COPY from the client is not supported"),
              std::string::npos);
    EXPECT_NE(error_of((*tx)->query("SELECT 1")).find("current transaction is aborted"), std::string::npos);
    EXPECT_TRUE((*tx)->rollback());
    EXPECT_EQ(first_int(*db_, "SELECT 2"), 2);
}

TEST_F(PostgresDriver, RepositoryFollowsSchemaChanges) { repository_follows_schema_changes(); }

TEST_F(PostgresDriver, ForksWaitForNoServer) { forks_wait_for_no_server(); }

TEST_F(PostgresDriver, ChildrenForkedBesideLoginsUseOpenSslOfTheirOwn) {
    children_forked_beside_logins_use_openssl_of_their_own();
}

// The server process behind the connection that serves this call, which identifies the connection.
// With a pool of several, two calls may give different ids.
std::int64_t backend_of(ZELKDatabase& db) { return first_int(db, "SELECT pg_backend_pid()"); }

// How many statements of the connection that serves the call are prepared
// with `sql`: a stale one left prepared beside its replacement makes two.
std::int64_t prepared_copies(ZELKDatabase& db, const std::string& sql) {
    // The view lists the statements of the asking session only, so the answer is about whichever
    // connection serves this call. The lookup is a statement with another text and does not count
    // itself.
    auto r = db.query_with_params("SELECT count(*) AS n FROM pg_prepared_statements WHERE statement = $1",
                                  {DBValue(sql)});
    EXPECT_TRUE(r) << error_of(r);
    // A failed lookup gives -1, which no expected count can equal.
    return r ? r->rows()[0].get<std::int64_t>("n").value_or(-1) : -1;
}

TEST_F(PostgresDriver, StaleStatementIsPreparedAgainOnItsConnection) {
    auto t = table("id int4 PRIMARY KEY, a text");
    ASSERT_TRUE(db_->execute("INSERT INTO " + t + " VALUES (1, 'x')"));
    const std::string all = "SELECT * FROM " + t, by_id = "SELECT * FROM " + t + " WHERE id = $1";
    auto db = driver(3);
    std::set<std::int64_t> backends;
    // Leaves both statements prepared on every one of the three connections and notes their
    // backends. The check for three distinct ids makes sure that none was skipped or used twice.
    on_each_connection(*db, 3, [&] {
        ASSERT_TRUE(db->query(all));
        ASSERT_TRUE(db->query_with_params(by_id, {DBValue("1")}));
        backends.insert(backend_of(*db));
    });
    ASSERT_EQ(backends.size(), 3u);

    // Altered through the fixture's own driver, so the three connections learn nothing of it.
    // Their statements still expect two columns and the server will refuse to run them.
    ASSERT_TRUE(db_->execute("ALTER TABLE " + t + " ADD COLUMN extra int4 DEFAULT 7"));
    const ZELKDBRow::Columns now{"id", "a", "extra"};
    on_each_connection(*db, 3, [&] {
        // The caller sees no error: outside a transaction the driver can prepare the statement
        // anew and run it again within the same call.
        auto r = db->query(all);
        ASSERT_TRUE(r) << error_of(r);
        EXPECT_EQ(r->rows()[0].columns(), now);
        auto one = db->query_with_params(by_id, {DBValue("1")});
        ASSERT_TRUE(one) << error_of(one);
        // The column's default also fills the row that was there before, so the third value is 7.
        EXPECT_EQ(one->rows()[0].values()[2], db_int(7));
        EXPECT_EQ(backends.count(backend_of(*db)), 1u) << "served by a connection opened since";
        // One copy means that the stale statement was removed on the server as well, and not
        // merely forgotten by the driver.
        EXPECT_EQ(prepared_copies(*db, all), 1);
        EXPECT_EQ(prepared_copies(*db, by_id), 1);
    });
}

TEST_F(PostgresDriver, StaleStatementInATransactionFailsAndTheNextCallSucceeds) {
    // With a single connection, the transaction is sure to run on the one that holds the stale
    // statement.
    auto db = driver(1);
    const std::string all = stale_select(*db, "DROP COLUMN a");
    auto tx = db->transaction();
    ASSERT_TRUE(tx) << error_of(tx);
    // Here a silent second try is impossible: the refused statement has already aborted the
    // transaction, so the error has to reach the caller.
    EXPECT_EQ(error_of((*tx)->query(all)), "PostgreSQL transaction query error: error returned from database: cached "
                                            "plan must not change result type");
    EXPECT_EQ(error_of((*tx)->query("SELECT 1")),
              "PostgreSQL transaction query error: error returned from database: current transaction is aborted, "
              "commands ignored until end of transaction block");
    EXPECT_TRUE((*tx)->rollback());
    // After the rollback the same text works at once and is prepared exactly once, so the failure
    // inside the transaction did not leave the stale statement in use.
    auto r = db->query(all);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->rows()[0].columns(), ZELKDBRow::Columns{"id"});
    EXPECT_EQ(prepared_copies(*db, all), 1);
}

TEST_F(PostgresDriver, VanishedStatementsAreDroppedAndOtherErrorsKeepTheCache) {
    auto t = table("id int4 PRIMARY KEY, a text");
    const std::string insert = "INSERT INTO " + t + " VALUES ($1, 'z')", all = "SELECT * FROM " + t;
    auto db = driver(1);
    // Gives the name under which the server holds the prepared INSERT, or nothing unless there is
    // exactly one. A statement prepared again would be expected under another name, so an
    // unchanged name means that it was kept.
    auto name_of = [&] {
        auto r = db->query_with_params("SELECT name FROM pg_prepared_statements WHERE statement = $1",
                                       {DBValue(insert)});
        EXPECT_TRUE(r && r->row_count() == 1u) << error_of(r);
        return r && r->row_count() == 1u ? r->rows()[0].get<std::string>("name") : std::nullopt;
    };
    ASSERT_TRUE(db->execute_with_params(insert, {db_int(5)}));
    auto name = name_of();
    ASSERT_TRUE(name);
    // The key is at fault here and not the statement, so the cached statement has to survive.
    // Dropping it on any error would cost a new prepare after each ordinary failure.
    EXPECT_FALSE(db->execute_with_params(insert, {db_int(5)}));  // a duplicate key
    EXPECT_EQ(name_of(), name);
    EXPECT_EQ(db->execute_with_params(insert, {db_int(6)}), 1u);

    // Statements the server forgot fail once each and are prepared anew.
    ASSERT_TRUE(db->query(all));
    // Removes the statements on the server behind the driver's back, so its cache now names some
    // that no longer exist.
    ASSERT_TRUE(db->execute("DEALLOCATE ALL"));
    // A vanished statement is not retried within the call, unlike one with a changed result type:
    // the first use fails and drops it from the cache, and the second prepares it anew.
    auto forgotten = error_of(db->query(all));
    // Only the two ends of the text are compared, because what follows the prefix in the
    // statement's name is not fixed.
    EXPECT_TRUE(forgotten.starts_with("PostgreSQL query error: error returned from database: prepared statement "
                                      "\"zelk_s") &&
                forgotten.ends_with("\" does not exist"))
        << forgotten;
    auto r = db->query(all);
    ASSERT_TRUE(r) << error_of(r);
    // The rows are those with ids 5 and 6; the refused duplicate added none.
    EXPECT_EQ(r->row_count(), 2u);
}

// The server's notices never reach stderr: those a statement raises, and
// those it sends while the connection is set up (here the debug lines of a
// role whose client_min_messages asks for every one).
TEST_F(PostgresDriver, NoticesNeverReachStderr) {
    const std::string role = services::unique_name("zelk_chatty");
    // Registered before the role is made, so that it is also dropped when a later step fails; IF
    // EXISTS covers a role that was never created.
    at_end("DROP ROLE IF EXISTS " + role);
    // The setting is stored with the role, so it is in force from the login on, before the driver
    // could send any statement to change it.
    for (const std::string& sql : {"CREATE ROLE " + role + " LOGIN PASSWORD 'chatty'",
                                   "ALTER ROLE " + role + " SET client_min_messages = debug5"}) {
        auto made = db_->execute(sql);
        ASSERT_TRUE(made) << error_of(made);
    }
    auto chatty = config();
    chatty.username = role;
    chatty.password = "chatty";
    // Each action hands back its error text, so that the loop can check its outcome as well as
    // what was printed.
    const struct {
        const char* what;
        std::function<std::string()> run;
    } rows[] = {
        {"a notice raised by a statement",
         [&] { return error_of(db_->execute("DO $$BEGIN RAISE NOTICE 'a notice nobody asked for'; END$$")); }},
        {"debug lines sent during the connect", [&] { return error_of(PostgresDatabase::create(chatty)); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ::testing::internal::CaptureStderr();
        // Has to run between the start and the end of the capture, which is why its result is kept
        // and checked only afterwards.
        const std::string outcome = row.run();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Without this a connect or statement that failed early would print nothing either, and
        // the test would pass for the wrong reason.
        EXPECT_EQ(outcome, "<no error>");
        EXPECT_EQ(err, "");
    }
}

TEST_F(PostgresDriver, LoginsWithAwkwardPasswordsAndRefusals) {
    std::string role = services::unique_name("zelk_role");
    at_end("DROP ROLE IF EXISTS " + role);
    // Holds characters that mean something in a connection URL, in percent escapes and in quoted
    // strings. The SQL below doubles the single quote, as a literal needs, while the driver gets
    // the password as it is.
    const std::string password = "p@ss:/%w'\"x";
    auto made = db_->execute("CREATE ROLE " + role + " LOGIN PASSWORD 'p@ss:/%w''\"x'");
    ASSERT_TRUE(made) << error_of(made);
    auto c = config();
    c.username = role;
    c.password = password;
    auto as_role = PostgresDatabase::create(c);
    ASSERT_TRUE(as_role) << error_of(as_role);
    // Asks the server who is logged in, so that a login under another name would not go unnoticed.
    EXPECT_EQ((*as_role)->query("SELECT current_user AS u")->rows()[0].values()[0], DBValue(role));

    // Refused logins fail at once, with the server's text and no password.
    c.password = "wrong-" + password;
    auto started = std::chrono::steady_clock::now();
    auto refused = PostgresDatabase::create(c);
    EXPECT_EQ(error_of(refused), "Failed to connect to PostgreSQL: error returned from database: password "
                                 "authentication failed for user \"" + role + "\"");
    // A refusal by the server is final, so the driver must not go on trying until its deadline, as
    // it does for a server that cannot be reached.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    auto nodb = config();
    nodb.database = "no_such_database_" + role;
    EXPECT_EQ(error_of(PostgresDatabase::create(nodb)), "Failed to connect to PostgreSQL: error returned from "
                                                        "database: database \"" + nodb.database + "\" does not exist");
    // A database name that reads like a connection string is only a name.
    auto url = config();
    // Read as a connection string this would name the real database and could log in. The server's
    // complaint that no such database exists shows that the text was passed on as a plain name.
    url.database = "postgresql://" + server_.user + "@" + server_.host + "/" + server_.database;
    auto as_url = PostgresDatabase::create(url);
    ASSERT_FALSE(as_url);
    EXPECT_NE(error_of(as_url).find("does not exist"), std::string::npos) << error_of(as_url);
    EXPECT_EQ(error_of(as_url).find(server_.password), std::string::npos);
}

TEST_F(PostgresDriver, RefusedServerIsRetriedUntilTheDeadline) {
    auto c = config();
    // A port on which nothing listens, so each attempt is refused at once and the time measured is
    // that of the pauses.
    c.port = static_cast<std::uint16_t>(closed_port());
    zelk::sql::ServerOptions o;
    o.pool.acquire_timeout = 600ms;
    o.first_pause = 50ms;
    auto started = std::chrono::steady_clock::now();
    auto r = PostgresDatabase::create(c, o);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error_of(r), "Failed to connect to PostgreSQL: error communicating with database: Connection refused");
    EXPECT_GE(took, 300ms);  // several attempts with growing pauses
    // The deadline of 600 ms plus a second of slack for a loaded machine.
    EXPECT_LT(took, 600ms + 1s);
}

TEST_F(PostgresDriver, SslModes) { ssl_modes(); }

TEST_F(PostgresDriver, ForksBesideSlowHandshakes) { forks_beside_slow_handshakes(); }

TEST_F(PostgresDriver, StalledConnectsEndAtTheirBound) { stalled_connects_end_at_their_bound(); }

// Behind a proxy that writes each answer of the server in records of a
// given size, the last one whole (server_relays.hpp), libpq may take part
// of that record, its buffer full, and leave the rest decrypted in the TLS
// session: the socket stays quiet from then on, the server having sent all. Tables of wide rows read
// many times over one connection through such proxies, for several record
// and row sizes, come back whole every time. A read that makes no progress
// for kStuck (reads take milliseconds) has been lost: the relay is stopped,
// which ends the driver's wait.
TEST_F(PostgresDriver, AnswersHeldInTheTlsSessionAreRead) {
    constexpr auto kStuck = 30s;
    // Record sizes are paired with row sizes so that rows end at different places within the
    // records, from rows much smaller than a record to rows that span many. Each query is repeated
    // because the loss depends on how the data happens to arrive.
    const struct {
        std::size_t record;
        int row_bytes;
        int rows;
        int reads;
    } cases[] = {
        {16384, 33000, 12, 150}, {16384, 8000, 12, 40}, {16384, 3000, 40, 40}, {16384, 100000, 5, 20},
        {12000, 33000, 12, 40},  {8192, 20000, 12, 40}, {1500, 33000, 12, 20},
    };
    // Cases with the same row size share one table. Each table has 40 rows, enough for the largest
    // case, and a query takes as many of them as its case asks for.
    std::map<int, std::string> tables;  // by row size
    for (const auto& c : cases) {
        if (tables.contains(c.row_bytes)) continue;
        const std::string t = table("id int8 PRIMARY KEY, v text");
        ASSERT_TRUE(db_->execute("INSERT INTO " + t + " SELECT g, repeat('x', " + std::to_string(c.row_bytes) +
                                 ") FROM generate_series(1, 40) g"));
        tables[c.row_bytes] = t;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " rows of " << c.row_bytes << " bytes in records of "
                                          << c.record << " bytes");
        // Declared before the driver, so it is destroyed after it and the connection keeps its
        // relay for as long as it lives.
        zelk::testing::Relay relay(zelk::testing::pg_tls_records(server_.port, c.record));
        // The local variable hides the fixture's function of the same name, hence this->.
        auto config = this->config();
        config.port = static_cast<std::uint16_t>(relay.port());
        // Without TLS there would be no records to hold anything back, so a fall back to plain
        // text must not be possible.
        config.ssl_mode = SslMode::Require;
        zelk::sql::ServerOptions one;
        // One connection makes all the reads go through the same TLS session, where something left
        // over from one answer would meet the next.
        one.pool.max_connections = 1;
        one.pool.acquire_timeout = 10s;  // (once the relay is stopped, new connections are refused)
        auto db = PostgresDatabase::create(config, one);
        ASSERT_TRUE(db) << error_of(db);
        const std::string sql =
            "SELECT id, v FROM " + tables[c.row_bytes] + " WHERE id <= " + std::to_string(c.rows) + " ORDER BY id";
        // Written by the reading thread and watched by this one, hence atomic.
        std::atomic<int> done{0};
        // The reads run on a thread of their own because a lost one blocks for good, and somebody
        // has to notice. The first failure ends the loop and its text becomes the result.
        auto reading = std::async(std::launch::async, [&]() -> std::string {
            for (int i = 0; i < c.reads; ++i) {
                auto r = (*db)->query(sql);
                if (!r) return "read " + std::to_string(i + 1) + ": " + error_of(r);
                // Checks the number of rows and the length of the last one, the part of the answer
                // that is cut off first when its end goes missing. ORDER BY in the query settles
                // which row that is.
                if (r->row_count() != static_cast<std::uint64_t>(c.rows) ||
                    r->rows().back().get<std::string>("v").value_or("").size() != static_cast<std::size_t>(c.row_bytes))
                    return "read " + std::to_string(i + 1) + " came back short";
                done.fetch_add(1);
            }
            return "<no error>";
        });
        // No real count is -1, so the first pass records the starting count and starts the clock.
        int seen = -1;
        auto since = std::chrono::steady_clock::now();
        while (reading.wait_for(100ms) != std::future_status::ready) {
            // The clock starts again with each finished read. The limit is on a single read, so a
            // slow machine that still makes progress does not fail.
            if (done.load() != seen) {
                seen = done.load();
                since = std::chrono::steady_clock::now();
            } else if (!relay.stopping() && std::chrono::steady_clock::now() - since > kStuck) {
                // The counter holds the finished reads, so the one that hangs is the next: a count
                // of 4 is reported as read 5.
                ADD_FAILURE() << "read " << seen + 1 << " of " << c.reads << " made no progress for "
                              << kStuck.count() << " s";
                // Breaks the connection, so that the blocked query returns with an error.
                // Otherwise the loop would never end.
                relay.stop();
            }
        }
        const std::string outcome = reading.get();
        // If the relay was stopped the failure is already recorded, and the error in the outcome
        // is merely a result of the stop.
        if (!relay.stopping()) {
            EXPECT_EQ(outcome, "<no error>");
        }
    }
}

// The same case as MySQLSetUp.DeadSessionsRaiseNoSigpipe.
TEST(PostgresSetUp, DeadSessionsRaiseNoSigpipe) {
    // The default action of SIGPIPE ends the whole process, so the case runs in a process of its
    // own and is judged by its wait status. The DISABLED_ prefix keeps it out of the normal run
    // and has to stay in the name given here.
    const int status = zelk::testing::run_alone("PostgresDriver.DISABLED_DeadSessionsRaiseNoSigpipe");
    // Passes only on a normal exit with status 0. A death by signal is reported by the signal's
    // name, so a SIGPIPE is plain to see.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "status " + std::to_string(status));
}

TEST_F(PostgresDriver, DISABLED_DeadSessionsRaiseNoSigpipe) { dead_sessions_raise_no_sigpipe(); }

TEST_F(PostgresDriver, PoolCreatesPostgresConnections) {
    zelk::ZELKDatabasePool pool(config());
    auto h = pool.get();
    ASSERT_TRUE(h) << error_of(h);
    EXPECT_EQ(h->database_type(), zelk::DatabaseType::Postgres);
    EXPECT_TRUE(h->ping());
    auto c = config();
    c.password = "wrong";
    // Building the pool with a wrong password is no error yet; it shows only when a connection is
    // asked for.
    zelk::ZELKDatabasePool refused(c);
    auto e = refused.create_connection();
    ASSERT_FALSE(e);
    // The pool passes on the driver's text as a configuration error, so callers see the server's
    // reason behind that prefix.
    EXPECT_EQ(e.error().kind(), zelk::ZELKError::Kind::Config);
    EXPECT_EQ(e.error().display(), "Configuration error: Failed to connect to PostgreSQL: error returned from "
                                   "database: password authentication failed for user \"" + server_.user + "\"");
}

}  // namespace
