// ZELKServiceContext: the shared services every module step and hook handler
// receives. Copies copy the two roots and share the other parts.
#pragma once

#include <memory>
#include <optional>

#include "config/config_manager.hpp"
#include "core/error.hpp"
#include "fs/file_system.hpp"
#include "hooks/hook_bus.hpp"
#include "log/log_config.hpp"
#include "log/logger.hpp"

namespace zelk {

class ZELKMetricsRegistry;

class ZELKServiceContext {
public:
    static ZELKServiceContext new_with(ZELKFileSystem fs, ZELKLogger logger, ZELKConfigManager config,
                                       ZELKHookBus hooks, std::shared_ptr<ZELKMetricsRegistry> metrics_registry);

    // A context from the process's current state: the default configuration
    // (loaded), the current directory as project root, the data root from
    // `fs.app_data_root` (default ".zel"), a logger from the "log." keys, an
    // empty hook bus and no metrics registry.
    static Result<ZELKServiceContext> new_default();

    // A context around an already loaded manager: the current directory as
    // project root, the data root from `fs.app_data_root` (default ".zel"),
    // a logger from `log_config` or else the "log." keys, an empty hook bus.
    static Result<ZELKServiceContext> from_loaded(ZELKConfigManager manager, std::optional<ZELKLogConfig> log_config,
                                                  std::shared_ptr<ZELKMetricsRegistry> metrics_registry);

    ZELKFileSystem fs;
    std::shared_ptr<ZELKLogger> logger;
    std::shared_ptr<ZELKConfigManager> config;
    std::shared_ptr<ZELKHookBus> hooks;
    std::shared_ptr<ZELKMetricsRegistry> metrics_registry;  // may be empty

private:
    explicit ZELKServiceContext(ZELKFileSystem f) : fs(std::move(f)) {}
};

}  // namespace zelk
