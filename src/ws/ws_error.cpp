/*
 * Turns an error's kind and fields into text, then wraps that in the library's general error:
 * session("full") comes out as "WebSocket error: Session error: full".
 */
#include "ws/ws_error.hpp"

#include <fmt/format.h>

namespace zelk {

std::string WSError::display() const {
    switch (kind_) {
        case Kind::Server:
            return "Server error: " + text_;
        case Kind::Session:
            return "Session error: " + text_;
        case Kind::Connection:
            return "Connection error: " + text_;
        case Kind::MessageTooLarge:
            return fmt::format("Message too large: {} bytes (max: {})", size_, max_);
        case Kind::SessionNotFound:
            return "Session not found: " + text_;
        case Kind::InvalidMessageFormat:
            return "Invalid message format";
    }
    // Reached only if kind_ holds no named value; each case above returns.
    return {};
}

ZELKError WSError::to_error() const { return ZELKError::other("WebSocket error: " + display()); }

}  // namespace zelk
