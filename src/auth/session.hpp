// User sessions in process memory: a session lives for the manager's
// timeout from its creation or last extension, and a user holds at most
// five live sessions (a sixth evicts the oldest). Expired sessions are
// dropped when an operation meets them or by `cleanup_expired`; nothing runs
// in the background.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/sharded_lock.hpp"

namespace zelk {

struct ZELKSession {
    std::string id;
    std::string user_id;
    std::uint64_t created_at = 0;
    std::uint64_t last_accessed = 0;
    std::uint64_t expires_at = 0;  // live up to and including this second
    std::unordered_map<std::string, std::string> data;
    std::optional<std::string> ip_address;
    std::optional<std::string> user_agent;

    // A new session: a fresh UUID, created and accessed now, expiring
    // `timeout_secs` later, no data.
    static ZELKSession create(std::string user_id, std::uint64_t timeout_secs, std::optional<std::string> ip_address,
                              std::optional<std::string> user_agent);

    // Expired once now is past `expires_at`; never while the clock reads
    // before the epoch.
    bool is_expired() const noexcept;
};

class ZELKSessionManager {
public:
    static constexpr std::size_t kMaxSessionsPerUser = 5;

    explicit ZELKSessionManager(std::uint64_t timeout_secs);

    // The new session's id; evicts the user's oldest live session first when
    // the user already holds five.
    std::string create_session(std::string_view user_id, std::optional<std::string> ip_address,
                               std::optional<std::string> user_agent);
    // A copy of the live session with `last_accessed` refreshed; an expired
    // one is removed and gives none.
    std::optional<ZELKSession> get_session(std::string_view session_id);
    // Moves `expires_at` to now + timeout; `last_accessed` stays.
    bool extend_session(std::string_view session_id);
    // Merges `data` into the session's data and refreshes `last_accessed`.
    bool update_session(std::string_view session_id, const std::unordered_map<std::string, std::string>& data);
    // True when a session was removed, expired or not.
    bool destroy_session(std::string_view session_id);
    std::size_t cleanup_expired();
    std::uint64_t get_timeout() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zelk
