// ZELKLogAnalyticsModule: counts every hook event and, at its own
// after_shutdown, writes observability/lifecycle_analytics.json.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "runtime/module.hpp"
#include "core/rwlock.hpp"
#include "hooks/hook_bus.hpp"

namespace zelk {

struct AnalyticsState {
    std::uint64_t total_events = 0;
    std::map<std::string, std::uint64_t> per_kind;
    std::map<std::string, std::uint64_t> per_phase;
    std::map<std::string, std::uint64_t> per_module;
};

class ZELKLogAnalyticsModule : public ServiceModule {
public:
    static constexpr std::string_view kName = "ZELK.LogAnalytics";
    ZELKLogAnalyticsModule();

    std::string_view name() const override { return kName; }
    bool is_critical() const override { return false; }
    // Reads `analytics.enabled`; when enabled registers one counting handler
    // per hook kind ("zel.analytics.<Kind>"), once per hook bus.
    Result<void> init(ZELKServiceContext& ctx) override;
    Result<void> after_shutdown(ZELKServiceContext& ctx) override;

    bool enabled() const noexcept { return enabled_; }
    const std::shared_ptr<RwLock<AnalyticsState>>& state() const noexcept { return state_; }

    // The summary object, pretty-printed with sorted keys (no final newline).
    static std::string summary_json(const AnalyticsState& s, std::int64_t unix_seconds);

private:
    void register_handlers(ZELKServiceContext& ctx);

    std::shared_ptr<RwLock<AnalyticsState>> state_;
    bool enabled_ = true;
    BusRegistrations registered_;
};

}  // namespace zelk
