/*
 * Formats a pass's summary from the sizes of its three lists and the total as stored, not
 * recomputed.
 */
#include "device/discovery_result.hpp"

#include <fmt/format.h>

namespace zelk {

std::string ZELKDiscoveryResult::display() const {
    return fmt::format("ZELKDiscoveryResult(discovered: {}, updated: {}, removed: {}, total: {})",
                       discovered_devices.size(), updated_devices.size(), removed_devices.size(), total_devices);
}

}  // namespace zelk
