// ZELKCacheManager: text values over one shared backend, stored as JSON
// strings. It logs under "zelk::cache::manager" (through the diagnostics
// facade, formatting nothing unless a sink listens), reports the backend's
// statistics, and announces every write as a ZELKCacheEvent. Nothing in the
// library consumes the events; the last 100 are kept in a ring. Copies share
// the backend and the ring; operations may run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.hpp"
#include "cache/cache_event.hpp"

namespace zelk {

class ZELKCacheManager {
public:
    static constexpr std::size_t kEventCapacity = 100;

    explicit ZELKCacheManager(std::shared_ptr<ZELKCache> backend);

    const std::shared_ptr<ZELKCache>& backend() const noexcept { return backend_; }

    // The decoded value; a stored text that is not one JSON string fails
    // with "Deserialization error: ..." and stays stored.
    Result<std::optional<std::string>> get(std::string_view key) const;
    // Stores the JSON text of `value`; a value that is not UTF-8 fails with
    // "Serialization error: ..." before the backend is asked.
    Result<void> set(std::string_view key, std::string_view value, std::optional<std::uint64_t> ttl) const;
    Result<bool> del(std::string_view key) const;
    Result<void> clear() const;
    bool exists(std::string_view key) const;
    ZELKCacheStats stats() const;
    Result<std::size_t> cleanup_expired() const;

    void publish_event(ZELKCacheEvent event) const;
    // The events published so far, oldest first, at most the last 100.
    std::vector<ZELKCacheEvent> recent_events() const;

private:
    struct EventRing;

    void publish(ZELKCacheEvent::Kind kind, std::string_view text) const;

    std::shared_ptr<ZELKCache> backend_;
    std::shared_ptr<EventRing> events_;
};

}  // namespace zelk
