/*
 * Maps each backend type to its display name; a value outside the enum also gives "Memory".
 */
#include "cache/cache_config.hpp"

namespace zelk {

std::string_view debug_name(ZELKCacheBackendType t) noexcept {
    switch (t) {
        case ZELKCacheBackendType::Redis: return "Redis";
        case ZELKCacheBackendType::Hybrid: return "Hybrid";
        case ZELKCacheBackendType::Memory: break;
    }
    return "Memory";
}

}  // namespace zelk
