// The rows of one query, held once in a shared read-only list, with the row
// count, an affected-rows count and an optional last insert id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "database/db_row.hpp"

namespace zelk {

class ZELKDBResult {
public:
    using Rows = std::vector<ZELKDBRow>;

    ZELKDBResult();
    // `row_count` is the number of rows.
    ZELKDBResult(Rows rows, std::uint64_t affected_rows, std::optional<std::int64_t> last_insert_id);

    const Rows& rows() const noexcept { return *rows_; }
    const std::shared_ptr<const Rows>& shared_rows() const noexcept { return rows_; }
    std::uint64_t row_count() const noexcept { return row_count_; }
    std::uint64_t affected_rows() const noexcept { return affected_rows_; }
    std::optional<std::int64_t> last_insert_id() const noexcept { return last_insert_id_; }

    // The rows by value: moved out when this result holds the only
    // reference to the list, copied otherwise.
    Rows into_iter() &&;

private:
    std::shared_ptr<const Rows> rows_;
    std::uint64_t row_count_ = 0;
    std::uint64_t affected_rows_ = 0;
    std::optional<std::int64_t> last_insert_id_;
};

}  // namespace zelk
