// The request server's text protocol: one read is one request, its ":path"
// line names service and method, the bytes after the header block are the
// body; replies carry a payload behind a zero byte and a 3-byte length, or
// a message. No network here, so the parsers are fuzzed alone.
//
// One read is one request, without reassembly: that is what the protocol's
// peers speak. A request split over two reads, or two requests in one read,
// is not recovered.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zelk::grpc_wire {

// The largest payload the 3-byte length can announce.
constexpr std::size_t kMaxPayload = 0xFFFFFF;

// (service, method) from the first line that contains ":path" and names
// both; "gRPC error: Server error: Invalid request path" when none does.
Result<std::pair<std::string, std::string>> parse_request_path(std::string_view request);

// The bytes after the first CR LF CR LF (empty when there is none).
std::span<const std::uint8_t> request_body(std::span<const std::uint8_t> request);

// The success reply (payload.size() + 75 bytes); the payload must not
// exceed kMaxPayload.
std::vector<std::uint8_t> build_grpc_response(std::span<const std::uint8_t> payload);

// The error reply (message bytes + 87). Control bytes (0x00-0x1F, 0x7F) of
// the message go as %XX, so a message cannot add reply lines of its own.
std::vector<std::uint8_t> build_grpc_error_response(std::string_view message);

}  // namespace zelk::grpc_wire
