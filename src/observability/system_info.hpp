// The host readings the system-metrics collector relies on, taken from the
// Linux /proc files, the mount list and statvfs. No process is enumerated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

struct CpuTimes {
    std::uint64_t total = 0;
    std::uint64_t idle = 0;  // idle + iowait
};

struct DiskSpace {
    std::string mount_point;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

struct NetworkTotals {
    std::uint64_t received_bytes = 0;
    std::uint64_t transmitted_bytes = 0;
    std::uint64_t received_packets = 0;
    std::uint64_t transmitted_packets = 0;
};

struct MemoryInfo {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    std::uint64_t free = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;
};

// Parsers of the /proc texts (separate so they can be tried on fixed input).
// The aggregate "cpu" line first, then one entry per "cpuN" line.
std::vector<CpuTimes> parse_proc_stat(std::string_view text);
// Values in bytes (the file gives kB).
MemoryInfo parse_meminfo(std::string_view text);
// Summed over every interface.
NetworkTotals parse_net_dev(std::string_view text);
// Mount points of block devices with on-disk file systems, in mount order.
std::vector<std::string> parse_disk_mounts(std::string_view mounts_text);

// A snapshot of the host. CPU usage is measured between two refreshes, as
// the share of non-idle time, so the first refresh reads 0.
class SystemInfo {
public:
    void refresh();

    float global_cpu_usage() const noexcept { return global_usage_; }
    const std::vector<float>& cpu_usages() const noexcept { return core_usage_; }
    const MemoryInfo& memory() const noexcept { return memory_; }
    const std::vector<DiskSpace>& disks() const noexcept { return disks_; }
    const NetworkTotals& network() const noexcept { return network_; }

private:
    std::vector<CpuTimes> last_cpu_;
    float global_usage_ = 0.0f;
    std::vector<float> core_usage_;
    MemoryInfo memory_;
    std::vector<DiskSpace> disks_;
    NetworkTotals network_;
};

}  // namespace zelk
