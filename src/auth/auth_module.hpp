// ZELKAuthModule: built from a configuration, it makes and keeps a JWT
// manager, a session manager, a permission manager with its two default
// roles, an OAuth manager with the cache the configuration selects, and a
// revocation list. Only the JWT manager is reached afterwards (token checks
// and test tokens); the other parts are held and never used by the module,
// as the host works with those facilities through their own objects.
//
// Every part is thread-safe on its own, so the module adds no lock around
// any of them, and nothing of it changes after construction.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_config.hpp"
#include "auth/jwt_manager.hpp"
#include "auth/oauth_manager.hpp"
#include "auth/permissions.hpp"
#include "auth/revocation_list.hpp"
#include "auth/session.hpp"
#include "cache/cache.hpp"
#include "core/error.hpp"
#include "redis/redis_connection.hpp"

namespace zelk {

class ZELKAuthModule {
public:
    // Builds the parts in order. With the Redis cache kind this connects
    // (under `policy`); its failure E is RedisError "Failed to create Redis
    // cache for OAuth: <E's display>", with nothing left behind. No other
    // step fails.
    static Result<ZELKAuthModule> create(ZELKAuthConfig config, redis::ConnectPolicy policy = {});

    const ZELKAuthConfig& config() const noexcept { return config_; }
    const ZELKJWTManager& jwt_manager() const noexcept { return *jwt_manager_; }
    const ZELKSessionManager& session_manager() const noexcept { return *session_manager_; }
    const ZELKPermissionManager& permission_manager() const noexcept { return *permission_manager_; }
    const ZELKOAuthManager& oauth_manager() const noexcept { return *oauth_manager_; }
    const std::shared_ptr<ZELKCache>& oauth_cache() const noexcept { return oauth_cache_; }
    const ZELKJWTRevocationList& revocation_list() const noexcept { return *revocation_list_; }

    // Whether the JWT manager accepts the token, whatever the reason it does
    // not; the revocation list and the switches are not consulted.
    bool validate_jwt_token(std::string_view token) const { return jwt_manager_->validate_token(token).has_value(); }
    Result<std::string> generate_test_token(std::string_view subject, const std::vector<std::string>& roles,
                                            const std::vector<std::string>& permissions) const {
        return jwt_manager_->generate_token(subject, roles, permissions);
    }

private:
    ZELKAuthModule() = default;

    ZELKAuthConfig config_;
    std::shared_ptr<const ZELKJWTManager> jwt_manager_;
    std::shared_ptr<ZELKSessionManager> session_manager_;
    std::shared_ptr<ZELKPermissionManager> permission_manager_;
    std::shared_ptr<ZELKCache> oauth_cache_;
    std::shared_ptr<ZELKOAuthManager> oauth_manager_;
    std::shared_ptr<ZELKJWTRevocationList> revocation_list_;
};

}  // namespace zelk
