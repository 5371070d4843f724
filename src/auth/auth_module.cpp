#include "auth/auth_module.hpp"

#include "cache/backends/memory_backend.hpp"
#include "cache/backends/redis_backend.hpp"

namespace zelk {

Result<ZELKAuthModule> ZELKAuthModule::create(ZELKAuthConfig config, redis::ConnectPolicy policy) {
    ZELKAuthModule m;
    m.jwt_manager_ = std::make_shared<const ZELKJWTManager>(
        ZELKJWTManager::create(config.jwt_secret, config.jwt_expiry_secs));
    m.session_manager_ = std::make_shared<ZELKSessionManager>(config.session_timeout_secs);
    m.permission_manager_ = std::make_shared<ZELKPermissionManager>();  // the two default roles
    if (config.oauth_cache_backend_type == OAuthCacheKind::Redis) {
        // The cache's texts carry the parser's reason or the connection's
        // error, never the URL, so no password of it reaches the error.
        auto redis = ZELKRedisCache::create(config.oauth_cache_redis_url, std::move(policy));
        if (!redis)
            return Unexpected(ZELKError::redis("Failed to create Redis cache for OAuth: " + redis.error().display()));
        m.oauth_cache_ = std::move(*redis);
    } else {
        m.oauth_cache_ = ZELKMemoryCache::create();
    }
    m.oauth_manager_ = std::make_shared<ZELKOAuthManager>(m.oauth_cache_);
    m.revocation_list_ = std::make_shared<ZELKJWTRevocationList>();
    m.config_ = std::move(config);
    return m;
}

}  // namespace zelk
