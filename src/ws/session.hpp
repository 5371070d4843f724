// One open WebSocket connection as the rest of the library sees it: its id,
// its statistics and the sending end of its outgoing queue. Whatever wants to
// talk to the connection queues a message here; the connection's task on the
// server writes them in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "core/error.hpp"
#include "ws/outgoing_queue.hpp"
#include "ws/ws_records.hpp"

namespace zelk {

class ZELKWSSession : public std::enable_shared_from_this<ZELKWSSession> {
public:
    // The connection behind a session. Holding it keeps the connection
    // alive; `abort` drops the connection without a closing handshake.
    class Link {
    public:
        virtual ~Link() = default;
        virtual void abort() noexcept = 0;
        // Whether a write has been under way for longer than `limit`.
        virtual bool write_stalled(std::chrono::milliseconds limit) const noexcept {
            (void)limit;
            return false;
        }
    };

    using Deadline = ws::OutgoingQueue::Deadline;

    ZELKWSSession(std::string session_id, std::shared_ptr<ws::OutgoingQueue> queue, std::shared_ptr<Link> link,
                  std::string remote_addr);

    const std::string& session_id() const noexcept { return id_; }

    // Queues `data` as one binary message, waiting for room until `deadline`
    // (without one: until there is room). Counts it once queued.
    Result<void> send(std::span<const std::uint8_t> data, std::optional<Deadline> deadline = std::nullopt);
    // Queues a close message (no code, no reason) and clears `is_active`.
    Result<void> close(std::optional<Deadline> deadline = std::nullopt);
    // For sweeps and shutdown, which never wait: queues the close message if
    // there is room and otherwise drops the connection. False when the queue
    // is closed already.
    bool close_now();

    // A copy of the statistics, or the blank record while a writer holds them.
    ZELKWSSessionInfo get_info() const;

    // Server side.
    ws::OutgoingQueue& queue() noexcept { return *queue_; }
    // Counts a message the caller queued itself.
    void record_sent(std::size_t bytes);
    void set_last_heartbeat(std::uint64_t unix_seconds);
    std::uint64_t last_heartbeat() const;
    void abort() noexcept;
    bool write_stalled(std::chrono::milliseconds limit) const noexcept { return link_ && link_->write_stalled(limit); }

private:
    std::string id_;
    std::shared_ptr<ws::OutgoingQueue> queue_;
    std::shared_ptr<Link> link_;
    mutable std::shared_mutex info_mutex_;
    ZELKWSSessionInfo info_;
};

}  // namespace zelk
