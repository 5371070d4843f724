/*
 * Sorts modules so that each comes after those it depends on, and assembles the runtime from
 * configuration, context and the sorted list. The build runs in a fixed order, and the first step
 * to fail ends it with its error. The built-in modules join the list before sorting, so they
 * follow the same dependency and priority rules as the application's own.
 */
#include "runtime/app_builder.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "runtime/lifecycle_observer.hpp"
#include "runtime/log_analytics.hpp"
#include "log/logger.hpp"
#include "observability/metrics_registry.hpp"

namespace zelk {

Result<std::vector<ModuleSlot>> ZELKAppBuilder::order_modules(std::vector<ModuleSlot> modules) {
    std::vector<ModuleSlot> remaining = std::move(modules);
    std::vector<ModuleSlot> placed;
    placed.reserve(remaining.size());
    // Names by multiplicity: a dependency on a name two modules share stays
    // pending while either is unplaced.
    std::unordered_map<std::string, std::size_t> unplaced;
    for (const auto& s : remaining) ++unplaced[std::string(s.name())];
    std::unordered_set<std::string> placed_names;

    while (!remaining.empty()) {
        // Candidates are settled before anything of this round is placed, so modules of one wave
        // never depend on each other. Priority counts only inside a wave: a low-priority module
        // without dependencies still precedes a high-priority one that needs another module.
        std::vector<bool> candidate(remaining.size(), true);
        for (std::size_t i = 0; i < remaining.size(); ++i) {
            for (const std::string& dep : remaining[i].dependencies()) {
                auto it = unplaced.find(dep);
                if (it != unplaced.end() && it->second > 0) {
                    // The loop goes on after this, so an unknown name further down the list is
                    // still reported, and ahead of any cycle.
                    candidate[i] = false;
                } else if (!placed_names.contains(dep)) {
                    return std::unexpected(ZELKError::missing_dependency(std::string(remaining[i].name()), dep));
                }
            }
        }
        std::vector<std::size_t> wave;
        for (std::size_t i = 0; i < remaining.size(); ++i)
            if (candidate[i]) wave.push_back(i);
        // A module that names itself ends here too, as its own name stays unplaced. The list can
        // hold modules outside the cycle: with A and B needing each other and C needing A, it
        // names all three.
        if (wave.empty()) {
            std::vector<std::string> names;
            for (const auto& s : remaining) names.emplace_back(s.name());
            return std::unexpected(ZELKError::circular_dependency(std::move(names)));
        }
        std::stable_sort(wave.begin(), wave.end(),
                         [&](std::size_t a, std::size_t b) { return remaining[a].priority() > remaining[b].priority(); });
        for (std::size_t i : wave) {
            // The name is copied out first because the slot is moved away below.
            std::string name(remaining[i].name());
            --unplaced[name];
            placed_names.insert(std::move(name));
            placed.push_back(std::move(remaining[i]));
        }
        // Placed slots are now moved-from and must be left behind. Each wave holds at least one
        // module, so `remaining` shrinks every round and the loop ends.
        std::vector<ModuleSlot> rest;
        for (std::size_t i = 0; i < remaining.size(); ++i)
            if (!candidate[i]) rest.push_back(std::move(remaining[i]));
        remaining = std::move(rest);
    }
    return placed;
}

Result<ZELKAppRuntime> ZELKAppBuilder::build() && {
    ZELKConfigManager manager;
    if (!config_paths.empty()) {
        for (auto& p : config_paths) manager.add_file_source(p);
    } else {
        manager.add_default_file_sources();
    }
    manager.add_environment_source();
    if (auto r = manager.load(); !r) return std::unexpected(r.error());
    auto context = ZELKServiceContext::from_loaded(std::move(manager), logging_config,
                                                   std::make_shared<ZELKMetricsRegistry>());
    if (!context) return std::unexpected(context.error());

    // Added last, so at equal priority they come after the application's modules of the same wave.
    add_module(std::make_unique<ZELKLogAnalyticsModule>());
    add_module(std::make_unique<ZELKLifecycleObserver>());
    auto ordered = order_modules(std::move(modules));
    if (!ordered) return std::unexpected(ordered.error());
    return ZELKAppRuntime(std::move(*context), std::move(*ordered));
}

}  // namespace zelk
