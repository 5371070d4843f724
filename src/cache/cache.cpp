/*
 * Builds the multi-key operations out of the virtual single-key ones, so a batch is not atomic:
 * other threads may change entries between two steps. A backend's error reaches the caller
 * unchanged, and the results or count gathered so far are dropped with it.
 */
#include "cache/cache.hpp"

#include <re2/re2.h>

namespace zelk {

Result<std::vector<std::optional<std::string>>> ZELKCache::get_multi(const std::vector<std::string>& keys) {
    std::vector<std::optional<std::string>> out;
    out.reserve(keys.size());
    for (const auto& key : keys) {
        auto r = get(key);
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

Result<void> ZELKCache::set_multi(const std::vector<std::pair<std::string, std::string>>& items,
                                  std::optional<std::uint64_t> ttl_seconds) {
    for (const auto& [key, value] : items) {
        auto r = set(key, value, ttl_seconds);
        if (!r) return r;
    }
    return {};
}

Result<std::size_t> ZELKCache::delete_multi(const std::vector<std::string>& keys) {
    std::size_t count = 0;
    for (const auto& key : keys) {
        auto r = del(key);
        if (!r) return std::unexpected(std::move(r.error()));
        // A key listed twice counts once, unless it is stored again in between: the second `del`
        // finds no entry.
        if (*r) ++count;
    }
    return count;
}

std::vector<bool> ZELKCache::exists_multi(const std::vector<std::string>& keys) {
    std::vector<bool> out;
    out.reserve(keys.size());
    for (const auto& key : keys) out.push_back(exists(key));
    return out;
}

Result<std::size_t> ZELKCache::delete_by_pattern(std::string_view pattern) {
    // A snapshot: keys stored after this listing are not considered. A listing error is reported
    // before the pattern is even compiled.
    auto listed = keys();
    if (!listed) return std::unexpected(std::move(listed.error()));
    // RE2: linear time and bounded memory, so a caller's pattern cannot stall
    // the process; a pattern over its memory budget is an invalid pattern.
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re.ok()) return std::unexpected(ZELKError::other("Invalid pattern: " + re.error()));
    std::size_t count = 0;
    for (const auto& key : *listed) {
        // Unanchored: "user:1" also selects "user:10", while "^user:1$" does not. An empty pattern
        // selects every listed key.
        if (!RE2::PartialMatch(key, re)) continue;
        auto r = del(key);
        if (!r) return std::unexpected(std::move(r.error()));
        // A key that vanished since the listing is not counted.
        if (*r) ++count;
    }
    return count;
}

}  // namespace zelk
