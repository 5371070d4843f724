/*
 * Turns a configuration into a cache manager over a working backend. The backend pointer starts
 * empty and is filled in the switch only when a Redis or hybrid backend was created. A failed
 * creation and the Memory type both leave it empty, and one shared step then supplies the memory
 * backend, so the manager never receives a null pointer.
 */
#include "cache/cache_module.hpp"

#include "cache/backends/hybrid_backend.hpp"
#include "cache/backends/memory_backend.hpp"
#include "cache/backends/redis_backend.hpp"
#include "core/diagnostics.hpp"
#include "redis/redis_url.hpp"

namespace zelk {

namespace {
constexpr std::string_view kTarget = "zelk::cache";
}

ZELKCacheModule ZELKCacheModule::create(ZELKCacheConfig config, redis::ConnectPolicy policy) {
    std::shared_ptr<ZELKCache> backend;
    switch (config.backend_type) {
        case ZELKCacheBackendType::Redis: {
            // Moving the policy is fine here and in the hybrid case, since only one case runs per
            // call. The URL is read in place because the warning needs it again.
            auto redis = ZELKRedisCache::create(config.redis_url, std::move(policy));
            if (redis) {
                backend = std::move(*redis);
            } else {
                diag::log(diag::Level::Warn, kTarget,
                          "Failed to create Redis cache ({}): {}. Falling back to memory backend",
                          redis::mask_password(config.redis_url), redis.error().display());
            }
            break;
        }
        case ZELKCacheBackendType::Hybrid: {
            auto hybrid = ZELKHybridCache::create(config.redis_url, std::move(policy));
            if (hybrid) {
                backend = std::move(*hybrid);
            } else {
                diag::log(diag::Level::Warn, kTarget,
                          "Failed to create hybrid cache backend (Redis URL: {}): {}. Falling back to memory backend",
                          redis::mask_password(config.redis_url), hybrid.error().display());
            }
            break;
        }
        case ZELKCacheBackendType::Memory: break;
    }
    if (!backend) backend = ZELKMemoryCache::create();
    auto manager = std::make_shared<ZELKCacheManager>(std::move(backend));
    // The configuration is moved last: the switch and its warnings still read it.
    return ZELKCacheModule(std::move(config), std::move(manager));
}

std::string ZELKCacheModule::status() const {
    return "Cache manager initialized with backend: " + std::string(debug_name(config_.backend_type));
}

}  // namespace zelk
