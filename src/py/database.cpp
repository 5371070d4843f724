// The database area's Python classes: configuration with its two
// enumerations, rows and results here; the pool, the repository and the
// vocabulary in database_pool.cpp, database_repository.cpp, database_orm.cpp.
//
// DatabaseType and SslMode are registered in no module; they are reached as
// class attributes of ZELKDatabaseConfig (ZELKDatabaseConfig.SslMode.Require),
// without which the constructor, which needs an SslMode, could not be called.
#include "py/database.hpp"

#include "core/json_compact.hpp"
#include "py/database_parts.hpp"

namespace zelk::py {

namespace {

using Config = ZELKDatabaseConfig;

// The parameter order is fixed in three places: this signature, the braces below and the name list
// given to init in create_config_class. Many neighbours share a type, so exchanging, say, username
// and password in just one of them still compiles and silently swaps the values.
Config make_config(DatabaseType database_type, std::string& host, std::uint16_t port, std::string& database,
                   std::string& username, std::string& password, std::uint32_t max_connections,
                   std::uint32_t min_idle_connections, std::uint64_t connection_timeout_secs,
                   std::uint64_t idle_timeout_secs, std::uint64_t max_lifetime_secs, SslMode ssl_mode,
                   std::uint32_t statement_cache_size) {
    // Filled by position, so this order has to follow that of ZELKDatabaseConfig. The strings are
    // moved out of the converted arguments.
    return Config{database_type,           std::move(host),   port,
                  std::move(database),     std::move(username), std::move(password),
                  max_connections,         min_idle_connections, connection_timeout_secs,
                  idle_timeout_secs,       max_lifetime_secs,  ssl_mode,
                  statement_cache_size};
}
Config create_postgres() { return Config::postgres(); }
Config create_mysql() { return Config::mysql(); }
Config create_sqlite() { return Config::create_sqlite(); }

// One template serves as the getter of every bound field. V must be exactly the member's type,
// because it is also part of the member pointer's type: naming std::uint32_t for port, a
// std::uint16_t, does not compile. The value is returned as a copy.
template <class V, V Config::*Field>
V get_field(const Config& c) {
    return c.*Field;
}
// Takes the new value by copy and moves it in, so a string's buffer is handed over instead of
// being copied again.
template <class V, V Config::*Field>
void set_field(Config& c, V v) {
    c.*Field = std::move(v);
}

// Rows and results
ZELKDBRow make_row() { return ZELKDBRow(); }

// Walks the column names and values side by side. An empty value stays an empty optional, which
// Python sees as None; others become text through compact_json_text, so numbers arrive as strings
// too. The result is an unordered map, so column order is lost; get_column_names keeps it.
std::unordered_map<std::string, std::optional<std::string>> row_to_dict(const ZELKDBRow& r) {
    std::unordered_map<std::string, std::optional<std::string>> out;
    const auto& cols = r.columns();
    const auto& vals = r.values();
    // The bound comes from the names alone, so a row must hold at least as many values as columns.
    for (std::size_t i = 0; i < cols.size(); ++i) {
        std::optional<std::string> text;
        if (vals[i]) text = compact_json_text(*vals[i]);
        // When a column name repeats, as after a join, the last one wins: columns id, name, id
        // with values 1, empty, 2 give "2" for id and None for name, two entries from three
        // columns.
        out.insert_or_assign(cols[i], std::move(text));
    }
    return out;
}
std::uint64_t row_length(const ZELKDBRow& r) { return r.size(); }
bool row_is_empty(const ZELKDBRow& r) { return r.empty(); }
bool row_has_column(const ZELKDBRow& r, std::string_view name) { return r.find(name).has_value(); }
std::vector<std::string> row_column_names(const ZELKDBRow& r) { return r.columns(); }
// Unlike row_to_dict, this asks the row for a string directly instead of rendering the value as
// JSON text, so the two can differ for the same column.
std::optional<std::string> row_string_value(const ZELKDBRow& r, std::string_view name) {
    return r.get<std::string>(name);
}

ZELKDBResult make_result() { return ZELKDBResult(); }
// Copies the whole row vector on each call. Changing the returned list leaves the result
// untouched, and for a large result get_row_count is the cheaper way to learn the size.
std::vector<ZELKDBRow> result_rows(const ZELKDBResult& r) { return r.rows(); }
std::uint64_t result_row_count(const ZELKDBResult& r) { return r.row_count(); }
// Looks at returned rows only. A statement that changed three rows and returned none counts as
// empty, while get_affected_rows gives 3.
bool result_is_empty(const ZELKDBResult& r) { return r.row_count() == 0; }
std::uint64_t result_affected(const ZELKDBResult& r) { return r.affected_rows(); }
// Optional, so a result without an insert id gives None and is not confused with an id of 0.
std::optional<std::int64_t> result_last_insert_id(const ZELKDBResult& r) { return r.last_insert_id(); }

// Makes a getter and setter pair from one field name: port becomes get_port and set_port, and the
// setter's Python argument is also called port. Renaming a member therefore changes the Python
// interface. T has to match the member's type exactly.
#define ZELK_DB_FIELD(T, field)                                                                              \
    .method<"get_" #field, &get_field<T, &Config::field>>("get_" #field "($self)\n--\n\nThe " #field ".")    \
        .method<"set_" #field, &set_field<T, &Config::field>, #field>("set_" #field "($self, " #field        \
                                                                       ")\n--\n\nReplaces the " #field ".")

// Builds both enumerations first, since they are attached to the configuration class at the end.
// database_type is bound by hand because its setter's argument is called _database_type, which the
// macro would not produce. The three time settings, ssl_mode and statement_cache_size have no
// accessors here, so Python can choose them only in the constructor.
PyTypeObject* create_config_class() {
    EnumBuilder<DatabaseType> type_b("DatabaseType", {{DatabaseType::Postgres, "Postgres"},
                                                      {DatabaseType::MySQL, "MySQL"},
                                                      {DatabaseType::SQLite, "SQLite"},
                                                      {DatabaseType::MongoDB, "MongoDB"},
                                                      {DatabaseType::Redis, "Redis"}});
    type_b.cls().doc("The database engine: Postgres, MySQL, SQLite, MongoDB, Redis.");
    PyTypeObject* type_t = type_b.create();
    // Each class is checked as soon as it is made, so a failure returns null at once and the later
    // steps never receive a null type.
    if (!type_t) return nullptr;
    EnumBuilder<SslMode> ssl_b("SslMode", {{SslMode::Disable, "Disable"},
                                           {SslMode::Prefer, "Prefer"},
                                           {SslMode::Require, "Require"}});
    ssl_b.cls().doc("The TLS setting of a connection: Disable, Prefer, Require.");
    PyTypeObject* ssl_t = ssl_b.create();
    if (!ssl_t) return nullptr;

    PyTypeObject* config_t =
        ClassBuilder<Config>("ZELKDatabaseConfig")
            .doc("ZELKDatabaseConfig(database_type, host, port, database, username, password, max_connections, "
                 "min_idle_connections, connection_timeout_secs, idle_timeout_secs, max_lifetime_secs, ssl_mode, "
                 "statement_cache_size)\n--\n\n"
                 "Which database engine to use, where the server is, who logs in, and the pool settings.")
            .init<&make_config, "database_type", "host", "port", "database", "username", "password",
                  "max_connections", "min_idle_connections", "connection_timeout_secs", "idle_timeout_secs",
                  "max_lifetime_secs", "ssl_mode", "statement_cache_size">()
            .static_method<"create_postgres", &create_postgres>(
                "create_postgres()\n--\n\nA PostgreSQL configuration: defaults that the ZELK_DB_HOST, "
                "ZELK_DB_PORT, ZELK_DB_NAME, ZELK_DB_USER and ZELK_DB_PASSWORD variables override.")
            .static_method<"create_mysql", &create_mysql>(
                "create_mysql()\n--\n\nA MySQL configuration, from the same defaults and variables.")
            .static_method<"create_sqlite", &create_sqlite>(
                "create_sqlite()\n--\n\nAn in-memory SQLite configuration.")
            .method<"get_database_type", &get_field<DatabaseType, &Config::database_type>>(
                "get_database_type($self)\n--\n\nThe database engine.")
            .method<"set_database_type", &set_field<DatabaseType, &Config::database_type>, "_database_type">(
                "set_database_type($self, _database_type)\n--\n\nReplaces the database engine.")
            ZELK_DB_FIELD(std::string, host)
            ZELK_DB_FIELD(std::uint16_t, port)
            ZELK_DB_FIELD(std::string, database)
            ZELK_DB_FIELD(std::string, username)
            ZELK_DB_FIELD(std::string, password)
            ZELK_DB_FIELD(std::uint32_t, max_connections)
            ZELK_DB_FIELD(std::uint32_t, min_idle_connections)
            .create();
    if (!config_t) return nullptr;
    // The attributes can be set only once the configuration class exists. If either assignment
    // fails, the function reports failure as a whole, even though the class itself was made.
    if (!set_class_attr(config_t, "DatabaseType", reinterpret_cast<PyObject*>(type_t)) ||
        !set_class_attr(config_t, "SslMode", reinterpret_cast<PyObject*>(ssl_t)))
        return nullptr;
    return config_t;
}

#undef ZELK_DB_FIELD

// No method here adds columns, so a row constructed from Python stays as it was default-built;
// rows with data come from C++ code.
PyTypeObject* create_row_class() {
    return ClassBuilder<ZELKDBRow>("ZELKDBRow")
        .doc("ZELKDBRow()\n--\n\n")
        .init<&make_row>()
        .method<"to_dict", &row_to_dict>("to_dict($self)\n--\n\n")
        .method<"get_length", &row_length>("get_length($self)\n--\n\n")
        .method<"is_empty_row", &row_is_empty>("is_empty_row($self)\n--\n\n")
        .method<"check_has_column", &row_has_column, "name">("check_has_column($self, name)\n--\n\n")
        .method<"get_column_names", &row_column_names>("get_column_names($self)\n--\n\n")
        .method<"get_string_value", &row_string_value, "name">("get_string_value($self, name)\n--\n\n")
        .create();
}

// get_length and get_row_count are bound to the same function and always agree. Like a row, a
// result offers Python no method that changes it.
PyTypeObject* create_result_class() {
    return ClassBuilder<ZELKDBResult>("ZELKDBResult")
        .doc("ZELKDBResult()\n--\n\n")
        .init<&make_result>()
        .method<"to_rows", &result_rows>("to_rows($self)\n--\n\n")
        .method<"get_length", &result_row_count>("get_length($self)\n--\n\n")
        .method<"get_row_count", &result_row_count>("get_row_count($self)\n--\n\n")
        .method<"is_empty_result", &result_is_empty>("is_empty_result($self)\n--\n\n")
        .method<"get_affected_rows", &result_affected>("get_affected_rows($self)\n--\n\n")
        .method<"get_last_insert_id", &result_last_insert_id>("get_last_insert_id($self)\n--\n\n")
        .create();
}

}  // namespace

bool bind_database(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKDatabaseConfig", &create_config_class},
        {"ZELKDBRow", &create_row_class},
        {"ZELKDBResult", &create_result_class},
    };
    static PyTypeObject* made[std::size(kMakers)] = {};
    // The order is part of the behaviour: && runs left to right and stops at the first failure, so
    // the pool, repository and vocabulary classes are registered only after the three above.
    // Classes added before a failure are not taken back here.
    return add_classes(registry, kMakers, made) && bind_database_pool(registry) && bind_database_repository(registry) &&
           bind_database_orm(registry);
}

}  // namespace zelk::py
