// ZELKAppRuntime: one service context and the application's modules in
// their start order. `run` is the whole lifecycle: start-up, the
// application step, shutdown, each stage announced on the hook bus.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "runtime/async_op.hpp"
#include "core/error.hpp"
#include "runtime/module.hpp"
#include "core/rwlock.hpp"
#include "runtime/service_context.hpp"

namespace zelk {

class ZELKAppRuntime {
public:
    using ModuleList = RwLock<std::vector<ModuleSlot>>;
    // The application's own step between start-up and shutdown.
    using AppStep = std::function<ZELKAsyncOp<void>(ZELKServiceContext&)>;

    ZELKAppRuntime(ZELKServiceContext context, std::vector<ModuleSlot> modules);

    // Runs the lifecycle on a runtime value (call it on a copy to keep the
    // original). Copies share the module list, its failed marks and the hook
    // bus, so a later run skips modules that failed in an earlier one.
    Result<void> run(const AppStep& step) &&;

    // An application step that does nothing and succeeds at once.
    static AppStep empty_step();

    const ZELKServiceContext& context() const noexcept { return context_; }
    const std::shared_ptr<ModuleList>& modules() const noexcept { return modules_; }

private:
    ZELKServiceContext context_;
    std::shared_ptr<ModuleList> modules_;
};

}  // namespace zelk
