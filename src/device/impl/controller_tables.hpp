// The controller's tables, apart from its header so that tests can reach
// device locks the way a concurrent caller would.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/device_controller.hpp"

namespace zelk {

struct ZELKDeviceController::Entry {
    mutable std::shared_mutex lock;
    ZELKDevice device;
    explicit Entry(ZELKDevice d) : device(std::move(d)) {}
};

struct ZELKDeviceController::Tables {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Entry>> devices;
    std::unordered_map<ZELKDeviceType, std::vector<std::string>> by_type;
    std::unordered_map<std::string, std::string> allocations;
};

}  // namespace zelk
