/*
 * Turns a captured record into an entry, and the entry into one line of text or JSON. make_entry
 * comes first and gathers the built-in values and the thread's context into one JSON object.
 * text_line takes its main columns from the entry's own members and the event, trace identifiers
 * and extras from that object, while json_line prints the object itself. A context entry named
 * "level" therefore changes the JSON line but not the text line.
 */
#include "log/log_format.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "core/debug_quote.hpp"

namespace zelk {

namespace {

using nlohmann::json;

// Invalid UTF-8 in a target or context value must not cost the line.
void append_json(std::string& out, const json& value) {
    // Indent -1 keeps the output on one line, since line breaks inside strings are escaped; the
    // replace handler substitutes U+FFFD where the default one would throw.
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string_view square(ZELKLogLevel level) noexcept {
    switch (level) {
        case ZELKLogLevel::Debug: return "\U0001F7E6";
        case ZELKLogLevel::Info: return "\U0001F7E9";
        case ZELKLogLevel::Warn: return "\U0001F7E8";
        case ZELKLogLevel::Error: return "\U0001F7E5";
    }
    return "\U0001F7E9";
}

// Fields the text line shows in their own places, not among the extras.
bool is_placed_field(std::string_view key) noexcept {
    static constexpr std::array<std::string_view, 6> kPlaced = {"timestamp", "level",    "target",
                                                                "message",   "trace_id", "span_id"};
    for (auto k : kPlaced)
        if (k == key) return true;
    return false;
}

}  // namespace

std::string timestamp_text(clock::SystemTime t) {
    // An earlier time could make the remainder below negative and break the three-digit form.
    if (t.time_since_epoch().count() < 0) return "0.000Z";
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return fmt::format("{}.{:03}Z", ms / 1000, ms % 1000);
}

LogEntry make_entry(const LogRecord& record) {
    LogEntry e{
        .target = record.target,
        .message = debug_quoted(record.message),
        .timestamp = timestamp_text(record.time),
        .fields = json::object(),
        .level = record.level,
    };
    json& f = e.fields;
    f["timestamp"] = e.timestamp;
    f["level"] = level_text(record.level);
    f["target"] = e.target;
    f["event"] = e.target;
    f["message"] = e.message;
    if (record.context) {
        // The trace identifiers come from this same map, so copying every
        // entry places them too.
        for (const auto& [key, value] : *record.context) f[key] = value;
    }
    return e;
}

std::string text_line(const LogEntry& e, bool color_blocks) {
    const json& f = e.fields;
    std::string out;
    out.reserve(96 + e.target.size() * 3 + e.message.size());
    if (color_blocks) {
        out += square(e.level);
        out += " | ";
    }
    out += e.timestamp;
    out += " | ";
    out += padded_level_text(e.level);
    out += " | ";
    out += e.target;
    out += " | event=";
    auto event = f.find("event");
    // get_ref throws on a value of another type, so the type is tested first.
    out += (event != f.end() && event->is_string()) ? event->get_ref<const std::string&>() : e.target;

    auto trace = f.find("trace_id");
    auto span = f.find("span_id");
    // Values keep their JSON quotes, and the space appears only between two: ab and cd give
    // trace_id="ab" span_id="cd".
    if (trace != f.end() || span != f.end()) {
        out += " | ";
        if (trace != f.end()) {
            out += "trace_id=";
            append_json(out, *trace);
        }
        if (span != f.end()) {
            if (trace != f.end()) out += ' ';
            out += "span_id=";
            append_json(out, *span);
        }
    }

    out += " | ";
    out += e.message;

    bool first = true;
    for (auto it = f.begin(); it != f.end(); ++it) {
        if (is_placed_field(it.key())) continue;
        out += first ? " | " : ", ";
        first = false;
        out += it.key();
        out += '=';
        append_json(out, it.value());
    }
    return out;
}

std::string json_line(const LogEntry& e) {
    // Entries from make_entry pass this test and are dumped without a copy. The code below serves
    // entries filled in otherwise: contains is false for a non-object, which is then replaced by
    // an empty object and completed from the members.
    if (e.fields.contains("level") && e.fields.contains("target") && e.fields.contains("message") &&
        e.fields.contains("timestamp")) {
        std::string out;
        append_json(out, e.fields);
        return out;
    }
    json f = e.fields.is_object() ? e.fields : json::object();
    if (!f.contains("level")) f["level"] = level_text(e.level);
    if (!f.contains("target")) f["target"] = e.target;
    if (!f.contains("message")) f["message"] = e.message;
    if (!f.contains("timestamp")) f["timestamp"] = e.timestamp;
    std::string out;
    append_json(out, f);
    return out;
}

}  // namespace zelk
