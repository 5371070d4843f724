// The PostgreSQL driver, on libpq. Each driver owns a pool of up to 10
// server connections, opened from the configuration's fields (host, port,
// dbname, user, password, sslmode from ssl_mode, client_encoding UTF8); the
// database name is only a name, never a connection string.
//
// Every statement runs as a named prepared statement, prepared once per
// connection (an LRU of 100 keyed by the text and the parameter types sent),
// so a text holds exactly one statement and markers are $1, $2, ... A
// cached statement the server refuses because a table under it changed the
// shape of its result (ALTER TABLE by anyone) is dropped and prepared again:
// outside a transaction the call is repeated once and succeeds, inside one
// it fails, as the refusal has aborted the transaction. One the server no
// longer knows (DISCARD ALL) is dropped, and the next call prepares it.
//
// Parameters bind as their values: a string as text of no declared type (the
// server infers it from the context), an integer as int8 (above INT64_MAX as
// numeric), a float as float8, a boolean as bool, null as SQL NULL, an array
// or object as jsonb. Column values: integers of every width as integers,
// floats as numbers (NaN and the infinities null), bool as a boolean, bytea
// as an array of bytes, text types as strings, every other type as the text
// the server writes for it; SQL NULL absent.
#pragma once

#include <memory>
#include <optional>

#include "core/error.hpp"
#include "database/backends/server_connect.hpp"
#include "database/database.hpp"

namespace zelk {

class PostgresDatabase {
public:
    PostgresDatabase() = delete;

    // Opens one connection at once, by `by` (the acquire timeout from now
    // when not given), and keeps it idle. Failure: Other
    // "Failed to connect to PostgreSQL: <cause>".
    static Result<std::shared_ptr<ZELKDatabase>> create(const ZELKDatabaseConfig& config,
                                                        const sql::ServerOptions& options = {},
                                                        std::optional<sql::Deadline> by = std::nullopt);
};

}  // namespace zelk
