/*
 * Turns a message into an in-memory frame, measures the frame's JSON form and returns a send
 * response whose data bytes are themselves a JSON delivery record. The counters sit behind
 * stats_mutex_, which send_message takes separately for the sent and the received side, so stats()
 * may see a message between the two. initialize and the connection calls try their locks instead
 * of waiting, and report a busy lock through their ordinary negative result.
 */
#include "protocol/protocol_manager.hpp"

#include <limits>

#include "core/clock.hpp"
#include "core/diagnostics.hpp"
#include "protocol/frame_json.hpp"

namespace zelk {

namespace {
constexpr std::string_view kTarget = "zelk::protocol";
}

bool ZELKProtocolManager::initialize(const ZELKProtocolConfig& config) {
    default_protocol_ = config.use_private_protocol ? ZELKProtocolType::Private : ZELKProtocolType::Global;
    // The try-lock returns at once, and the standard lets it fail even on a free mutex, so false
    // does not prove that another call was inside.
    std::unique_lock lock(initialized_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    initialized_ = true;
    return true;
}

std::string ZELKProtocolManager::send_message(std::string_view target, std::span<const std::uint8_t> data) {
    auto ms = clock::unix_millis();
    // A clock set before 1970 gives a negative count, which a bare cast would turn into a huge
    // number; -1 would become 18446744073709551615. Such times are recorded as 0.
    std::uint64_t timestamp = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    // fetch_add returns the value before the increment, so the first message is number 0 and
    // concurrent senders get distinct numbers. The number is taken before the size check, so a
    // refused payload uses one up too.
    std::uint64_t sequence = sequence_.fetch_add(1);

    // A payload whose length the 32-bit header cannot hold is not framed.
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
        {
            std::unique_lock lock(stats_mutex_);
            if (lock.owns_lock()) stats_.errors += 1;
        }
        std::string_view text = "Serialization error: payload too large for a frame";
        // The error text travels in response_data as its character bytes, so the JSON holds a list
        // of numbers beginning with 83 for the letter S. The delivery record of a successful send
        // is carried the same way.
        return protocol_json::encode_send_response(
            false, sequence, target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
            timestamp);
    }

    ZELKFrame frame;
    frame.header.version = 1;
    frame.header.frame_type = ZELKFrameType::Data;
    frame.header.sequence_number = sequence;
    // The size check above guarantees that this narrowing loses nothing.
    frame.header.length = static_cast<std::uint32_t>(data.size());
    frame.header.timestamp = timestamp;
    frame.payload.assign(data.begin(), data.end());
    frame.source_id = "protocol_manager";
    frame.target_id = std::string(target);
    // The encoded frame is only measured: its length is computed.
    std::size_t frame_length = protocol_json::encoded_frame_length(frame);
    {
        // The block ends the lock before the delivery record is built, so formatting does not hold
        // up other users of the counters.
        std::unique_lock lock(stats_mutex_);
        if (lock.owns_lock()) {
            stats_.messages_sent += 1;
            stats_.bytes_sent += frame_length;
        }
    }
    std::string record = build_response_data(target, frame, sequence, timestamp);
    {
        std::unique_lock lock(stats_mutex_);
        if (lock.owns_lock()) {
            stats_.messages_received += 1;
            stats_.bytes_received += record.size();
        } else {
            // Unreachable with a blocking lock; the diagnostic a busy lock would give.
            diag::write(diag::Level::Error, kTarget, "Failed to update protocol stats: operation would block");
        }
    }
    return protocol_json::encode_send_response(
        true, sequence, target, std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()),
        timestamp);
}

std::string ZELKProtocolManager::build_response_data(std::string_view target, const ZELKFrame& frame,
                                                     std::uint64_t sequence, std::uint64_t timestamp) const {
    return protocol_json::delivery_record(target, frame, sequence, timestamp, default_protocol_);
}

std::optional<ZELKConnectionInfo> ZELKProtocolManager::get_connection_info(const std::string& connection_id) const {
    // A shared lock lets several lookups run together. An empty result means either an unknown id
    // or a busy lock. The entry is copied out while the lock is held, so the caller's value does
    // not depend on the map afterwards.
    std::shared_lock lock(connections_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    auto it = connections_.find(connection_id);
    if (it == connections_.end()) return std::nullopt;
    return it->second;
}

// The exclusive lock keeps lookups out during the erase. False covers both an id that was not
// present and a busy lock, so it does not prove the connection is absent.
bool ZELKProtocolManager::close_connection(const std::string& connection_id) {
    std::unique_lock lock(connections_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    return connections_.erase(connection_id) > 0;
}

ZELKProtocolStats ZELKProtocolManager::stats() const {
    // Every call holds the interpreter lock (or the host's own order), so
    // waiting here never blocks for long and the counters are never skipped.
    std::unique_lock lock(stats_mutex_);
    return stats_;
}

}  // namespace zelk
