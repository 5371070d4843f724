// What a server calls for its sessions' traffic, on one of its own threads.
// The calls are plain and may block that thread for as long as they run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zelk {

class ZELKWSSessionHandler {
public:
    virtual ~ZELKWSSessionHandler() = default;

    // A session was registered.
    virtual void on_connect(const std::string& session_id) { (void)session_id; }
    // The session ended (once per session). A failure is dropped.
    virtual Result<void> on_disconnect(const std::string& session_id) = 0;
    // A text (its UTF-8 bytes) or binary message arrived. The reply, if
    // any, goes back to the same session; nothing goes back without one. A
    // failure is dropped.
    virtual Result<std::optional<std::vector<std::uint8_t>>> on_message(const std::string& session_id,
                                                                        std::span<const std::uint8_t> data) = 0;
    // Reading the connection failed; the session ends next.
    virtual void on_error(const std::string& session_id, const std::string& message) {
        (void)session_id;
        (void)message;
    }
};

}  // namespace zelk
