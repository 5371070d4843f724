/*
 * Turns device types and statuses into names and indexes into types, using tables ordered like the
 * enumerators.
 */
#include "device/device_type.hpp"

#include <array>

namespace zelk {

namespace {
constexpr std::array<std::string_view, 8> kTypeNames = {"CPU",     "GPU",    "Memory",   "Storage",
                                                        "Network", "Sensor", "Actuator", "Custom"};
constexpr std::array<std::string_view, 8> kStatusNames = {"Unknown",  "Available",   "Busy",     "Error",
                                                          "Offline",  "Maintenance", "Degraded", "Allocated"};
}  // namespace

// The mask keeps the index inside the eight entries, so an out-of-range value 8 reads as "CPU".
std::string_view device_type_name(ZELKDeviceType t) noexcept { return kTypeNames[static_cast<std::size_t>(t) & 7]; }

std::string_view device_status_name(ZELKDeviceStatus s) noexcept {
    return kStatusNames[static_cast<std::size_t>(s) & 7];
}

// Index 7 is Custom either way, so testing below 7 is enough.
ZELKDeviceType device_type_from_index(std::uint64_t index) noexcept {
    return index < 7 ? static_cast<ZELKDeviceType>(index) : ZELKDeviceType::Custom;
}

}  // namespace zelk
