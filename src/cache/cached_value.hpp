// The two records of the cache: one cached text with its expiry, and a
// backend's statistics snapshot. Cache time is the library's coarse clock in
// whole seconds since the Unix epoch (0 before it); an entry is expired from
// the second its expiry names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zelk {

namespace cache_clock {
// Now, in whole seconds of zelk::clock::coarse_now(); 0 before the epoch.
std::uint64_t now_secs() noexcept;
// now + ttl, stopping at the largest value instead of wrapping into the past.
std::uint64_t expiry_after(std::uint64_t now, std::uint64_t ttl_seconds) noexcept;
}  // namespace cache_clock

struct ZELKCachedValue {
    std::string value;
    std::optional<std::uint64_t> expires_at;     // absent: never expires
    std::optional<std::uint64_t> last_accessed;  // creation or last touch

    // An entry created now: expires after `ttl_seconds` when given.
    static ZELKCachedValue create(std::string value, std::optional<std::uint64_t> ttl_seconds);
    static ZELKCachedValue create_at(std::string value, std::optional<std::uint64_t> ttl_seconds,
                                     std::uint64_t now);
    // Empty value, no expiry, last accessed now.
    static ZELKCachedValue default_value();

    void touch();
    bool is_expired() const;
    bool is_expired_at(std::uint64_t now) const noexcept { return expires_at && now >= *expires_at; }
};

struct ZELKCacheStats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t entries = 0;
    std::uint64_t memory_usage_bytes = 0;
    double avg_hit_rate = 0.0;  // a fraction, 0.0 to 1.0
    std::uint64_t hit_count = 0;
    std::uint64_t miss_count = 0;
    std::uint64_t eviction_count = 0;

    // hits / (hits + misses), 0.0 when there was no read.
    static double hit_rate(std::uint64_t hits, std::uint64_t misses) noexcept {
        const std::uint64_t total = hits + misses;
        return total == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(total);
    }
};

}  // namespace zelk
