// The records and enumerations of the framed message protocol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelk {

// The JSON texts carry the name from frame_type_name, not the number, so a new enumerator needs a
// case there as well.
enum class ZELKFrameType : std::uint8_t { Data = 0, Control = 1, Heartbeat = 2, Ack = 3, Error = 4 };
enum class ZELKProtocolType : std::uint8_t { Global = 0, Private = 1 };
enum class ZELKSecurityLevel : std::uint8_t { None = 0, Standard = 1, High = 2, Military = 3 };
enum class ZELKProtocolHealth : std::uint8_t { Healthy = 0, Degraded = 1, Unhealthy = 2, Unknown = 3 };
enum class ZELKProtocolStatus : std::uint8_t { Inactive = 0, Initializing = 1, Ready = 2, Error = 3 };
enum class ZELKConnectionState : std::uint8_t { Disconnected = 0, Connecting = 1, Connected = 2, Disconnecting = 3 };

const char* frame_type_name(ZELKFrameType t) noexcept;
const char* protocol_type_name(ZELKProtocolType t) noexcept;

struct ZELKFrameHeader {
    std::uint8_t version = 1;
    ZELKFrameType frame_type = ZELKFrameType::Data;
    std::uint64_t sequence_number = 0;
    // Counts payload bytes, not the encoded JSON. Being 32 bits wide, it sets the largest payload
    // that send_message accepts, 4294967295 bytes.
    std::uint32_t length = 0;
    std::uint64_t timestamp = 0;  // Unix milliseconds
    std::uint16_t flags = 0;
    std::uint16_t auth_tag_offset = 0;
};

struct ZELKFrame {
    ZELKFrameHeader header;
    std::vector<std::uint8_t> payload;
    std::string source_id;
    std::string target_id;
};

// The byte counters measure JSON text rather than payload: bytes_sent adds each encoded frame's
// length and bytes_received each delivery record's. A refused payload raises errors and leaves the
// sent and received figures alone.
struct ZELKProtocolStats {
    std::uint64_t messages_sent = 0;
    std::uint64_t messages_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t errors = 0;
    std::uint64_t reserved = 0;
};

// Nothing reads these beyond `use_private_protocol`.
struct ZELKProtocolConfig {
    // initialize maps true to Private and false to Global; the choice then appears as the protocol
    // name in delivery records.
    bool use_private_protocol = false;
    bool enable_encryption = true;
    bool enable_compression = true;
    bool enable_heartbeat = true;
    bool enable_metrics = true;
};

// state and security_level are plain bytes rather than enumerations, so the compiler does not
// check what is stored in them.
struct ZELKConnectionInfo {
    std::string connection_id;
    std::string remote_id;
    std::string protocol;
    std::int64_t connected_at = 0;
    std::int64_t last_activity = 0;
    std::uint8_t state = 0;
    std::uint8_t security_level = 0;
    std::uint8_t version = 0;
};

// Types with no operations.
struct ZELKMessageFlags {};
struct ZELKConnectionStats {};
struct ZELKFrameParser {};
struct ZELKFrameBuilder {};

}  // namespace zelk
