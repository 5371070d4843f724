/*
 * Keeps cached values in a keyed store and drops expired ones when a lookup meets them or a sweep
 * runs. Lookups only read the store; a removal is a second step that checks expiry again. Hits and
 * misses go to per-thread counter slots, which `stats` adds up.
 */
#include "cache/backends/memory_backend.hpp"

namespace zelk {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

// A thread draws its index once, on its first call, and uses it for every cache. Indices wrap at
// `kSlots`, so threads may share a slot and the counters must stay atomic.
ZELKMemoryCache::CounterSlot& ZELKMemoryCache::Counters::mine() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, kRelaxed) % kSlots;
    return slots[index];
}

ZELKMemoryCache::ZELKMemoryCache() : counters_(std::make_shared<Counters>()) {}

Result<std::optional<std::string>> ZELKMemoryCache::get(std::string_view key) {
    enum class Found { Absent, Expired, Live };
    std::optional<std::string> value;
    const std::uint64_t now = cache_clock::now_secs();
    const Found found = store_.read(key, [&](const ZELKCachedValue* v) {
        if (!v) return Found::Absent;
        if (v->is_expired_at(now)) return Found::Expired;
        value.emplace(v->value);
        return Found::Live;
    });
    if (found == Found::Live) {
        counters_->mine().hits.fetch_add(1, kRelaxed);
        return value;
    }
    // Between the read and this call another thread may have stored a fresh value; the recheck
    // inside keeps it. The lookup still counts as a miss.
    if (found == Found::Expired) remove_if_expired(key);
    counters_->mine().misses.fetch_add(1, kRelaxed);
    return std::optional<std::string>();
}

Result<void> ZELKMemoryCache::set(std::string_view key, std::string_view value,
                                  std::optional<std::uint64_t> ttl_seconds) {
    store_.insert_or_assign(key, ZELKCachedValue::create(std::string(value), ttl_seconds));
    return {};
}

// True also for an expired entry that nothing had dropped yet.
Result<bool> ZELKMemoryCache::del(std::string_view key) { return store_.remove(key).has_value(); }

Result<void> ZELKMemoryCache::clear() {
    store_.clear();
    return {};
}

ZELKCacheStats ZELKMemoryCache::stats() {
    ZELKCacheStats s;
    for (const auto& slot : counters_->slots) {
        s.hits += slot.hits.load(kRelaxed);
        s.misses += slot.misses.load(kRelaxed);
    }
    // Expired entries still in the store are counted too.
    for (std::size_t n : store_.shard_sizes()) s.entries += n;
    s.memory_usage_bytes = counters_->memory_usage_bytes.load(kRelaxed);
    s.avg_hit_rate = ZELKCacheStats::hit_rate(s.hits, s.misses);
    s.hit_count = s.hits;
    s.miss_count = s.misses;
    s.eviction_count = counters_->evictions.load(kRelaxed);
    return s;
}

Result<std::size_t> ZELKMemoryCache::cleanup_expired() {
    // List first, then visit: entries added during the sweep are not
    // visited, entries deleted meanwhile are skipped.
    std::size_t removed = 0;
    for (const auto& key : store_.keys())
        if (remove_if_expired(key)) ++removed;
    return removed;
}

// Leaves the hit and miss counters alone, but drops an expired entry as `get` does.
bool ZELKMemoryCache::exists(std::string_view key) {
    const std::uint64_t now = cache_clock::now_secs();
    enum class Found { Absent, Expired, Live };
    const Found found = store_.read(key, [&](const ZELKCachedValue* v) {
        if (!v) return Found::Absent;
        return v->is_expired_at(now) ? Found::Expired : Found::Live;
    });
    if (found == Found::Expired) remove_if_expired(key);
    return found == Found::Live;
}

// Unfiltered, so keys of expired entries not yet dropped can appear.
Result<std::vector<std::string>> ZELKMemoryCache::keys() { return store_.keys(); }

// Check and removal happen in one `modify` step, and true goes only to the call that emptied the
// slot, so the sweep counts no entry that another caller removed.
bool ZELKMemoryCache::remove_if_expired(std::string_view key) {
    return store_.modify(key, [&](std::optional<ZELKCachedValue>& slot) {
        if (!slot || !slot->is_expired_at(cache_clock::now_secs())) return false;
        slot.reset();
        return true;
    });
}

bool ZELKMemoryCache::insert_if_absent(std::string_view key, std::string_view value,
                                       std::optional<std::uint64_t> ttl_seconds,
                                       const std::function<bool()>& still_wanted) {
    return store_.modify(key, [&](std::optional<ZELKCachedValue>& slot) {
        // Any entry blocks the insert, even an expired one. `still_wanted` is asked last, inside
        // the `modify` step, so its answer cannot go stale before that step begins; an empty
        // function sets no condition.
        if (slot || (still_wanted && !still_wanted())) return false;
        slot = ZELKCachedValue::create(std::string(value), ttl_seconds);
        return true;
    });
}

}  // namespace zelk
