/*
 * Builds cache entries and tells whether they have expired, all on one clock. create reads that
 * clock once and passes the reading to create_at, which stamps both times from it; touch later
 * moves last_accessed alone and so does not extend an entry's life.
 */
#include "cache/cached_value.hpp"

#include <chrono>

#include "core/clock.hpp"
#include "core/saturate.hpp"

namespace zelk {

std::uint64_t cache_clock::now_secs() noexcept {
    // Whole seconds need no finer clock; every cache time comes from here.
    const auto since = clock::coarse_now().time_since_epoch();
    // Cast to unsigned, a negative count would become a huge time, past nearly every expiry.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t cache_clock::expiry_after(std::uint64_t now, std::uint64_t ttl_seconds) noexcept {
    return saturating_add(now, ttl_seconds);
}

ZELKCachedValue ZELKCachedValue::create_at(std::string value, std::optional<std::uint64_t> ttl_seconds,
                                           std::uint64_t now) {
    ZELKCachedValue v;
    v.value = std::move(value);
    // With now 100 and a ttl of 30 the entry lives through 129; a ttl of 0 has expired already at
    // now.
    if (ttl_seconds) v.expires_at = cache_clock::expiry_after(now, *ttl_seconds);
    v.last_accessed = now;
    return v;
}

ZELKCachedValue ZELKCachedValue::create(std::string value, std::optional<std::uint64_t> ttl_seconds) {
    return create_at(std::move(value), ttl_seconds, cache_clock::now_secs());
}

ZELKCachedValue ZELKCachedValue::default_value() { return create({}, std::nullopt); }

void ZELKCachedValue::touch() { last_accessed = cache_clock::now_secs(); }

bool ZELKCachedValue::is_expired() const { return is_expired_at(cache_clock::now_secs()); }

}  // namespace zelk
