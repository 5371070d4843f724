// One row of a query: the result's column names in order and one optional
// value per column (absent: SQL NULL or a value no conversion covers, which
// differs from a JSON null). Immutable once built.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/db_value.hpp"

namespace zelk {

class ZELKDBRow {
public:
    using Columns = std::vector<std::string>;
    using Values = std::vector<std::optional<DBValue>>;

    ZELKDBRow();
    // The lists must have equal lengths (a broken invariant throws). Rows of
    // one result share their column list.
    ZELKDBRow(std::shared_ptr<const Columns> columns, Values values);
    ZELKDBRow(Columns columns, Values values);

    const Columns& columns() const noexcept { return *columns_; }
    const std::shared_ptr<const Columns>& shared_columns() const noexcept { return columns_; }
    const Values& values() const noexcept { return values_; }
    std::size_t size() const noexcept { return values_.size(); }
    bool empty() const noexcept { return values_.empty(); }

    // The index of the first column whose name equals `name` with A-Z and
    // a-z folded (same byte length; no other folding).
    std::optional<std::size_t> find(std::string_view name) const noexcept;

    // The first matching column's value read as T (std::int64_t or
    // std::string); absent when no column matches, the entry is absent or
    // the reading fails.
    template <class T>
    std::optional<T> get(std::string_view name) const {
        auto i = find(name);
        if (!i || !values_[*i]) return std::nullopt;
        return DBRead<T>::from(*values_[*i]);
    }

    // Name (matched exactly) to value; of two columns with one name the
    // later one's entry remains.
    std::unordered_map<std::string, std::optional<DBValue>> to_map() const;

private:
    std::shared_ptr<const Columns> columns_;
    Values values_;
};

}  // namespace zelk
