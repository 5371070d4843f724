/*
 * Turns raw host readings into the reported metrics: used amounts, percentages and per-second
 * rates. The collector's constructor takes a first reading as a baseline, so the first collect
 * already has an interval to measure. Each collect then refreshes, converts, and makes its own
 * network totals and time the reference for the next one.
 */
#include "observability/system_metrics.hpp"

#include <algorithm>
#include <chrono>

namespace zelk {

namespace {

std::uint64_t rate(std::uint64_t now, std::uint64_t before, double elapsed_secs) {
    if (now <= before) return 0;
    return static_cast<std::uint64_t>(static_cast<double>(now - before) / elapsed_secs);
}

double percent(std::uint64_t part, std::uint64_t whole) {
    return static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

}  // namespace

ZELKMemoryMetrics memory_metrics(const MemoryInfo& m) {
    ZELKMemoryMetrics out;
    out.total_bytes = m.total;
    out.used_bytes = m.total > m.available ? m.total - m.available : 0;
    out.free_bytes = m.free;
    out.usage_percent = percent(out.used_bytes, out.total_bytes);
    out.swap_total_bytes = m.swap_total;
    out.swap_free_bytes = m.swap_free;
    out.swap_used_bytes = m.swap_total > m.swap_free ? m.swap_total - m.swap_free : 0;
    // A host without swap has a total of 0; dividing by it would give NaN.
    out.swap_usage_percent = m.swap_total == 0 ? 0.0 : percent(out.swap_used_bytes, out.swap_total_bytes);
    return out;
}

ZELKDiskMetrics disk_metrics(const std::vector<DiskSpace>& disks) {
    ZELKDiskMetrics out;
    if (disks.empty()) return out;
    // Only the first disk in mount order is reported. Its available bytes leave out blocks
    // reserved for root, so those count as used.
    const DiskSpace& d = disks.front();
    out.total_bytes = d.total_bytes;
    out.free_bytes = d.available_bytes;
    out.used_bytes = d.total_bytes > d.available_bytes ? d.total_bytes - d.available_bytes : 0;
    out.usage_percent = percent(out.used_bytes, out.total_bytes);
    return out;
}

ZELKNetworkMetrics network_metrics(const NetworkTotals& now, const NetworkTotals& before, double elapsed_secs) {
    // 3000 bytes in 2 s give 1500 per second; in 0.5 s they give 3000, not 6000, because the
    // divisor is at least 1.
    const double elapsed = std::max(elapsed_secs, 1.0);
    ZELKNetworkMetrics out;
    out.total_received_bytes = now.received_bytes;
    out.total_transmitted_bytes = now.transmitted_bytes;
    out.total_received_packets = now.received_packets;
    out.total_transmitted_packets = now.transmitted_packets;
    out.received_bytes_per_sec = rate(now.received_bytes, before.received_bytes, elapsed);
    out.transmitted_bytes_per_sec = rate(now.transmitted_bytes, before.transmitted_bytes, elapsed);
    out.received_packets_per_sec = rate(now.received_packets, before.received_packets, elapsed);
    out.transmitted_packets_per_sec = rate(now.transmitted_packets, before.transmitted_packets, elapsed);
    return out;
}

ZELKSystemMetricsCollector::ZELKSystemMetricsCollector() {
    info_.refresh();
    previous_network_ = info_.network();
    previous_time_ = clock::steady_now();
}

// This also moves the CPU baseline: the next collect measures CPU usage from here, but network
// rates still from the previous collect.
void ZELKSystemMetricsCollector::refresh() { info_.refresh(); }

ZELKSystemMetrics ZELKSystemMetricsCollector::collect() {
    info_.refresh();
    ZELKSystemMetrics out;
    out.cpu.total_usage_percent = static_cast<double>(info_.global_cpu_usage());
    out.cpu.per_core_usage.assign(info_.cpu_usages().begin(), info_.cpu_usages().end());
    out.memory = memory_metrics(info_.memory());
    out.disk = disk_metrics(info_.disks());

    const auto now = clock::steady_now();
    const double elapsed = std::chrono::duration<double>(now - previous_time_).count();
    out.network = network_metrics(info_.network(), previous_network_, elapsed);
    // Replaced together, and only after the rates are computed, so that totals and time describe
    // the same reading.
    previous_network_ = info_.network();
    previous_time_ = now;

    std::int64_t ms = clock::unix_millis();
    out.timestamp = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    return out;
}

}  // namespace zelk
