/*
 * Builds rows whose column list is non-null and exactly as long as the value list, so the lookups
 * can dereference and index without checks of their own.
 */
#include "database/db_row.hpp"

#include <stdexcept>

#include "core/text.hpp"

namespace zelk {

namespace {

const std::shared_ptr<const ZELKDBRow::Columns>& no_columns() {
    static const auto empty = std::make_shared<const ZELKDBRow::Columns>();
    return empty;
}

}  // namespace

ZELKDBRow::ZELKDBRow() : columns_(no_columns()) {}

// A null list becomes the shared empty one, so null columns with one value still throw: 0 names
// against 1 value.
ZELKDBRow::ZELKDBRow(std::shared_ptr<const Columns> columns, Values values)
    : columns_(columns ? std::move(columns) : no_columns()), values_(std::move(values)) {
    // Compares the members, since the parameters may have been moved from by now.
    if (columns_->size() != values_.size()) throw std::logic_error("row built with unequal column and value counts");
}

ZELKDBRow::ZELKDBRow(Columns columns, Values values)
    : ZELKDBRow(std::make_shared<const Columns>(std::move(columns)), std::move(values)) {}

std::optional<std::size_t> ZELKDBRow::find(std::string_view name) const noexcept {
    const Columns& cols = *columns_;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (text::ascii_iequals(cols[i], name)) return i;
    }
    return std::nullopt;
}

std::unordered_map<std::string, std::optional<DBValue>> ZELKDBRow::to_map() const {
    std::unordered_map<std::string, std::optional<DBValue>> out;
    const Columns& cols = *columns_;
    // values_[i] stays in range because the constructor required equal lengths.
    for (std::size_t i = 0; i < cols.size(); ++i) out.insert_or_assign(cols[i], values_[i]);
    return out;
}

}  // namespace zelk
