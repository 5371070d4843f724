// The settings of authentication and the source of the JWT signing secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// Which cache the auth module's OAuth manager gets.
enum class OAuthCacheKind : std::uint8_t { Memory, Redis };

struct ZELKAuthConfig {
    // A Redis server on the local host at its default port.
    static constexpr std::string_view kDefaultRedisUrl = "redis://127.0.0.1:6379";

    bool enabled = true;
    std::string jwt_secret;
    std::uint64_t jwt_expiry_secs = 3600;
    std::uint64_t session_timeout_secs = 86400;
    std::vector<std::string> oauth_providers;  // names; reported only
    bool enable_api_keys = true;
    bool enable_session_auth = true;
    OAuthCacheKind oauth_cache_backend_type = OAuthCacheKind::Memory;
    std::string oauth_cache_redis_url{kDefaultRedisUrl};

    // The record's default, its secret from `load_jwt_secret_from_env`.
    static ZELKAuthConfig default_config();
};

// ZELK_JWT_SECRET when it is set to non-empty UTF-8 text; otherwise 64 fresh
// random bytes as 128 lower-case hexadecimal characters. An empty variable
// counts as unset: an empty HMAC key would let anyone sign tokens.
std::string load_jwt_secret_from_env();

}  // namespace zelk
