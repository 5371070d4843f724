/*
 * Identifies devices by scoring the descriptive map of a scan result against a fixed set of
 * fingerprints. The best score above the threshold supplies the device's type and capabilities,
 * and the scan is recorded in a bounded ring whether or not it was identified. Statistics and
 * history are computed from that ring, so they cover just the records it still holds. The engine
 * takes no lock, so callers must serialise discovery with other uses of the same engine.
 */
#include "device/discovery_engine.hpp"

#include <array>

#include "core/clock.hpp"
#include "core/text.hpp"

namespace zelk {

namespace {

device::DeviceFingerprint fingerprint(ZELKDeviceType type, std::vector<device::IdentificationPattern> patterns,
                                      double base, std::uint64_t units, double memory, double storage,
                                      double bandwidth, CapabilityMap custom) {
    // Scan values are compared in lower case, so a pattern that kept an upper-case letter could
    // not match.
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
    // A negative count cast to unsigned would wrap to a huge timestamp.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Where char is signed, bytes from 0x80 up are negative, hence the cast before comparing.
bool is_ascii(std::string_view s) noexcept {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the lower-cased form of ASCII `value` contains `lowered`.
bool ascii_contains_lowered(std::string_view value, std::string_view lowered) noexcept {
    if (lowered.size() > value.size()) return false;
    // An empty `lowered` matches at offset 0, as it does with std::string::find in the non-ASCII
    // path.
    for (std::size_t i = 0; i + lowered.size() <= value.size(); ++i) {
        std::size_t j = 0;
        while (j < lowered.size() && ascii_lower(value[i + j]) == lowered[j]) ++j;
        if (j == lowered.size()) return true;
    }
    return false;
}

// The looked-up values of one scan result, each lower-cased at most once: an
// ASCII value is compared in place (its lower-cased form is the same under
// Unicode rules), any other is lower-cased with ICU. The built-in
// fingerprints read three keys, so a few inline slots suffice; keys beyond
// them are looked up again on every use.
class LoweredValues {
public:
    explicit LoweredValues(const DeviceInfoMap& info) : info_(info) {}

    // Whether the value under `key` contains the lower-cased `pattern`.
    bool contains(const std::string& key, const std::string& pattern) {
        const Slot& s = slot(key);
        if (!s.present) return false;
        if (s.ascii) return ascii_contains_lowered(s.original, pattern);
        return s.lowered.find(pattern) != std::string::npos;
    }

private:
    struct Slot {
        const std::string* key = nullptr;
        bool present = false;
        bool ascii = false;
        // Views the string inside the scanned map, which must stay unchanged while this object is
        // in use.
        std::string_view original;
        std::string lowered;
    };

    // Slots keep the address of `key`, so the pattern's field must outlive this object. Use the
    // result before the next call, which may overwrite `overflow_`.
    const Slot& slot(const std::string& key) {
        for (std::size_t i = 0; i < used_; ++i)
            if (*slots_[i].key == key) return slots_[i];
        Slot& s = used_ < slots_.size() ? slots_[used_++] : overflow_;
        s.key = &key;
        auto it = info_.find(key);
        s.present = it != info_.end();
        if (s.present) {
            s.original = it->second;
            s.ascii = is_ascii(s.original);
            if (!s.ascii) s.lowered = text::to_lower(s.original);
        }
        return s;
    }

    const DeviceInfoMap& info_;
    std::array<Slot, 4> slots_;
    std::size_t used_ = 0;
    Slot overflow_;
};

// The matched share of the total weight. For "gpu", a matching device name alone gives 0.4 and a
// matching driver alone 0.6, so the initial threshold of 0.7 needs both; for "tpu" the device name
// alone gives 0.8 and is enough.
double score(const device::DeviceFingerprint& f, const DeviceInfoMap& info, LoweredValues& values) {
    if (f.patterns.empty() || info.empty()) return 0.0;
    double matched = 0.0;
    double total = 0.0;
    for (const auto& p : f.patterns) {
        total += p.weight;
        if (values.contains(p.field, p.pattern)) matched += p.weight;
    }
    // A total that is zero, negative or NaN scores 0.0 instead of being divided by.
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
    const DeviceInfoMap& info = scan.device_info();
    LoweredValues values(info);
    const device::DeviceFingerprint* best = nullptr;
    double best_score = 0.0;
    for (const auto& [name, f] : fingerprints_) {
        const double s = score(f, info, values);
        // NaN is never above the threshold, and never above a best score.
        if (!(s > threshold_)) continue;
        // The strict comparison leaves a tie with the earlier fingerprint, so "gpu" wins if both
        // score 1.0. `!best` matters when the threshold is negative: a first score of 0.0 passes
        // it but does not exceed the initial `best_score`.
        if (!best || s > best_score) {
            best = &f;
            best_score = s;
        }
    }
    if (!best) {
        // A near miss of 0.6 is recorded as 0.0 too, which lowers the average confidence.
        remember({scan.device_id, scan.shared_info(), unix_seconds_now(), 0.0, std::nullopt});
        return std::nullopt;
    }
    ZELKDevice d = ZELKDevice::create(scan.device_name, best->device_type);
    // Capabilities are the fingerprint's fixed figures, not values measured from the scan.
    d.capabilities = best->capabilities;
    remember({scan.device_id, scan.shared_info(), unix_seconds_now(), best_score, best->device_type});
    return d;
}

// Pointers must not be null. Unidentified scans are left out, so positions in the result need not
// match those in the input.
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
    // Once full, the ring overwrites its oldest record: the 1001st goes into slot 0 and moves
    // `head_` to 1, where the oldest now lies.
    ring_[head_] = std::move(record);
    head_ = (head_ + 1) % kHistoryLimit;
}

// After 1500 scans `total_attempts` is 1000, not 1500. Failures count in the average: one hit at
// 1.0 and one miss give 0.5 for both rates.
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
    // Until the ring is full `head_` is 0 and this is plain insertion order. With `head_` at 1 in
    // a full ring it copies slots 1 to 999, then 0. An empty ring never reaches the modulo.
    for (std::size_t i = 0; i < ring_.size(); ++i) out.push_back(ring_[(head_ + i) % ring_.size()]);
    return out;
}

}  // namespace zelk
