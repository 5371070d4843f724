// The WebSocket area's own errors. They leave the area as ZELKError Other
// with "WebSocket error: " before their display text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/error.hpp"

namespace zelk {

class WSError {
public:
    enum class Kind : std::uint8_t {
        Server,
        Session,
        Connection,
        MessageTooLarge,
        SessionNotFound,
        InvalidMessageFormat,
    };

    static WSError server(std::string m) { return WSError(Kind::Server, std::move(m)); }
    static WSError session(std::string m) { return WSError(Kind::Session, std::move(m)); }
    static WSError connection(std::string m) { return WSError(Kind::Connection, std::move(m)); }
    static WSError message_too_large(std::uint64_t size, std::uint64_t max) {
        WSError e(Kind::MessageTooLarge, {});
        e.size_ = size;
        e.max_ = max;
        return e;
    }
    static WSError session_not_found(std::string id) { return WSError(Kind::SessionNotFound, std::move(id)); }
    static WSError invalid_message_format() { return WSError(Kind::InvalidMessageFormat, {}); }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }

    // "Server error: ...", "Message too large: N bytes (max: M)", ...
    std::string display() const;
    // ZELKError Other: "WebSocket error: " + display().
    ZELKError to_error() const;

private:
    WSError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
    std::uint64_t size_ = 0;
    std::uint64_t max_ = 0;
};

}  // namespace zelk
