#include "cache/cache_manager.hpp"

#include <array>
#include <mutex>

#include "cache/json_string.hpp"
#include "core/diagnostics.hpp"

namespace zelk {

namespace {

constexpr std::string_view kTarget = "zelk::cache::manager";
using diag::Level;

// The TTL as the log shows it: "Some(60)" or "None".
struct TtlText {
    std::optional<std::uint64_t> ttl;
};

}  // namespace
}  // namespace zelk

template <>
struct fmt::formatter<zelk::TtlText> : fmt::formatter<std::string_view> {
    auto format(const zelk::TtlText& t, fmt::format_context& ctx) const {
        if (!t.ttl) return fmt::format_to(ctx.out(), "None");
        return fmt::format_to(ctx.out(), "Some({})", *t.ttl);
    }
};

namespace zelk {
namespace {

// The per-thread codec buffers keep their storage between calls, up to this:
// a call that grew one past it gives the storage back when it ends, so one
// large value does not stay allocated for the thread's whole life.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

struct ReleaseIfLarge {
    std::string& buffer;
    ~ReleaseIfLarge() {
        if (buffer.capacity() > kKeptBufferCapacity) std::string().swap(buffer);
    }
};

}  // namespace

std::string ZELKCacheEvent::description() const {
    switch (kind) {
        case Kind::Invalidate: return "Invalidate(key: " + text + ")";
        case Kind::InvalidatePattern: return "InvalidatePattern(pattern: " + text + ")";
        case Kind::Clear: break;
    }
    return "Clear";
}

// Stands for a broadcast channel whose only receiver is never read: the
// newest events, the oldest overwritten past the capacity. Slots are reused,
// so a steady stream of events allocates nothing.
struct ZELKCacheManager::EventRing {
    mutable std::mutex mu;
    std::array<ZELKCacheEvent, kEventCapacity> slots;
    std::size_t next = 0;   // slot the next event goes to
    std::size_t count = 0;  // events held, at most the capacity
};

ZELKCacheManager::ZELKCacheManager(std::shared_ptr<ZELKCache> backend)
    : backend_(std::move(backend)), events_(std::make_shared<EventRing>()) {}

Result<std::optional<std::string>> ZELKCacheManager::get(std::string_view key) const {
    diag::log(Level::Debug, kTarget, "[ZELK.Cache] Getting cache key: {}", key);
    auto stored = backend_->get(key);
    if (!stored) return stored;
    if (!*stored) {
        diag::log(Level::Debug, kTarget, "[ZELK.Cache] Cache miss for key: {}", key);
        return stored;
    }
    diag::log(Level::Debug, kTarget, "[ZELK.Cache] Cache hit for key: {}", key);
    // Over the Redis and hybrid backends, whose `get` already decodes a
    // stored JSON string once, this is a second decoding. It is left so on
    // purpose: no face reads through a manager over those backends, and the
    // manager's contract is the same over every backend.
    // Decoded through a buffer per thread and copied back into the stored
    // text's own storage (never shorter): no allocation on the way.
    thread_local std::string decoded;
    const ReleaseIfLarge release{decoded};
    if (auto ok = json_string::decode_into(**stored, decoded); !ok)
        return std::unexpected(ZELKError::other("Deserialization error: " + ok.error().text));
    (*stored)->assign(decoded);
    return stored;
}

Result<void> ZELKCacheManager::set(std::string_view key, std::string_view value,
                                   std::optional<std::uint64_t> ttl) const {
    diag::log(Level::Debug, kTarget, "[ZELK.Cache] Setting cache key: {} with TTL: {}", key, TtlText{ttl});
    // One encoding buffer per thread: the backend copies what it keeps.
    thread_local std::string encoded;
    const ReleaseIfLarge release{encoded};
    encoded.clear();
    if (auto ok = json_string::append_encoded(encoded, value); !ok)
        return std::unexpected(ZELKError::other("Serialization error: " + ok.error()));
    auto r = backend_->set(key, encoded, ttl);
    if (r) {
        diag::log(Level::Debug, kTarget, "[ZELK.Cache] Successfully set cache key: {}", key);
    } else {
        diag::log(Level::Error, kTarget, "[ZELK.Cache] Failed to set cache key {}: {}", key, r.error().display());
    }
    publish(ZELKCacheEvent::Kind::Invalidate, key);
    return r;
}

Result<bool> ZELKCacheManager::del(std::string_view key) const {
    diag::log(Level::Debug, kTarget, "[ZELK.Cache] Deleting cache key: {}", key);
    auto r = backend_->del(key);
    if (!r) {
        diag::log(Level::Error, kTarget, "[ZELK.Cache] Failed to delete cache key {}: {}", key, r.error().display());
    } else if (*r) {
        diag::log(Level::Debug, kTarget, "[ZELK.Cache] Successfully deleted cache key: {}", key);
    } else {
        diag::log(Level::Debug, kTarget, "[ZELK.Cache] Cache key not found for deletion: {}", key);
    }
    publish(ZELKCacheEvent::Kind::Invalidate, key);
    return r;
}

Result<void> ZELKCacheManager::clear() const {
    diag::log(Level::Info, kTarget, "[ZELK.Cache] Clearing all cache entries");
    auto r = backend_->clear();
    if (r) {
        diag::log(Level::Info, kTarget, "[ZELK.Cache] Successfully cleared all cache entries");
    } else {
        diag::log(Level::Error, kTarget, "[ZELK.Cache] Failed to clear cache: {}", r.error().display());
    }
    publish(ZELKCacheEvent::Kind::Clear, {});
    return r;
}

bool ZELKCacheManager::exists(std::string_view key) const { return backend_->exists(key); }

ZELKCacheStats ZELKCacheManager::stats() const {
    ZELKCacheStats s = backend_->stats();
    diag::log(Level::Info, kTarget, "[ZELK.Cache] Cache Statistics: hits={}, misses={}, entries={}, hit_rate={:.2f}%",
              s.hits, s.misses, s.entries, s.avg_hit_rate * 100.0);
    // The warning's rate comes from the counters, not from avg_hit_rate.
    const std::uint64_t total = s.hits + s.misses;
    if (total > 100) {
        const double rate = static_cast<double>(s.hits) / static_cast<double>(total);
        if (rate < 0.5)
            diag::log(Level::Warn, kTarget, "[ZELK.Cache] Warning: Low cache hit rate ({:.2f}%) with {} total operations",
                      rate * 100.0, total);
    }
    return s;
}

Result<std::size_t> ZELKCacheManager::cleanup_expired() const {
    auto r = backend_->cleanup_expired();
    if (r && *r > 0)
        diag::log(Level::Info, kTarget, "[ZELK.Cache] Cleanup completed: {} expired entries removed", *r);
    return r;
}

void ZELKCacheManager::publish_event(ZELKCacheEvent event) const { publish(event.kind, event.text); }

void ZELKCacheManager::publish(ZELKCacheEvent::Kind kind, std::string_view text) const {
    if (diag::enabled(Level::Info))
        diag::write(Level::Info, kTarget,
                    "[ZELK.Cache] Publishing cache event: " + ZELKCacheEvent{kind, std::string(text)}.description());
    std::lock_guard l(events_->mu);
    ZELKCacheEvent& slot = events_->slots[events_->next];
    slot.kind = kind;
    slot.text.assign(text);
    events_->next = (events_->next + 1) % kEventCapacity;
    if (events_->count < kEventCapacity) ++events_->count;
}

std::vector<ZELKCacheEvent> ZELKCacheManager::recent_events() const {
    std::lock_guard l(events_->mu);
    std::vector<ZELKCacheEvent> out;
    out.reserve(events_->count);
    const std::size_t first = (events_->next + kEventCapacity - events_->count) % kEventCapacity;
    for (std::size_t i = 0; i < events_->count; ++i) out.push_back(events_->slots[(first + i) % kEventCapacity]);
    return out;
}

}  // namespace zelk
