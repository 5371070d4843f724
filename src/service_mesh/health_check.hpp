// The health checker's records: probe kinds, probe settings and results, the
// summary of a service's history, and the probe interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "runtime/health.hpp"

namespace zelk {

enum class ZELKHealthCheckType : std::uint8_t { Http = 0, Tcp = 1, Grpc = 2, Custom = 3 };

// The probe for an endpoint text, by byte-exact prefix: "grpc://" and
// "grpcs://" give Grpc, "http://" and "https://" Http, anything else Tcp.
ZELKHealthCheckType select_check_type(std::string_view endpoint) noexcept;

namespace health_check {

struct ZELKHealthCheckConfig {
    std::string method = "GET";
    std::string path = "/health";
    std::uint16_t expected_status = 200;
    std::chrono::nanoseconds timeout = std::chrono::seconds(5);
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;
};

struct ZELKHealthCheckResult {
    std::string service_name = "unknown";
    std::string endpoint;
    bool is_healthy = false;
    std::optional<std::uint16_t> status_code;
    std::chrono::nanoseconds response_time{0};
    std::optional<std::string> error_message;
};

}  // namespace health_check

struct ZELKHealthSummary {
    std::string service_name;
    std::uint64_t total_checks = 0;
    std::uint64_t healthy_checks = 0;
    std::uint64_t unhealthy_checks = 0;
    double success_rate = 0.0;
    std::chrono::nanoseconds average_response_time{0};
    ZELKHealthStatus overall_status = ZELKHealthStatus::Unknown;

    // Counts, rate (percent), the mean response time truncated to the
    // nanosecond, and Healthy from 80 %, Degraded from 50 %, else Unhealthy;
    // Unknown without results.
    static ZELKHealthSummary of(std::string service_name,
                                const std::vector<health_check::ZELKHealthCheckResult>& results);
};

// Whole milliseconds, truncated.
std::uint64_t whole_millis(std::chrono::nanoseconds d) noexcept;

// What a probe needs of the checker that runs it; opaque here so that the
// interface includes no network library.
struct ProbeContext;

// One kind of probe. `check_health` starts a probe and calls `done` once,
// from any thread, with its result or an error.
class ZELKHealthCheckProvider {
public:
    using Done = std::function<void(Result<health_check::ZELKHealthCheckResult>)>;
    virtual ~ZELKHealthCheckProvider() = default;
    virtual void check_health(ProbeContext& context, const std::string& endpoint,
                              const health_check::ZELKHealthCheckConfig& config, Done done) = 0;
};

}  // namespace zelk
