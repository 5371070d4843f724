#include "device/discovery_engine.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"

namespace zelk {

namespace {

device::DeviceFingerprint fingerprint(ZELKDeviceType type, std::vector<device::IdentificationPattern> patterns,
                                      double base, std::uint64_t units, double memory, double storage,
                                      double bandwidth, CapabilityMap custom) {
    for (auto& p : patterns) p.pattern = text::to_lower(p.pattern);
    ZELKDeviceCapabilities c;
    c.compute_units = units;
    c.memory_gb = memory;
    c.storage_gb = storage;
    c.bandwidth_gbps = bandwidth;
    c.custom_capabilities = std::move(custom);
    return device::DeviceFingerprint{std::move(c), std::move(patterns), base, type};
}

std::uint64_t unix_seconds_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The lower-cased values of one scan result, each made at most once.
class LoweredValues {
public:
    explicit LoweredValues(const DeviceInfoMap& info) : info_(info) {}
    const std::string* get(const std::string& key) {
        for (auto& [k, v] : cache_)
            if (*k == key) return v ? &*v : nullptr;
        auto it = info_.find(key);
        std::optional<std::string> lowered;
        if (it != info_.end()) lowered = text::to_lower(it->second);
        cache_.emplace_back(&key, std::move(lowered));
        return cache_.back().second ? &*cache_.back().second : nullptr;
    }

private:
    const DeviceInfoMap& info_;
    std::vector<std::pair<const std::string*, std::optional<std::string>>> cache_;
};

double score(const device::DeviceFingerprint& f, const DeviceInfoMap& info, LoweredValues& values) {
    if (f.patterns.empty() || info.empty()) return 0.0;
    double matched = 0.0;
    double total = 0.0;
    for (const auto& p : f.patterns) {
        total += p.weight;
        const std::string* v = values.get(p.field);
        if (v && v->find(p.pattern) != std::string::npos) matched += p.weight;
    }
    return total > 0.0 ? matched / total : 0.0;
}

}  // namespace

ZELKDeviceDiscoveryEngine::ZELKDeviceDiscoveryEngine() {
    fingerprints_.emplace_back(
        "gpu", fingerprint(ZELKDeviceType::GPU, {{"device_name", "nvidia", 0.4}, {"driver", "cuda", 0.6}}, 0.9, 512,
                           16.0, 500.0, 900.0, {{"cuda_support", "true"}, {"tensor_cores", "true"}}));
    fingerprints_.emplace_back(
        "tpu", fingerprint(ZELKDeviceType::Custom, {{"device_name", "tpu", 0.8}, {"vendor", "google", 0.2}}, 0.95,
                           128, 32.0, 1000.0, 1200.0, {{"tpu_support", "true"}, {"ml_accelerator", "true"}}));
    ring_.reserve(kHistoryLimit);
}

std::optional<ZELKDevice> ZELKDeviceDiscoveryEngine::identify(const DeviceScanResult& scan) {
    LoweredValues values(scan.device_info);
    const device::DeviceFingerprint* best = nullptr;
    double best_score = 0.0;
    for (const auto& [name, f] : fingerprints_) {
        const double s = score(f, scan.device_info, values);
        // NaN is never above the threshold, and never above a best score.
        if (!(s > threshold_)) continue;
        if (!best || s > best_score) {
            best = &f;
            best_score = s;
        }
    }
    if (!best) {
        remember({scan.device_id, scan.device_info, unix_seconds_now(), 0.0, std::nullopt});
        return std::nullopt;
    }
    ZELKDevice d = ZELKDevice::create(scan.device_name, best->device_type);
    d.capabilities = best->capabilities;
    remember({scan.device_id, scan.device_info, unix_seconds_now(), best_score, best->device_type});
    return d;
}

std::vector<ZELKDevice> ZELKDeviceDiscoveryEngine::discover_devices(
    std::span<const DeviceScanResult* const> scan_results) {
    std::vector<ZELKDevice> out;
    for (const DeviceScanResult* scan : scan_results)
        if (auto d = identify(*scan)) out.push_back(std::move(*d));
    return out;
}

std::vector<ZELKDevice> ZELKDeviceDiscoveryEngine::discover_devices(const std::vector<DeviceScanResult>& scans) {
    std::vector<const DeviceScanResult*> ptrs;
    ptrs.reserve(scans.size());
    for (const auto& s : scans) ptrs.push_back(&s);
    return discover_devices(ptrs);
}

void ZELKDeviceDiscoveryEngine::remember(device::DiscoveryRecord record) {
    if (ring_.size() < kHistoryLimit) {
        ring_.push_back(std::move(record));
        return;
    }
    ring_[head_] = std::move(record);
    head_ = (head_ + 1) % kHistoryLimit;
}

DiscoveryStats ZELKDeviceDiscoveryEngine::discovery_stats() const noexcept {
    DiscoveryStats s;
    double sum = 0.0;
    for (const auto& r : ring_) {
        if (r.device_type) ++s.successful_identifications;
        sum += r.confidence;
    }
    s.total_attempts = ring_.size();
    if (s.total_attempts != 0) {
        const double n = static_cast<double>(s.total_attempts);
        s.success_rate = static_cast<double>(s.successful_identifications) / n;
        s.average_confidence = sum / n;
    }
    return s;
}

std::vector<device::DiscoveryRecord> ZELKDeviceDiscoveryEngine::history() const {
    std::vector<device::DiscoveryRecord> out;
    out.reserve(ring_.size());
    for (std::size_t i = 0; i < ring_.size(); ++i) out.push_back(ring_[(head_ + i) % ring_.size()]);
    return out;
}

}  // namespace zelk
