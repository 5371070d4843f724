// The SQLite driver on temporary files and in-memory databases, with short
// pool timings where a test waits.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "database/backends/sqlite.hpp"
#include "fs_scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::db_int;
using zelk::DBParams;
using zelk::DBValue;
using zelk::SQLiteDatabase;
using zelk::SqliteOptions;
using zelk::ZELKDatabase;
using zelk::ZELKDatabaseConfig;

// A raw connection of the test's own, outside the driver.
struct RawDb {
    // Starts null so that the destructor has a defined value to close, which SQLite accepts as a
    // no-op.
    sqlite3* db = nullptr;
    explicit RawDb(const std::string& path) {
        // The create flag matters: the driver refuses a missing file, so this connection is what
        // brings the database file into being.
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                  SQLITE_OK);
    }
    ~RawDb() { sqlite3_close_v2(db); }
    // sqlite3_exec runs every statement in the text, so a setup may create a table and fill it. A
    // failed assertion leaves only this function, not the calling test.
    void exec(const char* sql) const { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
};

// Fixture whose open() builds the database file first and then connects the driver to it. Tests
// that need a second, competing connection open a RawDb on the same path_.
class SqliteDriver : public zelk::testing::ScratchDir {
protected:
    // A database file holding `setup`, and a driver over it.
    std::shared_ptr<ZELKDatabase> open(const char* setup = "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)",
                                       SqliteOptions options = {}) {
        path_ = at("test.db");
        // The temporary RawDb closes at the end of this statement, so it holds no lock on the file
        // when the driver connects.
        RawDb(path_).exec(setup);
        auto db = SQLiteDatabase::create("sqlite:" + path_, ZELKDatabaseConfig::create_sqlite(), options);
        EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().display());
        return db ? *db : nullptr;
    }
    // Short waits for tests that run into a lock or a full pool: a locked database gives up after
    // 50 ms, and a wait for a connection after 100 ms.
    static SqliteOptions quick() {
        SqliteOptions o;
        o.busy_timeout = 50ms;
        o.pool.acquire_timeout = 100ms;
        return o;
    }
    // Set by open() and empty before it, so a RawDb on this path must come after that call.
    std::string path_;
};

// Takes any of the driver's result types. A success gives a text that equals no expected message,
// so a comparison fails readably instead of reading an error that is not there.
std::string error_of(const auto& r) { return r ? std::string("<no error>") : r.error().display(); }

TEST_F(SqliteDriver, ConvertsEachStorageClass) {
    auto db = open();
    // One column for each conversion. 9e999 is too large for a double and becomes infinity, and
    // the CAST labels the bytes 61 FF as TEXT without checking that they are valid UTF-8.
    auto r = db->query("SELECT 1 AS a, NULL AS b, 2.5 AS c, 'x' AS d, X'0102' AS e, 9e999 AS f, -7 AS g, "
                       "CAST(X'61FF' AS TEXT) AS h, '' AS i");
    ASSERT_TRUE(r) << error_of(r);
    ASSERT_EQ(r->row_count(), 1u);
    // For a query this is the number of rows returned, here one, though nothing was changed.
    EXPECT_EQ(r->affected_rows(), 1u);
    EXPECT_FALSE(r->last_insert_id());
    const auto& row = r->rows()[0];
    EXPECT_EQ(row.columns(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
    const auto& v = row.values();
    EXPECT_EQ(v[0], db_int(1));
    EXPECT_TRUE(v[0]->is_number_unsigned());
    // SQL NULL is a missing value. The infinity in v[5] differs: that column has a value, which is
    // a JSON null, and an empty optional would not compare equal to it.
    EXPECT_FALSE(v[1].has_value());
    EXPECT_EQ(v[2], DBValue(2.5));
    EXPECT_EQ(v[3], DBValue("x"));
    EXPECT_EQ(v[4], DBValue::array({1, 2}));
    EXPECT_EQ(v[5], DBValue(nullptr));  // infinity
    EXPECT_EQ(v[6], db_int(-7));
    EXPECT_EQ(v[7], DBValue::array({0x61, 0xff}));  // TEXT that is not UTF-8
    EXPECT_EQ(v[8], DBValue(""));
}

TEST_F(SqliteDriver, BindsParametersAsTheirValues) {
    auto db = open();
    // The value is what SQLite hands back and the type is its storage class. 9223372036854775808
    // is 2^63, one above the largest signed 64-bit integer, so it is bound as decimal text rather
    // than wrapped to a negative number. Booleans become 1 and 0, and arrays and objects become
    // compact JSON text with the object's keys in order.
    struct Case {
        DBValue param;
        DBValue value;
        const char* type;
    } cases[] = {
        {DBValue("hello"), DBValue("hello"), "text"},
        {DBValue("it's; DROP TABLE t; --"), DBValue("it's; DROP TABLE t; --"), "text"},
        {db_int(42), db_int(42), "integer"},
        {db_int(-5), db_int(-5), "integer"},
        {DBValue(std::uint64_t{9223372036854775808u}), DBValue("9223372036854775808"), "text"},
        {DBValue(2.5), DBValue(2.5), "real"},
        {DBValue(true), db_int(1), "integer"},
        {DBValue(false), db_int(0), "integer"},
        {DBValue::array({1, "a"}), DBValue("[1,\"a\"]"), "text"},
        {DBValue::parse(R"({"b":1,"a":[2.0]})"), DBValue("{\"a\":[2.0],\"b\":1}"), "text"},
    };
    for (const auto& c : cases) {
        // Both uses of ?1 refer to the same parameter, so one bound value yields the value and its
        // storage class together.
        auto r = db->query_with_params("SELECT ?1 AS v, typeof(?1) AS t", DBParams{c.param});
        ASSERT_TRUE(r) << error_of(r);
        EXPECT_EQ(r->rows()[0].values()[0], c.value) << c.param.dump();
        EXPECT_EQ(r->rows()[0].values()[1], DBValue(c.type)) << c.param.dump();
    }
    // Null stands apart from the table because it comes back as a missing value, which no DBValue
    // in a row could equal.
    auto null = db->query_with_params("SELECT ?1 AS v, typeof(?1) AS t", DBParams{DBValue(nullptr)});
    ASSERT_TRUE(null);
    EXPECT_FALSE(null->rows()[0].values()[0].has_value());
    EXPECT_EQ(null->rows()[0].values()[1], DBValue("null"));
    // An id given as a string finds an INTEGER id; an injected text finds nothing.
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1, 'red'), (2, NULL)"));
    // The id column has INTEGER affinity, so SQLite turns the text '2' into the number 2 before
    // comparing. The text '1 OR 1=1' is no number, stays text and equals no id.
    EXPECT_EQ(db->query_with_params("SELECT * FROM t WHERE id = ?", {DBValue("2")})->row_count(), 1u);
    EXPECT_EQ(db->query_with_params("SELECT * FROM t WHERE id = ?", {DBValue("1 OR 1=1")})->row_count(), 0u);
}

TEST_F(SqliteDriver, ExecuteCountsChangesAndQueryCountsRows) {
    auto db = open();
    EXPECT_EQ(db->execute("INSERT INTO t(name) VALUES ('a'), ('b'), ('c')"), 3u);
    EXPECT_EQ(db->execute("UPDATE t SET name = 'z'"), 3u);
    // The update does take effect, although the result counts no rows: the DELETE further down
    // finds all three rows under the name 'y'.
    auto q = db->query("UPDATE t SET name = 'y'");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->affected_rows(), 0u);  // counts returned rows
    // SQLite's change counter is left alone by statements such as CREATE TABLE, so reading it
    // blindly here would report the three rows of an earlier UPDATE.
    EXPECT_EQ(db->execute("CREATE TABLE u(x)"), 0u);  // not the previous statement's count
    EXPECT_EQ(db->execute("SELECT * FROM t"), 0u);
    EXPECT_EQ(db->execute_with_params("DELETE FROM t WHERE name = ?", {DBValue("y")}), 3u);
    auto none = db->query("SELECT * FROM t");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->row_count(), 0u);
    EXPECT_EQ(none->affected_rows(), 0u);
    EXPECT_EQ(db->database_type(), zelk::DatabaseType::SQLite);
}

TEST_F(SqliteDriver, QueryOneReadsTheFirstRowOrNone) {
    auto db = open("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)");
    // There are two layers: the outer result tells whether the query ran, the inner optional
    // whether it found a row. No match is a success with an empty optional.
    auto none = db->query_one("SELECT x FROM t WHERE x > 5");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto first = db->query_one("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ((*first)->values()[0], db_int(1));
    EXPECT_EQ(db->ping(), true);
}

TEST_F(SqliteDriver, SeveralStatementsRunInTurnWithoutParametersOnly) {
    auto db = open();
    // The count is the sum over all statements: 0 for the CREATE and 1 for each INSERT. The
    // semicolon and comment between them add nothing.
    EXPECT_EQ(db->execute("CREATE TABLE a(x); INSERT INTO a VALUES (1); -- note\n INSERT INTO a VALUES (2);"), 2u);
    auto q = db->query("SELECT 1 AS one; SELECT x FROM a ORDER BY x;");
    ASSERT_TRUE(q) << error_of(q);
    // Rows of all the statements are gathered in order, one from the first SELECT and two from the
    // second. Each row keeps its own column names, so the first is named "one" and the others "x".
    ASSERT_EQ(q->row_count(), 3u);
    EXPECT_EQ(q->rows()[0].columns()[0], "one");
    EXPECT_EQ(q->rows()[2].values()[0], db_int(2));
    // With parameters nothing runs: the text is never cut at its first statement.
    auto refused = db->execute_with_params("INSERT INTO a VALUES (?); DELETE FROM a", {db_int(3)});
    EXPECT_EQ(error_of(refused),
              "SQLite execute_with_params error: error with configuration: the text holds several statements, "
              "which take no parameters (1 given)");
    // Still the two rows from the start: the refusal came before the first statement ran, so
    // neither the INSERT nor the DELETE had any effect.
    EXPECT_EQ(db->query("SELECT x FROM a")->row_count(), 2u);
    // Trailing separators and comments are not statements.
    EXPECT_EQ(db->execute_with_params("INSERT INTO a VALUES (?);; /* done */ ", {db_int(4)}), 1u);
    // A text with no statement in it is a success that changes nothing, not an error.
    EXPECT_EQ(db->execute("  -- nothing at all"), 0u);
}

TEST_F(SqliteDriver, ParameterCountMustMatchThePlaceholders) {
    auto db = open();
    EXPECT_EQ(error_of(db->query_with_params("SELECT ?", {db_int(1), db_int(2)})),
              "SQLite query_with_params error: error with configuration: the statement has 1 placeholder but 2 "
              "parameters were given");
    // Calls without parameters are checked as well. SQLite itself would read an unbound
    // placeholder as NULL and run the statement with it.
    EXPECT_EQ(error_of(db->query("SELECT ?1, ?2")),
              "SQLite query error: error with configuration: the statement has 2 placeholders but 0 parameters "
              "were given");
    // The prefix names the driver and the method called, and the rest separates errors the
    // database returned from those the driver found itself.
    EXPECT_EQ(error_of(db->execute("SELEKT 1")), "SQLite execute error: error returned from database: near \"SELEKT\": "
                                                 "syntax error");
}

// The second round repeats the 150 texts with another parameter, so a statement may be reused or
// prepared again. A binding left over from round 0 would show at once: for i = 149 round 1 must
// give 150, not 149.
TEST_F(SqliteDriver, StatementCacheEvictsAndStaysCorrect) {
    auto db = open();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 150; ++i) {
            auto r = db->query_with_params("SELECT ? + " + std::to_string(i) + " AS v", {db_int(round)});
            ASSERT_TRUE(r) << error_of(r);
            ASSERT_EQ(r->rows()[0].values()[0], db_int(i + round));
        }
    }
}

TEST_F(SqliteDriver, BatchesStopAtTheFirstError) {
    auto db = open("CREATE TABLE t(id INTEGER PRIMARY KEY)");
    // No parameter sets means no runs: the batch succeeds with an empty list of results.
    auto empty = db->batch_execute("INSERT INTO t VALUES (?)", {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // The second item repeats id 1 and fails, so the third is not tried. The message carries the
    // prefix of the single call, execute_with_params, not one of the batch.
    auto failed = db->batch_execute("INSERT INTO t VALUES (?)", {{db_int(1)}, {db_int(1)}, {db_int(2)}});
    EXPECT_EQ(error_of(failed), "SQLite execute_with_params error: error returned from database: UNIQUE constraint "
                                "failed: t.id");
    // Finding id 1 shows that the batch is not undone as a whole, and the absence of id 2 that it
    // stopped at the failure.
    auto rows = db->batch_query("SELECT id FROM t WHERE id = ?", {{db_int(1)}, {db_int(2)}});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].row_count(), 1u);  // the first item stayed in effect
    EXPECT_EQ((*rows)[1].row_count(), 0u);
}

TEST_F(SqliteDriver, OpeningFailsForMissingFilesAndNonDatabases) {
    auto cfg = ZELKDatabaseConfig::create_sqlite();
    std::string missing = at("missing.db");
    EXPECT_EQ(error_of(SQLiteDatabase::create("sqlite:" + missing, cfg)),
              "Failed to connect to SQLite database: error returned from database: unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(missing));  // never created
    // The file must hold bytes, since SQLite takes an empty file for an empty database. SQLite
    // reads the header only on first access, so an error already here means that create() does
    // touch the file.
    put(at("junk.db"), std::string(4096, 'x'));
    EXPECT_EQ(error_of(SQLiteDatabase::create("sqlite:" + at("junk.db"), cfg)),
              "Failed to connect to SQLite database: error returned from database: file is not a database");
    EXPECT_EQ(error_of(SQLiteDatabase::create("postgres://x", cfg)),
              "Failed to connect to SQLite database: error with configuration: the URL does not begin with "
              "\"sqlite:\"");
    // A name that reads like a URI is a plain (here missing) file name.
    enter();
    // Read as a URI, mode=memory would open a new in-memory database and succeed, so the failure
    // shows that the name is taken literally.
    EXPECT_FALSE(SQLiteDatabase::create("sqlite:file:x.db?mode=memory", cfg));
    EXPECT_FALSE(std::filesystem::exists(at("file:x.db?mode=memory")));
}

TEST_F(SqliteDriver, TransactionsEndForGood) {
    auto db = open();
    auto tx = db->transaction();
    ASSERT_TRUE(tx) << error_of(tx);
    EXPECT_EQ((*tx)->execute("INSERT INTO t(name) VALUES ('kept')"), 1u);
    // The transaction sees its own row before the commit.
    EXPECT_EQ((*tx)->query("SELECT * FROM t")->row_count(), 1u);
    EXPECT_TRUE((*tx)->commit());
    // Once a transaction has ended, each further call on it, close() included, gives this same
    // text without naming the operation.
    const std::string closed = "SQLite transaction already closed";
    EXPECT_EQ(error_of((*tx)->commit()), closed);
    EXPECT_EQ(error_of((*tx)->close()), closed);
    EXPECT_EQ(error_of((*tx)->execute("SELECT 1")), closed);

    auto rolled = db->transaction();
    ASSERT_TRUE(rolled);
    ASSERT_TRUE((*rolled)->execute("INSERT INTO t(name) VALUES ('gone')"));
    EXPECT_TRUE((*rolled)->rollback());
    EXPECT_EQ(error_of((*rolled)->execute("SELECT 1")), closed);
    EXPECT_EQ(error_of((*rolled)->query("SELECT 1")), closed);
    // Only 'kept' is there; the rolled back row is gone.
    EXPECT_EQ(db->query("SELECT name FROM t")->row_count(), 1u);

    // A failed statement does not end the transaction: the second call reports its own syntax
    // error rather than a closed transaction, and close() still succeeds.
    auto failing = db->transaction();
    ASSERT_TRUE(failing);
    EXPECT_EQ(error_of((*failing)->execute("INSERT INTO nowhere VALUES (1)")),
              "SQLite transaction execute error: error returned from database: no such table: nowhere");
    EXPECT_EQ(error_of((*failing)->query("SELEKT")),
              "SQLite transaction query error: error returned from database: near \"SELEKT\": syntax error");
    EXPECT_TRUE((*failing)->close());
}

TEST_F(SqliteDriver, DroppedTransactionRollsBackAndItsConnectionIsClean) {
    auto db = open();
    {
        // Neither committed nor rolled back: leaving this block destroys the transaction, and that
        // alone must undo the insert.
        auto tx = db->transaction();
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->execute("INSERT INTO t(name) VALUES ('dropped')"));
    }
    EXPECT_EQ(db->query("SELECT * FROM t")->row_count(), 0u);
    // The most recently returned connection is lent next: a dirty one would
    // refuse to begin again.
    auto again = db->transaction();
    ASSERT_TRUE(again) << error_of(again);
    EXPECT_TRUE((*again)->commit());
}

TEST_F(SqliteDriver, FailedCommitLeavesNoOpenTransaction) {
    // The short busy timeout keeps the blocked commit from waiting long for a lock that this same
    // thread holds.
    auto db = open("CREATE TABLE t(x); INSERT INTO t VALUES (1)", quick());
    RawDb reader(path_);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader.db, "SELECT x FROM t", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);  // holds a shared lock: a commit cannot write
    auto tx = db->transaction();
    ASSERT_TRUE(tx);
    // The insert can go ahead beside a reader, as SQLite needs the exclusive lock only when the
    // commit writes to the file.
    ASSERT_TRUE((*tx)->execute("INSERT INTO t VALUES (2)"));
    EXPECT_EQ(error_of((*tx)->commit()),
              "SQLite transaction commit error: error returned from database: database is locked");
    // SQLite leaves a transaction open when its COMMIT finds the database busy. The driver has to
    // roll back itself, and the handle counts as closed even though the commit failed.
    EXPECT_EQ(error_of((*tx)->commit()), "SQLite transaction already closed");
    // Ends the reader's shared lock; otherwise the later commit would fail in the same way.
    sqlite3_finalize(s);
    EXPECT_EQ(db->query("SELECT x FROM t")->row_count(), 1u);  // rolled back, not left pending
    auto next = db->transaction();
    ASSERT_TRUE(next) << error_of(next);
    ASSERT_TRUE((*next)->execute("INSERT INTO t VALUES (3)"));
    EXPECT_TRUE((*next)->commit());
    // The first row and 3: the value 2 from the failed commit never appears.
    EXPECT_EQ(db->query("SELECT x FROM t")->row_count(), 2u);
}

TEST_F(SqliteDriver, LockedDatabaseFailsAfterTheBusyTimeout) {
    auto db = open("CREATE TABLE t(x)", quick());
    RawDb writer(path_);
    // An exclusive lock keeps other connections from writing, so the insert retries for the 50 ms
    // busy timeout and then fails.
    writer.exec("BEGIN EXCLUSIVE");
    EXPECT_EQ(error_of(db->execute("INSERT INTO t VALUES (1)")),
              "SQLite execute error: error returned from database: database is locked");
    writer.exec("ROLLBACK");
    // The same insert now succeeds, so the earlier failure left the driver usable.
    EXPECT_EQ(db->execute("INSERT INTO t VALUES (1)"), 1u);
}

TEST_F(SqliteDriver, CloseWaitsForAnOpenTransaction) {
    auto db = open();
    auto tx = db->transaction();
    ASSERT_TRUE(tx);
    std::atomic<bool> closed{false};
    // close() runs on its own thread because it blocks until the transaction gives its connection
    // back, which this thread does further down.
    auto closing = std::async(std::launch::async, [&] {
        db->close();
        closed = true;
    });
    // The close marks the driver closed at once, then waits for the transaction.
    while (db->is_connected()) std::this_thread::yield();
    EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(closed);
    // A transaction begun before the close keeps working and can still commit; only new work is
    // turned away.
    EXPECT_TRUE((*tx)->execute("INSERT INTO t(name) VALUES ('late')"));
    EXPECT_TRUE((*tx)->commit());
    // Returns only now that the commit has released the last connection.
    closing.get();
    EXPECT_FALSE(db->is_connected());
    EXPECT_EQ(error_of(db->ping()), "SQLite ping error: attempted to acquire a connection on a closed pool");
    EXPECT_EQ(error_of(db->transaction()),
              "SQLite transaction begin error: attempted to acquire a connection on a closed pool");
    db->close();  // again: nothing left to wait for
}

TEST_F(SqliteDriver, EleventhTransactionTimesOut) {
    auto db = open("CREATE TABLE t(x)", quick());
    // Keeps the transactions alive. Each holds one connection for as long as it lives, so ten of
    // them use up the pool.
    std::vector<std::unique_ptr<zelk::ZELKDatabaseTransaction>> open_txs;
    for (int i = 0; i < 10; ++i) {
        auto tx = db->transaction();
        ASSERT_TRUE(tx) << i << ": " << error_of(tx);
        open_txs.push_back(std::move(*tx));
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(db->transaction()),
              "SQLite transaction begin error: pool timed out while waiting for an open connection");
    // The refusal comes only after the full acquire timeout of 100 ms, not as soon as the pool is
    // found full.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    // Destroying one transaction gives its connection back, which is enough for the next to begin.
    open_txs.pop_back();
    EXPECT_TRUE(db->transaction());
}

TEST_F(SqliteDriver, InMemoryDatabaseIsSharedByTheDriversConnections) {
    // In SQLite each plain :memory: connection gets a private database, so the driver must make
    // its pooled connections share one, or the table would be missing on some of them.
    auto db = SQLiteDatabase::create("sqlite::memory:", ZELKDatabaseConfig::create_sqlite());
    ASSERT_TRUE(db) << error_of(db);
    ASSERT_TRUE((*db)->execute("CREATE TABLE m(x); INSERT INTO m VALUES (7)"));
    // A transaction holds one connection, so the query runs on another.
    auto tx = (*db)->transaction();
    ASSERT_TRUE(tx);
    auto r = (*db)->query("SELECT x FROM m");
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->rows()[0].values()[0], db_int(7));
    // A second driver has a database of its own.
    auto other = SQLiteDatabase::create("sqlite::memory:", ZELKDatabaseConfig::create_sqlite());
    // Sharing stops at the driver: both use the same URL, yet the second does not see the table m.
    ASSERT_TRUE(other);
    EXPECT_EQ(error_of((*other)->query("SELECT x FROM m")),
              "SQLite query error: error returned from database: no such table: m");
}

}  // namespace
