// Spans of the tracer: kinds, statuses, events and the span itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

enum class ZELKSpanKind : std::uint8_t { Server = 0, Client = 1, Producer = 2, Consumer = 3, Internal = 4 };

std::string_view span_kind_text(ZELKSpanKind kind) noexcept;
// "Server", "Client", "Producer", "Consumer" exactly; anything else is Internal.
ZELKSpanKind span_kind_from_text(std::string_view text) noexcept;

class ZELKSpanStatus {
public:
    enum class Code : std::uint8_t { Ok, Error, Unset };

    static ZELKSpanStatus ok() { return ZELKSpanStatus(Code::Ok, {}); }
    static ZELKSpanStatus unset() { return ZELKSpanStatus(Code::Unset, {}); }
    static ZELKSpanStatus error(std::string message) { return ZELKSpanStatus(Code::Error, std::move(message)); }
    // "Ok" exactly; "Error" gives Error("Python error"); anything else Unset.
    static ZELKSpanStatus from_text(std::string_view text);

    Code code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    // "Ok", "Unset" or Error("<quoted message>").
    std::string text() const;

private:
    ZELKSpanStatus(Code c, std::string m) : code_(c), message_(std::move(m)) {}
    Code code_;
    std::string message_;
};

struct ZELKSpanEvent {
    std::string name;
    std::uint64_t timestamp = 0;  // microseconds since the epoch
    std::map<std::string, std::string> attributes;
};

struct ZELKSpan {
    std::string trace_id;
    std::string span_id;
    std::optional<std::string> parent_span_id;
    std::string name;
    ZELKSpanKind kind = ZELKSpanKind::Internal;
    std::uint64_t start_time = 0;
    std::optional<std::uint64_t> end_time;
    std::map<std::string, std::string> attributes;
    std::vector<ZELKSpanEvent> events;
    ZELKSpanStatus status = ZELKSpanStatus::unset();

    // A new span id and the current start time.
    static ZELKSpan make(std::string trace_id, std::optional<std::string> parent_span_id, std::string name,
                         ZELKSpanKind kind);
};

// Microseconds since the epoch on the library clock; 0 before the epoch.
std::uint64_t unix_micros_now() noexcept;

}  // namespace zelk
