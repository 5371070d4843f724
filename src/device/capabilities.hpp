// What a device offers and how it is doing, and the requirement check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace zelk {

using CapabilityMap = std::unordered_map<std::string, std::string>;

struct ZELKDeviceCapabilities {
    std::optional<std::uint64_t> compute_units;
    std::optional<double> memory_gb;
    std::optional<double> storage_gb;
    std::optional<double> bandwidth_gbps;
    CapabilityMap custom_capabilities;

    // Whether this offer meets `requirements`: every present requirement is
    // matched by a present value that is not smaller (a float fails only when
    // strictly less, so NaN passes), and every required custom entry is held
    // with a byte-equal value.
    bool meets_requirements(const ZELKDeviceCapabilities& requirements) const;
};

struct ZELKDeviceHealthMetrics {
    double cpu_usage_percent = 0.0;
    double memory_usage_percent = 0.0;
    double temperature_celsius = 0.0;
    std::uint32_t error_count = 0;
    std::uint64_t throughput = 0;
    double network_latency_ms = 0.0;
    std::uint64_t disk_iops = 0;
    double battery_level_percent = 0.0;
    double response_time_ms = 0.0;
    std::uint64_t uptime_seconds = 0;
};

}  // namespace zelk
