/*
 * Implements the device record's state changes and the scoring that judges its health. Allocation
 * is held in two fields, the status and the allocation id, which allocate and release change
 * together while set_status touches only the status. Health combines the age of last_seen with a
 * score that starts from the status and loses points for poor metrics. Nothing here locks, so
 * callers sharing a device between threads must synchronise access themselves.
 */
#include "device/device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/saturate.hpp"
#include "core/uuid.hpp"

namespace zelk {

ZELKDevice ZELKDevice::create(std::string name, ZELKDeviceType type) {
    ZELKDevice d;
    d.id = uuid_v4();
    d.name = std::move(name);
    d.device_type = type;
    d.last_seen = clock::now();
    return d;
}

void ZELKDevice::set_status(ZELKDeviceStatus s) {
    status = s;
    update_last_seen();
}

void ZELKDevice::update_health_metrics(const ZELKDeviceHealthMetrics& m) {
    health_metrics = m;
    update_last_seen();
}

void ZELKDevice::increment_error_count() {
    health_metrics.error_count = saturating_add<std::uint32_t>(health_metrics.error_count, 1);
    update_last_seen();
}

void ZELKDevice::update_throughput(std::uint64_t t) {
    health_metrics.throughput = t;
    update_last_seen();
}

void ZELKDevice::update_last_seen() { last_seen = clock::now(); }

ZELKDevice ZELKDevice::with_capabilities(const ZELKDeviceCapabilities& c) const {
    ZELKDevice copy = *this;
    copy.capabilities = c;
    return copy;
}

bool ZELKDevice::is_available() const noexcept {
    // Both tests are needed: set_status can make a device Available while it still holds an
    // allocation id.
    return status == ZELKDeviceStatus::Available && !allocation_id;
}

bool ZELKDevice::allocate(std::string id) {
    // Refusing before any write keeps the current holder's id intact when a second allocation is
    // tried.
    if (!is_available()) return false;
    allocation_id = std::move(id);
    status = ZELKDeviceStatus::Busy;
    return true;
}

void ZELKDevice::release() {
    allocation_id.reset();
    // A device set to Error or Maintenance while allocated keeps that status, so releasing it does
    // not make it available again.
    if (status == ZELKDeviceStatus::Busy) status = ZELKDeviceStatus::Available;
}

void ZELKDevice::add_tag(std::string tag) {
    if (!has_tag(tag)) tags.push_back(std::move(tag));
}

bool ZELKDevice::remove_tag(std::string_view tag) { return std::erase(tags, tag) > 0; }

bool ZELKDevice::has_tag(std::string_view tag) const { return std::ranges::find(tags, tag) != tags.end(); }

bool ZELKDevice::is_responsive(std::int64_t timeout_secs) const {
    // Truncation means 29.9 seconds counts as 29 and still passes a timeout of 30, while a timeout
    // of 0 fails a device seen just now.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - last_seen).count();
    return elapsed < timeout_secs;
}

bool ZELKDevice::is_healthy(const ZELKDeviceHealthMetrics& metrics, std::int64_t timeout_secs) const {
    // The limit is strict: Maintenance starts at 60, and 50% CPU use takes 10, so a score of
    // exactly 50 is not healthy. Negative metrics add points, so the status tests still matter for
    // Error and Offline despite their low base scores.
    return is_responsive(timeout_secs) && dynamic_health_score(*this, metrics) > 50 &&
           status != ZELKDeviceStatus::Error && status != ZELKDeviceStatus::Offline;
}

std::uint8_t status_base_score(ZELKDeviceStatus s) noexcept {
    switch (s) {
        case ZELKDeviceStatus::Unknown: return 0;
        case ZELKDeviceStatus::Available: return 100;
        case ZELKDeviceStatus::Busy: return 80;
        case ZELKDeviceStatus::Error: return 10;
        case ZELKDeviceStatus::Offline: return 20;
        case ZELKDeviceStatus::Maintenance: return 60;
        case ZELKDeviceStatus::Degraded: return 40;
        case ZELKDeviceStatus::Allocated: return 80;
    }
    // Reached only by a value outside the listed enumerators, which scores like Unknown.
    return 0;
}

std::uint8_t health_score(const ZELKDevice& d) noexcept { return status_base_score(d.status); }

std::uint8_t dynamic_health_score(const ZELKDevice& d, const ZELKDeviceHealthMetrics& m) noexcept {
    double s = status_base_score(d.status);
    // Full CPU use costs 20 points and full memory use 15; 50% CPU takes 10.
    s -= m.cpu_usage_percent / 100.0 * 20.0;
    s -= m.memory_usage_percent / 100.0 * 15.0;
    if (m.temperature_celsius > 80.0) s -= (m.temperature_celsius - 80.0) * 2.0;
    s -= static_cast<double>(m.error_count) * 5.0;
    if (d.device_type == ZELKDeviceType::Storage && m.disk_iops < 100) {
        // The test for fewer than 100 also keeps this unsigned subtraction from wrapping; 40
        // operations cost 60 * 0.3 = 18 points.
        s -= static_cast<double>(100 - m.disk_iops) * 0.3;
    } else if (d.device_type == ZELKDeviceType::Network && m.network_latency_ms > 100.0) {
        s -= (m.network_latency_ms - 100.0) * 0.5;
    }
    // A level of 0 costs 40 points, so an Available CPU device with all-zero metrics scores 60.
    if (m.battery_level_percent < 20.0) s -= (20.0 - m.battery_level_percent) * 2.0;
    if (m.response_time_ms > 50.0) s -= m.response_time_ms - 50.0;
    // Must precede the clamp, which would let NaN through to the integer conversion.
    if (std::isnan(s)) return 0;
    s = std::clamp(s, 0.0, 100.0);
    return saturating_cast<std::uint8_t>(s);
}

std::string ZELKDeviceControlConfig::debug_text() const {
    // Doubled braces print as single ones, and the values fill the placeholders by position, so
    // both lists must keep the same order.
    return fmt::format(
        "ZELKDeviceControlConfig {{ enable_cpu_discovery: {}, enable_gpu_discovery: {}, enable_memory_discovery: {}, "
        "enable_storage_discovery: {}, enable_network_discovery: {}, discovery_timeout_secs: {}, "
        "max_devices_per_type: {} }}",
        enable_cpu_discovery, enable_gpu_discovery, enable_memory_discovery, enable_storage_discovery,
        enable_network_discovery, discovery_timeout_secs, max_devices_per_type);
}

}  // namespace zelk
