// In-process tracer: sampled traces of spans, joined through the calling
// thread's tracing context, kept until the tracer is released.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/rwlock.hpp"
#include "observability/span.hpp"
#include "observability/tracing_context.hpp"

namespace zelk {

using ZELKTraceId = std::string;

class ZELKTracer {
public:
    using TraceMap = std::unordered_map<ZELKTraceId, std::vector<ZELKSpan>>;
    using SpanMap = std::unordered_map<std::string, ZELKSpan>;

    // The rate is limited to 0..1; NaN stays NaN (and never samples).
    explicit ZELKTracer(double sampling_rate);
    ZELKTracer(const ZELKTracer&) = delete;
    ZELKTracer& operator=(const ZELKTracer&) = delete;

    double sampling_rate() const noexcept { return sampling_rate_; }

    // The new trace id; none when not sampled or a lock is poisoned.
    std::optional<std::string> start_trace(std::string name);
    // A child of the thread's current span in this tracer's trace; none when
    // the thread has no trace of this tracer or a lock is poisoned.
    std::optional<std::string> start_span_from_context(std::string name, std::string_view kind);
    // An unknown id is no failure. A poisoned lock is InvalidState.
    Result<void> end_span(const std::string& span_id, std::string_view status);
    // Other("Span not found") for a span that is not active.
    Result<void> span_set_attribute(const std::string& span_id, std::string key, std::string value);
    Result<void> span_add_event(const std::string& span_id, std::string name,
                                std::map<std::string, std::string> attributes);

    // A copy of every filed trace; empty on a poisoned lock.
    TraceMap export_traces() const;
    std::size_t active_trace_count() const;
    std::size_t active_span_count() const;

    RwLock<TraceMap>& traces() noexcept { return traces_; }
    RwLock<SpanMap>& active_spans() noexcept { return active_spans_; }

private:
    bool sample() const;

    double sampling_rate_;
    RwLock<TraceMap> traces_;
    RwLock<SpanMap> active_spans_;
};

}  // namespace zelk
