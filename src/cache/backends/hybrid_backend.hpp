// ZELKHybridCache: a memory backend in front of a Redis backend. Reads are
// served from memory when it can, else from Redis, copying a Redis hit into
// memory for an hour; writes go to memory first, then to Redis. The levels
// are called one after the other, never at once, and are not updated
// atomically together; a delete or clear that has finished is never undone
// by a read that started before it.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "cache/backends/memory_backend.hpp"
#include "cache/backends/redis_backend.hpp"

namespace zelk {

class ZELKHybridCache final : public ZELKCache {
public:
    static constexpr std::uint64_t kPromotionTtlSeconds = 3600;

    // A new memory level, then the Redis level; a Redis error is returned
    // unchanged.
    static Result<std::shared_ptr<ZELKHybridCache>> create(std::string_view redis_url,
                                                           redis::ConnectPolicy policy = {});

    ZELKHybridCache(std::shared_ptr<ZELKMemoryCache> memory, std::shared_ptr<ZELKCache> redis);

    Result<std::optional<std::string>> get(std::string_view key) override;
    Result<void> set(std::string_view key, std::string_view value,
                     std::optional<std::uint64_t> ttl_seconds) override;
    Result<bool> del(std::string_view key) override;
    Result<void> clear() override;
    ZELKCacheStats stats() override;
    Result<std::size_t> cleanup_expired() override;
    bool exists(std::string_view key) override;
    Result<std::vector<std::string>> keys() override;

private:
    // After a delete's (a key) or a clear's (none) Redis step.
    void mark_removed(std::optional<std::string_view> key);

    std::shared_ptr<ZELKMemoryCache> memory_;
    std::shared_ptr<ZELKCache> redis_;
    // Per memory shard: how many deletes and clears have finished their
    // Redis step. A read promotes its Redis value only if its shard's count
    // has not moved since before it asked Redis, so a finished removal is
    // never undone by a read that started before it.
    std::vector<std::atomic<std::uint64_t>> removals_;
};

}  // namespace zelk
