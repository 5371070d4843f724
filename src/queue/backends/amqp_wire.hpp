// The bytes of one AMQP connection: a TCP socket, connected through
// rabbitmq-c (which keeps it), and for amqps a TLS session of our own over
// it. Frames come in decoded by rabbitmq-c from what is read here; nothing
// of rabbitmq-c reads or writes the socket.
//
// rabbitmq-c's own TLS socket runs its handshake, and its login over it, as
// loops that wait for the broker between calls into OpenSSL, and keeps a
// process-wide lock of its own beside OpenSSL's: a fork could find a thread
// inside either. Here every call into OpenSSL is a TLS step
// (net/tls_step.hpp) that never waits: the socket is non-blocking, and the
// waits for the broker come between steps.
#pragma once

#include <amqp.h>
#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace zelk {

class AmqpWire {
public:
    using Clock = std::chrono::steady_clock;

    AmqpWire() = default;
    ~AmqpWire() { end_tls(); }
    AmqpWire(const AmqpWire&) = delete;
    AmqpWire& operator=(const AmqpWire&) = delete;

    // Connects `state`'s socket to the URI's host by `deadline` and leaves
    // it non-blocking. Over TLS (`info.ssl`) the broker and its name are
    // verified against the trust store where OpenSSL would look
    // (SSL_CERT_FILE first), and the handshake is done by the deadline too.
    std::expected<void, std::string> connect(amqp_connection_state_t state, const amqp_connection_info& info,
                                             Clock::time_point deadline);

    int fd() const noexcept { return fd_; }
    bool tls() const noexcept { return ssl_ != nullptr; }

    // The next frame from what has arrived, never waiting: true with
    // `frame` decoded (what it points to is rabbitmq-c's until its buffers
    // are released), false when what came so far holds none.
    std::expected<bool, std::string> read_frame(amqp_connection_state_t state, amqp_frame_t& frame);
    // Hands bytes to the socket without waiting: how many it took, 0 when
    // none now. Over TLS, bytes not taken must be offered again, at least
    // as many, until taken.
    std::expected<std::size_t, std::string> write_some(const char* data, std::size_t size);
    // After a read or write that moved nothing: waits until the socket may
    // move as that one needs. False once `deadline` has passed.
    bool wait(Clock::time_point deadline) const;

    // Ends the TLS session (a close_notify, if the socket takes it now).
    // Before rabbitmq-c closes the socket: nothing may be written to its
    // number afterwards, which a new socket may be given.
    void end_tls() noexcept;

    // Why a send on the socket failed.
    static std::string send_error(int error);

private:
    std::expected<void, std::string> handshake(const char* host, Clock::time_point deadline);
    std::expected<std::size_t, std::string> read_some(char* out, std::size_t size);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool broken_ = false;  // OpenSSL failed on the session: no close_notify
    short want_ = 0;       // what the last move that moved nothing waits for
    // Read but not yet given to rabbitmq-c.
    std::unique_ptr<char[]> in_;
    std::size_t in_at_ = 0, in_end_ = 0;
};

}  // namespace zelk
