/*
 * Stateless helpers for health checking: they choose a probe kind from an endpoint's prefix,
 * convert durations to milliseconds and condense a list of results into a summary.
 */
#include "service_mesh/health_check.hpp"

namespace zelk {

ZELKHealthCheckType select_check_type(std::string_view endpoint) noexcept {
    if (endpoint.starts_with("grpc://") || endpoint.starts_with("grpcs://")) return ZELKHealthCheckType::Grpc;
    if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) return ZELKHealthCheckType::Http;
    return ZELKHealthCheckType::Tcp;
}

std::uint64_t whole_millis(std::chrono::nanoseconds d) noexcept {
    // A negative duration gives 0, because the unsigned cast would turn it into a huge number;
    // 1,999,999 ns gives 1.
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000u;
}

ZELKHealthSummary ZELKHealthSummary::of(std::string service_name,
                                        const std::vector<health_check::ZELKHealthCheckResult>& results) {
    ZELKHealthSummary s;
    s.service_name = std::move(service_name);
    s.total_checks = results.size();
    // Returning here avoids dividing by zero below and leaves the status Unknown.
    if (results.empty()) return s;
    std::chrono::nanoseconds total{0};
    for (const auto& r : results) {
        if (r.is_healthy) ++s.healthy_checks;
        total += r.response_time;
    }
    s.unhealthy_checks = s.total_checks - s.healthy_checks;
    s.success_rate = static_cast<double>(s.healthy_checks) / static_cast<double>(s.total_checks) * 100.0;
    // The signed cast keeps the division in signed arithmetic.
    s.average_response_time = total / static_cast<std::int64_t>(s.total_checks);
    // For example, 4 healthy of 5 is 80 and Healthy, 1 of 2 is 50 and Degraded, 1 of 3 is about 33
    // and Unhealthy.
    s.overall_status = s.success_rate >= 80.0   ? ZELKHealthStatus::Healthy
                       : s.success_rate >= 50.0 ? ZELKHealthStatus::Degraded
                                                : ZELKHealthStatus::Unhealthy;
    return s;
}

}  // namespace zelk
