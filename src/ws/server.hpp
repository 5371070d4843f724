// The WebSocket server: accepts connections on its own runtime, keeps one
// session per connection in its registry, echoes binary messages or hands
// data to a session handler, sweeps silent sessions and broadcasts. Asio and
// Beast stay in server.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "core/error.hpp"
#include "ws/session_handler.hpp"
#include "ws/session_manager.hpp"
#include "ws/ws_records.hpp"

namespace zelk {

class ZELKWSServer {
public:
    // The registry's fixed capacity (the default of `max_connections`).
    static constexpr std::uint64_t kRegistryCapacity = 1000;
    // How long `broadcast` waits for room in full queues, in all.
    static constexpr std::chrono::seconds kBroadcastWait{2};

    explicit ZELKWSServer(ZELKWSServerConfig config, std::shared_ptr<ZELKWSSessionHandler> handler = nullptr);
    // Stops the runtime and joins its threads (detaches them when called on
    // one of them).
    ~ZELKWSServer();
    ZELKWSServer(const ZELKWSServer&) = delete;
    ZELKWSServer& operator=(const ZELKWSServer&) = delete;

    Result<void> start();
    Result<void> stop();
    // Ends every session and listener, stops the runtime and joins its
    // threads, as the destructor does (for a host that exits while the
    // server is still referenced). The server stays halted: a later `start`
    // fails with "Server halted: the process is exiting" and `stop` does
    // nothing. Idempotent; a halt that finds one under way waits for it.
    void halt() noexcept;
    // The same within a bound: the threads are told to end at once (never
    // waiting), then waited for until `deadline`. True once they have ended
    // and the sessions are gone; a later halt waits for the rest.
    bool halt(std::chrono::steady_clock::time_point deadline) noexcept;
    std::size_t broadcast(std::span<const std::uint8_t> data);
    bool is_running() const;
    std::size_t get_active_session_count() const;
    ZELKWSServerStats get_stats() const;

    const ZELKWSServerConfig& config() const;
    std::shared_ptr<ZELKWSSessionManager> session_manager() const;
    // The port the latest successful `start` bound (the real one for port 0).
    std::uint16_t bound_port() const;
    // Whether the calling thread is one of the server's runtime threads.
    bool on_server_thread() const;

    // Test seam: the opening and closing handshake limit (30 s).
    void set_handshake_timeout(std::chrono::milliseconds limit);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zelk
