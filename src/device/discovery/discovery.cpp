/*
 * Collects devices from providers and plugins in one run, keeps statistics and remembers each
 * device by id. discover_all drives the run: it calls discover_category for each enabled category,
 * then discover_with_plugins, and turns to placeholders if both gave nothing. The results then go
 * to update_stats and into the device map. All of this lives in one shared State, which is why
 * const methods can change it. Statistics and device map have separate locks that are not held
 * together.
 */
#include "device/discovery/discovery.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "core/clock.hpp"
#include "core/diagnostics.hpp"
#include "core/saturate.hpp"

namespace zelk {

namespace {

constexpr std::string_view kTarget = "zelk::device::discovery";

// Drops the fraction, so 1.9 ms counts as 1. A negative duration becomes 0, since the cast to
// unsigned would turn it into a huge number.
std::uint64_t whole_millis(std::chrono::nanoseconds d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// The configuration and host facts are written only in the constructor and are read without a lock
// afterwards. Code that changes them later would need one.
struct ZELKDeviceDiscovery::State {
    device::DiscoveryConfig config;
    device::SystemInfo system_info;
    device::ProviderRegistry providers;
    mutable std::shared_mutex plugins_mutex;
    device::PluginRegistry plugins;
    mutable std::shared_mutex metrics_mutex;
    device::DiscoveryMetrics metrics;
    mutable std::shared_mutex devices_mutex;
    std::unordered_map<std::string, ZELKDevice> discovered;
};

ZELKDeviceDiscovery::ZELKDeviceDiscovery(device::DiscoveryConfig config, device::SystemInfo system_info)
    : state_(std::make_shared<State>()) {
    state_->config = config;
    state_->system_info = std::move(system_info);
}

// These accessors return references into the shared state, valid as long as some copy of the
// driver exists. A provider or plugin added through one copy is seen by all of them.
device::ProviderRegistry& ZELKDeviceDiscovery::providers() const noexcept { return state_->providers; }
device::PluginRegistry& ZELKDeviceDiscovery::plugins() const noexcept { return state_->plugins; }
const device::DiscoveryConfig& ZELKDeviceDiscovery::config() const noexcept { return state_->config; }
const device::SystemInfo& ZELKDeviceDiscovery::system_info() const noexcept { return state_->system_info; }

Result<std::vector<ZELKDevice>> ZELKDeviceDiscovery::discover_all() const {
    const auto start = clock::steady_now();
    const device::DiscoveryConfig& c = state_->config;
    std::vector<ZELKDevice> found;
    std::uint64_t categories = 0;
    std::uint64_t plugin_count = 0;

    struct Category {
        bool enabled;
        ZELKDeviceType type;
        std::string_view label;
    };
    const Category visits[] = {
        {c.enable_cpu, ZELKDeviceType::CPU, "CPU"},         {c.enable_memory, ZELKDeviceType::Memory, "Memory"},
        {c.enable_storage, ZELKDeviceType::Storage, "Storage"}, {c.enable_network, ZELKDeviceType::Network, "Network"},
        {c.enable_gpu, ZELKDeviceType::GPU, "GPU"},         {c.enable_usb, ZELKDeviceType::Sensor, "USB"},
    };
    for (const Category& v : visits) {
        if (!v.enabled) continue;
        auto devices = discover_category(v.type);
        if (!devices) {
            diag::log(diag::Level::Warn, kTarget, "{} discovery failed: {}", v.label, devices.error().display());
            // A failed category costs only its own devices and is left out of the category count;
            // the run goes on.
            continue;
        }
        std::ranges::move(*devices, std::back_inserter(found));
        // Counts categories that answered, including those that found no device.
        ++categories;
    }

    if (c.enable_plugins) {
        auto devices = discover_with_plugins();
        if (!devices.empty()) {
            std::ranges::move(devices, std::back_inserter(found));
            // A flag, not a count: 1 when the plugins together gave at least one device, however
            // many plugins ran.
            plugin_count = 1;
        }
    }

    if (c.enable_mock_fallback && found.empty()) {
        diag::log(diag::Level::Info, kTarget, "No devices discovered, using mock fallback");
        // Can still be empty, because placeholders exist only for CPU, memory and network, and
        // only where those categories are enabled.
        found = placeholders();
    }

    update_stats(clock::steady_now() - start, found.size(), categories, plugin_count);

    std::unique_lock lock(state_->devices_mutex);
    // If two found devices share an id, the map keeps the later one while the returned list holds
    // both.
    for (const ZELKDevice& d : found) state_->discovered.insert_or_assign(d.id, d);
    return found;
}

Result<std::vector<ZELKDevice>> ZELKDeviceDiscovery::discover_category(ZELKDeviceType type) const {
    const auto start = clock::steady_now();
    // The provider call runs before the metrics lock is taken, so metrics() does not wait for a
    // slow provider.
    auto devices = state_->providers.discover_devices(type, state_->system_info);
    const std::uint64_t ms = whole_millis(clock::steady_now() - start);
    {
        std::unique_lock lock(state_->metrics_mutex);
        // Within discover_all this value is temporary: update_stats replaces it with the time of
        // the whole run.
        state_->metrics.last_discovery_time_ms = ms;
    }
    {
        std::unique_lock lock(state_->metrics_mutex);
        state_->metrics.total_devices_found =
            saturating_add<std::uint64_t>(state_->metrics.total_devices_found, devices.size());
    }
    return devices;
}

std::vector<ZELKDevice> ZELKDeviceDiscovery::discover_with_plugins() const {
    std::shared_lock lock(state_->plugins_mutex);
    return state_->plugins.discover_all(state_->system_info);
}

std::vector<ZELKDevice> ZELKDeviceDiscovery::placeholders() const {
    const device::DiscoveryConfig& c = state_->config;
    const device::SystemInfo& info = state_->system_info;
    // The divisor is 2^30, so 17179869184 bytes give 16.0, and the memory device is named "Mock
    // Memory (16.00 GB)".
    const double memory_gb = static_cast<double>(info.total_memory_bytes) / 1073741824.0;
    std::vector<ZELKDevice> out;
    if (c.enable_cpu) {
        ZELKDevice d = ZELKDevice::create(fmt::format("Mock CPU ({} cores)", info.cpu_cores), ZELKDeviceType::CPU);
        d.capabilities.compute_units = info.cpu_cores;
        d.capabilities.memory_gb = memory_gb;
        out.push_back(std::move(d));
    }
    if (c.enable_memory) {
        ZELKDevice d = ZELKDevice::create(fmt::format("Mock Memory ({:.2f} GB)", memory_gb), ZELKDeviceType::Memory);
        d.capabilities.compute_units = 0;
        d.capabilities.memory_gb = memory_gb;
        out.push_back(std::move(d));
    }
    if (c.enable_network) {
        ZELKDevice d = ZELKDevice::create("Mock Loopback Interface", ZELKDeviceType::Network);
        d.capabilities.bandwidth_gbps = 1.0;
        out.push_back(std::move(d));
    }
    return out;
}

void ZELKDeviceDiscovery::update_stats(std::chrono::nanoseconds elapsed, std::uint64_t devices,
                                       std::uint64_t categories, std::uint64_t plugin_count) const {
    const std::uint64_t ms = whole_millis(elapsed);
    std::unique_lock lock(state_->metrics_mutex);
    device::DiscoveryMetrics& m = state_->metrics;
    m.total_discoveries = saturating_add<std::uint64_t>(m.total_discoveries, 1);
    m.successful_discoveries = saturating_add<std::uint64_t>(m.successful_discoveries, 1);
    m.total_devices_found = saturating_add<std::uint64_t>(m.total_devices_found, devices);
    m.last_discovery_time_ms = ms;
    // Read after the increment, so n includes this run and is at least 1, which rules out a
    // division by zero.
    const double n = static_cast<double>(m.successful_discoveries);
    // Updates the mean without keeping old times: a mean of 10 ms over two runs and a third run of
    // 40 ms give (2 * 10 + 40) / 3 = 20. On the first run the old mean has weight 0.
    m.average_discovery_time_ms = ((n - 1.0) * m.average_discovery_time_ms + static_cast<double>(ms)) / n;
    // This and the next field describe the latest run only; they are overwritten, not summed.
    m.categories_discovered = categories;
    m.plugin_discoveries = plugin_count;
}

device::DiscoveryMetrics ZELKDeviceDiscovery::metrics() const {
    std::shared_lock lock(state_->metrics_mutex);
    return state_->metrics;
}

// Returns a copy of everything filed since the driver was made. Runs add or replace entries but do
// not remove any, so devices that have disappeared are still listed.
std::unordered_map<std::string, ZELKDevice> ZELKDeviceDiscovery::discovered_devices() const {
    std::shared_lock lock(state_->devices_mutex);
    return state_->discovered;
}

}  // namespace zelk
