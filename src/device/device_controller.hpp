// The device controller: keeps the devices discovery found, each behind its
// own readers-writer lock, selects and allocates them, and simulates health
// readings. It hands out copies only. The three tables sit behind one
// readers-writer lock, taken for writing by the operations that change them
// (and by the health checks), for reading by the others; a device lock is
// never held across another device's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "device/device.hpp"
#include "device/device_random.hpp"
#include "device/discovery_result.hpp"

namespace zelk {

class ZELKDeviceDiscovery;

class ZELKDeviceController {
public:
    // Where the candidates of a discovery attempt come from.
    using CandidateSource = std::function<Result<std::vector<ZELKDevice>>()>;

    struct Options {
        // None: the candidates are those of an empty temporary controller.
        CandidateSource candidates;
        std::shared_ptr<DeviceRandom> random = thread_device_random();
        // The pause between discovery attempts (a test replaces it).
        std::function<void(std::chrono::milliseconds)> pause;
    };

    ZELKDeviceController();
    explicit ZELKDeviceController(Options options);
    // A controller whose candidates come from `discovery.discover_all()`.
    static ZELKDeviceController with_discovery(std::shared_ptr<ZELKDeviceDiscovery> discovery,
                                               std::shared_ptr<DeviceRandom> random = thread_device_random());

    ZELKDeviceController(const ZELKDeviceController&) = delete;
    ZELKDeviceController& operator=(const ZELKDeviceController&) = delete;
    ZELKDeviceController(ZELKDeviceController&&) noexcept;
    ZELKDeviceController& operator=(ZELKDeviceController&&) noexcept;
    ~ZELKDeviceController();

    // Up to three attempts, 500 ms apart; the third failure is returned as is.
    Result<ZELKDiscoveryResult> discover_devices();
    // Reads nothing and changes nothing.
    Result<void> discover_system_devices(const ZELKDeviceControlConfig& config);
    // The Available, unallocated device of the type that meets the
    // requirements with the highest selection score (the earliest of equals).
    Result<std::optional<ZELKDevice>> find_suitable_device(ZELKDeviceType type,
                                                           const ZELKDeviceCapabilities& requirements) const;
    Result<void> allocate_device(const std::string& device_id, const std::string& allocation_id);
    Result<void> release_device_by_allocation(const std::string& allocation_id);
    // Skips devices whose lock is held.
    void release_all_devices();
    Result<ZELKDeviceHealthMetrics> get_device_health(const std::string& device_id) const;
    Result<std::unordered_map<std::string, ZELKDeviceHealthMetrics>> get_all_device_health() const;
    Result<std::vector<std::pair<std::string, std::uint8_t>>> perform_health_checks();
    // Copies of the devices whose lock is free at once.
    std::vector<ZELKDevice> get_all_devices() const;
    std::vector<ZELKDevice> get_devices_by_type(ZELKDeviceType type) const;
    std::uint64_t device_count() const;
    // Only the text: no task is started.
    std::string start_health_checks(std::uint64_t interval_secs) const;

private:
    friend struct DeviceControllerTestPeer;
    struct Entry;
    struct Tables;

    Result<ZELKDiscoveryResult> perform_device_discovery();
    Result<std::vector<ZELKDevice>> discover_hardware_devices();
    void adopt(ZELKDevice device, ZELKDiscoveryResult& result);
    void remove_device(const std::string& id, ZELKDiscoveryResult& result);
    ZELKDevice create_mock_device_for_discovery();

    std::unique_ptr<Tables> tables_;
    Options options_;
};

// The unsigned 32-bit selection score of a device (wrapping): its status
// weight, compute units modulo 2^32, memory x10, storage x5, bandwidth x20,
// each product truncated and saturated to 32 bits (negative and NaN give 0).
std::uint32_t selection_score(const ZELKDevice& d) noexcept;

}  // namespace zelk
