// The engine-neutral way to run SQL, and one open transaction. Operations
// block the calling thread until the database has answered (no runtime of
// their own); every failure is a ZELKError whose text names the engine and
// the operation. Drivers are shared by reference count and safe to use from
// several threads at once, each statement on a connection of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "database/database_config.hpp"
#include "database/db_result.hpp"
#include "database/db_row.hpp"
#include "database/db_value.hpp"

namespace zelk {

class ZELKDatabaseTransaction {
public:
    virtual ~ZELKDatabaseTransaction() = default;

    // A statement on the transaction's connection; the transaction stays open.
    virtual Result<std::uint64_t> execute(std::string_view sql) = 0;
    virtual Result<ZELKDBResult> query(std::string_view sql) = 0;
    // Each ends the transaction whatever its outcome: afterwards every
    // operation fails with "<engine> transaction already closed". `close`
    // is `rollback`.
    virtual Result<void> commit() = 0;
    virtual Result<void> rollback() = 0;
    virtual Result<void> close() = 0;
};

class ZELKDatabase {
public:
    virtual ~ZELKDatabase() = default;

    virtual DatabaseType database_type() const = 0;
    // Rows changed, as the engine counts them.
    virtual Result<std::uint64_t> execute(std::string_view sql) = 0;
    // Every row; row_count = affected_rows = rows, no last_insert_id.
    virtual Result<ZELKDBResult> query(std::string_view sql) = 0;
    // The first row, or none (a success).
    virtual Result<std::optional<ZELKDBRow>> query_one(std::string_view sql) = 0;
    // Runs "SELECT 1": true, or an error; never false.
    virtual Result<bool> ping() = 0;
    // False once closed; touches nothing.
    virtual bool is_connected() const = 0;
    // Refuses new work at once, waits for the connections lent out (an open
    // transaction included) to come back, then closes every connection.
    virtual void close() = 0;
    // execute_with_params / query_with_params once per parameter list, in
    // order; the first error ends the batch and is returned unchanged.
    virtual Result<std::vector<std::uint64_t>> batch_execute(std::string_view sql,
                                                             const std::vector<DBParams>& param_sets);
    virtual Result<std::vector<ZELKDBResult>> batch_query(std::string_view sql,
                                                          const std::vector<DBParams>& param_sets);
    // Parameters bind to the placeholders in order, one value each, as
    // values (never spliced into the text).
    virtual Result<std::uint64_t> execute_with_params(std::string_view sql, const DBParams& params) = 0;
    virtual Result<ZELKDBResult> query_with_params(std::string_view sql, const DBParams& params) = 0;
    // Borrows a connection (waiting up to the acquire timeout) and begins.
    virtual Result<std::unique_ptr<ZELKDatabaseTransaction>> transaction() = 0;

    // The connection pool's own close for connections it drops (stale or
    // surplus): like `close`, but never waits. Idle connections close now;
    // lent ones (a transaction someone holds) close when they come back.
    virtual void close_nowait() = 0;
};

}  // namespace zelk
