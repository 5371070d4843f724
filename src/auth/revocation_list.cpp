#include "auth/revocation_list.hpp"

#include "auth/auth_time.hpp"
#include "core/uuid.hpp"

namespace zelk {

void ZELKJWTRevocationList::revoke_token(std::string_view token, std::string_view user_id,
                                         std::optional<std::string> reason, std::uint64_t ttl_secs) {
    std::uint64_t now = auth_time::now_or_zero();
    records_.insert(std::string(token), ZELKRevokedTokenInfo{uuid_v4(), std::string(user_id), now,
                                                             auth_time::add_secs(now, ttl_secs), std::move(reason)});
    cleanup();
    // Over the bound, drop the record that expires soonest: the revocation
    // just made stays unless its own time is the shortest, so a revocation
    // reported done is not silently undone.
    while (records_.size() > kMaxSize) {
        std::optional<std::pair<std::string, std::string>> victim;  // token, token_id
        std::uint64_t soonest = 0;
        records_.for_each([&](const std::string& t, const ZELKRevokedTokenInfo& info) {
            if (!victim || info.expires_at < soonest) {
                victim.emplace(t, info.token_id);
                soonest = info.expires_at;
            }
        });
        if (!victim) break;
        // Only the record seen: a revocation of the same token made meanwhile stays.
        records_.modify(victim->first, [&](std::optional<ZELKRevokedTokenInfo>& slot) {
            if (slot && slot->token_id == victim->second) slot.reset();
        });
    }
}

bool ZELKJWTRevocationList::is_revoked(std::string_view token) const { return records_.contains_key(token); }

void ZELKJWTRevocationList::remove_revoked_token(std::string_view token) { records_.remove(token); }

std::size_t ZELKJWTRevocationList::cleanup() {
    std::uint64_t now = auth_time::now_or_zero();
    return records_.remove_where(
        [&](const std::string&, const ZELKRevokedTokenInfo& info) { return info.expires_at <= now; });
}

bool ZELKJWTRevocationList::revoke_by_user(std::string_view user_id) {
    return records_.remove_where(
               [&](const std::string&, const ZELKRevokedTokenInfo& info) { return info.user_id == user_id; }) > 0;
}

std::size_t ZELKJWTRevocationList::get_revoked_count() const { return records_.size(); }

}  // namespace zelk
