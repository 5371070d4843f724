// The two module interfaces an application is made of, and the runtime's
// entry for one module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/async_op.hpp"
#include "core/error.hpp"

namespace zelk {

class ZELKServiceContext;

// Interface for modules whose steps finish before they return. Only name and is_critical must be
// supplied; each step succeeds by default, so a module overrides just those it needs.
class ServiceModule {
public:
    // ModuleSlot deletes modules through a base pointer, which requires a virtual destructor.
    virtual ~ServiceModule() = default;
    virtual std::string_view name() const = 0;
    virtual bool is_critical() const = 0;
    virtual std::int32_t priority() const { return 0; }
    virtual std::vector<std::string> dependencies() const { return {}; }
    virtual Result<void> init(ZELKServiceContext&) { return {}; }
    virtual Result<void> before_start(ZELKServiceContext&) { return {}; }
    virtual Result<void> start(ZELKServiceContext&) { return {}; }
    virtual Result<void> after_start(ZELKServiceContext&) { return {}; }
    virtual Result<void> before_shutdown(ZELKServiceContext&) { return {}; }
    virtual Result<void> shutdown(ZELKServiceContext&) { return {}; }
    virtual Result<void> after_shutdown(ZELKServiceContext&) { return {}; }
};

// Counterpart of ServiceModule with the same steps, each handing the caller ownership of an
// operation instead of a finished result.
class AsyncServiceModule {
public:
    using Step = std::unique_ptr<ZELKAsyncOp<void>>;
    virtual ~AsyncServiceModule() = default;
    virtual std::string_view name() const = 0;
    virtual bool is_critical() const = 0;
    virtual std::int32_t priority() const { return 0; }
    virtual std::vector<std::string> dependencies() const { return {}; }
    virtual Step init(ZELKServiceContext&) { return done(); }
    virtual Step before_start(ZELKServiceContext&) { return done(); }
    virtual Step start(ZELKServiceContext&) { return done(); }
    virtual Step after_start(ZELKServiceContext&) { return done(); }
    virtual Step before_shutdown(ZELKServiceContext&) { return done(); }
    virtual Step shutdown(ZELKServiceContext&) { return done(); }
    virtual Step after_shutdown(ZELKServiceContext&) { return done(); }

protected:
    // Builds a new, already completed operation on each call, since every returned Step has a
    // single owner.
    static Step done() { return std::make_unique<ZELKAsyncOp<void>>(ZELKAsyncOp<void>::ready({})); }
};

// One entry of the runtime's ordered module list: a module it owns and its
// failed mark (set when a step of a non-critical module fails; never cleared).
struct ModuleSlot {
    // The order of the alternatives matters: is_async tests for index 1, so swapping them would
    // invert its answer. A default-built slot holds a null ServiceModule pointer, and the
    // accessors below dereference without a check, so a module must be set before they are used.
    std::variant<std::unique_ptr<ServiceModule>, std::unique_ptr<AsyncServiceModule>> module;
    bool failed = false;

    bool is_async() const noexcept { return module.index() == 1; }
    // The view may point into the module itself, as with RecordModule, so it must not outlive the
    // module. Moving the slot moves only the pointer and leaves such a view valid.
    std::string_view name() const {
        return std::visit([](const auto& m) -> std::string_view { return m->name(); }, module);
    }
    bool is_critical() const {
        return std::visit([](const auto& m) { return m->is_critical(); }, module);
    }
    std::int32_t priority() const {
        return std::visit([](const auto& m) { return m->priority(); }, module);
    }
    std::vector<std::string> dependencies() const {
        return std::visit([](const auto& m) { return m->dependencies(); }, module);
    }
};

}  // namespace zelk
