/*
 * Translates between the client's payloads and the bytes and headers of gRPC, with no I/O of its
 * own. A request becomes a length-prefixed protobuf message; a reply is fed piece by piece into
 * ReplyReader, which stores the first failure it meets and refuses further input after it. finish
 * then weighs that failure, the status headers and the body in a fixed order and gives either the
 * decoded payload or a Status. status_text renders such a Status as the text that the client's
 * retry decision searches.
 */
#include "grpc/client_wire.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "core/char_code.hpp"
#include "core/debug_quote.hpp"

namespace zelk::grpc_client_wire {

namespace {

// Indexed by the numeric value of Code, so the order must match the enum, from OK at 0 to
// UNAUTHENTICATED at 16.
constexpr std::string_view kNames[] = {
    "OK",        "CANCELLED",         "UNKNOWN",      "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
    "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
    "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED",
};

// A varint of at most 10 bytes; false when it runs past the end or longer.
bool read_varint(std::span<const std::uint8_t> in, std::size_t& pos, std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= in.size()) return false;
        std::uint8_t b = in[pos++];
        // Each byte carries seven bits, lowest group first: AC 02 gives 44 + (2 << 7) = 300. Of a
        // tenth byte only the lowest bit fits, as it is shifted by 63.
        out |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if (!(b & 0x80)) return true;
    }
    return false;
}

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        // The cast keeps the low seven bits plus the continuation bit, so 300 is written as AC 02.
        // Zero skips the loop and becomes a single 00 byte.
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Names that are kept out of the metadata: pseudo-headers, the content type, and the status fields
// that ReplyReader stores separately.
bool reserved_header(std::string_view name) {
    return name.starts_with(':') || name == "content-type" || name == "grpc-status" || name == "grpc-message" ||
           name == "grpc-status-details-bin";
}

}  // namespace

std::string_view code_name(Code c) noexcept {
    auto i = static_cast<std::size_t>(c);
    return i < std::size(kNames) ? kNames[i] : "UNKNOWN";
}

Code code_from_http2_error(std::uint32_t error_code) noexcept {
    switch (error_code) {
        case 0x0:  // NO_ERROR
        case 0x1:  // PROTOCOL_ERROR
        case 0x2:  // INTERNAL_ERROR
        case 0x3:  // FLOW_CONTROL_ERROR
        case 0x4:  // SETTINGS_TIMEOUT
        case 0x9:  // COMPRESSION_ERROR
        case 0xa:  // CONNECT_ERROR
            return Code::Internal;
        // A refused stream was not processed by the peer, so it gets a code that the client
        // retries.
        case 0x7:  // REFUSED_STREAM
            return Code::Unavailable;
        case 0x8:  // CANCEL
            return Code::Cancelled;
        case 0xb:  // ENHANCE_YOUR_CALM
            return Code::ResourceExhausted;
        case 0xc:  // INADEQUATE_SECURITY
            return Code::PermissionDenied;
        default:  // STREAM_CLOSED, FRAME_SIZE_ERROR and codes HTTP/2 does not define
            return Code::Unknown;
    }
}

// Used when a reply has no grpc-status, for instance when a proxy answered. The four statuses that
// map to Unavailable thereby become retryable; an absent or malformed status (0 or -1) ends as
// Unknown.
Code code_from_http_status(int status) noexcept {
    switch (status) {
        case 400:
            return Code::Internal;
        case 401:
            return Code::Unauthenticated;
        case 403:
            return Code::PermissionDenied;
        case 404:
            return Code::Unimplemented;
        case 429:
        case 502:
        case 503:
        case 504:
            return Code::Unavailable;
        default:
            return Code::Unknown;
    }
}

std::string status_text(const Status& s) {
    std::string out = "status: ";
    out += code_name(s.code);
    out += ", message: ";
    append_debug_quoted(out, s.message);
    out += ", details: [";
    for (std::size_t i = 0; i < s.details.size(); ++i) {
        if (i) out += ", ";
        // Through unsigned char, so that a byte FF prints as 255 and not as a negative number.
        out += std::to_string(static_cast<unsigned char>(s.details[i]));
    }
    out += "], metadata: {";
    bool first = true;
    for (const auto& [name, value] : s.metadata) {
        if (!first) out += ", ";
        first = false;
        append_debug_quoted(out, name);
        out += ": ";
        if (name.ends_with("-bin")) {
            auto bytes = base64_decode(value);
            // Binary values appear only as a length: "AQI=" prints as [2 bytes]. If the value is
            // not base64, the length of its raw text is given.
            out += fmt::format("[{} bytes]", bytes ? bytes->size() : value.size());
        } else {
            append_debug_quoted(out, value);
        }
    }
    out += "}";
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = zelk::text::hex_value(text[i + 1]), lo = zelk::text::hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Together with the loop's own step this passes the whole sequence. Output is not
                // scanned again, so "%2541" becomes "%41" and not "A".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // Four characters carry three bytes; a remainder of one would hold just six bits, too few for
    // a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+') {
            v = 62;
        } else if (c == '/') {
            v = 63;
        } else {
            return std::nullopt;
        }
        // Bits counts those not yet written; older bits stay in acc and are masked off or shifted
        // out. For "TWE", the second character brings 12 bits, which writes "M" and leaves 4; the
        // third makes 10, which writes "a" and leaves 2, and these are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
    Endpoint e;
    // Host, port and authority from a URI or an authority alike.
    auto take_authority = [&e](const auto& v) {
        e.host = v.host_type() == boost::urls::host_type::ipv6 ? std::string(v.encoded_host_address())
                                                              : std::string(v.host());
        e.port = v.port();
        e.authority = v.encoded_host();
        if (v.has_port()) e.authority += ":" + e.port;
    };
    if (auto uri = boost::urls::parse_uri(text)) {
        e.scheme = uri->scheme();
        // A URI without a host still counts as parsed and returns with the scheme alone; the
        // caller has to check for an empty host.
        if (uri->has_authority() && !uri->encoded_host().empty()) take_authority(*uri);
        return e;
    }
    // Authority form: a host and a port, but no scheme.
    if (auto auth = boost::urls::parse_authority(text)) {
        take_authority(*auth);
        return e;
    }
    return std::nullopt;
}

// Origin form requires a leading slash and allows a query, but no scheme or host.
bool valid_request_path(std::string_view path) { return boost::urls::parse_origin_form(path).has_value(); }

std::optional<std::vector<std::uint8_t>> encode_request(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    std::uint64_t message = 0;
    if (!payload.empty()) {
        std::vector<std::uint8_t> len;
        append_varint(len, payload.size());
        // One byte for the field tag, then the length varint and the payload. For 300 payload
        // bytes this is 1 + 2 + 300 = 303, so the body starts 00 00 00 01 2F, then 0A AC 02, and
        // has 308 bytes in all.
        message = 1 + len.size() + std::uint64_t{payload.size()};
        // Tested before anything is reserved or written, since the prefix below would drop the
        // higher bits of a larger length.
        if (message > 0xFFFFFFFFu) return std::nullopt;
        out.reserve(5 + message);
        out.push_back(0);
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(message >> shift));
        // Tag of field 1 with wire type 2 (length-delimited): 1 << 3 | 2.
        out.push_back(0x0A);
        out.insert(out.end(), len.begin(), len.end());
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
    // An empty bytes field is left out in proto3, so the message has length zero and the body is
    // just the prefix: flag 0 and four zero length bytes.
    out.assign(5, 0);
    return out;
}

// Walks through the fields, skipping those it does not need, as protobuf asks of readers. If field
// 1 occurs more than once the last one wins, and an empty message gives an empty value.
std::variant<std::vector<std::uint8_t>, std::string> decode_bytes_value(std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> value;
    std::size_t pos = 0;
    while (pos < message.size()) {
        std::uint64_t key;
        if (!read_varint(message, pos, key)) return std::string("invalid varint in the reply message");
        // The low three bits of the key are the wire type, the rest the field number: 0A is field
        // 1, type 2.
        std::uint64_t field = key >> 3;
        unsigned wire = key & 7;
        if (field == 0) return std::string("field number 0 in the reply message");
        std::uint64_t skip = 0;
        switch (wire) {
            case 0: {
                std::uint64_t ignored;
                if (!read_varint(message, pos, ignored)) return std::string("invalid varint in the reply message");
                continue;
            }
            case 1:
                skip = 8;
                break;
            case 5:
                skip = 4;
                break;
            case 2: {
                if (!read_varint(message, pos, skip)) return std::string("invalid varint in the reply message");
                // Compared with what is left instead of adding to pos, because a 64-bit length
                // from the peer could make the sum wrap around.
                if (skip > message.size() - pos) return std::string("length beyond the reply message");
                if (field == 1) value.assign(message.begin() + static_cast<std::ptrdiff_t>(pos),
                                             message.begin() + static_cast<std::ptrdiff_t>(pos + skip));
                pos += skip;
                continue;
            }
            // Group markers (3 and 4) and the undefined types 6 and 7 end up here; without a known
            // length the fields after them cannot be found.
            default:
                return fmt::format("wire type {} in the reply message", wire);
        }
        if (skip > message.size() - pos) return std::string("length beyond the reply message");
        pos += skip;
    }
    return value;
}

// ---------------------------------------------------------------------------

Status ReplyReader::failed(Code code, std::string message) {
    // Only builds the Status, with the details and metadata received so far. The caller decides
    // whether to store it in failure_, which is what makes it final.
    Status s;
    s.code = code;
    s.message = std::move(message);
    if (details_) s.details = *details_;
    s.metadata = metadata_;
    return s;
}

bool ReplyReader::header(std::string_view name, std::string_view value, bool trailers) {
    if (failure_) return false;
    // Counts both header blocks together and includes reserved names, before anything is stored.
    // Exactly kMaxHeaderBytes is still accepted.
    header_bytes_ += name.size() + value.size();
    if (header_bytes_ > kMaxHeaderBytes) {
        failure_ = failed(Code::Internal, fmt::format("reply headers larger than max ({} bytes)", kMaxHeaderBytes));
        return false;
    }
    if (name == ":status" && !trailers) {
        int v = 0;
        for (char c : value) {
            // The limit on v stops a long run of digits before it can overflow. A bad character or
            // too many digits gives -1, which later maps to Unknown.
            if (c < '0' || c > '9' || v > 999) {
                v = -1;
                break;
            }
            v = v * 10 + (c - '0');
        }
        http_status_ = v;
    } else if (name == "grpc-status") {
        // Taken from either block, because a reply that fails at once may carry its status in the
        // first headers. A repeated header replaces the earlier value.
        grpc_status_ = std::string(value);
    } else if (name == "grpc-message") {
        grpc_message_ = percent_decode(value);
    } else if (name == "grpc-status-details-bin") {
        // Details that are not valid base64 become empty instead of failing the call, so the
        // status itself still gets through.
        details_ = base64_decode(value).value_or(std::string());
    }
    if (!reserved_header(name)) metadata_.emplace_back(name, value);
    return true;
}

// Chunks may be cut anywhere, even inside the prefix. The loop switches between filling the five
// prefix bytes and filling the message, and carries its position in prefix_have_ and message_ from
// one call to the next.
bool ReplyReader::data(std::span<const std::uint8_t> bytes) {
    if (failure_) return false;
    while (!bytes.empty()) {
        if (prefix_have_ < 5) {
            std::size_t take = std::min<std::size_t>(5 - prefix_have_, bytes.size());
            std::copy_n(bytes.begin(), take, prefix_ + prefix_have_);
            prefix_have_ += take;
            bytes = bytes.subspan(take);
            if (prefix_have_ < 5) return true;
            // A message counts as begun once its prefix is complete, so a second one is refused
            // before any of its content is read.
            if (++messages_ > 1) {
                failure_ = failed(Code::Internal, "more than one message in a unary reply");
                return false;
            }
            if (prefix_[0] != 0) {
                failure_ = failed(Code::Internal, prefix_[0] == 1 ? "compressed reply message, but no compression was agreed"
                                                                 : "invalid compressed flag in the reply message");
                return false;
            }
            expected_ = (std::size_t{prefix_[1]} << 24) | (std::size_t{prefix_[2]} << 16) |
                        (std::size_t{prefix_[3]} << 8) | prefix_[4];
            // The limit is applied before the reserve below, so a length announced by the peer
            // cannot cause an allocation beyond kMaxReplyMessage.
            if (expected_ > kMaxReplyMessage) {
                failure_ = failed(Code::ResourceExhausted, fmt::format("received message larger than max ({} vs. {})",
                                                                       expected_, kMaxReplyMessage));
                return false;
            }
            message_.reserve(expected_);
            continue;
        }
        std::size_t room = expected_ - message_.size();
        if (room == 0) {
            // A complete message is followed by the prefix of another.
            prefix_have_ = 0;
            continue;
        }
        std::size_t take = std::min(room, bytes.size());
        message_.insert(message_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
    }
    return true;
}

Status ReplyReader::fail(Code code, std::string message) {
    // A failure the reader found itself takes precedence, since the reset or loss reported here
    // may merely follow from it.
    if (failure_) return *failure_;
    return failed(code, std::move(message));
}

ReplyReader::Outcome ReplyReader::finish() {
    if (failure_) return *failure_;
    // Without grpc-status the body is not looked at, even if it is complete; the HTTP status alone
    // decides the code.
    if (!grpc_status_) {
        return failed(code_from_http_status(http_status_),
                      fmt::format("grpc-status header missing, mapped from HTTP status code {}", http_status_));
    }
    Code code = Code::Unknown;
    {
        int v = 0;
        // Only one to three digits with a value up to 16 are taken as a code: "7" gives
        // PermissionDenied, while "17" or an empty value stays Unknown.
        bool ok = !grpc_status_->empty() && grpc_status_->size() <= 3;
        for (char c : *grpc_status_) {
            if (c < '0' || c > '9') ok = false;
            v = v * 10 + (c - '0');
        }
        if (ok && v <= 16) code = static_cast<Code>(v);
    }
    // Comes before the body checks, because a failing server usually sends no message and its own
    // status says more than a missing body would.
    if (code != Code::Ok) return failed(code, grpc_message_.value_or(std::string()));
    // Either one to four prefix bytes have arrived, or fewer message bytes than the prefix
    // announced. After a complete message prefix_have_ remains 5, so that case passes.
    bool partial = (prefix_have_ > 0 && prefix_have_ < 5) || message_.size() < expected_;
    if (partial) return failed(Code::Internal, "reply ended inside a message");
    // No prefix was completed at all. This differs from a message of length zero, which counts as
    // one and decodes to an empty payload.
    if (messages_ == 0) return failed(Code::Internal, "Missing response message.");
    auto decoded = decode_bytes_value(message_);
    if (auto* why = std::get_if<std::string>(&decoded)) return failed(Code::Internal, "failed to decode the reply: " + *why);
    return std::get<std::vector<std::uint8_t>>(std::move(decoded));
}

}  // namespace zelk::grpc_client_wire
