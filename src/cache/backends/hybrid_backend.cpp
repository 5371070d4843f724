#include "cache/backends/hybrid_backend.hpp"

#include <unordered_set>

namespace zelk {

ZELKHybridCache::ZELKHybridCache(std::shared_ptr<ZELKMemoryCache> memory, std::shared_ptr<ZELKCache> redis)
    : memory_(std::move(memory)), redis_(std::move(redis)), removals_(memory_->shard_count()) {}

Result<std::shared_ptr<ZELKHybridCache>> ZELKHybridCache::create(std::string_view redis_url,
                                                                 redis::ConnectPolicy policy) {
    auto memory = ZELKMemoryCache::create();
    auto redis = ZELKRedisCache::create(redis_url, std::move(policy));
    if (!redis) return std::unexpected(std::move(redis.error()));
    return std::make_shared<ZELKHybridCache>(std::move(memory), std::move(*redis));
}

Result<std::optional<std::string>> ZELKHybridCache::get(std::string_view key) {
    if (auto m = memory_->get(key); m && *m) return m;
    // Taken before Redis is asked: if it moves before the promotion, a
    // removal finished meanwhile and the value read may be one it removed.
    const std::atomic<std::uint64_t>& removals = removals_[memory_->shard_of(key)];
    const std::uint64_t seen = removals.load(std::memory_order_acquire);
    auto r = redis_->get(key);
    if (!r || !*r) return std::optional<std::string>();  // any level's error is a miss
    // Promote only while memory has no entry for the key (a value that a
    // `set` stored since the memory read stays) and no removal has finished
    // since the count was read. A dropped promotion costs a later Redis read.
    memory_->insert_if_absent(key, **r, kPromotionTtlSeconds,
                              [&] { return removals.load(std::memory_order_acquire) == seen; });
    return r;
}

Result<void> ZELKHybridCache::set(std::string_view key, std::string_view value,
                                  std::optional<std::uint64_t> ttl_seconds) {
    if (auto m = memory_->set(key, value, ttl_seconds); !m) return m;
    return redis_->set(key, value, ttl_seconds);
}

Result<bool> ZELKHybridCache::del(std::string_view key) {
    auto m = memory_->del(key);
    if (!m) return m;
    auto r = redis_->del(key);
    mark_removed(key);
    if (!r) return r;
    return *m || *r;
}

Result<void> ZELKHybridCache::clear() {
    if (auto m = memory_->clear(); !m) return m;
    auto r = redis_->clear();
    mark_removed(std::nullopt);
    return r;
}

void ZELKHybridCache::mark_removed(std::optional<std::string_view> key) {
    // Counted first, then memory emptied of the key again: a read that took
    // the value from Redis before the removal either promoted it before
    // this step (and the promotion is taken out here) or sees the count
    // moved under the shard lock (and drops it).
    if (key) {
        removals_[memory_->shard_of(*key)].fetch_add(1);
        (void)memory_->del(*key);
    } else {
        for (auto& count : removals_) count.fetch_add(1);
        (void)memory_->clear();
    }
}

ZELKCacheStats ZELKHybridCache::stats() {
    const ZELKCacheStats m = memory_->stats();
    const ZELKCacheStats r = redis_->stats();
    ZELKCacheStats s;
    s.hits = m.hits + r.hits;
    s.misses = m.misses + r.misses;
    s.entries = m.entries + r.entries;
    s.memory_usage_bytes = m.memory_usage_bytes + r.memory_usage_bytes;
    // The plain mean of the two levels' rates, not a rate of the sums.
    s.avg_hit_rate = (m.avg_hit_rate + r.avg_hit_rate) * 0.5;
    s.hit_count = m.hit_count + r.hit_count;
    s.miss_count = m.miss_count + r.miss_count;
    s.eviction_count = m.eviction_count + r.eviction_count;
    return s;
}

Result<std::size_t> ZELKHybridCache::cleanup_expired() {
    auto m = memory_->cleanup_expired();
    if (!m) return m;
    auto r = redis_->cleanup_expired();
    if (!r) return r;
    return *m + *r;
}

bool ZELKHybridCache::exists(std::string_view key) { return memory_->exists(key) || redis_->exists(key); }

Result<std::vector<std::string>> ZELKHybridCache::keys() {
    auto m = memory_->keys();
    if (!m) return m;
    auto r = redis_->keys();
    if (!r) return r;
    std::vector<std::string> out = std::move(*m);
    std::unordered_set<std::string> seen(out.begin(), out.end());
    for (auto& k : *r)
        if (seen.insert(k).second) out.push_back(std::move(k));
    return out;
}

}  // namespace zelk
