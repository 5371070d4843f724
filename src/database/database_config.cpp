/*
 * Builds configurations and renders them as text. The server factories lay environment values over
 * a common set of fixed pool settings, while the SQLite one starts from the same settings and
 * names an in-memory database. The environment is read only while a factory runs, so a finished
 * configuration does not follow later changes to it.
 */
#include "database/database_config.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "core/debug_quote.hpp"
#include "core/number_parse.hpp"
#include "core/text.hpp"

namespace zelk {

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    // The null test must come first, since the UTF-8 check reads the text.
    if (v == nullptr || !text::is_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::uint16_t env_port(std::uint16_t fallback) {
    auto v = env_text("ZELK_DB_PORT");
    if (!v) return fallback;
    auto n = parse_u64(*v);
    // The range is checked before the narrowing cast: 65536 would otherwise wrap to port 0. Port 0
    // itself passes.
    if (!n || *n > 65535) return fallback;
    return static_cast<std::uint16_t>(*n);
}

// The fields every factory fixes, whatever the environment says.
ZELKDatabaseConfig fixed(DatabaseType type, std::uint32_t min_idle, SslMode ssl) {
    ZELKDatabaseConfig c;
    c.database_type = type;
    c.max_connections = 10;
    c.min_idle_connections = min_idle;
    c.connection_timeout_secs = 30;
    c.idle_timeout_secs = 600;
    c.max_lifetime_secs = 3600;
    c.ssl_mode = ssl;
    c.statement_cache_size = 100;
    return c;
}

ZELKDatabaseConfig server(DatabaseType type, std::uint16_t default_port) {
    ZELKDatabaseConfig c = fixed(type, 2, SslMode::Prefer);
    // `value_or` steps in only for an absent variable, so one set to empty text yields an empty
    // host, not the default.
    c.host = env_text("ZELK_DB_HOST").value_or(std::string(ZELKDatabaseConfig::kDefaultHost));
    c.port = env_port(default_port);
    c.database = env_text("ZELK_DB_NAME").value_or("zelk");
    c.username = env_text("ZELK_DB_USER").value_or("zelk");
    c.password = env_text("ZELK_DB_PASSWORD").value_or("");
    return c;
}

}  // namespace

std::string_view database_type_name(DatabaseType t) noexcept {
    switch (t) {
        case DatabaseType::Postgres: return "Postgres";
        case DatabaseType::MySQL: return "MySQL";
        case DatabaseType::SQLite: return "SQLite";
        case DatabaseType::MongoDB: return "MongoDB";
        case DatabaseType::Redis: return "Redis";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "?";
}

std::string_view ssl_mode_name(SslMode m) noexcept {
    switch (m) {
        case SslMode::Disable: return "Disable";
        case SslMode::Prefer: return "Prefer";
        case SslMode::Require: return "Require";
    }
    return "?";
}

ZELKDatabaseConfig ZELKDatabaseConfig::postgres() { return server(DatabaseType::Postgres, 5432); }

ZELKDatabaseConfig ZELKDatabaseConfig::mysql() { return server(DatabaseType::MySQL, 3306); }

ZELKDatabaseConfig ZELKDatabaseConfig::create_sqlite() {
    ZELKDatabaseConfig c = fixed(DatabaseType::SQLite, 1, SslMode::Disable);
    // ZELKDatabasePool compares against this exact text to give its connections one shared
    // in-memory database; any other text is opened as a file name. Host, port and login keep their
    // empty defaults.
    c.database = ":memory:";
    return c;
}

std::string ZELKDatabaseConfig::connection_string() const {
    switch (database_type) {
        case DatabaseType::Postgres:
            return fmt::format("postgresql://{}:{}@{}:{}/{}", username, password, host, port, database);
        case DatabaseType::MySQL:
            return fmt::format("mysql://{}:{}@{}:{}/{}", username, password, host, port, database);
        case DatabaseType::SQLite:
            return database;
        case DatabaseType::MongoDB:
            return fmt::format("mongodb://{}:{}@{}:{}/{}", username, password, host, port, database);
        case DatabaseType::Redis:
            // Unlike the other server URLs, this one leaves out the database field.
            return fmt::format("redis://{}:{}@{}:{}", username, password, host, port);
    }
    return {};
}

std::string ZELKDatabaseConfig::debug() const {
    // Doubled braces print as single ones. The mask is part of the format text and the password is
    // not an argument, so a new field needs its placeholder and its argument added at the same
    // position.
    return fmt::format(
        "ZELKDatabaseConfig {{ database_type: {}, host: {}, port: {}, database: {}, username: {}, password: \"****\", "
        "max_connections: {}, min_idle_connections: {}, connection_timeout_secs: {}, idle_timeout_secs: {}, "
        "max_lifetime_secs: {}, ssl_mode: {}, statement_cache_size: {} }}",
        database_type_name(database_type), debug_quoted(host), port, debug_quoted(database), debug_quoted(username),
        max_connections, min_idle_connections, connection_timeout_secs, idle_timeout_secs, max_lifetime_secs,
        ssl_mode_name(ssl_mode), statement_cache_size);
}

}  // namespace zelk
