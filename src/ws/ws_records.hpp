// The WebSocket area's records: server and client settings, their counters,
// a session's statistics and the event record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelk {

struct ZELKWSServerConfig {
    std::string addr = "127.0.0.1";
    std::uint16_t port = 8080;
    std::uint64_t max_connections = 1000;   // not read: the registry holds 1000
    std::uint64_t heartbeat_interval = 30;  // seconds
    std::uint64_t heartbeat_timeout = 60;   // seconds
    std::uint64_t max_message_size = 65536; // not applied by the server
};

struct ZELKWSServerStats {
    std::uint64_t total_connections = 0;
    std::uint64_t active_connections = 0;
    std::uint64_t total_messages_sent = 0;
    std::uint64_t total_messages_received = 0;
    std::uint64_t total_bytes_sent = 0;
    std::uint64_t total_bytes_received = 0;
    std::uint64_t connection_errors = 0;
    std::uint64_t message_errors = 0;
};

struct ZELKWSSessionInfo {
    std::string session_id;
    std::string remote_addr;
    std::uint64_t connected_at = 0;  // Unix seconds
    std::uint64_t messages_sent = 0;
    std::uint64_t messages_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    bool is_active = false;
    std::uint64_t last_heartbeat = 0;  // Unix seconds
};

struct ZELKWSClientConfig {
    std::uint64_t heartbeat_interval = 30;
    std::uint64_t heartbeat_timeout = 60;
    std::uint64_t max_message_size = 65536;
    std::uint64_t connect_timeout = 10;  // seconds: bounds every wait of the client
    std::uint64_t reconnect_interval = 5;
    bool auto_reconnect = false;
};

struct ZELKWSClientStats {
    std::uint64_t total_connections = 0;
    std::uint64_t total_messages_sent = 0;
    std::uint64_t total_messages_received = 0;
    std::uint64_t total_bytes_sent = 0;
    std::uint64_t total_bytes_received = 0;
    std::uint64_t connection_errors = 0;
    std::uint64_t message_errors = 0;
    std::optional<std::uint64_t> last_connected_at;
};

// What happened on a session. Only Python builds these.
struct ZELKWSEvent {
    struct Connected {
        std::string session_id;
    };
    struct Disconnected {
        std::string session_id;
    };
    struct Message {
        std::string session_id;
        std::vector<std::uint8_t> data;
    };
    struct Error {
        std::string session_id;
        std::string message;
    };
    std::variant<Connected, Disconnected, Message, Error> value;
};

}  // namespace zelk
