#include "database/db_result.hpp"

namespace zelk {

namespace {

const std::shared_ptr<const ZELKDBResult::Rows>& no_rows() {
    static const auto empty = std::make_shared<const ZELKDBResult::Rows>();
    return empty;
}

}  // namespace

ZELKDBResult::ZELKDBResult() : rows_(no_rows()) {}

ZELKDBResult::ZELKDBResult(Rows rows, std::uint64_t affected_rows, std::optional<std::int64_t> last_insert_id)
    : row_count_(rows.size()), affected_rows_(affected_rows), last_insert_id_(last_insert_id) {
    rows_ = std::make_shared<const Rows>(std::move(rows));
}

ZELKDBResult::Rows ZELKDBResult::into_iter() && {
    auto rows = std::move(rows_);
    rows_ = no_rows();
    row_count_ = 0;
    if (rows.use_count() == 1) {
        // The list was made non-const by the constructor; only the handle
        // type is const, to keep shared readers from changing it.
        return std::move(const_cast<Rows&>(*rows));
    }
    return *rows;
}

}  // namespace zelk
