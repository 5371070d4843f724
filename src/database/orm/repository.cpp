/*
 * Checks a table name once, builds the statement texts from it, and then runs one of them per
 * call. The path starts at create, which lets only a checked name reach the private constructor;
 * after that the texts stay fixed. Each operation gets a database handle from the pool and passes
 * a failure from there, or from the statement, to the caller unchanged.
 */
#include "database/orm/repository.hpp"

#include <fmt/format.h>

#include "core/debug_quote.hpp"

namespace zelk {

namespace {

// The explicit ASCII ranges make the answer independent of the locale, and the bytes of a
// non-ASCII UTF-8 character fail them.
bool is_identifier(std::string_view s) noexcept {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

DBParams id_param(std::string_view id) { return DBParams{DBValue(std::string(id))}; }

}  // namespace

// Splits at the first dot only, so "a.b.c" fails on its second half "b.c", and ".t" or "t." fails
// on an empty half.
bool ZELKPyORMRepository::is_table_name(std::string_view name) noexcept {
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return is_identifier(name);
    return is_identifier(name.substr(0, dot)) && is_identifier(name.substr(dot + 1));
}

Result<ZELKPyORMRepository> ZELKPyORMRepository::create(const ZELKDatabasePool& pool, std::string table_name) {
    // This check has to come before construction: the name goes into the SQL unquoted, since a
    // parameter marker cannot stand for a table name.
    if (!is_table_name(table_name))
        return Unexpected(ZELKError::invalid_input(fmt::format(
            "table name {} is not an identifier or schema.identifier (ASCII letters, digits and underscores, "
            "not beginning with a digit)",
            debug_quoted(table_name))));
    return ZELKPyORMRepository(pool, std::move(table_name));
}

ZELKPyORMRepository::ZELKPyORMRepository(const ZELKDatabasePool& pool, std::string table_name)
    : pool_(pool.clone()), table_name_(std::move(table_name)) {
    const char* marker = pool_.config().database_type == DatabaseType::Postgres ? "$1" : "?";
    find_all_sql_ = fmt::format("SELECT * FROM {}", table_name_);
    find_by_id_sql_ = fmt::format("SELECT * FROM {} WHERE id = {}", table_name_, marker);
    // count() reads its column by the alias "total", so the two must change together.
    count_sql_ = fmt::format("SELECT COUNT(*) as total FROM {}", table_name_);
    delete_sql_ = fmt::format("DELETE FROM {} WHERE id = {}", table_name_, marker);
    exists_sql_ = fmt::format("SELECT 1 FROM {} WHERE id = {} LIMIT 1", table_name_, marker);
}

Result<ZELKDBResult> ZELKPyORMRepository::find_all() const {
    auto db = pool_.get();
    if (!db) return Unexpected(std::move(db.error()));
    return db->query(find_all_sql_);
}

Result<std::optional<ZELKDBRow>> ZELKPyORMRepository::find_by_id(std::string_view id) const {
    auto db = pool_.get();
    if (!db) return Unexpected(std::move(db.error()));
    auto r = db->query_with_params(find_by_id_sql_, id_param(id));
    if (!r) return Unexpected(std::move(r.error()));
    // No match is a success holding an empty optional, not an error; if several rows share the id,
    // the first is returned.
    if (r->row_count() == 0) return std::optional<ZELKDBRow>();
    auto rows = std::move(*r).into_iter();
    return std::optional<ZELKDBRow>(std::move(rows.front()));
}

Result<std::int64_t> ZELKPyORMRepository::count() const {
    auto db = pool_.get();
    if (!db) return Unexpected(std::move(db.error()));
    auto row = db->query_one(count_sql_);
    if (!row) return Unexpected(std::move(row.error()));
    if (!*row) return 0;
    return (*row)->get<std::int64_t>("total").value_or(0);
}

Result<void> ZELKPyORMRepository::remove(std::string_view id) const {
    auto db = pool_.get();
    if (!db) return Unexpected(std::move(db.error()));
    // Deleting an id that has no row also succeeds, because the result is checked only for
    // failure.
    auto r = db->execute_with_params(delete_sql_, id_param(id));
    if (!r) return Unexpected(std::move(r.error()));
    return {};
}

Result<bool> ZELKPyORMRepository::exists(std::string_view id) const {
    auto db = pool_.get();
    if (!db) return Unexpected(std::move(db.error()));
    auto r = db->query_with_params(exists_sql_, id_param(id));
    if (!r) return Unexpected(std::move(r.error()));
    return r->row_count() != 0;
}

}  // namespace zelk
