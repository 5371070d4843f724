// ZELKCache: the interface every cache backend implements (memory, Redis,
// both levels). Keys and values are text; encoding structured values is the
// cache manager's business. Backends are shared between threads
// (std::shared_ptr<ZELKCache>) and every operation may run concurrently with
// any other.
//
// A backend supplies the eight virtual operations; the five multi-key ones
// are written once here over them: one call at a time in input order,
// stopping at the first error, neither retrying nor rolling back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cached_value.hpp"
#include "core/error.hpp"

namespace zelk {

class ZELKCache {
public:
    virtual ~ZELKCache() = default;

    // The value of a live entry; none for an absent or expired one.
    virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
    // Stores the value, replacing any earlier value and expiry; no TTL means
    // no expiry.
    virtual Result<void> set(std::string_view key, std::string_view value,
                             std::optional<std::uint64_t> ttl_seconds) = 0;
    // True when an entry was removed.
    virtual Result<bool> del(std::string_view key) = 0;
    // Removes every entry that `keys` would list.
    virtual Result<void> clear() = 0;
    virtual ZELKCacheStats stats() = 0;
    // Removes expired entries; how many it removed.
    virtual Result<std::size_t> cleanup_expired() = 0;
    // Whether a live entry is present.
    virtual bool exists(std::string_view key) = 0;
    // The stored keys the backend lists, in no particular order.
    virtual Result<std::vector<std::string>> keys() = 0;

    // One result per key, in input order; no partial result on an error.
    Result<std::vector<std::optional<std::string>>> get_multi(const std::vector<std::string>& keys);
    // The same TTL for every pair; pairs stored before an error stay stored.
    Result<void> set_multi(const std::vector<std::pair<std::string, std::string>>& items,
                           std::optional<std::uint64_t> ttl_seconds);
    // How many keys were removed.
    Result<std::size_t> delete_multi(const std::vector<std::string>& keys);
    std::vector<bool> exists_multi(const std::vector<std::string>& keys);
    // Deletes the listed keys in which the pattern (RE2 syntax) matches
    // anywhere; an invalid pattern fails with "Invalid pattern: ..." before
    // any key is touched.
    Result<std::size_t> delete_by_pattern(std::string_view pattern);

protected:
    ZELKCache() = default;
    ZELKCache(const ZELKCache&) = default;
    ZELKCache& operator=(const ZELKCache&) = default;
};

}  // namespace zelk
