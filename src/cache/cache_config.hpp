// The cache's settings. Only backend_type and redis_url act on anything (the
// cache module builds its backend from them); the rest are carried for the
// host, as is the whole per-entry policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/duration.hpp"

namespace zelk {

enum class ZELKCacheBackendType : std::int32_t { Memory = 0, Redis = 1, Hybrid = 2 };

// "Memory", "Redis", "Hybrid".
std::string_view debug_name(ZELKCacheBackendType t) noexcept;

struct ZELKCacheConfig {
    bool enabled = true;
    std::uint64_t default_ttl_secs = 3600;
    std::uint64_t max_memory_mb = 512;
    std::uint64_t cleanup_interval_secs = 300;
    ZELKCacheBackendType backend_type = ZELKCacheBackendType::Memory;
    std::string redis_url = "redis://127.0.0.1:6379";
    std::uint64_t redis_pool_size = 10;
};

struct ZELKCachePolicy {
    std::optional<Duration> ttl = Duration::from_secs(3600);
    bool refresh_on_access = false;
    std::optional<std::uint64_t> max_size;
};

}  // namespace zelk
