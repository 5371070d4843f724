// The fingerprint engine: scores scan results against weighted substring
// patterns and turns the best match above the confidence threshold into a
// device. Every scan result leaves a record in a history of the latest 1000.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device/device.hpp"

namespace zelk {

using DeviceInfoMap = std::unordered_map<std::string, std::string>;

// One raw scan result. Its descriptive map is immutable and shared with the
// history records made from it, so recording a scan copies no map.
class DeviceScanResult {
public:
    DeviceScanResult(std::string device_id, std::string device_name, DeviceInfoMap device_info)
        : device_id(std::move(device_id)),
          device_name(std::move(device_name)),
          info_(std::make_shared<const DeviceInfoMap>(std::move(device_info))) {}

    std::string device_id;
    std::string device_name;  // the name a created device gets; never matched
    const DeviceInfoMap& device_info() const noexcept { return *info_; }
    const std::shared_ptr<const DeviceInfoMap>& shared_info() const noexcept { return info_; }

private:
    std::shared_ptr<const DeviceInfoMap> info_;
};

struct DiscoveryStats {
    std::uint64_t total_attempts = 0;
    std::uint64_t successful_identifications = 0;
    double success_rate = 0.0;
    double average_confidence = 0.0;
};

namespace device {

struct IdentificationPattern {
    std::string field;    // key looked up in device_info
    std::string pattern;  // lower-cased once, at construction
    double weight;
};

struct DeviceFingerprint {
    ZELKDeviceCapabilities capabilities;
    std::vector<IdentificationPattern> patterns;
    double base_confidence;  // descriptive; scoring does not use it
    ZELKDeviceType device_type;
};

struct DiscoveryRecord {
    std::string device_id;
    std::shared_ptr<const DeviceInfoMap> device_info;
    std::uint64_t timestamp;  // whole seconds since the epoch; 0 before it
    double confidence;        // 0.0 when not identified
    std::optional<ZELKDeviceType> device_type;
};

}  // namespace device

class ZELKDeviceDiscoveryEngine {
public:
    static constexpr std::size_t kHistoryLimit = 1000;

    // The built-in fingerprints "gpu" and "tpu" (visited in that order) and
    // the threshold 0.7.
    ZELKDeviceDiscoveryEngine();

    // Devices for the identified scan results, in scan order.
    std::vector<ZELKDevice> discover_devices(std::span<const DeviceScanResult* const> scan_results);
    std::vector<ZELKDevice> discover_devices(const std::vector<DeviceScanResult>& scan_results);

    double confidence_threshold() const noexcept { return threshold_; }
    // Stored as given: no range check.
    void set_confidence_threshold(double t) noexcept { threshold_ = t; }

    DiscoveryStats discovery_stats() const noexcept;
    // Oldest first.
    std::vector<device::DiscoveryRecord> history() const;
    const std::vector<std::pair<std::string, device::DeviceFingerprint>>& fingerprints() const noexcept {
        return fingerprints_;
    }

private:
    std::optional<ZELKDevice> identify(const DeviceScanResult& scan);
    void remember(device::DiscoveryRecord record);

    std::vector<std::pair<std::string, device::DeviceFingerprint>> fingerprints_;
    double threshold_ = 0.7;
    // A ring of at most kHistoryLimit records; `head_` is the oldest once full.
    std::vector<device::DiscoveryRecord> ring_;
    std::size_t head_ = 0;
};

}  // namespace zelk
