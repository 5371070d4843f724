// ZELKCacheEvent: what the cache manager announces after a write.
#pragma once

#include <string>

namespace zelk {

struct ZELKCacheEvent {
    enum class Kind { Invalidate, InvalidatePattern, Clear };

    Kind kind = Kind::Clear;
    std::string text;  // the key (Invalidate) or the pattern (InvalidatePattern)

    static ZELKCacheEvent invalidate(std::string key) { return {Kind::Invalidate, std::move(key)}; }
    static ZELKCacheEvent invalidate_pattern(std::string pattern) {
        return {Kind::InvalidatePattern, std::move(pattern)};
    }
    static ZELKCacheEvent clear() { return {Kind::Clear, {}}; }

    // "Invalidate(key: k)", "InvalidatePattern(pattern: p)", "Clear".
    std::string description() const;

    bool operator==(const ZELKCacheEvent&) const = default;
};

}  // namespace zelk
