// One cleartext HTTP/2 connection (prior knowledge) carrying unary gRPC
// calls: TCP, nghttp2's client session and the per-call deadlines, all on
// the I/O context it is opened on. Callers block on their own thread; Asio
// and nghttp2 stay in h2_channel.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "grpc/client_wire.hpp"

namespace boost::asio {
class io_context;
}

namespace zelk::grpc_h2 {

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
    static std::variant<std::shared_ptr<Channel>, std::string> open(boost::asio::io_context& io, Target target,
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
