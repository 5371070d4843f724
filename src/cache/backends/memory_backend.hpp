// ZELKMemoryCache: the in-process backend. A sharded concurrent map from key
// to ZELKCachedValue with lazy expiry, an explicit sweep and relaxed hit and
// miss counters. No capacity, no eviction, no background task. Copies of one
// backend (and holders of its shared_ptr) share its map and counters; two
// backends made by `create()` share nothing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "cache/cache.hpp"
#include "core/sharded_lock.hpp"

namespace zelk {

class ZELKMemoryCache final : public ZELKCache {
public:
    ZELKMemoryCache();
    static std::shared_ptr<ZELKMemoryCache> create() { return std::make_shared<ZELKMemoryCache>(); }

    Result<std::optional<std::string>> get(std::string_view key) override;
    Result<void> set(std::string_view key, std::string_view value,
                     std::optional<std::uint64_t> ttl_seconds) override;
    Result<bool> del(std::string_view key) override;
    Result<void> clear() override;
    ZELKCacheStats stats() override;
    Result<std::size_t> cleanup_expired() override;
    bool exists(std::string_view key) override;
    Result<std::vector<std::string>> keys() override;

    // Removes the key's entry only if it is expired at the moment the
    // shard's write lock is held, so a value stored since it was read as
    // expired survives. True when it removed one.
    bool remove_if_expired(std::string_view key);

    // Stores the entry only while the key has no entry at all and
    // `still_wanted` (asked under the shard's write lock, when given) holds.
    // True when it stored it.
    bool insert_if_absent(std::string_view key, std::string_view value, std::optional<std::uint64_t> ttl_seconds,
                          const std::function<bool()>& still_wanted = {});

    // The map's shards: a key's shard and how many there are.
    std::size_t shard_of(std::string_view key) const noexcept { return store_.shard_index(key); }
    std::size_t shard_count() const noexcept { return store_.shard_count(); }

private:
    // Relaxed atomic counters, striped: each thread adds to the slot of its
    // own, so readers on many threads do not fight over one cache line;
    // `stats` sums the slots.
    struct alignas(64) CounterSlot {
        std::atomic<std::uint64_t> hits{0};
        std::atomic<std::uint64_t> misses{0};
    };
    struct Counters {
        static constexpr std::size_t kSlots = 16;
        CounterSlot slots[kSlots];
        std::atomic<std::uint64_t> memory_usage_bytes{0};
        std::atomic<std::uint64_t> evictions{0};
        CounterSlot& mine() noexcept;
    };

    ZELKShardedLock<std::string, ZELKCachedValue> store_;
    std::shared_ptr<Counters> counters_;
};

}  // namespace zelk
