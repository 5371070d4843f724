// The discovery driver: asks the registered providers category by category,
// then the enabled plugins, and falls back to placeholder devices made from
// the host facts when nothing was found. It never probes hardware itself.
// Copies of a driver share its registries, statistics and device map.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "device/device.hpp"
#include "device/discovery/plugins.hpp"
#include "device/discovery/providers.hpp"
#include "device/discovery/system_info.hpp"

namespace zelk {
namespace device {

// Visited in this order: CPU, Memory, Storage, Network, GPU, USB (asked of
// providers as Sensor); then the plugin step and the placeholder step.
struct DiscoveryConfig {
    bool enable_cpu = true;
    bool enable_memory = true;
    bool enable_storage = true;
    bool enable_network = true;
    bool enable_gpu = true;
    bool enable_usb = true;
    bool enable_plugins = true;
    bool enable_mock_fallback = true;
};

// Running statistics; nothing in the library reads them back.
struct DiscoveryMetrics {
    std::uint64_t last_discovery_time_ms = 0;
    std::uint64_t total_discoveries = 0;
    std::uint64_t successful_discoveries = 0;
    std::uint64_t failed_discoveries = 0;
    // Grows by each category's devices at its visit and again by every run's
    // total, so category devices count twice.
    std::uint64_t total_devices_found = 0;
    double average_discovery_time_ms = 0.0;
    std::uint64_t categories_discovered = 0;
    std::uint64_t plugin_discoveries = 0;
};

}  // namespace device

class ZELKDeviceDiscovery {
public:
    explicit ZELKDeviceDiscovery(device::DiscoveryConfig config = {},
                                 device::SystemInfo system_info = device::read_system_info());

    device::ProviderRegistry& providers() const noexcept;
    device::PluginRegistry& plugins() const noexcept;
    const device::DiscoveryConfig& config() const noexcept;
    const device::SystemInfo& system_info() const noexcept;

    // One run: every enabled category, the plugins, the placeholders when
    // nothing was found; statistics updated and every device filed by id.
    // Failures below it are logged, never returned.
    Result<std::vector<ZELKDevice>> discover_all() const;
    Result<std::vector<ZELKDevice>> discover_category(ZELKDeviceType type) const;
    std::vector<ZELKDevice> discover_with_plugins() const;

    device::DiscoveryMetrics metrics() const;
    std::unordered_map<std::string, ZELKDevice> discovered_devices() const;

private:
    std::vector<ZELKDevice> placeholders() const;
    void update_stats(std::chrono::nanoseconds elapsed, std::uint64_t devices, std::uint64_t categories,
                      std::uint64_t plugin_count) const;

    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zelk
