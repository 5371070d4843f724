/*
 * Builds the protocol's JSON texts by appending literal key fragments, escaped strings and decimal
 * numbers to one std::string, and computes an encoded frame's length without building it.
 * encode_frame and encoded_frame_length describe the same text in two ways, so a change to a key,
 * an escape or a number format has to be made in both. digits and string_length are the measuring
 * twins of append_number and append_string. No state is kept between calls.
 */
#include "protocol/frame_json.hpp"

#include <charconv>

#include "core/json_compact.hpp"

namespace zelk {

// There is no default label, so a compiler can warn when an enumerator is added without a name. A
// value outside the enumeration, such as one cast from a raw byte, leaves the switch and is
// reported as "Data".
const char* frame_type_name(ZELKFrameType t) noexcept {
    switch (t) {
        case ZELKFrameType::Data:
            return "Data";
        case ZELKFrameType::Control:
            return "Control";
        case ZELKFrameType::Heartbeat:
            return "Heartbeat";
        case ZELKFrameType::Ack:
            return "Ack";
        case ZELKFrameType::Error:
            return "Error";
    }
    return "Data";
}

const char* protocol_type_name(ZELKProtocolType t) noexcept {
    return t == ZELKProtocolType::Private ? "Private" : "Global";
}

namespace protocol_json {

namespace {

// Counts decimal digits by repeated division. The count starts at 1 so that zero takes one digit;
// 1234 is divided three times and gives 4.
std::size_t digits(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

std::size_t string_length(std::string_view s) {
    std::size_t n = 2;
    for (char ch : s) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative, pass
        // the c < 0x20 test and be counted as six-character escapes.
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            n += 2;
        } else if (c < 0x20) {
            n += 6;
        } else {
            n += 1;
        }
    }
    return n;
}

void append_number(std::string& out, std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room here and its
    // error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

// Appends to whatever out already holds, quotes included. Bytes from 0x80 up are copied one by
// one, so multi-byte characters come through unchanged. Any change to the escapes must be repeated
// in string_length.
void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) { append_json_byte_array(out, bytes); }

std::string encode_frame(const ZELKFrame& f) {
    std::string out;
    // Reserving the computed length lets the appends below run without reallocating. A wrong
    // estimate would cost time, not correctness, since the string still grows on demand.
    out.reserve(encoded_frame_length(f));
    const auto& h = f.header;
    out += "{\"header\":{\"version\":";
    append_number(out, h.version);
    out += ",\"frame_type\":";
    append_string(out, frame_type_name(h.frame_type));
    out += ",\"sequence_number\":";
    append_number(out, h.sequence_number);
    out += ",\"length\":";
    append_number(out, h.length);
    out += ",\"timestamp\":";
    append_number(out, h.timestamp);
    out += ",\"flags\":";
    append_number(out, h.flags);
    out += ",\"auth_tag_offset\":";
    append_number(out, h.auth_tag_offset);
    out += "},\"payload\":";
    append_bytes(out, f.payload);
    out += ",\"source_id\":";
    append_string(out, f.source_id);
    out += ",\"target_id\":";
    append_string(out, f.target_id);
    out += '}';
    return out;
}

std::size_t encoded_frame_length(const ZELKFrame& f) {
    const auto& h = f.header;
    // This is encode_frame's text with the values taken out. Key quotes are counted here, but the
    // quotes around string values are not, because string_length adds those.
    std::size_t n = std::string_view(
                        "{\"header\":{\"version\":,\"frame_type\":,\"sequence_number\":,\"length\":,\"timestamp\":,"
                        "\"flags\":,\"auth_tag_offset\":},\"payload\":,\"source_id\":,\"target_id\":}")
                        .size();
    n += digits(h.version) + string_length(frame_type_name(h.frame_type)) + digits(h.sequence_number) +
         digits(h.length) + digits(h.timestamp) + digits(h.flags) + digits(h.auth_tag_offset);
    // Two brackets plus one comma fewer than there are bytes. The empty case is separate because
    // size() - 1 would wrap around at zero. The payload 7, 20 gives 2 + 1 here and 1 + 2 digits
    // below, 6 in all for [7,20].
    n += 2 + (f.payload.empty() ? 0 : f.payload.size() - 1);
    for (auto b : f.payload) n += digits(b);
    n += string_length(f.source_id) + string_length(f.target_id);
    return n;
}

std::string encode_send_response(bool success, std::uint64_t sequence, std::string_view target,
                                 std::span<const std::uint8_t> response_data, std::uint64_t timestamp) {
    std::string out;
    // A byte takes at most four characters, three digits and a comma, hence the factor 4. This is
    // only a capacity hint, and escapes in target may push the text past it.
    out.reserve(96 + target.size() + response_data.size() * 4);
    out += success ? "{\"success\":true" : "{\"success\":false";
    out += ",\"sequence_number\":";
    append_number(out, sequence);
    out += ",\"target_id\":";
    append_string(out, target);
    out += ",\"response_data\":";
    append_bytes(out, response_data);
    out += ",\"timestamp\":";
    append_number(out, timestamp);
    out += '}';
    return out;
}

// The one timestamp is written twice, as the record's own and as delivered_at. The hop count is
// the constant 1, matching a route that runs straight from the frame's source to target.
std::string delivery_record(std::string_view target, const ZELKFrame& frame, std::uint64_t sequence,
                            std::uint64_t timestamp, ZELKProtocolType protocol) {
    std::string out;
    out += "{\"status\":\"delivered\",\"target\":";
    append_string(out, target);
    out += ",\"source\":";
    append_string(out, frame.source_id);
    out += ",\"sequence\":";
    append_number(out, sequence);
    out += ",\"timestamp\":";
    append_number(out, timestamp);
    out += ",\"frame_type\":";
    append_string(out, frame_type_name(frame.header.frame_type));
    out += ",\"payload_size\":";
    append_number(out, frame.payload.size());
    out += ",\"protocol\":";
    append_string(out, protocol_type_name(protocol));
    out += ",\"delivery\":{\"delivered_at\":";
    append_number(out, timestamp);
    out += ",\"hops\":1,\"route\":[";
    append_string(out, frame.source_id);
    out += ',';
    append_string(out, target);
    out += "]}}";
    return out;
}

}  // namespace protocol_json
}  // namespace zelk
