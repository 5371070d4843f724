/*
 * Collects devices of one type from the registered providers. Adding takes the lock exclusively,
 * while a discovery holds it shared through its whole pass, so an add waits until a running
 * discovery ends.
 */
#include "device/discovery/providers.hpp"

#include <algorithm>
#include <mutex>

#include "core/diagnostics.hpp"

namespace zelk::device {

void ProviderRegistry::add(std::unique_ptr<ZELKHardwareProvider> provider) {
    std::unique_lock lock(mutex_);
    providers_.push_back(std::move(provider));
}

std::vector<ZELKDevice> ProviderRegistry::discover_devices(ZELKDeviceType type, const SystemInfo& info) const {
    std::vector<ZELKDevice> out;
    // A provider must not add to this registry from within its own calls, as this thread already
    // holds the lock.
    std::shared_lock lock(mutex_);
    for (const auto& p : providers_) {
        const auto types = p->supported_device_types();
        if (std::ranges::find(types, type) == types.end()) continue;
        if (!p->is_available(info)) continue;
        auto found = p->discover(info);
        if (!found) {
            diag::log(diag::Level::Warn, "zelk::device::discovery::providers", "Provider {} failed: {}", p->name(),
                      found.error());
            continue;
        }
        std::ranges::move(*found, std::back_inserter(out));
    }
    return out;
}

}  // namespace zelk::device
