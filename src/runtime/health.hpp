// The health model: a four-valued status with a merge rule, check settings,
// the result of one check and a report over many results.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

enum class ZELKHealthStatus : std::uint8_t { Healthy = 0, Degraded = 1, Unhealthy = 2, Unknown = 3 };

// "healthy", "degraded", "unhealthy", "unknown".
std::string_view health_text(ZELKHealthStatus s) noexcept;
// "Healthy", ...
std::string_view health_name(ZELKHealthStatus s) noexcept;

// Unhealthy over Degraded over Unknown over Healthy; an empty list is Unknown.
ZELKHealthStatus merge_statuses(const std::vector<ZELKHealthStatus>& statuses) noexcept;

struct ZELKHealthCheckConfig {
    std::chrono::seconds check_interval{30};
    std::chrono::seconds timeout{5};
    std::uint32_t failure_threshold = 3;
    std::uint32_t success_threshold = 2;
    bool enabled = true;

    static ZELKHealthCheckConfig default_config() { return {}; }
    std::string debug() const;
};

struct ZELKHealthCheckResult {
    std::string name;
    ZELKHealthStatus status = ZELKHealthStatus::Unknown;
    std::optional<std::string> message;

    std::string display() const;  // "<name>: healthy"
    std::string debug() const;    // ZELKHealthCheckResult { name: "...", status: Healthy }
};

struct ZELKHealthReport {
    std::map<std::string, ZELKHealthCheckResult> components;
    std::uint64_t total_components = 0;
    std::uint64_t healthy_count = 0;
    std::uint64_t degraded_count = 0;
    std::uint64_t unhealthy_count = 0;
    std::uint64_t unknown_count = 0;
    ZELKHealthStatus overall_status = ZELKHealthStatus::Unknown;

    // Counters over every result; the overall status over the last result of
    // each name.
    static ZELKHealthReport from_results(const std::vector<ZELKHealthCheckResult>& results);
    std::string display() const;
    std::string debug() const;
};

}  // namespace zelk
