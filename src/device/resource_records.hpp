// Resource requests, allocations and the device module's records. Data
// carriers: nothing in the library schedules from them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/utc_time.hpp"
#include "device/device.hpp"

namespace zelk {

enum class ZELKRequestSlaClass : std::uint8_t { Critical = 0, High = 1, Medium = 2, Low = 3 };
std::string_view sla_class_name(ZELKRequestSlaClass c) noexcept;

struct ZELKResourceWeights {
    double compute_weight = 1.0;
    double memory_weight = 1.0;
    double storage_weight = 1.0;
    double bandwidth_weight = 1.0;

    // "ZELKResourceWeights(compute: 1, memory: 1, storage: 1, bandwidth: 1)"
    std::string display() const;
};

using LabelMap = std::unordered_map<std::string, std::string>;

struct ZELKAffinityRules {
    LabelMap required_labels;
    LabelMap preferred_labels;
    LabelMap forbidden_labels;

    // "ZELKAffinityRules(required: 0, preferred: 0, forbidden: 0)"
    std::string display() const;
};

struct ZELKResourceRequest {
    std::string request_id;
    ZELKDeviceType device_type = ZELKDeviceType::CPU;
    ZELKDeviceCapabilities required_capabilities;
    std::uint8_t priority = 5;
    std::uint64_t timeout_secs = 60;
    std::optional<ZELKRequestSlaClass> sla_class;
    std::optional<ZELKResourceWeights> resource_weights;
    std::optional<ZELKAffinityRules> affinity;
    std::optional<ZELKAffinityRules> anti_affinity;

    // "ZELKResourceRequest(id: r1, type: GPU, priority: 5, timeout: 60s)"
    std::string display() const;
};

class ZELKResourceAllocation {
public:
    // Allocated now; expires `request.timeout_secs` later. None when the
    // expiry lies beyond the date range.
    static std::optional<ZELKResourceAllocation> create(std::string allocation_id, std::string device_id,
                                                        std::string device_name, ZELKResourceRequest request);

    const std::string& allocation_id() const noexcept { return allocation_id_; }
    const std::string& device_id() const noexcept { return device_id_; }
    const std::string& device_name() const noexcept { return device_name_; }
    const ZELKResourceRequest& request() const noexcept { return request_; }
    UtcTime allocated_at() const noexcept { return allocated_at_; }
    UtcTime expires_at() const noexcept { return expires_at_; }

    // Strictly after the expiry, to the nanosecond.
    bool is_expired() const;
    // Whole seconds until the expiry, truncated toward zero; negative after it.
    std::int64_t remaining_time() const;
    // "ZELKResourceAllocation(id: a, device: name (id), expires: 2025-03-01 12:01:00 UTC)"
    std::string display() const;

private:
    ZELKResourceAllocation() = default;
    std::string allocation_id_;
    std::string device_id_;
    std::string device_name_;
    ZELKResourceRequest request_;
    UtcTime allocated_at_;
    UtcTime expires_at_;
};

struct ZELKResourcePoolStatus {
    std::uint64_t total_capacity = 0;
    std::uint64_t available_capacity = 0;
    std::uint64_t allocated_capacity = 0;
    std::uint64_t pending_requests = 0;
    double utilization_rate = 0.0;

    // "ZELKResourcePoolStatus(total: 0, available: 0, allocated: 0, utilization: 0.00%)":
    // the rate as stored, not multiplied by 100.
    std::string display() const;
};

// Fixed scheduling settings of the device module; nothing reads them.
struct ZELKDeviceSchedulingConfig {
    std::uint64_t allocation_timeout_secs = 30;
    std::uint64_t max_allocations = 100;
    std::uint64_t health_check_interval_secs = 60;
    bool enable_load_balancing = true;
    bool enable_health_checks = true;
};

// The device module: only its configuration is ever read (`get_config`).
// Nothing creates one; the other Parts' handles join it when it is built.
class ZELKDeviceControlModule {
public:
    explicit ZELKDeviceControlModule(ZELKDeviceControlConfig config) : config_(config) {}
    std::string get_config() const { return config_.debug_text(); }

private:
    ZELKDeviceControlConfig config_;
};

}  // namespace zelk
