// The MySQL driver, on MariaDB Connector/C (libmariadb). Each driver owns a
// pool of up to 10 server connections opened over TCP (also for the host
// "localhost", which the connector would otherwise read as its Unix socket)
// with the configuration's fields, character set utf8mb4, TLS as ssl_mode
// says, and LOAD DATA LOCAL switched off: a server, or anything posing as
// one, could otherwise ask for any file the process can read.
//
// Every statement runs as a prepared statement (binary protocol), prepared
// once per connection and kept in an LRU of 100, so a text holds exactly one
// statement; markers are "?".
//
// Any error of the connector itself (2000-2999: lost, out of sync, a
// malformed reply, a result whose column count changed) breaks the
// connection: it is shut at once and never lent again, so no later call
// reads a reply meant for another. A cached query whose table changed its
// column count (ALTER TABLE by anyone) fails so on every connection that
// had prepared it; the call then runs again on the next connection, until
// it succeeds or fails on a connection opened for it. A statement that
// changed rows and returned them (INSERT ... RETURNING) has already run
// when that is seen, so it fails instead of running twice.
//
// Parameters bind as their values: a string as STRING, an integer as
// LONGLONG (unsigned above INT64_MAX), a float as DOUBLE, a boolean as TINY
// 1/0, null as NULL, an array or object as the STRING of its compact JSON.
// Column values: integers of every width (UNSIGNED ones unsigned), floats as
// numbers (NaN and the infinities null), BIT by the boolean rule (else its
// bytes), binary strings and text outside the UTF-8 collations as arrays of
// bytes, UTF-8 text as strings, every other type (DECIMAL exact, dates and
// times, YEAR, ENUM, SET ...) as the text the server writes for it; NULL and
// zero dates absent.
#pragma once

#include <memory>
#include <optional>

#include "core/error.hpp"
#include "database/backends/server_connect.hpp"
#include "database/database.hpp"

namespace zelk {

class MySQLDatabase {
public:
    MySQLDatabase() = delete;

    // Opens one connection at once, by `by` (the acquire timeout from now
    // when not given), and keeps it idle. Failure: Other
    // "Failed to connect to MySQL: <cause>".
    static Result<std::shared_ptr<ZELKDatabase>> create(const ZELKDatabaseConfig& config,
                                                        const sql::ServerOptions& options = {},
                                                        std::optional<sql::Deadline> by = std::nullopt);
};

}  // namespace zelk
