// The two line formats of the logger and the record they are rendered from.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "core/clock.hpp"
#include "log/log_level.hpp"
#include "log/log_record.hpp"

namespace zelk {

// One record as the lines see it. `fields` is a JSON object (keys in
// ascending byte order) holding the timestamp, level, target, event and
// quoted message, the trace identifiers and every log-context entry; a
// context entry replaces a built-in field of the same name.
struct LogEntry {
    std::string target;
    std::string message;  // quoted form
    std::string timestamp;
    nlohmann::json fields;
    ZELKLogLevel level;
};

// Unix seconds, a point, three digits of milliseconds and "Z"
// ("1700000000.007Z"); "0.000Z" before the epoch.
std::string timestamp_text(clock::SystemTime t);

LogEntry make_entry(const LogRecord& record);

// "<square> | <timestamp> | <LEVEL> | <target> | event=<event>[ | trace] | <message>[ | extras]"
std::string text_line(const LogEntry& entry, bool color_blocks);

// The fields as one compact JSON object.
std::string json_line(const LogEntry& entry);

}  // namespace zelk
