// The database configuration: which engine, where, who logs in, and the
// pool-related settings. A plain value; every holder keeps its own copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk {

enum class DatabaseType : std::uint8_t { Postgres = 0, MySQL = 1, SQLite = 2, MongoDB = 3, Redis = 4 };

enum class SslMode : std::uint8_t { Disable = 0, Prefer = 1, Require = 2 };

std::string_view database_type_name(DatabaseType t) noexcept;
std::string_view ssl_mode_name(SslMode m) noexcept;

struct ZELKDatabaseConfig {
    DatabaseType database_type = DatabaseType::Postgres;
    std::string host;
    std::uint16_t port = 0;
    std::string database;
    std::string username;
    std::string password;
    std::uint32_t max_connections = 0;
    std::uint32_t min_idle_connections = 0;
    std::uint64_t connection_timeout_secs = 0;
    std::uint64_t idle_timeout_secs = 0;
    std::uint64_t max_lifetime_secs = 0;
    SslMode ssl_mode = SslMode::Disable;
    std::uint32_t statement_cache_size = 0;

    // The host the server factories use when ZELK_DB_HOST is absent.
    static constexpr std::string_view kDefaultHost = "localhost";

    // Server configurations from defaults that ZELK_DB_HOST, _PORT, _NAME,
    // _USER and _PASSWORD override, read at every call. A variable that is
    // unset or not UTF-8 counts as absent; one that is set is taken as it is,
    // also when empty. The port is an optional "+" and digits, at most 65535;
    // anything else gives the factory's default port.
    static ZELKDatabaseConfig postgres();
    static ZELKDatabaseConfig mysql();
    // An in-memory SQLite configuration; reads nothing.
    static ZELKDatabaseConfig create_sqlite();

    // The engine's URL with the fields inserted unescaped (the SQLite URL is
    // the database text). It holds the password in clear: no driver connects
    // with it and nothing logs or shows it.
    std::string connection_string() const;

    // Every field, the password shown as "****".
    std::string debug() const;
};

}  // namespace zelk
