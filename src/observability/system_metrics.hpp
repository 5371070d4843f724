// A snapshot of the host's CPU, memory, disk and network figures, and the
// collector that takes it with network rates since its previous snapshot.
#pragma once

#include <cstdint>
#include <vector>

#include "core/clock.hpp"
#include "observability/system_info.hpp"

namespace zelk {

struct ZELKCPUMetrics {
    double total_usage_percent = 0.0;
    std::vector<double> per_core_usage;
    std::uint64_t context_switches = 0;
    std::uint64_t interrupts = 0;
};

// "Used" memory is total minus available (MemAvailable), not minus free.
struct ZELKMemoryMetrics {
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t free_bytes = 0;
    double usage_percent = 0.0;
    std::uint64_t swap_total_bytes = 0;
    std::uint64_t swap_used_bytes = 0;
    std::uint64_t swap_free_bytes = 0;
    double swap_usage_percent = 0.0;
};

struct ZELKDiskMetrics {
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t free_bytes = 0;
    double usage_percent = 0.0;
    std::uint64_t read_bytes = 0;
    std::uint64_t write_bytes = 0;
    std::uint64_t read_count = 0;
    std::uint64_t write_count = 0;
};

struct ZELKNetworkMetrics {
    std::uint64_t total_received_bytes = 0;
    std::uint64_t total_transmitted_bytes = 0;
    std::uint64_t received_bytes_per_sec = 0;
    std::uint64_t transmitted_bytes_per_sec = 0;
    std::uint64_t total_received_packets = 0;
    std::uint64_t total_transmitted_packets = 0;
    std::uint64_t received_packets_per_sec = 0;
    std::uint64_t transmitted_packets_per_sec = 0;
};

struct ZELKSystemMetrics {
    ZELKCPUMetrics cpu;
    ZELKMemoryMetrics memory;
    ZELKDiskMetrics disk;
    ZELKNetworkMetrics network;
    std::uint64_t timestamp = 0;  // milliseconds since the epoch, end of the reading
};

// Figures from a refreshed reading. Rates divide by at least one second,
// and a counter that went down (interface gone, counters restarted) gives
// rate 0 rather than wrapping.
ZELKMemoryMetrics memory_metrics(const MemoryInfo& m);
ZELKDiskMetrics disk_metrics(const std::vector<DiskSpace>& disks);
ZELKNetworkMetrics network_metrics(const NetworkTotals& now, const NetworkTotals& before, double elapsed_secs);

class ZELKSystemMetricsCollector {
public:
    ZELKSystemMetricsCollector();

    ZELKSystemMetrics collect();
    // Refreshes the reading only; the rates' reference point stays.
    void refresh();

private:
    SystemInfo info_;
    clock::SteadyTime previous_time_;
    NetworkTotals previous_network_;
};

}  // namespace zelk
