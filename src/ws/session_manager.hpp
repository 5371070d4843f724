// The registry of open sessions, with its connection limit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "ws/session.hpp"

namespace zelk {

class ZELKWSSessionManager {
public:
    explicit ZELKWSSessionManager(std::uint64_t max_connections) : max_connections_(max_connections) {}

    // Refuses with "Max connections reached: N" when full, even for an id
    // already registered (the limit is tested first); replaces an entry
    // under the same id otherwise.
    Result<void> add_session(std::shared_ptr<ZELKWSSession> session);
    void remove_session(const std::string& session_id);
    std::shared_ptr<ZELKWSSession> get_session(const std::string& session_id) const;
    std::vector<ZELKWSSessionInfo> get_all_sessions() const;
    std::size_t get_session_count() const;
    // The registered sessions at this instant.
    std::vector<std::shared_ptr<ZELKWSSession>> snapshot() const;

    // Sends `data` to every session of a snapshot taken under the lock (the
    // lock is released before sending, so a full queue never holds up a
    // session's removal). Each send waits for room until `deadline`; without
    // one it tries once. Returns how many sessions took the message.
    std::size_t broadcast(std::span<const std::uint8_t> data,
                          std::optional<ZELKWSSession::Deadline> deadline = std::nullopt) const;

    std::uint64_t max_connections() const noexcept { return max_connections_; }

private:
    const std::uint64_t max_connections_;
    mutable std::shared_mutex m_;
    std::unordered_map<std::string, std::shared_ptr<ZELKWSSession>> sessions_;
};

}  // namespace zelk
