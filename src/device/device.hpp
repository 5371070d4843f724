// The device record every part of device management creates, stores and
// copies. A plain value: copying it copies everything and keeps the id; the
// other device parts read and write its fields directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "device/capabilities.hpp"
#include "device/device_type.hpp"

namespace zelk {

struct ZELKDevice {
    std::string id;  // random version 4 UUID, never changed
    std::string name;
    ZELKDeviceType device_type = ZELKDeviceType::CPU;
    ZELKDeviceStatus status = ZELKDeviceStatus::Unknown;
    ZELKDeviceCapabilities capabilities;
    ZELKDeviceHealthMetrics health_metrics;
    std::optional<std::string> location;
    std::optional<std::string> group;
    std::vector<std::string> tags;
    std::unordered_map<std::string, std::string> metadata;
    std::optional<std::string> allocation_id;
    clock::SystemTime last_seen;

    // A fresh id, status Unknown, empty capabilities, zero metrics, seen now.
    static ZELKDevice create(std::string name, ZELKDeviceType type);

    // These five refresh `last_seen` after their change; nothing else does.
    void set_status(ZELKDeviceStatus s);
    void update_health_metrics(const ZELKDeviceHealthMetrics& m);
    void increment_error_count();  // saturates at the 32-bit maximum
    void update_throughput(std::uint64_t throughput);
    void update_last_seen();

    // A copy (same id and last_seen) with other capabilities.
    ZELKDevice with_capabilities(const ZELKDeviceCapabilities& c) const;

    void set_location(std::string location) { this->location = std::move(location); }
    void add_metadata(std::string key, std::string value) { metadata.insert_or_assign(std::move(key), std::move(value)); }

    bool is_available() const noexcept;
    bool is_allocated() const noexcept { return allocation_id.has_value(); }
    // Only an Available, unallocated device: to Busy under `id`.
    bool allocate(std::string id);
    // Clears the allocation; Busy becomes Available, other statuses stay.
    void release();

    void add_tag(std::string tag);         // kept once
    bool remove_tag(std::string_view tag);  // removes every equal tag
    bool has_tag(std::string_view tag) const;

    // Whole seconds since `last_seen` (truncated toward zero) below `timeout_secs`.
    bool is_responsive(std::int64_t timeout_secs) const;
    // Responsive, scoring above 50 with `metrics`, and neither Error nor Offline.
    bool is_healthy(const ZELKDeviceHealthMetrics& metrics, std::int64_t timeout_secs) const;
};

// The status base score: Unknown 0, Available 100, Busy 80, Error 10,
// Offline 20, Maintenance 60, Degraded 40, Allocated 80.
std::uint8_t status_base_score(ZELKDeviceStatus s) noexcept;
std::uint8_t health_score(const ZELKDevice& d) noexcept;
// 0..100 from the device's status and type and the given metrics (never the
// device's own); NaN anywhere along the way gives 0.
std::uint8_t dynamic_health_score(const ZELKDevice& d, const ZELKDeviceHealthMetrics& m) noexcept;

// The seven discovery settings, shared by the two records below.
struct DeviceDiscoverySettings {
    bool enable_cpu_discovery = true;
    bool enable_gpu_discovery = true;
    bool enable_memory_discovery = true;
    bool enable_storage_discovery = true;
    bool enable_network_discovery = true;
    std::uint64_t discovery_timeout_secs = 30;
    std::uint64_t max_devices_per_type = 100;
};

// The settings of discovery.
struct ZELKDeviceControlConfig : DeviceDiscoverySettings {
    // "ZELKDeviceControlConfig { enable_cpu_discovery: true, ... max_devices_per_type: 100 }"
    std::string debug_text() const;
};

// The device module's settings: the same values; nothing reads them.
struct ZELKDeviceConfig : DeviceDiscoverySettings {};

// A device found on the network; its type is a free name.
struct ZELKNetworkDeviceInfo {
    std::string id;
    std::string device_type;
    std::string source;
};

}  // namespace zelk
