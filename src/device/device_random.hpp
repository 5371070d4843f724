// The random numbers of the device controller (placeholder devices and
// simulated health readings). Nothing here is security-relevant, so the
// default is a per-thread generator seeded by the system; tests inject a
// seeded or scripted source.
#pragma once

#include <cstdint>
#include <memory>

namespace zelk {

class DeviceRandom {
public:
    virtual ~DeviceRandom() = default;
    virtual std::uint64_t next_u64() = 0;
    // A uniform number in [0, 1): the top 53 bits of one draw over 2^53.
    double uniform() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }
};

// The per-thread source seeded by the system.
std::shared_ptr<DeviceRandom> thread_device_random();

}  // namespace zelk
