/*
 * Turns span kinds and statuses into text and back, and starts new spans with a fresh id and the
 * current time. Text that matches no known kind or status falls back to Internal or Unset instead
 * of failing, so callers have no error to handle.
 */
#include "observability/span.hpp"

#include "core/clock.hpp"
#include "core/debug_quote.hpp"
#include "core/uuid.hpp"

namespace zelk {

std::string_view span_kind_text(ZELKSpanKind kind) noexcept {
    switch (kind) {
        case ZELKSpanKind::Server: return "Server";
        case ZELKSpanKind::Client: return "Client";
        case ZELKSpanKind::Producer: return "Producer";
        case ZELKSpanKind::Consumer: return "Consumer";
        case ZELKSpanKind::Internal: return "Internal";
    }
    // Reached only with a value cast from outside the enumerators.
    return "Internal";
}

ZELKSpanKind span_kind_from_text(std::string_view text) noexcept {
    if (text == "Server") return ZELKSpanKind::Server;
    if (text == "Client") return ZELKSpanKind::Client;
    if (text == "Producer") return ZELKSpanKind::Producer;
    if (text == "Consumer") return ZELKSpanKind::Consumer;
    return ZELKSpanKind::Internal;
}

// This does not undo text(): Error("x") is not exactly "Error", so reading it back gives Unset.
ZELKSpanStatus ZELKSpanStatus::from_text(std::string_view text) {
    if (text == "Ok") return ok();
    if (text == "Error") return error("Python error");
    return unset();
}

std::string ZELKSpanStatus::text() const {
    switch (code_) {
        case Code::Ok: return "Ok";
        case Code::Unset: return "Unset";
        case Code::Error: {
            std::string out = "Error(";
            append_debug_quoted(out, message_);
            out.push_back(')');
            return out;
        }
    }
    return "Unset";
}

std::uint64_t unix_micros_now() noexcept {
    std::int64_t us = clock::unix_micros();
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

ZELKSpan ZELKSpan::make(std::string trace_id, std::optional<std::string> parent_span_id, std::string name,
                        ZELKSpanKind kind) {
    // end_time stays empty until the span is ended, and the status starts as Unset.
    ZELKSpan s;
    s.trace_id = std::move(trace_id);
    s.span_id = uuid_v4();
    s.parent_span_id = std::move(parent_span_id);
    s.name = std::move(name);
    s.kind = kind;
    s.start_time = unix_micros_now();
    return s;
}

}  // namespace zelk
