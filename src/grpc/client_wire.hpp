// What the gRPC client says and reads on the wire, without any network: the
// endpoint, the request message, the reply (message prefix, BytesValue,
// status, headers) and the status text of a failed call. The HTTP/2 session
// feeds a ReplyReader; everything here is fuzzed alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelk::grpc_client_wire {

// The largest reply message the client takes.
constexpr std::size_t kMaxReplyMessage = 4u * 1024 * 1024;
// Header bytes (names and values) kept per reply; more fails the call.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

enum class Code : std::uint8_t {
    Ok = 0,
    Cancelled,
    Unknown,
    InvalidArgument,
    DeadlineExceeded,
    NotFound,
    AlreadyExists,
    PermissionDenied,
    ResourceExhausted,
    FailedPrecondition,
    Aborted,
    OutOfRange,
    Unimplemented,
    Internal,
    Unavailable,
    DataLoss,
    Unauthenticated,
};

// "OK", "CANCELLED", ... "UNAUTHENTICATED".
std::string_view code_name(Code c) noexcept;
// By the HTTP/2 error code of a RST_STREAM or GOAWAY.
Code code_from_http2_error(std::uint32_t error_code) noexcept;
// By the HTTP status of a reply without grpc-status.
Code code_from_http_status(int status) noexcept;

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Status {
    Code code = Code::Unknown;
    std::string message;
    std::string details;  // the bytes of grpc-status-details-bin
    Metadata metadata;    // headers and trailers in arrival order, without the reserved ones
};

// "status: NAME, message: \"...\", details: [1, 2], metadata: {\"k\": \"v\"}".
std::string status_text(const Status& s);

// grpc-message's percent-encoding undone; a sequence that is not %XX stays.
std::string percent_decode(std::string_view text);

// Standard base64, padded or not; nullopt when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);

// The endpoint's parts, from a URI or an authority-form "host:port".
struct Endpoint {
    std::string scheme;     // empty without one
    std::string host;       // as written, without brackets (empty without one)
    std::string port;       // decimal, empty when none is written
    std::string authority;  // as written: host (bracketed for IPv6) and port
};
// nullopt when the text is neither a URI nor an authority.
std::optional<Endpoint> parse_endpoint(std::string_view text);

// Whether the text is a valid request path (URI path and query).
bool valid_request_path(std::string_view path);

// The request body: a 5-byte prefix and the payload as a BytesValue.
// nullopt when the message would not fit the prefix's 32-bit length.
std::optional<std::vector<std::uint8_t>> encode_request(std::span<const std::uint8_t> payload);

// Field 1 of a BytesValue (empty without it), or the reason it is not one.
std::variant<std::vector<std::uint8_t>, std::string> decode_bytes_value(std::span<const std::uint8_t> message);

// Collects one reply as the HTTP/2 session delivers it and decides its
// outcome: the payload, or the status of the failure.
class ReplyReader {
public:
    using Outcome = std::variant<std::vector<std::uint8_t>, Status>;

    // A header of the first block (`trailers` false) or of the trailers.
    // False when the reply's headers go past kMaxHeaderBytes: the call fails.
    bool header(std::string_view name, std::string_view value, bool trailers);
    // Bytes of the body. False once the body cannot be a valid reply (a
    // message too large, compressed, or a second one): the call fails.
    bool data(std::span<const std::uint8_t> bytes);

    // The outcome once the reply has ended (END_STREAM from the peer).
    Outcome finish();
    // A failure the client detected (reset, timeout, lost connection), with
    // the headers received so far, or the reader's own failure when it has one.
    Status fail(Code code, std::string message);
    // The failure `header` or `data` reported, if any.
    const std::optional<Status>& failure() const noexcept { return failure_; }

private:
    Status failed(Code code, std::string message);

    int http_status_ = 0;
    std::optional<std::string> grpc_status_;
    std::optional<std::string> grpc_message_;
    std::optional<std::string> details_;
    Metadata metadata_;
    std::size_t header_bytes_ = 0;

    std::uint8_t prefix_[5] = {};
    std::size_t prefix_have_ = 0;
    std::size_t messages_ = 0;  // messages begun
    std::size_t expected_ = 0;  // length of the message being read
    std::vector<std::uint8_t> message_;
    std::optional<Status> failure_;
};

}  // namespace zelk::grpc_client_wire
