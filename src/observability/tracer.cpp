/*
 * Keeps running spans in one locked map and ended spans, grouped by trace, in another. start_trace
 * makes the sampling decision and files an empty trace with a running root span;
 * start_span_from_context adds a child to the thread's current span; end_span stamps a span, moves
 * it to its trace and steps the thread's context back to the parent. Attributes and events can be
 * added only until a span ends. Where both locks are held at once, traces_ is taken before
 * active_spans_.
 */
#include "observability/tracer.hpp"

#include <cmath>
#include <random>

#include "core/uuid.hpp"

namespace zelk {

namespace {

// One generator per thread, seeded on first use, so sampling needs no lock.
std::mt19937_64& thread_rng() {
    thread_local std::mt19937_64 rng{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    return rng;
}

}  // namespace

ZELKTracer::ZELKTracer(double sampling_rate)
    : sampling_rate_(std::isnan(sampling_rate) ? sampling_rate
                     : sampling_rate < 0.0     ? 0.0
                     : sampling_rate > 1.0     ? 1.0
                                               : sampling_rate) {}

bool ZELKTracer::sample() const {
    const double r = sampling_rate_;
    if (r >= 1.0) return true;
    if (!(r > 0.0)) return false;  // zero and NaN
    // The top 53 bits, as many as a double's significand holds, scaled by 2^-53 give a value from
    // 0 up to but not including 1. A rate of 0.25 thus accepts about a quarter of the draws.
    double u = static_cast<double>(thread_rng()() >> 11) * 0x1.0p-53;
    return u < r;
}

std::optional<std::string> ZELKTracer::start_trace(std::string name) {
    if (!sample()) return std::nullopt;
    std::string trace_id = uuid_v4();
    ZELKSpan root = ZELKSpan::make(trace_id, std::nullopt, std::move(name), ZELKSpanKind::Server);
    std::string root_id = root.span_id;
    {
        auto g = write_safe(active_spans_, "active spans for new trace");
        if (!g) return std::nullopt;
        (**g).insert_or_assign(root_id, std::move(root));
    }
    {
        auto g = write_safe(traces_, "spans for new trace");
        if (!g) return std::nullopt;
        (**g).insert_or_assign(trace_id, std::vector<ZELKSpan>{});
    }
    // Set last: a failed lock above leaves the thread's former context in place.
    ZELKTracingContext::set_current(ZELKTracingContext{trace_id, std::move(root_id), {}});
    return trace_id;
}

std::optional<std::string> ZELKTracer::start_span_from_context(std::string name, std::string_view kind_text) {
    const ZELKSpanKind kind = span_kind_from_text(kind_text);
    auto context = ZELKTracingContext::current();
    // Ending a root leaves a context without a trace id, so both are tested.
    if (!context || !context->trace_id) return std::nullopt;
    const std::string trace_id = *context->trace_id;

    // Held to the end so the trace cannot be replaced while the child joins it.
    auto traces = read_safe(traces_, "spans for span check");
    if (!traces || !(*traces)->contains(trace_id)) return std::nullopt;

    ZELKSpan span = ZELKSpan::make(trace_id, context->span_id, std::move(name), kind);
    std::string span_id = span.span_id;
    {
        auto g = write_safe(active_spans_, "active spans for new span");
        if (!g) return std::nullopt;
        (**g).insert_or_assign(span_id, std::move(span));
    }
    auto again = ZELKTracingContext::current();
    // new_child keeps the trace id and baggage and changes only the span id.
    ZELKTracingContext::set_current(again ? again->new_child(span_id)
                                          : ZELKTracingContext{trace_id, span_id, {}});
    return span_id;
}

Result<void> ZELKTracer::end_span(const std::string& span_id, std::string_view status_text) {
    ZELKSpanStatus status = ZELKSpanStatus::from_text(status_text);
    ZELKSpan span;
    {
        // Each lock is released before the next is taken. Holding active_spans_ while waiting for
        // traces_ would reverse the order of start_span_from_context and could deadlock.
        auto g = write_safe(active_spans_, "active spans for end span");
        if (!g) return std::unexpected(g.error().to_error());
        auto node = (**g).extract(span_id);
        if (node.empty()) return {};
        span = std::move(node.mapped());
    }
    span.end_time = unix_micros_now();
    span.status = std::move(status);
    const std::string trace_id = span.trace_id;
    const std::optional<std::string> parent = span.parent_span_id;
    {
        auto g = write_safe(traces_, "spans for end span");
        if (!g) return std::unexpected(g.error().to_error());
        auto it = (**g).find(trace_id);
        if (it != (**g).end()) it->second.push_back(std::move(span));
    }
    if (!parent) {
        ZELKTracingContext::set_current(ZELKTracingContext{});
        return {};
    }
    auto g = read_safe(active_spans_, "active spans for parent check");
    if (!g) return std::unexpected(g.error().to_error());
    // A parent that has already ended is not made current again; the context then stays as it is.
    if ((*g)->contains(*parent)) ZELKTracingContext::set_current(ZELKTracingContext{trace_id, *parent, {}});
    return {};
}

Result<void> ZELKTracer::span_set_attribute(const std::string& span_id, std::string key, std::string value) {
    auto g = write_safe(active_spans_, "active spans for span_mut");
    if (!g) return std::unexpected(g.error().to_error());
    auto it = (**g).find(span_id);
    if (it == (**g).end()) return std::unexpected(ZELKError::other("Span not found"));
    it->second.attributes.insert_or_assign(std::move(key), std::move(value));
    return {};
}

Result<void> ZELKTracer::span_add_event(const std::string& span_id, std::string name,
                                        std::map<std::string, std::string> attributes) {
    auto g = write_safe(active_spans_, "active spans for span_mut");
    if (!g) return std::unexpected(g.error().to_error());
    auto it = (**g).find(span_id);
    if (it == (**g).end()) return std::unexpected(ZELKError::other("Span not found"));
    it->second.events.push_back(ZELKSpanEvent{std::move(name), unix_micros_now(), std::move(attributes)});
    return {};
}

// Running spans are not included, so a trace without ended spans comes out with an empty list.
ZELKTracer::TraceMap ZELKTracer::export_traces() const {
    auto g = read_safe(traces_, "spans for export");
    if (!g) return {};
    return **g;
}

// Counts every filed trace, including those whose root has ended; no method of the tracer removes
// one.
std::size_t ZELKTracer::active_trace_count() const {
    auto g = read_safe(traces_, "spans for count");
    return g ? (*g)->size() : 0;
}

std::size_t ZELKTracer::active_span_count() const {
    auto g = read_safe(active_spans_, "active spans for count");
    return g ? (*g)->size() : 0;
}

}  // namespace zelk
