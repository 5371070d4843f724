/*
 * Keeps the open sessions in one map from id to shared session, guarded by one mutex: adding and
 * removing take it alone, while lookups, counts and copies share it. A session taken out of the
 * map moves into a local that outlives the lock. Broadcasting copies the sessions first and then
 * sends with the mutex free.
 */
#include "ws/session_manager.hpp"

#include <fmt/format.h>

#include <mutex>

#include "ws/ws_error.hpp"

namespace zelk {

Result<void> ZELKWSSessionManager::add_session(std::shared_ptr<ZELKWSSession> session) {
    std::shared_ptr<ZELKWSSession> replaced;  // released after the lock
    std::unique_lock lock(m_);
    if (sessions_.size() >= max_connections_) {
        return std::unexpected(
            WSError::session(fmt::format("Max connections reached: {}", max_connections_)).to_error());
    }
    // The id is read before the session is moved away. A new id gets an empty slot here, so
    // replaced stays null.
    auto& slot = sessions_[session->session_id()];
    replaced = std::exchange(slot, std::move(session));
    return {};
}

void ZELKWSSessionManager::remove_session(const std::string& session_id) {
    // Declared before the lock, so destroyed after it: a last reference ends with the mutex free.
    std::shared_ptr<ZELKWSSession> removed;
    std::unique_lock lock(m_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    removed = std::move(it->second);
    sessions_.erase(it);
}

std::shared_ptr<ZELKWSSession> ZELKWSSessionManager::get_session(const std::string& session_id) const {
    std::shared_lock lock(m_);
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? nullptr : it->second;
}

std::vector<ZELKWSSessionInfo> ZELKWSSessionManager::get_all_sessions() const {
    std::vector<ZELKWSSessionInfo> out;
    std::shared_lock lock(m_);
    out.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) out.push_back(s->get_info());
    return out;
}

std::size_t ZELKWSSessionManager::get_session_count() const {
    std::shared_lock lock(m_);
    return sessions_.size();
}

std::vector<std::shared_ptr<ZELKWSSession>> ZELKWSSessionManager::snapshot() const {
    std::shared_lock lock(m_);
    std::vector<std::shared_ptr<ZELKWSSession>> out;
    out.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) out.push_back(s);
    return out;
}

std::size_t ZELKWSSessionManager::broadcast(std::span<const std::uint8_t> data,
                                            std::optional<ZELKWSSession::Deadline> deadline) const {
    auto sessions = snapshot();
    // One time point for the whole loop: the waits share it instead of adding up over the
    // sessions.
    auto until = deadline ? *deadline : std::chrono::steady_clock::now();
    std::size_t count = 0;
    for (auto& s : sessions) {
        if (s->send(data, until)) ++count;
    }
    return count;
}

}  // namespace zelk
