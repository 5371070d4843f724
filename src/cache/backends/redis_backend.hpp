// ZELKRedisCache: every entry is one Redis string under the caller's key,
// byte for byte, holding the caller's text; expiry is the key's own TTL.
// One multiplexed connection (redis/redis_connection.hpp) serves every
// operation. `keys` and `clear` select "zelk:cache:*" only. Three relaxed
// counters: hits, misses and errors (the last reported as eviction_count).
#pragma once

#include <atomic>
#include <memory>

#include "cache/cache.hpp"
#include "redis/redis_connection.hpp"

namespace zelk {

class ZELKRedisCache final : public ZELKCache {
public:
    static constexpr std::string_view kKeyPattern = "zelk:cache:*";

    // Parses the URL ("Redis client error: ...") and connects under the
    // policy ("Redis connection error: ...").
    static Result<std::shared_ptr<ZELKRedisCache>> create(std::string_view url, redis::ConnectPolicy policy = {});

    Result<std::optional<std::string>> get(std::string_view key) override;
    Result<void> set(std::string_view key, std::string_view value,
                     std::optional<std::uint64_t> ttl_seconds) override;
    Result<bool> del(std::string_view key) override;
    Result<void> clear() override;
    ZELKCacheStats stats() override;
    Result<std::size_t> cleanup_expired() override;
    bool exists(std::string_view key) override;
    Result<std::vector<std::string>> keys() override;

    explicit ZELKRedisCache(std::shared_ptr<redis::Connection> connection);

private:
    Result<std::vector<std::string>> list_keys() const;

    std::shared_ptr<redis::Connection> connection_;
    struct Counters {
        std::atomic<std::uint64_t> hits{0};
        std::atomic<std::uint64_t> misses{0};
        std::atomic<std::uint64_t> errors{0};
    };
    std::shared_ptr<Counters> counters_;
};

}  // namespace zelk
