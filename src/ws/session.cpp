/*
 * Turns calls on one session into messages on an outgoing queue and keeps that session's counters
 * and state. Sending and closing both push to the queue, and the push result decides whether the
 * record changes or an error is returned. The queue is used without holding `info_mutex_`, which
 * guards only `info_`, so a slow push doesn't block readers of the record.
 */
#include "ws/session.hpp"

#include <mutex>

#include "core/clock.hpp"
#include "ws/ws_error.hpp"

namespace zelk {

namespace {

std::uint64_t unix_seconds_now() {
    auto ms = clock::unix_millis();
    // Whole seconds, rounded down: 1999 ms gives 1. A negative clock value becomes 0, since the
    // unsigned cast would wrap it to a huge time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

ws::OutgoingQueue::Push push(ws::OutgoingQueue& q, ws::OutgoingMessage m,
                             const std::optional<ZELKWSSession::Deadline>& deadline) {
    // With no deadline given, the latest representable time point stands in for "no limit".
    return q.push_until(m, deadline ? *deadline : ZELKWSSession::Deadline::max());
}

}  // namespace

ZELKWSSession::ZELKWSSession(std::string session_id, std::shared_ptr<ws::OutgoingQueue> queue,
                             std::shared_ptr<Link> link, std::string remote_addr)
    : id_(std::move(session_id)), queue_(std::move(queue)), link_(std::move(link)) {
    std::uint64_t now = unix_seconds_now();
    // Copied from `id_` because the `session_id` parameter has already been moved from.
    info_.session_id = id_;
    info_.remote_addr = std::move(remote_addr);
    info_.connected_at = now;
    info_.is_active = true;
    info_.last_heartbeat = now;
}

Result<void> ZELKWSSession::send(std::span<const std::uint8_t> data, std::optional<Deadline> deadline) {
    ws::OutgoingMessage m{ws::OutgoingMessage::Kind::Binary, std::string(data.begin(), data.end())};
    switch (push(*queue_, std::move(m), deadline)) {
        case ws::OutgoingQueue::Push::Queued:
            // Counts a message once it is queued, which says nothing about its delivery; a failed
            // push leaves the counters alone.
            record_sent(data.size());
            return {};
        case ws::OutgoingQueue::Push::Full:
            return std::unexpected(WSError::session("Failed to send message: queue full").to_error());
        case ws::OutgoingQueue::Push::Closed:
            break;
    }
    return std::unexpected(WSError::session("Failed to send message: channel closed").to_error());
}

Result<void> ZELKWSSession::close(std::optional<Deadline> deadline) {
    switch (push(*queue_, {ws::OutgoingMessage::Kind::Close, {}}, deadline)) {
        case ws::OutgoingQueue::Push::Queued: {
            // Only a queued close marks the session inactive; after either error `is_active` keeps
            // its value.
            std::unique_lock lock(info_mutex_);
            info_.is_active = false;
            return {};
        }
        case ws::OutgoingQueue::Push::Full:
            return std::unexpected(WSError::session("Failed to close session: queue full").to_error());
        case ws::OutgoingQueue::Push::Closed:
            break;
    }
    return std::unexpected(WSError::session("Failed to close session: channel closed").to_error());
}

// Uses `try_push` instead of a deadline. False means the queue was already closed and the record
// is untouched; a full queue aborts the link and still returns true.
bool ZELKWSSession::close_now() {
    ws::OutgoingMessage close{ws::OutgoingMessage::Kind::Close, {}};
    switch (queue_->try_push(close)) {
        case ws::OutgoingQueue::Push::Closed:
            return false;
        case ws::OutgoingQueue::Push::Full:
            // A peer that stopped reading: its queue will not drain.
            abort();
            break;
        case ws::OutgoingQueue::Push::Queued:
            break;
    }
    std::unique_lock lock(info_mutex_);
    info_.is_active = false;
    return true;
}

ZELKWSSessionInfo ZELKWSSession::get_info() const {
    std::shared_lock lock(info_mutex_, std::try_to_lock);
    // If the lock isn't obtained at once, the caller gets a default-constructed record, not this
    // session's data.
    if (!lock.owns_lock()) return ZELKWSSessionInfo{};
    return info_;
}

void ZELKWSSession::record_sent(std::size_t bytes) {
    std::unique_lock lock(info_mutex_);
    info_.messages_sent += 1;
    info_.bytes_sent += bytes;
}

void ZELKWSSession::set_last_heartbeat(std::uint64_t unix_seconds) {
    std::unique_lock lock(info_mutex_);
    info_.last_heartbeat = unix_seconds;
}

std::uint64_t ZELKWSSession::last_heartbeat() const {
    std::shared_lock lock(info_mutex_);
    return info_.last_heartbeat;
}

void ZELKWSSession::abort() noexcept {
    if (link_) link_->abort();
}

}  // namespace zelk
