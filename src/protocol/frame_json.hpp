// The protocol's JSON texts, written by hand: keys in a fixed order (a JSON
// library's default object sorts them), no white space, RFC 8259 escapes
// with lower-case \u00xx, DEL and non-ASCII unescaped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/protocol_types.hpp"

namespace zelk::protocol_json {

void append_string(std::string& out, std::string_view s);
// [b0,b1,...] in decimal.
void append_bytes(std::string& out, std::span<const std::uint8_t> bytes);

std::string encode_frame(const ZELKFrame& frame);
// The length of encode_frame's text, computed without building it.
std::size_t encoded_frame_length(const ZELKFrame& frame);

std::string encode_send_response(bool success, std::uint64_t sequence, std::string_view target,
                                 std::span<const std::uint8_t> response_data, std::uint64_t timestamp);

// The delivery record (its nine keys in one fixed order; the Part leaves
// the order open).
std::string delivery_record(std::string_view target, const ZELKFrame& frame, std::uint64_t sequence,
                            std::uint64_t timestamp, ZELKProtocolType protocol);

}  // namespace zelk::protocol_json
