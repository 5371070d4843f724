// The gRPC area's own errors. They leave the area as ZELKError Other with
// "gRPC error: " before their display text.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace zelk {

class GrpcError {
public:
    enum class Kind : std::uint8_t { ServerError, ClientError, ServiceNotFound, ConnectionFailed, Timeout };

    static GrpcError server(std::string m) { return GrpcError(Kind::ServerError, std::move(m)); }
    static GrpcError client(std::string m) { return GrpcError(Kind::ClientError, std::move(m)); }
    static GrpcError service_not_found(std::string name) { return GrpcError(Kind::ServiceNotFound, std::move(name)); }
    static GrpcError connection_failed(std::string m) { return GrpcError(Kind::ConnectionFailed, std::move(m)); }
    static GrpcError timeout() { return GrpcError(Kind::Timeout, {}); }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }

    // "Server error: ...", "Service not found: ...", "Request timeout", ...
    std::string display() const;
    // ZELKError Other: "gRPC error: " + display().
    ZELKError to_error() const;

private:
    GrpcError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace zelk
