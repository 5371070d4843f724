/*
 * Keeps named discovery plugins and runs the enabled ones on request. Registration and enabling
 * are separate steps with separate locks, and a plugin takes part in a run only after both, in
 * either order. PluginRegistry::discover_all calls each plugin through its PluginWrapper, which
 * tracks the status, and joins the devices found.
 */
#include "device/discovery/plugins.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/diagnostics.hpp"

namespace zelk::device {

std::string PluginError::display() const {
    // Indexed by the numeric value of the error kind, so the order of the entries must match that
    // enumeration. A value past the end uses the last prefix.
    static constexpr std::array<std::string_view, 12> kPrefix = {
        "Plugin load failed: ",         "Plugin initialization failed: ", "Plugin discovery failed: ",
        "Plugin not found: ",           "Plugin already registered: ",    "Unsupported platform for plugin",
        "Permission denied: ",          "Library load failed: ",          "Symbol resolution failed: ",
        "Library unload failed: ",      "Plugin version mismatch: ",      "Unknown error: ",
    };
    const auto i = static_cast<std::size_t>(kind);
    if (i >= kPrefix.size()) return std::string(kPrefix.back()) + text;
    if (kind == Kind::UnsupportedPlatform) return std::string(kPrefix[i]);
    return std::string(kPrefix[i]) + text;
}

PluginWrapper::PluginWrapper(std::string name, std::shared_ptr<ZELKHardwareDiscoveryPlugin> plugin)
    : name_(std::move(name)), plugin_(std::move(plugin)) {}

PluginStatus PluginWrapper::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

// The status lock is held only for each change and not during the plugin call, so status() can
// answer Running meanwhile. A returned error also ends in Ready, so the status does not show
// whether the run succeeded.
std::expected<std::vector<ZELKDevice>, PluginError> PluginWrapper::discover(const SystemInfo& info) {
    {
        std::lock_guard lock(status_mutex_);
        status_ = PluginStatus::Running;
    }
    std::expected<std::vector<ZELKDevice>, PluginError> result;
    {
        std::shared_lock lock(plugin_mutex_);
        result = plugin_->discover_devices(info);
    }
    {
        std::lock_guard lock(status_mutex_);
        status_ = PluginStatus::Ready;
    }
    return result;
}

bool PluginRegistry::add(std::string name, std::shared_ptr<ZELKHardwareDiscoveryPlugin> plugin) {
    std::unique_lock lock(plugins_mutex_);
    // The first registration of a name wins, and a later one changes nothing.
    if (plugins_.contains(name)) return false;
    auto wrapper = std::make_shared<PluginWrapper>(name, std::move(plugin));
    plugins_.emplace(std::move(name), std::move(wrapper));
    return true;
}

void PluginRegistry::enable(const std::string& name) {
    std::unique_lock lock(enabled_mutex_);
    // Accepts names that are not registered; discover_all passes over them until a plugin of that
    // name is added.
    enabled_.insert(name);
}

void PluginRegistry::disable(const std::string& name) {
    std::unique_lock lock(enabled_mutex_);
    enabled_.erase(name);
}

std::shared_ptr<PluginWrapper> PluginRegistry::find(const std::string& name) const {
    std::shared_lock lock(plugins_mutex_);
    auto it = plugins_.find(name);
    // The shared pointer keeps the wrapper usable after the lock is released.
    return it == plugins_.end() ? nullptr : it->second;
}

// Holds both locks for reading while the plugins run, so a plugin must not call add, enable or
// disable on this registry from its discovery: it would wait for itself.
std::vector<ZELKDevice> PluginRegistry::discover_all(const SystemInfo& info) const {
    std::vector<ZELKDevice> out;
    std::shared_lock enabled_lock(enabled_mutex_);
    std::shared_lock plugins_lock(plugins_mutex_);
    for (const std::string& name : enabled_) {
        auto it = plugins_.find(name);
        if (it == plugins_.end()) continue;
        auto found = it->second->discover(info);
        if (!found) {
            diag::log(diag::Level::Warn, "zelk::device::discovery::plugins", "Plugin {} discovery failed: {}", name,
                      found.error().display());
            // A failing plugin loses only its own devices, and the others still run.
            continue;
        }
        std::ranges::move(*found, std::back_inserter(out));
    }
    return out;
}

}  // namespace zelk::device
