// The SQLite driver. Each driver owns a pool of up to 10 connections to one
// database; statements are prepared once per connection and kept in an LRU
// of 100.
//
// The text after "sqlite:" is a plain file name (never a URI) of a database
// that must exist: a missing file is not created, and a file that is not a
// database fails at once. "sqlite::memory:" gives the driver an in-memory
// database of its own, shared by its connections and kept while the driver
// lives. Busy timeout 5 s; extensions can never be loaded; the file's
// journal mode is left as it is.
//
// Parameters bind as their values: a string as TEXT, an integer as INTEGER
// (above INT64_MAX as the TEXT of its digits), a float as REAL, a boolean as
// 1/0, null as NULL, an array or object as the TEXT of its compact JSON.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "database/conn_pool.hpp"
#include "database/database.hpp"

struct sqlite3_stmt;

namespace zelk {

struct SqliteOptions {
    std::chrono::milliseconds busy_timeout{5000};
    sql::PoolOptions pool;
};

class SQLiteDatabase {
public:
    SQLiteDatabase() = delete;

    // From a URL "sqlite:<database>". Failure: Other "Failed to connect to
    // SQLite database: <cause>".
    static Result<std::shared_ptr<ZELKDatabase>> create(std::string_view url, const ZELKDatabaseConfig& config,
                                                        const SqliteOptions& options = {});

    // Over a named in-memory database (memdb), shared by every connection of
    // the process that names it; it lasts while one of them is open.
    static Result<std::shared_ptr<ZELKDatabase>> create_in_memory(const std::string& name,
                                                                  const ZELKDatabaseConfig& config,
                                                                  const SqliteOptions& options = {});
    // A name no other in-memory database of the process has.
    static std::string new_memory_name();
    // Keeps the named in-memory database alive while the handle is held;
    // empty when it cannot be opened.
    static std::shared_ptr<void> pin_memory(const std::string& name);

    // A column of the current row: INTEGER an integer, REAL a number
    // (infinity null), TEXT a string (bytes that are not UTF-8 an array of
    // byte values), BLOB an array of byte values, NULL absent.
    static std::optional<DBValue> value_to_json(sqlite3_stmt* row, int index);
};

}  // namespace zelk
