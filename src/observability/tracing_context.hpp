// The calling thread's tracing context. It belongs to the thread, not to a
// tracer: every tracer in the process reads and writes the same slot.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace zelk {

struct ZELKTracingContext {
    std::optional<std::string> trace_id;
    std::optional<std::string> span_id;
    std::map<std::string, std::string> baggage;

    // Same trace and baggage, `span_id` as the current span.
    ZELKTracingContext new_child(std::string span_id) const;

    // A copy of the calling thread's context, or none.
    static std::optional<ZELKTracingContext> current();
    static void set_current(ZELKTracingContext context);
    // Back to "no context" (tests and thread reuse).
    static void clear_current();
};

}  // namespace zelk
