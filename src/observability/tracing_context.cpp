/*
 * Keeps one optional tracing context per thread; readers get a copy, so changes take effect only
 * through set_current.
 */
#include "observability/tracing_context.hpp"

namespace zelk {

namespace {
thread_local std::optional<ZELKTracingContext> t_context;
}

// The context it is called on stays unchanged.
ZELKTracingContext ZELKTracingContext::new_child(std::string child_span_id) const {
    return ZELKTracingContext{trace_id, std::move(child_span_id), baggage};
}

std::optional<ZELKTracingContext> ZELKTracingContext::current() { return t_context; }

void ZELKTracingContext::set_current(ZELKTracingContext context) { t_context = std::move(context); }

void ZELKTracingContext::clear_current() { t_context.reset(); }

}  // namespace zelk
