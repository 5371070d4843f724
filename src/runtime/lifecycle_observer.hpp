// ZELKLifecycleObserver: writes one log line per hook event under
// "ZELK.Lifecycle".
#pragma once

#include "runtime/module.hpp"
#include "hooks/hook_bus.hpp"

namespace zelk {

class ZELKLifecycleObserver : public ServiceModule {
public:
    static constexpr std::string_view kName = "ZELK.LifecycleObserver";
    std::string_view name() const override { return kName; }
    bool is_critical() const override { return false; }
    // Registers one handler per hook kind ("zel.lifecycle.<kind in lower
    // case>"), once per hook bus: running the same runtime again does not
    // log every event twice.
    Result<void> init(ZELKServiceContext& ctx) override;

private:
    BusRegistrations registered_;
};

}  // namespace zelk
