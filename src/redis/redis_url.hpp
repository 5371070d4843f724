// Redis connection URLs: redis://[user[:password]@]host[:port][/db].
// The host may be an IPv6 literal in brackets; the port defaults to 6379 and
// the database to 0; user and password are percent-decoded. Only the plain
// scheme is served (no TLS here).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::redis {

struct RedisUrl {
    std::string host;  // without brackets for an IPv6 literal
    std::uint16_t port = 6379;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::int64_t db = 0;
};

// The parsed URL, or why it is refused. The reason never quotes the
// user-info, so it cannot carry a password.
std::expected<RedisUrl, std::string> parse_url(std::string_view url);

// `url` with its password replaced by "****": everything after the first
// ":" of the part between "//" and the last "@". A text that does not parse
// shows only its scheme followed by "****" ("redis:****"), or "****" alone
// when it has none, so a log line never carries a password.
std::string mask_password(std::string_view url);

}  // namespace zelk::redis
