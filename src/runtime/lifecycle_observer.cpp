/*
 * Turns each hook event into one Info log line with its kind, module and phase. All the wiring
 * happens in init; afterwards the handlers work from the context and event passed to them.
 */
#include "runtime/lifecycle_observer.hpp"

#include "runtime/service_context.hpp"
#include "core/text.hpp"

namespace zelk {

Result<void> ZELKLifecycleObserver::init(ZELKServiceContext& ctx) {
    if (!registered_.first_time(*ctx.hooks)) return {};
    for (int k = 0; k < kHookKindCount; ++k) {
        auto kind = static_cast<ZELKHookKind>(k);
        std::string kind_text(kind_name(kind));
        std::string id = "zel.lifecycle." + text::ascii_lower(kind_text);
        // The lambda copies kind_text because it runs long after this loop iteration has ended.
        ctx.hooks->register_handler(kind, std::move(id),
                                    [kind_text](const ZELKServiceContext& c, const ZELKHookEvent& e) -> Result<void> {
                                        std::string msg = "kind=" + kind_text + " module=" + e.module.value_or("-") +
                                                          " phase=" +
                                                          std::string(e.phase ? phase_text(*e.phase) : "-");
                                        (void)c.logger->log_message(ZELKLogLevel::Info, "ZELK.Lifecycle", msg);
                                        return {};
                                    });
    }
    return {};
}

}  // namespace zelk
