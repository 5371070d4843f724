// A loopback HTTP/2 server that answers each request as its test scripts it:
// replies a real gRPC server will not send (resets, GOAWAY, bad messages,
// header floods, half replies). nghttp2's server session on a plain socket,
// on a thread of its own that polls with a short timeout and ends with the
// peer object.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct PeerRequest {
    Headers headers;
    std::vector<std::uint8_t> body;
};

struct PeerReply {
    Headers headers;                                // the first block; none: no HEADERS
    std::optional<std::vector<std::uint8_t>> data;  // DATA bytes as they go on the wire
    Headers trailers;                               // none: the stream ends with the data or headers
    std::optional<std::uint32_t> rst;               // reset the stream with this code (after headers)
    std::optional<std::uint32_t> goaway;            // GOAWAY with this code
    bool goaway_keeps_stream = false;               // its last stream id covers this stream
    bool close = false;                             // close the connection once written (mid-reply)
    bool silent = false;                            // no answer at all
};

class ScriptedPeer {
public:
    enum class Mode { Serve, Mute };  // Mute: accepts and reads, never writes
    using Script = std::function<PeerReply(const PeerRequest&)>;

    explicit ScriptedPeer(Script script, Mode mode = Mode::Serve);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<PeerRequest> requests() const;
    int connections() const;

    struct Conn;

private:
    void loop();

    Script script_;
    Mode mode_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex m_;
    std::vector<PeerRequest> requests_;
    int connections_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// "\0" + 4-byte length + message: one length-prefixed gRPC message.
std::vector<std::uint8_t> framed(std::vector<std::uint8_t> message, std::uint8_t flag = 0);

}  // namespace zelk::test
