// The two plain enumerations of the device model.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelk {

enum class ZELKDeviceType : std::uint8_t {
    CPU = 0,
    GPU = 1,
    Memory = 2,
    Storage = 3,
    Network = 4,
    Sensor = 5,
    Actuator = 6,
    Custom = 7,
};

enum class ZELKDeviceStatus : std::uint8_t {
    Unknown = 0,
    Available = 1,
    Busy = 2,
    Error = 3,
    Offline = 4,
    Maintenance = 5,
    Degraded = 6,
    Allocated = 7,
};

// The bare variant name ("Storage"), which is also the type's debug text.
std::string_view device_type_name(ZELKDeviceType t) noexcept;
std::string_view device_status_name(ZELKDeviceStatus s) noexcept;

// Index 0..6 in declaration order; every other index is Custom.
ZELKDeviceType device_type_from_index(std::uint64_t index) noexcept;

}  // namespace zelk
