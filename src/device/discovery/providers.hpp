// Discovery providers: the objects that probe one or more device categories.
// The library defines none; hosts and tests register their own.
#pragma once

#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device/device.hpp"
#include "device/discovery/system_info.hpp"

namespace zelk {

class ZELKHardwareProvider {
public:
    virtual ~ZELKHardwareProvider() = default;
    virtual std::string_view name() const = 0;
    virtual std::vector<ZELKDeviceType> supported_device_types() const = 0;
    // The devices found, or a failure text. Nothing bounds how long it takes.
    virtual std::expected<std::vector<ZELKDevice>, std::string> discover(const device::SystemInfo& info) = 0;
    virtual bool is_available(const device::SystemInfo& info) const = 0;
};

namespace device {

// The shared provider list, asked in registration order.
class ProviderRegistry {
public:
    void add(std::unique_ptr<ZELKHardwareProvider> provider);

    // Every provider that lists `type` (asked first) and says it is available
    // is asked to discover; a failure is logged and skipped.
    std::vector<ZELKDevice> discover_devices(ZELKDeviceType type, const SystemInfo& info) const;

private:
    mutable std::shared_mutex mutex_;
    std::vector<std::unique_ptr<ZELKHardwareProvider>> providers_;
};

}  // namespace device
}  // namespace zelk
