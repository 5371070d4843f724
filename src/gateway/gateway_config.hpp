// The settings of an HTTP gateway. Nothing is validated or normalised: any
// text, port and number is kept as given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelk {

struct ZELKGatewayConfig {
    std::string listen_address = "0.0.0.0";
    std::uint16_t listen_port = 8080;
    std::uint64_t max_connections = 10000;
    std::uint64_t request_timeout_seconds = 30;
    bool enable_rate_limiting = true;
    bool enable_circuit_breaker = true;
    bool enable_load_balancing = true;
    bool cors_enabled = true;
    std::vector<std::string> cors_origins{"*"};
    std::vector<std::string> cors_methods{"GET", "POST", "PUT", "DELETE", "OPTIONS"};
    std::vector<std::string> cors_headers{"Content-Type", "Authorization", "X-Requested-With"};
    bool enable_logging = true;
    std::string log_level = "info";
};

}  // namespace zelk
