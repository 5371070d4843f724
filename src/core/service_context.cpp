/*
 * Assembles a service context from its parts. The default one is built in dependency order: the
 * config and the detected project root give the file system, and config and file system give the
 * logger. A failed root or logger returns its error before any context exists.
 */
#include "core/service_context.hpp"

#include "log/log_config.hpp"

namespace zelk {

ZELKServiceContext ZELKServiceContext::new_with(ZELKFileSystem fs, ZELKLogger logger, ZELKConfigManager config,
                                                ZELKHookBus hooks,
                                                std::shared_ptr<ZELKMetricsRegistry> metrics_registry) {
    ZELKServiceContext c(std::move(fs));
    c.logger = std::make_shared<ZELKLogger>(std::move(logger));
    c.config = std::make_shared<ZELKConfigManager>(std::move(config));
    c.hooks = std::make_shared<ZELKHookBus>(std::move(hooks));
    c.metrics_registry = std::move(metrics_registry);
    return c;
}

std::filesystem::path data_root_for(const std::filesystem::path& project_root, const ZELKConfig& config) {
    auto key = config.get("fs.app_data_root");
    // With root /p, no key gives /p/.zel and "data" gives /p/data; an absolute value replaces the
    // root altogether.
    return project_root / (key ? std::filesystem::path(*key) : std::filesystem::path(".zel"));
}

Result<ZELKServiceContext> ZELKServiceContext::new_default() {
    ZELKConfigManager manager = ZELKConfigManager::new_default();
    ZELKConfig config = manager.config();
    auto root = ZELKFileSystem::detect_project_root();
    if (!root) return std::unexpected(root.error());
    ZELKFileSystem fs = ZELKFileSystem::from_roots(*root, data_root_for(*root, config));
    auto logger = ZELKLogger::create(ZELKLogConfig::from_config(config), fs);
    if (!logger) return std::unexpected(logger.error());
    // `fs` is moved only now because creating the logger needed it; the metrics registry stays
    // null.
    return new_with(std::move(fs), std::move(*logger), std::move(manager), ZELKHookBus(), nullptr);
}

}  // namespace zelk
