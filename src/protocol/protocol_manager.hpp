// The in-process protocol manager: numbers each message, wraps it in a data
// frame, counts the frame's JSON length and answers with a delivery record.
// Nothing is transmitted.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "protocol/protocol_types.hpp"

namespace zelk {

class ZELKProtocolManager {
public:
    ZELKProtocolManager() = default;

    // Sets the default protocol; false when the initialized flag was busy
    // ("Failed to acquire write lock on initialized state").
    bool initialize(const ZELKProtocolConfig& config);
    // The encoded send response (JSON text).
    std::string send_message(std::string_view target, std::span<const std::uint8_t> data);
    // The delivery record (JSON text).
    std::string build_response_data(std::string_view target, const ZELKFrame& frame, std::uint64_t sequence,
                                     std::uint64_t timestamp) const;
    std::optional<ZELKConnectionInfo> get_connection_info(const std::string& connection_id) const;
    bool close_connection(const std::string& connection_id);
    ZELKProtocolStats stats() const;
    ZELKProtocolType default_protocol() const { return default_protocol_; }

private:
    mutable std::mutex stats_mutex_;
    ZELKProtocolStats stats_;
    mutable std::shared_mutex connections_mutex_;
    std::map<std::string, ZELKConnectionInfo> connections_;  // nothing adds to it
    std::atomic<std::uint64_t> sequence_{0};
    std::mutex initialized_mutex_;
    bool initialized_ = false;
    ZELKProtocolType default_protocol_ = ZELKProtocolType::Global;
};

}  // namespace zelk
