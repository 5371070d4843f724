// The library's Redis connection: one TCP connection to one server, shared by
// every caller and multiplexed. Callers' commands are written back to back as
// they come and may all be in flight at once; replies come back in send
// order and each caller gets its own. There is no I/O thread: callers take
// turns reading, so an uncontended caller writes its command and reads its
// own reply on its own thread.
//
// When the connection drops, every command in flight on it fails with the
// error, and the next command connects again under the same policy as the
// first connection (unless the policy says never to: then every later
// command fails with the drop's error). Commands that arrive while that
// reconnection runs wait for it and share its outcome: one run of the policy
// serves them all. Connecting with the AUTH/SELECT
// handshake has a time limit, and so has each command: a server that holds
// a reply past it counts as gone (the replies behind it could no longer be
// told apart), so the connection is dropped as above. Writes never raise
// SIGPIPE.
//
// hiredis (0.14) formats the commands (binary-safe) and parses the replies;
// the socket is our own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "redis/redis_url.hpp"

namespace zelk::redis {

struct Reply {
    enum class Type { String, Array, Integer, Nil, Status, Error };
    Type type = Type::Nil;
    std::string str;  // String, Status and Error
    long long integer = 0;
    std::vector<Reply> elements;  // Array

    bool is_error() const noexcept { return type == Type::Error; }
};

struct Error {
    enum class Kind {
        Io,       // the connection failed or dropped
        Refused,  // the server refused the handshake (AUTH, SELECT)
        Protocol  // the server's bytes are not a reply
    };
    Kind kind;
    std::string message;  // the system's or the server's text
};

// How connecting is attempted: once, then up to `retries` more times, waiting
// before retry n a uniform random time in [0, base * 2^n]. Only failures to
// reach the server are retried; a refused handshake fails at once.
struct ConnectPolicy {
    unsigned retries = 6;
    std::chrono::milliseconds base{100};
    // Covers the TCP connect and the AUTH/SELECT handshake of one attempt.
    std::chrono::milliseconds attempt_timeout{5000};
    // How long a command may wait for its reply (and for its bytes to go
    // out) once connected; past it, the connection drops with "Connection
    // timed out". Zero: no limit.
    std::chrono::milliseconds command_timeout{5000};
    // The largest string value a reply may carry (Redis's own limit): the
    // reader holds a value whole until its last byte arrives, so a peer that
    // streams a longer one fails the command with a protocol error instead
    // of growing the process without end.
    std::size_t max_bulk_bytes = std::size_t{512} << 20;
    // A dropped connection stays dropped: for callers that must never
    // re-send a command whose reply was lost (a blocking pop).
    bool never_reconnect = false;
    // Injectable for tests; defaults sleep and draw from a random device.
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::uint64_t(std::uint64_t max)> uniform;
};

class Connection {
public:
    // Connects under the policy; fails with the last attempt's error.
    static std::expected<std::shared_ptr<Connection>, Error> open(RedisUrl url, ConnectPolicy policy = {});

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends one command and waits for its reply. A server error reply is a
    // reply (Type::Error), not an Error. `server_wait`: how long the server
    // itself may hold the reply back (a blocking pop's timeout), added to
    // the command's time limit.
    std::expected<Reply, Error> command(const std::vector<std::string_view>& args,
                                        std::chrono::milliseconds server_wait = {});
    std::expected<Reply, Error> command(std::initializer_list<std::string_view> args,
                                        std::chrono::milliseconds server_wait = {}) {
        return command(std::vector<std::string_view>(args), server_wait);
    }

    const RedisUrl& url() const noexcept { return url_; }

private:
    struct Link;  // one established socket and its replies in flight

    Connection(RedisUrl url, ConnectPolicy policy);
    std::expected<std::shared_ptr<Link>, Error> connect_with_policy();
    // The live link, or a new one (`fresh`) from the reconnection that this
    // call ran or waited for.
    std::expected<std::shared_ptr<Link>, Error> current_link(bool& fresh);

    RedisUrl url_;
    ConnectPolicy policy_;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zelk::redis
