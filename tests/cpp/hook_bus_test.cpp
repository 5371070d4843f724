/*
 * These tests pin down how the hook bus delivers events. Handlers are registered on a bus under a
 * kind and an id, an emission passes them a service context and an event, and the tests read back
 * what the handlers recorded in locals captured by reference. Together they fix the calling order,
 * the stop at the first error, the state shared between copies of a bus, and the freedom to use
 * the bus from inside a handler.
 */
#include "hooks/hook_bus.hpp"

#include <gtest/gtest.h>

#include "runtime/service_context.hpp"
#include "log/log_config.hpp"

namespace zelk {
namespace {

// The bus only passes the context on to its handlers.
const ZELKServiceContext& no_context() {
    // Built once, on the first call, and shared by the tests that emit. Both log outputs are
    // switched off first, so building the logger here needs neither a console nor a usable
    // directory.
    static const ZELKServiceContext ctx = [] {
        ZELKLogConfig quiet = ZELKLogConfig::default_config();
        quiet.file_enabled = false;
        quiet.console_enabled = false;
        ZELKFileSystem fs("/nonexistent");
        return ZELKServiceContext::new_with(fs, *ZELKLogger::create(quiet, fs), ZELKConfigManager(), ZELKHookBus(),
                                            nullptr);
    }();
    return ctx;
}

TEST(HookBusTest, NamesAndTexts) {
    EXPECT_EQ(kind_name(ZELKHookKind::BeforeModulesStart), "BeforeModulesStart");
    EXPECT_EQ(kind_name(ZELKHookKind::ConfigReload), "ConfigReload");
    EXPECT_EQ(phase_text(ZELKModulePhase::BeforeStart), "before_start");
    EXPECT_EQ(phase_text(ZELKModulePhase::AsyncAfterShutdown), "async_after_shutdown");
    EXPECT_EQ(phase_name(ZELKModulePhase::AsyncAfterShutdown), "AsyncAfterShutdown");
}

TEST(HookBusTest, OrderKindsAndFirstError) {
    ZELKHookBus bus;
    // Emitting a kind that has no handlers counts as success, not as an error.
    EXPECT_TRUE(bus.emit_with(ZELKHookKind::Startup, no_context()).has_value());
    std::vector<std::string> calls;
    // Captured by reference, so handler "a" can be made to fail later without registering it
    // again.
    bool fail_a = false;
    bus.register_handler(ZELKHookKind::Startup, "a", [&](const ZELKServiceContext&, const ZELKHookEvent&) -> Result<void> {
        calls.push_back("a");
        if (fail_a) return std::unexpected(ZELKError::hook("a failed"));
        return {};
    });
    bus.register_handler(ZELKHookKind::Startup, "b", [&](const ZELKServiceContext&, const ZELKHookEvent&) -> Result<void> {
        calls.push_back("b");
        return {};
    });
    // Reusing the id "b" for the same kind adds a second handler and does not replace the first,
    // which is why both "b" and "b2" are expected below.
    bus.register_handler(ZELKHookKind::Startup, "b", [&](const ZELKServiceContext&, const ZELKHookEvent&) -> Result<void> {
        calls.push_back("b2");
        return {};
    });
    ASSERT_TRUE(bus.emit_with(ZELKHookKind::Startup, no_context()).has_value());
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "b2"}));
    calls.clear();
    EXPECT_TRUE(bus.emit_with(ZELKHookKind::Shutdown, no_context()).has_value());
    EXPECT_TRUE(calls.empty());
    fail_a = true;
    auto r = bus.emit_with(ZELKHookKind::Startup, no_context());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Hook error: a failed");
    // The list was cleared above, so a lone "a" shows that its error ended the emission before
    // either "b" handler ran.
    EXPECT_EQ(calls, std::vector<std::string>{"a"});
}

TEST(HookBusTest, EventCarriesModuleAndPhaseAndCopiesShare) {
    ZELKHookBus bus;
    // The copy is taken while the bus is still empty. The handler registered on the copy must
    // still run for emissions on the original, which holds only if both use the same handler list.
    ZELKHookBus copy = bus;
    std::vector<ZELKHookEvent> seen;
    copy.register_handler(ZELKHookKind::BeforeModulesStart, "rec",
                          [&](const ZELKServiceContext&, const ZELKHookEvent& e) -> Result<void> {
                              seen.push_back(e);
                              return {};
                          });
    ASSERT_TRUE(bus.emit_with(ZELKHookKind::BeforeModulesStart, no_context(), "m", ZELKModulePhase::Start));
    ASSERT_TRUE(bus.emit_with(ZELKHookKind::BeforeModulesStart, no_context()));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].module, "m");
    EXPECT_EQ(seen[0].phase, ZELKModulePhase::Start);
    // The two-argument emission leaves module and phase unset in the event, rather than empty or
    // default values.
    EXPECT_EQ(seen[1].module, std::nullopt);
    EXPECT_EQ(seen[1].phase, std::nullopt);
}

TEST(HookBusTest, HandlerMayRegisterAndEmitDuringEmission) {
    ZELKHookBus bus;
    int inner = 0;
    bus.register_handler(ZELKHookKind::Startup, "outer", [&](const ZELKServiceContext& c, const ZELKHookEvent&) -> Result<void> {
        // Registers and emits on the same bus while the outer emission is still running. A bus
        // that held a non-recursive lock while calling its handlers would hang here.
        bus.register_handler(ZELKHookKind::Shutdown, "late", [&](const ZELKServiceContext&, const ZELKHookEvent&) -> Result<void> {
            ++inner;
            return {};
        });
        return bus.emit_with(ZELKHookKind::Shutdown, c);
    });
    ASSERT_TRUE(bus.emit_with(ZELKHookKind::Startup, no_context()).has_value());
    EXPECT_EQ(inner, 1);
    EXPECT_EQ(bus.handler_ids(ZELKHookKind::Shutdown), std::vector<std::string>{"late"});
}

}  // namespace
}  // namespace zelk
