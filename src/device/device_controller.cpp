/*
 * Runs discovery passes over an in-memory table of devices and answers selection, allocation and
 * health queries from it. A pass refreshes statuses, asks a candidate source for devices, files
 * the unknown ones and drops stale ones, and discover_devices repeats a failed pass. A caller
 * picks a device with find_suitable_device, claims it with allocate_device and gives it back
 * through the allocation id. The readings written by perform_health_checks are what the next pass
 * judges a device's status by. Device locks are taken only while the table lock is held, and new
 * code must keep that order to avoid a deadlock.
 */
#include "device/device_controller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/diagnostics.hpp"
#include "core/saturate.hpp"
#include "device/discovery/discovery.hpp"
#include "device/impl/controller_tables.hpp"

namespace zelk {

namespace {

using namespace std::chrono_literals;
using S = ZELKDeviceStatus;
using T = ZELKDeviceType;

// Counts the first try too, so a call that fails throughout pauses twice, one second in all.
constexpr int kAttempts = 3;
constexpr auto kRetryPause = 500ms;
constexpr auto kStaleAfter = std::chrono::seconds(300);

// The weights are large next to the capability terms added in selection_score: the 2000 points
// between Available and Busy equal 200 GB of memory at ten points per GB.
std::uint32_t status_weight(S s) noexcept {
    switch (s) {
        case S::Unknown: return 0;
        case S::Available: return 10000;
        case S::Busy: return 8000;
        case S::Error: return 1000;
        case S::Offline: return 2000;
        case S::Maintenance: return 6000;
        case S::Degraded: return 4000;
        case S::Allocated: return 8000;
    }
    // Reached only for a value outside the enumerators, which then weighs the same as Unknown.
    return 0;
}

// The status a discovery pass gives a device from its type and metrics;
// none when an Allocated device keeps its status.
std::optional<S> refreshed_status(const ZELKDevice& d) noexcept {
    const ZELKDeviceHealthMetrics& m = d.health_metrics;
    bool degraded = false;
    bool busy = false;
    // The limits are strict, so a CPU at exactly 95 percent is busy but not yet degraded. Types
    // without a case of their own are judged by their error count alone: the sixth error degrades
    // them, and they are never reported busy.
    switch (d.device_type) {
        case T::CPU:
            degraded = m.cpu_usage_percent > 95 || m.temperature_celsius > 90;
            busy = m.cpu_usage_percent > 80 || m.temperature_celsius > 80;
            break;
        case T::GPU:
            degraded = m.cpu_usage_percent > 95 || m.temperature_celsius > 95;
            busy = m.cpu_usage_percent > 85 || m.temperature_celsius > 85;
            break;
        case T::Storage:
            degraded = m.response_time_ms > 100;
            busy = m.response_time_ms > 50;
            break;
        case T::Network:
            degraded = m.network_latency_ms > 200;
            busy = m.network_latency_ms > 100;
            break;
        default:
            degraded = m.error_count > 5;
            break;
    }
    // Degraded must be tested first, because a reading past the upper limit also passes the lower
    // one: a CPU at 96 percent sets both flags. The old status matters only when neither flag is
    // set.
    if (degraded) return S::Degraded;
    if (busy) return S::Busy;
    if (d.status == S::Allocated) return std::nullopt;
    return S::Available;
}

// The status a health check gives a device from its score; none to keep it.
std::optional<S> checked_status(S current, std::uint8_t score) noexcept {
    // The tests run upwards, so each one covers the band left by the one before: 19 gives Error,
    // 20 to 49 Maintenance, 50 to 69 Degraded.
    if (score < 20) return S::Error;
    if (score < 50) return S::Maintenance;
    if (score < 70) return S::Degraded;
    // From 70 up, only the three statuses that low scores produce are lifted back to Available.
    // Busy, Allocated, Offline and Unknown stay as they are, so a good score does not free an
    // allocated device.
    if (current == S::Error || current == S::Maintenance || current == S::Degraded) return S::Available;
    return std::nullopt;
}

}  // namespace

ZELKDeviceController::ZELKDeviceController() : ZELKDeviceController(Options{}) {}

ZELKDeviceController::ZELKDeviceController(Options options)
    : tables_(std::make_unique<Tables>()), options_(std::move(options)) {
    // A caller can pass a null source, for instance through with_discovery. Filling both defaults
    // here lets the other methods use random and pause without a check.
    if (!options_.random) options_.random = thread_device_random();
    if (!options_.pause) options_.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

ZELKDeviceController ZELKDeviceController::with_discovery(std::shared_ptr<ZELKDeviceDiscovery> discovery,
                                                          std::shared_ptr<DeviceRandom> random) {
    Options o;
    // The lambda shares ownership of the driver, so the driver lives at least as long as the
    // options that hold this source.
    o.candidates = [discovery = std::move(discovery)] { return discovery->discover_all(); };
    o.random = std::move(random);
    return ZELKDeviceController(std::move(o));
}

// The moves and the destructor are defaulted here because the header only declares Tables, and
// unique_ptr needs the complete type to delete it. A moved-from controller has a null tables_, so
// it may only be destroyed or assigned to.
ZELKDeviceController::ZELKDeviceController(ZELKDeviceController&&) noexcept = default;
ZELKDeviceController& ZELKDeviceController::operator=(ZELKDeviceController&&) noexcept = default;
ZELKDeviceController::~ZELKDeviceController() = default;

// Each attempt takes and releases the table lock inside perform_device_discovery, so other callers
// can work during the pause. A retry starts the whole pass again, including the status refresh.
Result<ZELKDiscoveryResult> ZELKDeviceController::discover_devices() {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto result = perform_device_discovery();
        if (result || attempt == kAttempts) return result;
        diag::log(diag::Level::Warn, "zelk::device::controller",
                  "Device discovery attempt {} failed: {}, retrying in {}ms", attempt, result.error().display(),
                  kRetryPause.count());
        options_.pause(kRetryPause);
    }
    // The last pass of the loop returns whatever it got, so this is reached only if kAttempts were
    // below 1.
    return std::unexpected(ZELKError::other("Device discovery failed after maximum retries"));
}

// Holds the table lock for writing from start to end, also while the candidate source runs. The
// source must therefore not call back into this controller, since the lock is not recursive, and a
// slow source holds up every other operation on the tables.
Result<ZELKDiscoveryResult> ZELKDeviceController::perform_device_discovery() {
    std::unique_lock tables(tables_->mutex);
    ZELKDiscoveryResult result;

    // 1. Status refresh of every device whose lock is free.
    for (auto& [id, entry] : tables_->devices) {
        std::unique_lock lock(entry->lock, std::try_to_lock);
        if (!lock) continue;
        ZELKDevice& d = entry->device;
        // Being visited counts as being seen, whatever the metrics say. This stamp is what the
        // stale check in step 5 compares with.
        d.last_seen = clock::now();
        if (auto s = refreshed_status(d)) {
            d.status = *s;
            d.last_seen = clock::now();
        }
        // Every visited device is listed, with or without a change of status, as a copy taken
        // after the refresh.
        result.updated_devices.push_back(d);
    }

    // 2. Candidates; an error fails the attempt and keeps the refresh.
    auto candidates = discover_hardware_devices();
    // The partly filled result is dropped here, so the caller does not learn which devices were
    // refreshed.
    if (!candidates) return std::unexpected(std::move(candidates.error()));

    // 3. Adoption of ids not yet known.
    for (ZELKDevice& c : *candidates) {
        // A known device keeps its stored state, and the candidate's data is ignored. As adopt
        // files each device at once, a second candidate with the same id in one batch is skipped
        // too.
        if (tables_->devices.contains(c.id)) continue;
        adopt(std::move(c), result);
    }

    // 4. About one attempt in twenty adopts a placeholder device.
    if (options_.random->uniform() < 0.05) adopt(create_mock_device_for_discovery(), result);

    // 5. Stale removal: only a device whose lock was held during the refresh
    // can be found stale.
    const auto now = clock::now();
    // Ids are collected first and removed afterwards, because remove_device erases from the map
    // this loop walks and takes the device lock again.
    std::vector<std::string> stale;
    for (const auto& [id, entry] : tables_->devices) {
        std::shared_lock lock(entry->lock, std::try_to_lock);
        if (lock && now - entry->device.last_seen > kStaleAfter) stale.push_back(id);
    }
    for (const std::string& id : stale) remove_device(id, result);

    // Counted last, so it includes the adoptions and leaves out the removals of this pass.
    result.total_devices = tables_->devices.size();
    return result;
}

// The temporary controller has tables and locks of its own, so reading it does not collide with
// the table lock the caller already holds. Its discovery adds nothing, so without a source the
// list is empty.
Result<std::vector<ZELKDevice>> ZELKDeviceController::discover_hardware_devices() {
    if (options_.candidates) return options_.candidates();
    ZELKDeviceController temporary;
    if (auto r = temporary.discover_system_devices(ZELKDeviceControlConfig{}); !r)
        return std::unexpected(std::move(r.error()));
    return temporary.get_all_devices();
}

// The caller must hold the table lock for writing. The id goes to the end of its type's list, and
// that order decides between equal scores in find_suitable_device.
void ZELKDeviceController::adopt(ZELKDevice device, ZELKDiscoveryResult& result) {
    result.discovered_devices.push_back(device);
    // Copied before the device is moved into its entry, since the id is still needed as the map
    // key.
    std::string id = device.id;
    tables_->by_type[device.device_type].push_back(id);
    tables_->devices.insert_or_assign(std::move(id), std::make_shared<Entry>(std::move(device)));
}

// Clears a device from all three tables; the caller must hold the table lock for writing. The id
// must not be a reference to the map's own key, because the erase destroys that key while the id
// is still needed below.
void ZELKDeviceController::remove_device(const std::string& id, ZELKDiscoveryResult& result) {
    auto it = tables_->devices.find(id);
    if (it != tables_->devices.end()) {
        // Keeps the entry alive after the erase. The lock below is declared later and so is
        // released first, before the entry and the mutex inside it can be destroyed.
        std::shared_ptr<Entry> entry = std::move(it->second);
        tables_->devices.erase(it);
        std::shared_lock lock(entry->lock);
        std::erase(tables_->by_type[entry->device.device_type], id);
        if (entry->device.allocation_id) tables_->allocations.erase(*entry->device.allocation_id);
    }
    result.removed_devices.push_back(id);
}

// Takes four draws in a fixed order: type, size in the name, compute units, memory. A scripted
// source depends on that order. A first draw of 7 gives 7 % 5 = 2, a Memory device. The size in
// the name is drawn apart from the capabilities and need not match them.
ZELKDevice ZELKDeviceController::create_mock_device_for_discovery() {
    static constexpr T kTypes[] = {T::CPU, T::GPU, T::Memory, T::Storage, T::Network};
    DeviceRandom& r = *options_.random;
    const T type = kTypes[r.next_u64() % 5];
    std::string name;
    switch (type) {
        case T::CPU: name = fmt::format("CPU-{}-cores", 1 + r.next_u64() % 32); break;
        case T::GPU: name = fmt::format("GPU-{}-GB", 1 + r.next_u64() % 24); break;
        case T::Memory: name = fmt::format("Memory-{}-GB", 1 + r.next_u64() % 64); break;
        case T::Storage: name = fmt::format("Storage-{}-TB", 1 + r.next_u64() % 10); break;
        // Stands for Network, the one entry of kTypes without a case above.
        default: name = fmt::format("Network-{}-Gbps", 1 + r.next_u64() % 100); break;
    }
    ZELKDevice d = ZELKDevice::create(std::move(name), type);
    d.capabilities = ZELKDeviceCapabilities{};
    d.capabilities.compute_units = 100 + r.next_u64() % 1000;
    // Ranges from 1 to just under 65 GB; a draw of 0.5 gives 33.
    d.capabilities.memory_gb = 1.0 + 64.0 * r.uniform();
    return d;
}

Result<void> ZELKDeviceController::discover_system_devices(const ZELKDeviceControlConfig&) { return {}; }

// An Available device with 8 compute units, 16 GB of memory, 100 GB of storage and 1 Gbps scores
// 10000 + 8 + 160 + 500 + 20 = 10688. A capability that is not set adds nothing.
std::uint32_t selection_score(const ZELKDevice& d) noexcept {
    const ZELKDeviceCapabilities& c = d.capabilities;
    std::uint32_t s = status_weight(d.status);
    s += static_cast<std::uint32_t>(c.compute_units.value_or(0));
    s += c.memory_gb ? saturating_cast<std::uint32_t>(*c.memory_gb * 10.0) : 0u;
    s += c.storage_gb ? saturating_cast<std::uint32_t>(*c.storage_gb * 5.0) : 0u;
    s += c.bandwidth_gbps ? saturating_cast<std::uint32_t>(*c.bandwidth_gbps * 20.0) : 0u;
    return s;
}

// Returns a copy and reserves nothing. Both locks are gone when the caller gets it, so another
// caller may claim the device first, and the result of allocate_device must still be checked. No
// match is an empty optional, not an error.
Result<std::optional<ZELKDevice>> ZELKDeviceController::find_suitable_device(
    T type, const ZELKDeviceCapabilities& requirements) const {
    std::shared_lock tables(tables_->mutex);
    auto list = tables_->by_type.find(type);
    if (list == tables_->by_type.end()) return std::optional<ZELKDevice>();
    std::optional<ZELKDevice> best;
    std::uint32_t best_score = 0;
    for (const std::string& id : std::vector<std::string>(list->second)) {
        auto it = tables_->devices.find(id);
        if (it == tables_->devices.end()) continue;
        std::shared_lock lock(it->second->lock);
        const ZELKDevice& d = it->second->device;
        if (!d.is_available() || !d.capabilities.meets_requirements(requirements)) continue;
        const std::uint32_t score = selection_score(d);
        // The first fit is taken whatever its score, even 0; after that only a strictly higher
        // score replaces it, which keeps the earliest of equals.
        if (!best || score > best_score) {
            best = d;
            best_score = score;
        }
    }
    return best;
}

Result<void> ZELKDeviceController::allocate_device(const std::string& device_id, const std::string& allocation_id) {
    std::unique_lock tables(tables_->mutex);
    auto it = tables_->devices.find(device_id);
    if (it == tables_->devices.end()) return std::unexpected(ZELKError::device_not_found(device_id));
    std::unique_lock lock(it->second->lock);
    // The device itself decides whether it can be taken, under its write lock, so two callers
    // cannot both win. The allocation is recorded only after it accepts, and a refusal leaves the
    // table unchanged.
    if (!it->second->device.allocate(allocation_id))
        return std::unexpected(ZELKError::device_allocation_failed(device_id, "Device not available"));
    tables_->allocations.insert_or_assign(allocation_id, device_id);
    return {};
}

Result<void> ZELKDeviceController::release_device_by_allocation(const std::string& allocation_id) {
    std::unique_lock tables(tables_->mutex);
    auto a = tables_->allocations.find(allocation_id);
    if (a == tables_->allocations.end()) return std::unexpected(ZELKError::allocation_not_found(allocation_id));
    // Moved out before the erase, which destroys the stored string. The allocation id is used up
    // from here on, even if the device has since been removed, and a second release with it
    // reports allocation_not_found.
    const std::string device_id = std::move(a->second);
    tables_->allocations.erase(a);
    auto it = tables_->devices.find(device_id);
    if (it == tables_->devices.end()) return std::unexpected(ZELKError::device_not_found(device_id));
    std::unique_lock lock(it->second->lock);
    it->second->device.release();
    return {};
}

void ZELKDeviceController::release_all_devices() {
    std::unique_lock tables(tables_->mutex);
    tables_->allocations.clear();
    for (auto& [id, entry] : tables_->devices) {
        std::unique_lock lock(entry->lock, std::try_to_lock);
        if (lock) entry->device.release();
    }
}

Result<ZELKDeviceHealthMetrics> ZELKDeviceController::get_device_health(const std::string& device_id) const {
    std::shared_lock tables(tables_->mutex);
    auto it = tables_->devices.find(device_id);
    if (it == tables_->devices.end()) return std::unexpected(ZELKError::device_not_found(device_id));
    std::shared_lock lock(it->second->lock);
    return it->second->device.health_metrics;
}

// Waits for each device lock instead of skipping held ones, so the map covers every device in the
// table.
Result<std::unordered_map<std::string, ZELKDeviceHealthMetrics>> ZELKDeviceController::get_all_device_health()
    const {
    std::shared_lock tables(tables_->mutex);
    std::unordered_map<std::string, ZELKDeviceHealthMetrics> out;
    for (const auto& [id, entry] : tables_->devices) {
        std::shared_lock lock(entry->lock);
        out.emplace(id, entry->device.health_metrics);
    }
    return out;
}

// Replaces the readings of every device with simulated ones and derives its status from the
// resulting score. Each device uses nine draws in the order of the lines below, so moving a line
// changes what a seeded source produces.
Result<std::vector<std::pair<std::string, std::uint8_t>>> ZELKDeviceController::perform_health_checks() {
    std::unique_lock tables(tables_->mutex);
    DeviceRandom& r = *options_.random;
    std::vector<std::pair<std::string, std::uint8_t>> out;
    for (auto& [id, entry] : tables_->devices) {
        std::unique_lock lock(entry->lock);
        ZELKDevice& d = entry->device;
        ZELKDeviceHealthMetrics& m = d.health_metrics;
        m.cpu_usage_percent = 100.0 * r.uniform();
        m.memory_usage_percent = 100.0 * r.uniform();
        // Does not exceed 80, so a simulated temperature alone never passes the limits in
        // refreshed_status.
        m.temperature_celsius = 30.0 + 50.0 * r.uniform();
        // About one check in a hundred adds an error. The count stops at its maximum instead of
        // wrapping to 0, which would make a failing device look healthy.
        if (r.uniform() < 0.01) m.error_count = saturating_add<std::uint32_t>(m.error_count, 1);
        m.throughput = r.next_u64() % 1000;
        m.network_latency_ms = 200.0 * r.uniform();
        m.disk_iops = saturating_cast<std::uint64_t>(500.0 * r.uniform());
        m.battery_level_percent = 100.0 * r.uniform();
        m.response_time_ms = 150.0 * r.uniform();
        // Adds a fixed 30 per check, whatever time has really passed.
        m.uptime_seconds = saturating_add<std::uint64_t>(m.uptime_seconds, 30);
        d.last_seen = clock::now();
        const std::uint8_t score = dynamic_health_score(d, m);
        if (auto s = checked_status(d.status, score)) {
            d.status = *s;
            d.last_seen = clock::now();
        }
        out.emplace_back(id, score);
    }
    return out;
}

std::vector<ZELKDevice> ZELKDeviceController::get_all_devices() const {
    std::shared_lock tables(tables_->mutex);
    std::vector<ZELKDevice> out;
    for (const auto& [id, entry] : tables_->devices) {
        std::shared_lock lock(entry->lock, std::try_to_lock);
        if (lock) out.push_back(entry->device);
    }
    return out;
}

std::vector<ZELKDevice> ZELKDeviceController::get_devices_by_type(T type) const {
    std::shared_lock tables(tables_->mutex);
    std::vector<ZELKDevice> out;
    // Uses find and not the subscript operator, which would insert an empty list for an unknown
    // type while only a read lock is held.
    auto list = tables_->by_type.find(type);
    if (list == tables_->by_type.end()) return out;
    for (const std::string& id : list->second) {
        auto it = tables_->devices.find(id);
        if (it == tables_->devices.end()) continue;
        std::shared_lock lock(it->second->lock, std::try_to_lock);
        if (lock) out.push_back(it->second->device);
    }
    return out;
}

std::uint64_t ZELKDeviceController::device_count() const {
    std::shared_lock tables(tables_->mutex);
    return tables_->devices.size();
}

std::string ZELKDeviceController::start_health_checks(std::uint64_t interval_secs) const {
    return fmt::format("Health check task started with interval {} seconds", interval_secs);
}

}  // namespace zelk
