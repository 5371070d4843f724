// The request server's settings and the counters a server or client keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelk {

struct ZELKGrpcConfig {
    std::string addr = "127.0.0.1";
    std::uint16_t port = 50051;
    std::uint32_t max_concurrent_requests = 100;  // connections served at once
    bool enable_tls = false;                      // refused by the server: it has no TLS
    std::optional<std::string> cert_path;
    std::optional<std::string> key_path;
};

struct ZELKGrpcStats {
    std::uint64_t requests_received = 0;
    std::uint64_t requests_completed = 0;
    std::uint64_t requests_failed = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t active_connections = 0;
};

}  // namespace zelk
