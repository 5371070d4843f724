// Five fixed statements on one table of a pooled database: every row, one
// row by id, the row count, delete by id, and whether an id exists. Each
// operation takes a connection from the pool for its one statement.
//
// The table name is one identifier ([A-Za-z_][A-Za-z0-9_]*) or two joined by
// a dot, written into the statements as it is; the id is always bound as a
// value (a JSON string), with the marker of the pool's engine ("$1" on
// PostgreSQL, "?" elsewhere).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "database/database_pool.hpp"

namespace zelk {

class ZELKPyORMRepository {
public:
    // InvalidInput for a name that is not an identifier or schema.identifier.
    static Result<ZELKPyORMRepository> create(const ZELKDatabasePool& pool, std::string table_name);
    static bool is_table_name(std::string_view name) noexcept;

    Result<ZELKDBResult> find_all() const;
    Result<std::optional<ZELKDBRow>> find_by_id(std::string_view id) const;
    // The "total" column read as a signed 64-bit integer; 0 without one.
    Result<std::int64_t> count() const;
    // The number of deleted rows is not reported.
    Result<void> remove(std::string_view id) const;
    Result<bool> exists(std::string_view id) const;

    const std::string& table_name() const noexcept { return table_name_; }
    const ZELKDatabasePool& pool() const noexcept { return pool_; }

private:
    ZELKPyORMRepository(const ZELKDatabasePool& pool, std::string table_name);

    // Copies share the pool's state; `get` changes only that shared state.
    mutable ZELKDatabasePool pool_;
    std::string table_name_;
    std::string find_all_sql_;
    std::string find_by_id_sql_;
    std::string count_sql_;
    std::string delete_sql_;
    std::string exists_sql_;
};

}  // namespace zelk
