// ZELKCacheModule: builds the backend a ZELKCacheConfig names and a cache
// manager over it. Redis trouble never fails construction: a bad URL or an
// unreachable server logs one warning (target "zelk::cache", password masked)
// and the module falls back to a memory backend. It keeps its own copy of
// the configuration; the status names the configured backend type, also
// after a fallback.
#pragma once

#include <memory>
#include <string>

#include "cache/cache_config.hpp"
#include "cache/cache_manager.hpp"
#include "redis/redis_connection.hpp"

namespace zelk {

class ZELKCacheModule {
public:
    static ZELKCacheModule create(ZELKCacheConfig config, redis::ConnectPolicy policy = {});

    const ZELKCacheConfig& config() const noexcept { return config_; }
    // Shared: the manager is used by whoever holds the module.
    const std::shared_ptr<ZELKCacheManager>& manager() const noexcept { return manager_; }
    // "Cache manager initialized with backend: Memory|Redis|Hybrid".
    std::string status() const;

private:
    ZELKCacheModule(ZELKCacheConfig config, std::shared_ptr<ZELKCacheManager> manager)
        : config_(std::move(config)), manager_(std::move(manager)) {}

    ZELKCacheConfig config_;
    std::shared_ptr<ZELKCacheManager> manager_;
};

}  // namespace zelk
