#include "device/capabilities.hpp"

namespace zelk {

namespace {
// An absent requirement is met; a present one needs a present offer that is
// not strictly smaller.
template <class V>
bool meets(const std::optional<V>& offer, const std::optional<V>& required) {
    if (!required) return true;
    return offer && !(*offer < *required);
}
}  // namespace

bool ZELKDeviceCapabilities::meets_requirements(const ZELKDeviceCapabilities& r) const {
    if (!meets(compute_units, r.compute_units) || !meets(memory_gb, r.memory_gb) ||
        !meets(storage_gb, r.storage_gb) || !meets(bandwidth_gbps, r.bandwidth_gbps))
        return false;
    for (const auto& [key, value] : r.custom_capabilities) {
        auto it = custom_capabilities.find(key);
        if (it == custom_capabilities.end() || it->second != value) return false;
    }
    return true;
}

}  // namespace zelk
