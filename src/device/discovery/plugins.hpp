// Discovery plugins and their registry. A plugin is registered from C++ under
// a name and takes part in discovery while that name is enabled; none is
// loaded from a dynamic library.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "device/device.hpp"
#include "device/discovery/system_info.hpp"

namespace zelk {
namespace device {

// The plugins' own error; it is logged by discovery, never turned into a ZELKError.
struct PluginError {
    enum class Kind : std::uint8_t {
        LoadFailed = 0,
        InitializationFailed = 1,
        DiscoveryFailed = 2,
        NotFound = 3,
        AlreadyRegistered = 4,
        UnsupportedPlatform = 5,  // carries no text
        PermissionDenied = 6,
        LibraryLoadFailed = 7,
        SymbolResolutionFailed = 8,
        LibraryUnloadFailed = 9,
        VersionMismatch = 10,
        Unknown = 11,
    };
    Kind kind = Kind::Unknown;
    std::string text;

    // "Plugin discovery failed: {}" and the like; "Unsupported platform for plugin".
    std::string display() const;
};

// Running while discovery asks the plugin, Ready otherwise.
enum class PluginStatus : std::uint8_t { Ready, Running };

}  // namespace device

class ZELKHardwareDiscoveryPlugin {
public:
    virtual ~ZELKHardwareDiscoveryPlugin() = default;
    virtual std::expected<std::vector<ZELKDevice>, device::PluginError> discover_devices(
        const device::SystemInfo& info) = 0;
};

namespace device {

class PluginWrapper {
public:
    PluginWrapper(std::string name, std::shared_ptr<ZELKHardwareDiscoveryPlugin> plugin);

    const std::string& name() const noexcept { return name_; }
    PluginStatus status() const;

    // Running for the call, Ready afterwards whatever the outcome.
    std::expected<std::vector<ZELKDevice>, PluginError> discover(const SystemInfo& info);

private:
    std::string name_;
    mutable std::shared_mutex plugin_mutex_;
    std::shared_ptr<ZELKHardwareDiscoveryPlugin> plugin_;
    mutable std::mutex status_mutex_;
    PluginStatus status_ = PluginStatus::Ready;
};

class PluginRegistry {
public:
    // False when the name is taken.
    bool add(std::string name, std::shared_ptr<ZELKHardwareDiscoveryPlugin> plugin);
    void enable(const std::string& name);
    void disable(const std::string& name);
    std::shared_ptr<PluginWrapper> find(const std::string& name) const;

    // Every enabled, registered plugin in name order; failures are logged.
    std::vector<ZELKDevice> discover_all(const SystemInfo& info) const;

private:
    mutable std::shared_mutex enabled_mutex_;
    std::set<std::string> enabled_;
    mutable std::shared_mutex plugins_mutex_;
    std::map<std::string, std::shared_ptr<PluginWrapper>> plugins_;
};

}  // namespace device
}  // namespace zelk
