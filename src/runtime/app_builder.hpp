// ZELKAppBuilder: collects configuration paths, settings and modules; `build`
// turns them into a ZELKAppRuntime with its modules in start order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/app_runtime.hpp"
#include "core/error.hpp"
#include "runtime/module.hpp"
#include "log/log_config.hpp"
#include "observability/observability_config.hpp"

namespace zelk {

class ZELKAppBuilder {
public:
    std::vector<ModuleSlot> modules;
    std::vector<std::string> config_paths;
    std::optional<ZELKLogConfig> logging_config;
    std::optional<ZELKObservabilityConfig> observability_config;  // kept, never read by build

    void add_config_path(std::string path) { config_paths.push_back(std::move(path)); }
    void add_module(std::unique_ptr<ServiceModule> m) { modules.push_back(ModuleSlot{std::move(m), false}); }
    void add_async_module(std::unique_ptr<AsyncServiceModule> m) { modules.push_back(ModuleSlot{std::move(m), false}); }

    // Loads the configuration (the given files, else the four default files
    // under "config"; the environment last), fixes the roots, creates the
    // logger, metrics registry, hook bus and context, appends the built-in
    // modules and orders everything in dependency waves.
    Result<ZELKAppRuntime> build() &&;

    // Start order by dependency waves: each wave takes every module whose
    // dependencies are placed, higher priority first, equal priorities in
    // registration order. MissingDependency for a name no module has,
    // CircularDependency (every unplaced module) when a wave finds none.
    static Result<std::vector<ModuleSlot>> order_modules(std::vector<ModuleSlot> modules);
};

}  // namespace zelk
