// The WebSocket client: opens a connection to a ws:// or wss:// URL and
// holds it, on its own I/O thread, until `close`. Every wait is bounded by
// `connect_timeout` seconds. Asio and Beast stay in client.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "ws/ws_records.hpp"

namespace zelk {

class ZELKWSClient {
public:
    explicit ZELKWSClient(std::string server_url, ZELKWSClientConfig config = {});
    // Drops the connection (no closing handshake), stops the I/O thread and
    // joins it (detaches when called on it).
    ~ZELKWSClient();
    ZELKWSClient(const ZELKWSClient&) = delete;
    ZELKWSClient& operator=(const ZELKWSClient&) = delete;

    // Opens the connection unless the client is marked connected already.
    Result<void> connect();
    // One binary frame / one text frame, returning once written.
    Result<void> send(std::span<const std::uint8_t> data);
    Result<void> send_text(std::string_view text);
    // Clears the mark and ends the connection with a closing handshake.
    Result<void> close();
    // Stops the I/O thread and joins it, as the destructor does (for a host
    // that exits while the client is still referenced), without waiting for
    // an operation in flight on another thread: that one ends at once with
    // "Client halted: the process is exiting", and so does every later
    // connect and send; close only clears the mark. The connection is
    // dropped with the client. Idempotent; a halt that finds one under way
    // waits for it.
    void halt() noexcept;
    // The same within a bound: the waiting call and the I/O thread are told
    // at once (never waiting), then the thread is waited for until
    // `deadline`. True once it has ended; a later halt waits for the rest.
    bool halt(std::chrono::steady_clock::time_point deadline) noexcept;
    bool is_connected() const;
    ZELKWSClientStats get_stats() const;

    const std::string& server_url() const;
    const ZELKWSClientConfig& config() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zelk
