/*
 * Turns an error's kind and text into one display line; a missing service Foo leaves to_error() as
 * "gRPC error: Service not found: Foo".
 */
#include "grpc/grpc_error.hpp"

namespace zelk {

std::string GrpcError::display() const {
    switch (kind_) {
        case Kind::ServerError:
            return "Server error: " + text_;
        case Kind::ClientError:
            return "Client error: " + text_;
        case Kind::ServiceNotFound:
            return "Service not found: " + text_;
        case Kind::ConnectionFailed:
            return "Connection failed: " + text_;
        case Kind::Timeout:
            return "Request timeout";
    }
    // Reached only if kind_ holds none of the enumerators.
    return {};
}

ZELKError GrpcError::to_error() const { return ZELKError::other("gRPC error: " + display()); }

}  // namespace zelk
