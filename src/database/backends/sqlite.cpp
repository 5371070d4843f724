/*
 * Runs SQL on SQLite files and named in-memory databases through SQLite's C API and gives the
 * results to a driver shared with other engines. A create call turns a URL or name into a Target,
 * connect builds a pool that opens connections on it, and each call on a connection ends in run,
 * which finds or prepares the statement and hands it to step to bind, run and collect. Prepared
 * statements and their column names live in a cache belonging to one connection. An in-memory
 * database exists only while some connection to it is open, so a pin has to be taken before the
 * pool starts and held as long as the data is needed.
 */
#include "database/backends/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "core/json_compact.hpp"
#include "core/uuid.hpp"
#include "database/lru_cache.hpp"
#include "database/sql_driver.hpp"

namespace zelk {

namespace {

using sql::Outcome;

constexpr std::size_t kStatementCacheSize = 100;

// What a connection opens: a file by its plain name, or a named memdb.
struct Target {
    // For a file this is the path as given; for memory it is the name under which connections in
    // the process find the same database.
    std::string name;
    bool memory = false;
};

struct StmtDeleter {
    // Finalizing null does nothing, so a Stmt may wrap the null that a prepare leaves for an empty
    // text.
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;
using Columns = ZELKDBRow::Columns;

// A prepared statement with the column names of its last result, which the
// rows of the next run share while the names stay the same (a schema change
// re-prepares the statement and may change them).
struct Prepared {
    Stmt stmt;
    // Null until the statement first yields a row. Rows hold their own reference, so they stay
    // valid after the statement is evicted.
    std::shared_ptr<const Columns> columns;
};

// SQLite keeps only the message of the latest call on the handle, so this must run before any
// other call on it. In a return statement the text is taken before local guards reset or close
// anything.
sql::Failure database_error(sqlite3* db) { return sql::from_database(sqlite3_errmsg(db)); }

// Whether `rest` holds anything but blanks, semicolons and comments, that
// is, one more statement.
bool holds_statement(std::string_view rest) {
    // For "SELECT 1; -- done" the rest is "; -- done": the semicolon and the blank are skipped,
    // the comment has no newline, and the answer is false, so the text counts as one statement.
    std::size_t i = 0;
    while (i < rest.size()) {
        char c = rest[i];
        if (c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (rest.substr(i, 2) == "--") {
            auto nl = rest.find('\n', i);
            if (nl == std::string_view::npos) return false;
            i = nl + 1;
        } else if (rest.substr(i, 2) == "/*") {
            auto end = rest.find("*/", i + 2);
            // SQLite lets an unclosed block comment run to the end of the text, so nothing can
            // follow it.
            if (end == std::string_view::npos) return false;
            i = end + 2;
        } else {
            return true;
        }
    }
    return false;
}

// Execute discards rows and counts changes, Query keeps every row, QueryOne stops at the first
// row.
enum class Mode { Execute, Query, QueryOne };

// One object serves a whole text: with several statements, changes add up and rows are appended in
// order.
struct Collected {
    std::uint64_t changes = 0;
    std::vector<ZELKDBRow> rows;
};

class SqliteConnection {
public:
    static Outcome<std::unique_ptr<SqliteConnection>> open(const Target& target,
                                                           std::chrono::milliseconds busy_timeout) {
        // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. NOMUTEX
        // means SQLite does not lock the connection, so two threads must never use it at once.
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
        std::string name;
        if (target.memory) {
            // The slash before the name is what makes memdb share the database within the process:
            // the name "a" becomes "file:/a?vfs=memdb", and each connection opening that sees the
            // same data.
            name = "file:/" + target.name + "?vfs=memdb";
            flags |= SQLITE_OPEN_URI | SQLITE_OPEN_CREATE;
        } else {
            // Never a URI, even where the library reads "file:" names as URIs.
            name = target.name.starts_with("file:") ? "./" + target.name : target.name;
        }
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
        if (rc != SQLITE_OK) {
            // A failed open usually still yields a handle, which holds the message and must be
            // closed after reading it. The handle is null only when it could not be allocated, and
            // closing null does nothing.
            std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            sqlite3_close_v2(db);
            return sql::from_database(message);
        }
        // From here the object owns the handle, so the early return below closes it too.
        std::unique_ptr<SqliteConnection> conn(new SqliteConnection(db));
        sqlite3_extended_result_codes(db, 1);
        // How long a statement waits for another connection's lock before failing as busy; zero
        // means no wait.
        sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
        // Reading the schema makes a file that is not a database fail here.
        if (sqlite3_exec(db, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK)
            return database_error(db);
        return conn;
    }

    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    ~SqliteConnection() {
        // Statements must be finalized first: sqlite3_close_v2 with live ones only marks the
        // handle and keeps the database open until the last is gone.
        cache_.clear();
        sqlite3_close_v2(db_);
    }

    Outcome<std::uint64_t> execute(std::string_view sql, const DBParams& params) {
        Collected out;
        if (auto r = run(sql, params, Mode::Execute, out); !r) return std::unexpected(std::move(r.error()));
        return out.changes;
    }

    Outcome<ZELKDBResult> query(std::string_view sql, const DBParams& params) {
        Collected out;
        if (auto r = run(sql, params, Mode::Query, out); !r) return std::unexpected(std::move(r.error()));
        std::uint64_t n = out.rows.size();
        return ZELKDBResult(std::move(out.rows), n, std::nullopt);
    }

    Outcome<std::optional<ZELKDBRow>> query_one(std::string_view sql, const DBParams& params) {
        Collected out;
        if (auto r = run(sql, params, Mode::QueryOne, out); !r) return std::unexpected(std::move(r.error()));
        // No row is a success with an empty optional, not a failure.
        if (out.rows.empty()) return std::optional<ZELKDBRow>();
        return std::optional<ZELKDBRow>(std::move(out.rows.front()));
    }

    Outcome<void> begin() { return command("BEGIN"); }
    Outcome<void> commit() { return command("COMMIT"); }
    Outcome<void> rollback() { return command("ROLLBACK"); }

    bool is_alive() const noexcept { return true; }

    // Back to the pool only outside a transaction.
    bool make_clean() {
        // Autocommit is off exactly while a transaction is open, so this also catches a BEGIN sent
        // as ordinary text. If the rollback leaves it off, the result is false.
        if (sqlite3_get_autocommit(db_)) return true;
        (void)command("ROLLBACK");
        return sqlite3_get_autocommit(db_) != 0;
    }

private:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}

    // Goes through run, so BEGIN, COMMIT and ROLLBACK are cached like any other text.
    Outcome<void> command(std::string_view sql) {
        Collected out;
        return run(sql, sql::no_params(), Mode::Execute, out);
    }

    // Prepares the next statement of `rest` (skipping empty ones) and moves
    // `rest` past it; null at the end of the text.
    Outcome<Stmt> next_statement(std::string_view& rest, unsigned flags) {
        while (!rest.empty()) {
            sqlite3_stmt* s = nullptr;
            const char* tail = nullptr;
            // The length fits an int because run has refused longer texts.
            int rc = sqlite3_prepare_v3(db_, rest.data(), static_cast<int>(rest.size()), flags, &s, &tail);
            Stmt stmt(s);
            if (rc != SQLITE_OK) return database_error(db_);
            rest.remove_prefix(static_cast<std::size_t>(tail - rest.data()));
            // Success without a statement means that the part just passed held only blanks or
            // comments, so the loop goes on with what remains.
            if (stmt) return stmt;
            if (tail == nullptr) break;
        }
        return Stmt();
    }

    Outcome<void> run(std::string_view sql, const DBParams& params, Mode mode, Collected& out) {
        if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            return sql::from_configuration("the statement text is too long");
        // The key is the exact text, so a difference in blanks alone makes another entry. step
        // never touches the cache, which keeps this pointer valid during the run.
        if (Prepared* cached = cache_.find(sql)) return step(cached->stmt.get(), params, mode, out, &cached->columns);

        std::string_view rest = sql;
        auto first = next_statement(rest, SQLITE_PREPARE_PERSISTENT);
        if (!first) return std::unexpected(std::move(first.error()));
        // A text with nothing to run succeeds with no rows and no changes, provided no parameters
        // were given.
        if (!*first) return check_count(0, params.size());
        if (!holds_statement(rest)) {
            cache_.put(std::string(sql), Prepared{std::move(*first), nullptr});  // an evicted one is finalized
            // Relies on put leaving the newest entry at the front. The reference must be to the
            // cached entry, so that the column names found in this run are there for the next.
            Prepared& fresh = cache_.entries().front().second;
            return step(fresh.stmt.get(), params, mode, out, &fresh.columns);
        }
        // Several statements run in turn, without parameters only: a text is
        // never cut at its first statement.
        if (!params.empty())
            return sql::from_configuration(
                fmt::format("the text holds several statements, which take no parameters ({} given)", params.size()));
        Stmt stmt = std::move(*first);
        // Each statement is prepared only after the one before has run, so "CREATE TABLE t(a);
        // INSERT INTO t VALUES(1)" finds its table. Outside a transaction each commits by itself:
        // a later failure does not undo the earlier ones.
        while (stmt) {
            if (auto r = step(stmt.get(), params, mode, out); !r) return r;
            // With "SELECT 1 WHERE 0; SELECT 2; SELECT 3" the first gives no row, the second gives
            // 2, and the third is never run.
            if (mode == Mode::QueryOne && !out.rows.empty()) break;
            auto next = next_statement(rest, 0);
            if (!next) return std::unexpected(std::move(next.error()));
            stmt = std::move(*next);
        }
        return {};
    }

    static Outcome<void> check_count(std::size_t placeholders, std::size_t given) {
        if (placeholders == given) return {};
        return sql::count_mismatch(placeholders, given);
    }

    Outcome<void> bind(sqlite3_stmt* s, const DBParams& params) {
        // SQLite numbers parameters from 1, hence the increment before the first bind.
        int i = 0;
        for (const DBValue& v : params) {
            ++i;
            int rc;
            switch (v.type()) {
                case DBValue::value_t::null:
                case DBValue::value_t::discarded:
                    rc = sqlite3_bind_null(s, i);
                    break;
                case DBValue::value_t::boolean:
                    rc = sqlite3_bind_int(s, i, v.get<bool>() ? 1 : 0);
                    break;
                case DBValue::value_t::number_integer:
                    rc = sqlite3_bind_int64(s, i, v.get<std::int64_t>());
                    break;
                case DBValue::value_t::number_unsigned: {
                    auto u = v.get<std::uint64_t>();
                    // SQLite integers are signed 64-bit: 9223372036854775807 still binds as an
                    // integer, while 9223372036854775808 binds as its decimal digits in text. The
                    // digits are a local string, so SQLite must copy them.
                    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                        rc = sqlite3_bind_int64(s, i, static_cast<std::int64_t>(u));
                    } else {
                        std::string digits = std::to_string(u);
                        rc = sqlite3_bind_text64(s, i, digits.data(), digits.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                    }
                    break;
                }
                case DBValue::value_t::number_float:
                    // SQLite turns a NaN bound here into NULL.
                    rc = sqlite3_bind_double(s, i, v.get<double>());
                    break;
                case DBValue::value_t::string: {
                    const auto& t = v.get_ref<const std::string&>();
                    // The parameters outlive the statement's run.
                    rc = sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
                    break;
                }
                case DBValue::value_t::binary: {
                    const auto& b = v.get_binary();
                    rc = sqlite3_bind_blob64(s, i, b.data(), b.size(), SQLITE_STATIC);
                    break;
                }
                default: {
                    // Arrays and objects are stored as JSON text, copied by SQLite because this
                    // string ends with the case.
                    std::string text = compact_json_text(v);
                    rc = sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                }
            }
            if (rc != SQLITE_OK) return database_error(db_);
        }
        return {};
    }

    // The column names of the current row, reusing `known` when they match.
    static std::shared_ptr<const Columns> column_names(sqlite3_stmt* s, std::shared_ptr<const Columns>* known) {
        const int n = sqlite3_column_count(s);
        auto name_at = [s](int i) {
            const char* name = sqlite3_column_name(s, i);
            return std::string_view(name ? name : "");
        };
        // If a table grows from two columns to three, a cached "SELECT *" fails the size test and
        // gets a new list; rows from earlier runs keep the old one.
        if (known && *known && (*known)->size() == static_cast<std::size_t>(n)) {
            bool same = true;
            for (int i = 0; i < n && same; ++i) same = (**known)[static_cast<std::size_t>(i)] == name_at(i);
            if (same) return *known;
        }
        Columns names;
        names.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) names.emplace_back(name_at(i));
        auto made = std::make_shared<const Columns>(std::move(names));
        if (known) *known = made;
        return made;
    }

    Outcome<void> step(sqlite3_stmt* s, const DBParams& params, Mode mode, Collected& out,
                       std::shared_ptr<const Columns>* known_columns = nullptr) {
        // SQLite reports the highest parameter index, not the number of markers: "?1, ?3" needs
        // three values, and "?1, ?1" needs one.
        auto count = check_count(static_cast<std::size_t>(sqlite3_bind_parameter_count(s)), params.size());
        if (!count) return count;
        // Runs on each way out, failures included. A cached statement left unreset would refuse
        // new bindings and could hold its lock, and uncleared bindings would keep pointers to
        // strings and blobs of parameters that are gone.
        struct Reset {
            sqlite3_stmt* s;
            ~Reset() {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } reset{s};
        if (auto b = bind(s, params); !b) return b;
        // The running total also counts rows changed by triggers, while sqlite3_changes64 does
        // not: an UPDATE of 3 rows whose trigger writes 5 others moves the total by 8 and adds 3
        // to the result.
        const sqlite3_int64 before = mode == Mode::Execute ? sqlite3_total_changes64(db_) : 0;
        std::shared_ptr<const Columns> columns;
        for (;;) {
            int rc = sqlite3_step(s);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return database_error(db_);
            // Rows of a RETURNING clause, for example, are passed over, but the statement is still
            // stepped to its end.
            if (mode == Mode::Execute) continue;
            const int n = sqlite3_column_count(s);
            // Read after the first step, since that step may re-prepare the statement after a
            // schema change and alter the names. A run without rows leaves the known names alone.
            if (!columns) columns = column_names(s, known_columns);
            ZELKDBRow::Values values;
            values.reserve(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) values.push_back(SQLiteDatabase::value_to_json(s, i));
            out.rows.emplace_back(columns, std::move(values));
            if (mode == Mode::QueryOne) break;
        }
        // sqlite3_changes64 reports the last INSERT, UPDATE or DELETE that
        // completed, which may be an earlier statement's: count it only when
        // this one changed something.
        if (mode == Mode::Execute && sqlite3_total_changes64(db_) != before)
            out.changes += static_cast<std::uint64_t>(sqlite3_changes64(db_));
        return {};
    }

    sqlite3* db_;
    // Statements belong to the handle that prepared them, so this cache cannot be shared between
    // connections.
    sql::LruCache<Prepared> cache_{kStatementCacheSize};
};

struct SqliteEngine {
    static constexpr std::string_view name = "SQLite";
    static constexpr DatabaseType type = DatabaseType::SQLite;
    using Conn = SqliteConnection;
};

using Driver = sql::SqlDriver<SqliteEngine>;

Result<std::shared_ptr<ZELKDatabase>> connect(Target target, const ZELKDatabaseConfig& config,
                                              const SqliteOptions& options, std::shared_ptr<void> keep) {
    // Copied out because the pool may open further connections after the caller's options are
    // gone.
    auto busy = options.busy_timeout;
    // The pool's deadline is not used: opening is local, and waits on locks are bounded by the
    // busy timeout.
    auto pool = Driver::Pool::create(options.pool, [target = std::move(target), busy](Driver::Pool::Deadline) {
        return SqliteConnection::open(target, busy);
    });
    // The first connection is opened now and kept idle: a database that
    // cannot be opened fails here, not at the first statement.
    auto first = pool->acquire();
    if (!first) return Unexpected(ZELKError::other("Failed to connect to SQLite database: " + first.error()));
    return std::make_shared<Driver>(config, std::move(pool), std::move(keep));
}

}  // namespace

Result<std::shared_ptr<ZELKDatabase>> SQLiteDatabase::create(std::string_view url, const ZELKDatabaseConfig& config,
                                                             const SqliteOptions& options) {
    constexpr std::string_view kScheme = "sqlite:";
    if (!url.starts_with(kScheme))
        return Unexpected(ZELKError::other(
            "Failed to connect to SQLite database: error with configuration: the URL does not begin with \"sqlite:\""));
    // Everything after the scheme is the name, slashes included: "sqlite:data/app.db" opens
    // "data/app.db".
    std::string_view database = url.substr(kScheme.size());
    // Handed to SQLite as it is, ":memory:" would give each pooled connection a separate empty
    // database.
    if (database == ":memory:") {
        // An in-memory database of the driver's own, for all its connections.
        std::string name = new_memory_name();
        // Pinned before the pool opens anything, and before the name is moved into the target.
        auto pin = pin_memory(name);
        return connect(Target{std::move(name), true}, config, options, std::move(pin));
    }
    return connect(Target{std::string(database), false}, config, options, nullptr);
}

Result<std::shared_ptr<ZELKDatabase>> SQLiteDatabase::create_in_memory(const std::string& name,
                                                                       const ZELKDatabaseConfig& config,
                                                                       const SqliteOptions& options) {
    // Takes no pin: the data lasts only while some connection to the name is open, so a caller who
    // needs it longer holds one from pin_memory. Drivers given the same name share one database.
    return connect(Target{name, true}, config, options, nullptr);
}

// A random part keeps databases created separately in one process from sharing data.
std::string SQLiteDatabase::new_memory_name() { return "zelk-" + uuid_v4(); }

std::shared_ptr<void> SQLiteDatabase::pin_memory(const std::string& name) {
    auto conn = SqliteConnection::open(Target{name, true}, std::chrono::milliseconds(0));
    // A null pin is not reported here; in create, the pool's own first connection then has to
    // succeed for the driver to be made.
    if (!conn) return nullptr;
    // The shared_ptr remembers the real type, so releasing it as void still closes the connection.
    return std::shared_ptr<SqliteConnection>(std::move(*conn));
}

std::optional<DBValue> SQLiteDatabase::value_to_json(sqlite3_stmt* row, int index) {
    // Chosen by the type of the stored value, not the column's declared type, so one column may
    // give different kinds from row to row.
    switch (sqlite3_column_type(row, index)) {
        case SQLITE_INTEGER:
            return db_int(sqlite3_column_int64(row, index));
        case SQLITE_FLOAT: {
            double d = sqlite3_column_double(row, index);
            // JSON has no infinity, so a stored 9e999 becomes a JSON null, which stays distinct
            // from the empty optional of an SQL NULL.
            if (!std::isfinite(d)) return DBValue(nullptr);
            return DBValue(d);
        }
        case SQLITE_TEXT: {
            // The text is fetched before its length, because the fetch may convert it to UTF-8 and
            // change the byte count.
            const auto* p = sqlite3_column_text(row, index);
            auto n = static_cast<std::size_t>(sqlite3_column_bytes(row, index));
            return db_text_or_bytes(std::string_view(reinterpret_cast<const char*>(p), p ? n : 0));
        }
        case SQLITE_BLOB: {
            // SQLite returns a null pointer for an empty blob, which becomes zero bytes rather
            // than an absent value.
            const void* p = sqlite3_column_blob(row, index);
            auto n = static_cast<std::size_t>(sqlite3_column_bytes(row, index));
            return db_bytes(p, p ? n : 0);
        }
        default:
            return std::nullopt;
    }
}

}  // namespace zelk
