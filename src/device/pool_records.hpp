// Resource-pool records: pool settings, the pool manager, the pool and two
// statistics records. Data carriers: no part of the library fills them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "device/device_type.hpp"

namespace zelk {

struct ZELKResourcePoolConfig {
    std::string name = "default_pool";
    ZELKDeviceType device_type = ZELKDeviceType::CPU;
    std::uint64_t max_concurrent_allocations = 10;
    std::uint64_t allocation_timeout_secs = 60;
    std::uint64_t health_check_interval_secs = 30;
};

// A pool of devices of one type. Nothing creates one; it exists only as a
// shared value in a pool map.
struct ZELKResourcePool {
    ZELKResourcePoolConfig config;
};

using ResourcePoolMap = std::unordered_map<std::string, std::shared_ptr<ZELKResourcePool>>;

// Keeps pools by name; nothing adds one, so the map stays empty.
struct ZELKResourcePoolManager {
    ResourcePoolMap pools;
    ZELKResourcePoolManager() { pools.reserve(8); }
};

struct ZELKConnectionPoolStatistics {
    std::uint64_t total_connections = 0;
    std::uint64_t active_connections = 0;
    std::uint64_t idle_connections = 0;
    std::uint64_t unhealthy_connections = 0;
    std::uint64_t available_slots = 0;
    std::uint64_t total_successful_operations = 0;
    std::uint64_t total_failed_operations = 0;
    double average_response_time_ms = 0.0;
    std::uint64_t health_check_interval_secs = 0;
    std::uint64_t last_health_check_secs = 0;
};

using StatusDistribution = std::unordered_map<ZELKDeviceStatus, std::uint64_t>;

struct ZELKResourcePoolStatistics {
    std::uint64_t total_devices = 0;
    std::uint64_t available_devices = 0;
    std::uint64_t allocated_devices = 0;
    double utilization_rate = 0.0;
    std::uint64_t total_compute_units = 0;
    double total_memory_gb = 0.0;
    double total_storage_gb = 0.0;
    double total_bandwidth_gbps = 0.0;
    double average_health_score = 0.0;
    ZELKDeviceType device_type = ZELKDeviceType::CPU;
    std::optional<ZELKConnectionPoolStatistics> connection_pool_stats;
    StatusDistribution status_distribution;
    double average_response_time_ms = 0.0;
    double average_network_latency_ms = 0.0;
    double average_disk_iops = 0.0;
    double average_battery_level_percent = 0.0;
    double average_cpu_usage_percent = 0.0;
    double average_memory_usage_percent = 0.0;
    double average_temperature_celsius = 0.0;
    std::uint32_t total_error_count = 0;
    double average_throughput = 0.0;
    double average_uptime_seconds = 0.0;

    ZELKResourcePoolStatistics() { status_distribution.reserve(4); }
};

}  // namespace zelk
