/*
 * Reads service, method and body out of one request's bytes and builds the reply bytes. The
 * functions keep no state and share only the fixed text pieces below, whose lengths make up the 75
 * and 87 bytes reserved for replies.
 */
#include "grpc/request_wire.hpp"

#include "core/text.hpp"
#include "grpc/grpc_error.hpp"

namespace zelk::grpc_wire {

namespace {

constexpr std::string_view kHead = "HTTP/2.0 200 OK\r\ncontent-type: application/grpc\r\n\r\n";
constexpr std::string_view kOkTrailer = "\r\ngrpc-status: 0\r\n\r\n";
constexpr std::string_view kErrorStart = "\r\ngrpc-status: 2\r\ngrpc-message: ";
constexpr std::string_view kErrorEnd = "\r\n\r\n";

void append(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

Result<std::pair<std::string, std::string>> parse_request_path(std::string_view request) {
    std::size_t pos = 0;
    while (pos <= request.size()) {
        std::size_t end = request.find('\n', pos);
        // The last line may lack a newline. pos then becomes size + 1, which ends the loop.
        if (end == std::string_view::npos) end = request.size();
        std::string_view line = request.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only candidate lines need their text view (LF and CR never sit
        // inside a multi-byte sequence, so line by line is the same).
        if (line.find(":path") == std::string_view::npos) continue;
        std::string text = text::lossy_utf8(line);
        auto pieces = text::split_white_space(text);
        if (pieces.size() < 2) continue;
        std::string_view piece = pieces[1];
        while (!piece.empty() && piece.front() == '/') piece.remove_prefix(1);
        // Splits at the first slash left after the leading ones: ":path /pkg.Svc/Do" gives
        // "pkg.Svc" and "Do", while "/a/b/c" gives "a" and "b/c".
        std::size_t slash = piece.find('/');
        if (slash == std::string_view::npos) continue;
        return std::pair<std::string, std::string>(std::string(piece.substr(0, slash)),
                                                   std::string(piece.substr(slash + 1)));
    }
    return std::unexpected(GrpcError::server("Invalid request path").to_error());
}

std::span<const std::uint8_t> request_body(std::span<const std::uint8_t> request) {
    std::string_view s(reinterpret_cast<const char*>(request.data()), request.size());
    std::size_t at = s.find("\r\n\r\n");
    if (at == std::string_view::npos) return {};
    // A view into the caller's buffer, valid only as long as that buffer.
    return request.subspan(at + 4);
}

std::vector<std::uint8_t> build_grpc_response(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + 75);
    append(out, kHead);
    std::size_t n = payload.size();
    out.push_back(0);
    // The length goes high byte first: 300 is 0x00012C and is sent as 00 01 2C. Bits above the
    // 24th would be lost, hence the limit on the payload.
    out.push_back(static_cast<std::uint8_t>((n >> 16) & 0xFF));
    out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    out.insert(out.end(), payload.begin(), payload.end());
    append(out, kOkTrailer);
    return out;
}

std::vector<std::uint8_t> build_grpc_error_response(std::string_view message) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::vector<std::uint8_t> out;
    // Exact when nothing is escaped; each control byte adds two more, as a newline becomes %0A.
    out.reserve(message.size() + 87);
    append(out, kHead);
    append(out, kErrorStart);
    for (char ch : message) {
        // Unsigned, so that bytes from 0x80 up do not compare as negative and get escaped; UTF-8
        // text passes unchanged.
        auto b = static_cast<std::uint8_t>(ch);
        if (b < 0x20 || b == 0x7F) {
            out.push_back('%');
            out.push_back(static_cast<std::uint8_t>(kHex[b >> 4]));
            out.push_back(static_cast<std::uint8_t>(kHex[b & 0xF]));
        } else {
            out.push_back(b);
        }
    }
    append(out, kErrorEnd);
    return out;
}

}  // namespace zelk::grpc_wire
