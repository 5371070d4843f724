// One cleartext HTTP/2 connection (prior knowledge) carrying unary gRPC
// calls: TCP, nghttp2's client session and the per-call deadlines, all on
// the client's I/O context. Asio and nghttp2 stay in h2_channel.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "grpc/client_wire.hpp"

namespace zelk::grpc_h2 {

// The I/O context a client's connections live on. A thread of its own
// serves it while no call is under way (what arrives between calls: pings,
// settings, GOAWAY, a closed connection); a call's own thread runs it while
// the call waits, so a request and its reply take no hop between threads.
// One thread at a time runs it.
class Io {
public:
    struct State;
    // The error text when the thread cannot be made.
    static std::variant<std::unique_ptr<Io>, std::string> create();
    // Ends the thread and joins it; then the connections' remains go.
    ~Io();
    // Ends the thread, and makes every wait of a call end within a turn of
    // the context (about 100 ms), failed, from now on: the context is never
    // run again. The thread is told at once and waited for until
    // `deadline`; true once it has ended and is joined. Idempotent.
    bool halt(std::chrono::steady_clock::time_point deadline) noexcept;
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;

    State& state() { return *state_; }

private:
    explicit Io(std::unique_ptr<State> s);
    std::unique_ptr<State> state_;
};

struct Target {
    std::string host;  // to resolve
    std::string port;
    std::string scheme;     // the :scheme header
    std::string authority;  // the :authority header
    std::string user_agent;
};

class Channel {
public:
    struct Session;

    // TCP to the target, then the HTTP/2 handshake, done when the peer's
    // SETTINGS arrive, all within `limit`. The error text on failure.
    static std::variant<std::shared_ptr<Channel>, std::string> open(Io& io, Target target,
                                                                      std::chrono::nanoseconds limit);

    // Closes the connection (GOAWAY first) if it is still open.
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // One call: HEADERS and the request body on a new stream, then the
    // reply, bounded by `limit` (the stream is reset with CANCEL when it
    // runs out).
    grpc_client_wire::ReplyReader::Outcome unary(const std::string& path, std::vector<std::uint8_t> body,
                                                 std::chrono::nanoseconds limit);

    // Whether a new call can still go on this connection (it has not ended
    // nor been told to go away).
    bool usable() const;

    // Sends GOAWAY and closes the connection; calls still waiting fail.
    void close();

private:
    explicit Channel(std::shared_ptr<Session> s) : session_(std::move(s)) {}
    std::shared_ptr<Session> session_;
};

}  // namespace zelk::grpc_h2
