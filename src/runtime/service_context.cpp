/*
 * Assembles the context that modules and hook handlers work with. new_default passes a default
 * configuration to from_loaded, which works out the roots, creates the logger and hands the parts
 * to new_with, where they get shared ownership. If finding the root or creating the logger fails,
 * that error is returned and no context is built.
 */
#include "runtime/service_context.hpp"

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

Result<ZELKServiceContext> ZELKServiceContext::from_loaded(ZELKConfigManager manager,
                                                           std::optional<ZELKLogConfig> log_config,
                                                           std::shared_ptr<ZELKMetricsRegistry> metrics_registry) {
    ZELKConfig config = manager.config();
    auto root = ZELKFileSystem::detect_project_root();
    if (!root) return std::unexpected(root.error());
    auto key = config.get("fs.app_data_root");
    // Joining with an absolute path discards the left side: under root /srv/app, the setting
    // "data" gives /srv/app/data, while "/var/data" stays /var/data.
    std::filesystem::path data_root = *root / (key ? std::filesystem::path(*key) : std::filesystem::path(".zel"));
    ZELKFileSystem fs = ZELKFileSystem::from_roots(*root, std::move(data_root));
    // Must come before the return below, which moves fs into the context.
    auto logger = ZELKLogger::create(log_config ? *log_config : ZELKLogConfig::from_config(config), fs);
    if (!logger) return std::unexpected(logger.error());
    return new_with(std::move(fs), std::move(*logger), std::move(manager), ZELKHookBus(), std::move(metrics_registry));
}

Result<ZELKServiceContext> ZELKServiceContext::new_default() {
    return from_loaded(ZELKConfigManager::new_default(), std::nullopt, nullptr);
}

}  // namespace zelk
