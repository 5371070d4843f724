// What the drivers say went wrong: a connection-level failure is a cause
// text, which the driver puts after "<engine> <operation> error: ". The
// fixed causes are shared by every engine.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zelk::sql {

using Cause = std::string;

template <class T>
using Outcome = std::expected<T, Cause>;

using Failure = std::unexpected<Cause>;

inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr std::string_view kPoolClosed = "attempted to acquire a connection on a closed pool";
inline constexpr std::string_view kNoRows = "no rows returned by a query that expected to return at least one row";

// The engine answered with an error.
inline Failure from_database(std::string_view message) {
    return Failure("error returned from database: " + std::string(message));
}
// Reading or writing the connection failed.
inline Failure from_io(std::string_view message) {
    return Failure("error communicating with database: " + std::string(message));
}
// TLS could not be set up on a new server connection.
inline Failure from_tls(std::string_view message) {
    return Failure("error occurred while attempting to establish a TLS connection: " + std::string(message));
}
// The server's reply broke the protocol.
inline Failure from_protocol(std::string_view message) {
    return Failure("encountered unexpected or invalid data: " + std::string(message));
}
// The connection could not be configured.
inline Failure from_configuration(std::string_view message) {
    return Failure("error with configuration: " + std::string(message));
}
inline Failure fixed(std::string_view cause) { return Failure(std::string(cause)); }

// A parameter list that does not fit the statement's placeholders.
Failure count_mismatch(std::size_t placeholders, std::size_t given);

}  // namespace zelk::sql
