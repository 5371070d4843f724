// ZELKJWTRevocationList: revoked token texts, each with a record of who it
// belonged to and until when the revocation lasts. A stand-alone register:
// nothing in the library consults it. At most 10000 tokens are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sharded_lock.hpp"

namespace zelk {

struct ZELKRevokedTokenInfo {
    std::string token_id;  // a new UUID for each revocation
    std::string user_id;
    std::uint64_t revoked_at = 0;
    std::uint64_t expires_at = 0;  // dropped from this second on
    std::optional<std::string> reason;
};

class ZELKJWTRevocationList {
public:
    static constexpr std::size_t kMaxSize = 10000;

    ZELKJWTRevocationList() = default;

    // Revokes `token` for `ttl_secs` (replacing an earlier record of it),
    // drops every record whose time is up, then holds the list to its bound
    // by dropping the records that expire soonest. The new revocation counts
    // as soonest only when its own time is the shortest.
    void revoke_token(std::string_view token, std::string_view user_id, std::optional<std::string> reason,
                      std::uint64_t ttl_secs);
    // Presence only: an expired record stays revoked until a purge drops it.
    bool is_revoked(std::string_view token) const;
    void remove_revoked_token(std::string_view token);
    // Drops the records whose time is up; returns how many.
    std::size_t cleanup();
    // Drops every record of the user; true when there was one.
    bool revoke_by_user(std::string_view user_id);
    std::size_t get_revoked_count() const;

private:
    // Copies of a list share its records.
    ZELKShardedLock<std::string, ZELKRevokedTokenInfo> records_;
};

}  // namespace zelk
