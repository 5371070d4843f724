// The outcome of one discovery pass of the device controller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/device.hpp"

namespace zelk {

struct ZELKDiscoveryResult {
    std::vector<ZELKDevice> discovered_devices;  // adopted by the pass
    std::vector<ZELKDevice> updated_devices;     // refreshed by the pass
    std::vector<std::string> removed_devices;    // ids removed as stale
    std::uint64_t total_devices = 0;             // known after the pass

    // "ZELKDiscoveryResult(discovered: 0, updated: 0, removed: 0, total: 0)"
    std::string display() const;
};

}  // namespace zelk
