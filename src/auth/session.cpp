#include "auth/session.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "auth/auth_time.hpp"
#include "core/uuid.hpp"

namespace zelk {

ZELKSession ZELKSession::create(std::string user_id, std::uint64_t timeout_secs, std::optional<std::string> ip_address,
                                std::optional<std::string> user_agent) {
    std::uint64_t now = auth_time::now_or_zero();
    return ZELKSession{uuid_v4(), std::move(user_id), now, now, auth_time::add_secs(now, timeout_secs),
                       {},        std::move(ip_address), std::move(user_agent)};
}

bool ZELKSession::is_expired() const noexcept {
    auto now = clock::unix_seconds();
    return now && *now > expires_at;
}

struct ZELKSessionManager::State {
    explicit State(std::uint64_t t) : timeout_secs(t) {}
    ZELKShardedLock<std::string, ZELKSession> sessions;
    std::uint64_t timeout_secs;
    // Held by creations only, across their count, eviction and insertion, so
    // two creations for one user cannot both find room.
    std::mutex create_mu;
};

ZELKSessionManager::ZELKSessionManager(std::uint64_t timeout_secs)
    : state_(std::make_shared<State>(timeout_secs)) {}

std::string ZELKSessionManager::create_session(std::string_view user_id, std::optional<std::string> ip_address,
                                               std::optional<std::string> user_agent) {
    std::lock_guard lock(state_->create_mu);
    // The user's live sessions in scan order (shard 0 first, then map order).
    std::vector<std::pair<std::string, std::uint64_t>> live;
    state_->sessions.for_each([&](const std::string& id, const ZELKSession& s) {
        if (s.user_id == user_id && !s.is_expired()) live.emplace_back(id, s.created_at);
    });
    if (live.size() >= kMaxSessionsPerUser) {
        std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        state_->sessions.remove(live.front().first);
    }
    ZELKSession s = ZELKSession::create(std::string(user_id), state_->timeout_secs, std::move(ip_address),
                                        std::move(user_agent));
    std::string id = s.id;
    state_->sessions.insert(id, std::move(s));
    return id;
}

// get, extend and update read, change and store back in one step under the
// shard's write lock: a session destroyed or swept meanwhile is never
// written back.
std::optional<ZELKSession> ZELKSessionManager::get_session(std::string_view session_id) {
    return state_->sessions.modify(session_id, [](std::optional<ZELKSession>& slot) {
        std::optional<ZELKSession> out;
        if (!slot) return out;
        if (slot->is_expired()) {
            slot.reset();
            return out;
        }
        slot->last_accessed = auth_time::now_or_zero();
        out = *slot;
        return out;
    });
}

bool ZELKSessionManager::extend_session(std::string_view session_id) {
    std::uint64_t timeout = state_->timeout_secs;
    return state_->sessions.modify(session_id, [&](std::optional<ZELKSession>& slot) {
        if (!slot) return false;
        if (slot->is_expired()) {
            slot.reset();
            return false;
        }
        slot->expires_at = auth_time::add_secs(auth_time::now_or_zero(), timeout);
        return true;
    });
}

bool ZELKSessionManager::update_session(std::string_view session_id,
                                        const std::unordered_map<std::string, std::string>& data) {
    return state_->sessions.modify(session_id, [&](std::optional<ZELKSession>& slot) {
        if (!slot) return false;
        if (slot->is_expired()) {
            slot.reset();
            return false;
        }
        // Each value a text of its own, the old one's room going with it
        // (assigned over a long text, a short one would keep its room).
        for (const auto& [k, v] : data) std::string(v).swap(slot->data[k]);
        slot->last_accessed = auth_time::now_or_zero();
        return true;
    });
}

bool ZELKSessionManager::destroy_session(std::string_view session_id) {
    return state_->sessions.remove(session_id).has_value();
}

std::size_t ZELKSessionManager::cleanup_expired() {
    return state_->sessions.remove_where([](const std::string&, const ZELKSession& s) { return s.is_expired(); });
}

std::uint64_t ZELKSessionManager::get_timeout() const noexcept { return state_->timeout_secs; }

}  // namespace zelk
