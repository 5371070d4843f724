/*
 * Turns resource records into one-line texts and creates allocations that expire. The expiry is
 * fixed at creation, and later queries compare it with a fresh clock reading, so their answers
 * change with time although the record does not.
 */
#include "device/resource_records.hpp"

#include <fmt/format.h>

#include <array>

#include "core/float_text.hpp"

namespace zelk {

std::string_view sla_class_name(ZELKRequestSlaClass c) noexcept {
    static constexpr std::array<std::string_view, 4> kNames = {"Critical", "High", "Medium", "Low"};
    // The mask keeps the index within the four names: a value of 5 gives "High". A fifth class
    // would need a larger table and another bound.
    return kNames[static_cast<std::size_t>(c) & 3];
}

std::string ZELKResourceWeights::display() const {
    return fmt::format("ZELKResourceWeights(compute: {}, memory: {}, storage: {}, bandwidth: {})",
                       plain_double_text(compute_weight), plain_double_text(memory_weight),
                       plain_double_text(storage_weight), plain_double_text(bandwidth_weight));
}

std::string ZELKAffinityRules::display() const {
    return fmt::format("ZELKAffinityRules(required: {}, preferred: {}, forbidden: {})", required_labels.size(),
                       preferred_labels.size(), forbidden_labels.size());
}

std::string ZELKResourceRequest::display() const {
    return fmt::format("ZELKResourceRequest(id: {}, type: {}, priority: {}, timeout: {}s)", request_id,
                       device_type_name(device_type), priority, timeout_secs);
}

std::optional<ZELKResourceAllocation> ZELKResourceAllocation::create(std::string allocation_id,
                                                                     std::string device_id, std::string device_name,
                                                                     ZELKResourceRequest request) {
    // One reading serves both times, so the expiry lies exactly the timeout after the allocation.
    const UtcTime now = UtcTime::now();
    // Must come before `request` is moved into the record below.
    const auto expires = now.plus_seconds(request.timeout_secs);
    if (!expires) return std::nullopt;
    ZELKResourceAllocation a;
    a.allocation_id_ = std::move(allocation_id);
    a.device_id_ = std::move(device_id);
    a.device_name_ = std::move(device_name);
    a.request_ = std::move(request);
    a.allocated_at_ = now;
    a.expires_at_ = *expires;
    return a;
}

bool ZELKResourceAllocation::is_expired() const { return UtcTime::now() > expires_at_; }

// With half a second left this is already 0 while `is_expired` is still false, so 0 does not prove
// expiry.
std::int64_t ZELKResourceAllocation::remaining_time() const {
    return expires_at_.whole_seconds_since(UtcTime::now());
}

std::string ZELKResourceAllocation::display() const {
    return fmt::format("ZELKResourceAllocation(id: {}, device: {} ({}), expires: {})", allocation_id_, device_name_,
                       device_id_, expires_at_.display());
}

// `pending_requests` is not shown. A stored rate of 0.5 prints as 0.50%.
std::string ZELKResourcePoolStatus::display() const {
    return fmt::format("ZELKResourcePoolStatus(total: {}, available: {}, allocated: {}, utilization: {}%)",
                       total_capacity, available_capacity, allocated_capacity,
                       fixed_double_text(utilization_rate, 2));
}

}  // namespace zelk
