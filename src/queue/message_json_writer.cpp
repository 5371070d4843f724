#include <algorithm>
#include <charconv>
#include <vector>

#include "core/json_compact.hpp"
#include "core/text.hpp"
#include "queue/message_json.hpp"

namespace zelk {

namespace {

void append_number(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Names are written with U+FFFD in place of invalid UTF-8. Two names that
// become one would be read back as a single header, losing the other, so
// such a message is refused rather than written. Only a name that is not
// UTF-8 can meet another: distinct valid names stay distinct.
bool header_names_collide(const std::map<std::string, std::string>& headers) {
    std::vector<std::string> replaced;
    for (const auto& [name, value] : headers)
        if (!text::is_utf8(name)) replaced.push_back(text::lossy_utf8(name));
    if (replaced.empty()) return false;
    std::ranges::sort(replaced);
    if (std::ranges::adjacent_find(replaced) != replaced.end()) return true;
    // A replaced name is UTF-8, so a name equal to it is a valid one.
    return std::ranges::any_of(replaced, [&](const std::string& r) { return headers.contains(r); });
}

}  // namespace

Result<void> append_message_json(std::string& out, const ZELKQueueMessage& m) {
    if (m.timestamp.secs < 0)
        return Unexpected(ZELKError::from_json_text("timestamp must be later than the Unix epoch"));
    if (header_names_collide(m.headers))
        return Unexpected(ZELKError::from_json_text("header names collide after replacing invalid UTF-8"));
    out.reserve(out.size() + 160 + m.id.size() + m.payload.size() * 4);
    out += "{\"id\":";
    append_json_string(out, m.id);
    out += ",\"payload\":";
    append_json_byte_array(out, m.payload);
    out += ",\"headers\":{";
    bool first = true;
    for (const auto& [name, value] : m.headers) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
        append_json_string(out, value);
    }
    // A C++ caller may hand nanoseconds of a second or more: carry them, as
    // the reader would.
    out += "},\"timestamp\":{\"secs_since_epoch\":";
    append_number(out, static_cast<std::uint64_t>(m.timestamp.secs) + m.timestamp.nanos / 1'000'000'000u);
    out += ",\"nanos_since_epoch\":";
    append_number(out, m.timestamp.nanos % 1'000'000'000u);
    out += "},\"retry_count\":";
    append_number(out, m.retry_count);
    out += ",\"max_retries\":";
    append_number(out, m.max_retries);
    out += '}';
    return {};
}

Result<std::string> message_to_json(const ZELKQueueMessage& message) {
    std::string out;
    if (auto r = append_message_json(out, message); !r) return Unexpected(r.error());
    return out;
}

}  // namespace zelk
