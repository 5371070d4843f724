/*
 * Connects one broker socket through rabbitmq-c, lays a TLS session over it when asked, and from
 * then on moves the bytes itself. connect comes first, since it sets the descriptor and the
 * session on which reads and writes branch. A read or write that moves nothing returns 0 and
 * leaves in want_ the direction it needs, which wait then polls for; no wait happens inside a TLS
 * step. read_frame passes what read_some brings to rabbitmq-c's decoder. A fatal TLS failure sets
 * broken_, which end_tls reads before it says goodbye to the broker.
 */
#include "queue/backends/amqp_wire.hpp"

#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "net/tls_step.hpp"

namespace zelk {

namespace {

// As rabbitmq-c reads: a frame of the default size in one go.
constexpr std::size_t kInbound = 131072;

std::string text(int status) { return amqp_error_string2(status); }

// OpenSSL's socket BIO writes with send() and no flags, so a broker gone
// would raise SIGPIPE in the process. The same BIO, but quiet.
int send_quietly(BIO* bio, const char* data, int size) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    // The retry test below reads errno when the result is 0 or -1. An EAGAIN left from an earlier
    // call would make a zero result look like "try later".
    errno = 0;
    const int n = static_cast<int>(::send(fd, data, static_cast<std::size_t>(std::max(size, 0)), MSG_NOSIGNAL));
    // A retry flag left from the write before would make SSL_get_error report WANT_WRITE for a
    // hard failure.
    BIO_clear_retry_flags(bio);
    if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(bio);
    return n;
}

// Made once, inside a step.
BIO_METHOD* quiet_socket() {
    // The static's initialiser runs once even when threads meet here. A null result is kept as
    // well, so handshake checks for it before BIO_new.
    static BIO_METHOD* const method = [] {
        const BIO_METHOD* socket = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "AMQP socket");
        // Only the write is ours. The rest comes from the stock socket BIO, including the ctrl
        // function through which BIO_set_fd and BIO_get_fd work.
        if (m && BIO_meth_set_write(m, send_quietly) == 1 && BIO_meth_set_read(m, BIO_meth_get_read(socket)) == 1 &&
            BIO_meth_set_puts(m, BIO_meth_get_puts(socket)) == 1 &&
            BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket)) == 1 &&
            BIO_meth_set_create(m, BIO_meth_get_create(socket)) == 1 &&
            BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket)) == 1)
            return m;
        BIO_meth_free(m);
        return static_cast<BIO_METHOD*>(nullptr);
    }();
    return method;
}

bool is_address(const char* host) {
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host, buf) == 1 || ::inet_pton(AF_INET6, host, buf) == 1;
}

// A deadline already past gives zero, not a negative timeval. With 2.5 s left the result is 2 s
// and 500000 us.
timeval time_left(AmqpWire::Clock::time_point deadline) {
    const auto left = std::max(deadline - AmqpWire::Clock::now(), AmqpWire::Clock::duration::zero());
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

}  // namespace

// Both codes mean that the broker's side is gone, so they give the same text as a read that meets
// the end of the stream.
std::string AmqpWire::send_error(int error) {
    return text(error == EPIPE || error == ECONNRESET ? AMQP_STATUS_CONNECTION_CLOSED : AMQP_STATUS_SOCKET_ERROR);
}

std::expected<void, std::string> AmqpWire::connect(amqp_connection_state_t state, const amqp_connection_info& info,
                                                   Clock::time_point deadline) {
    if (info.ssl) {
        // The step ends with this block, before the TCP connect below starts to wait.
        net::TlsStep step;
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) return std::unexpected(text(AMQP_STATUS_SSL_ERROR));
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        // A write may finish in part, and its retry may come from another address, as when the
        // caller's buffer has grown. Without the second mode OpenSSL refuses a retry from a moved
        // buffer.
        SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // A client that does not ask for this goes on with a certificate that failed verification.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        // The system's roots, where OpenSSL would look (SSL_CERT_FILE
        // first), read for each connection: a variable set later counts.
        const char* named = std::getenv(X509_get_default_cert_file_env());
        const char* file = named && *named ? named : X509_get_default_cert_file();
        if (SSL_CTX_load_verify_locations(ctx_, file, nullptr) != 1)
            return std::unexpected("cannot load the trust store: " + text(AMQP_STATUS_SSL_ERROR));
    }
    // The socket belongs to the connection state from here on, so the error returns below do not
    // close it.
    amqp_socket_t* socket = amqp_tcp_socket_new(state);
    if (!socket) return std::unexpected(text(AMQP_STATUS_SOCKET_ERROR));
    timeval left = time_left(deadline);
    if (const int st = amqp_socket_open_noblock(socket, info.host, info.port, &left); st != AMQP_STATUS_OK)
        return std::unexpected(text(st));
    fd_ = amqp_get_sockfd(state);
    // The flags are read first so that the others survive. OpenSSL's reads and send_quietly pass
    // no MSG_DONTWAIT, so they depend on O_NONBLOCK not to wait.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(text(AMQP_STATUS_SOCKET_ERROR));
    // The deadline is shared: if it was 10 s away and the TCP connect took 3 s, the handshake has
    // 7 s.
    if (ctx_) return handshake(info.host, deadline);
    return {};
}

// Prepares the session in one step, then advances the handshake one step at a time, with the waits
// between them. On failure the session stays in ssl_ for end_tls to free.
std::expected<void, std::string> AmqpWire::handshake(const char* host, Clock::time_point deadline) {
    {
        net::TlsStep step;
        ssl_ = SSL_new(ctx_);
        BIO* bio = ssl_ && quiet_socket() ? BIO_new(quiet_socket()) : nullptr;
        if (!bio) return std::unexpected(text(AMQP_STATUS_SSL_ERROR));
        // NOCLOSE because rabbitmq-c closes the socket; freeing the session must leave the
        // descriptor open.
        BIO_set_fd(bio, fd_, BIO_NOCLOSE);
        // The session now owns the BIO, for both directions, so SSL_free releases it.
        SSL_set_bio(ssl_, bio, bio);
        // SNI names a host; an address literal is verified, not sent.
        const bool named = is_address(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host) == 1
                                            : SSL_set_tlsext_host_name(ssl_, host) == 1 && SSL_set1_host(ssl_, host) == 1;
        // Going on without the name set would check the certificate chain but not whom it was
        // issued to.
        if (!named) return std::unexpected(text(AMQP_STATUS_SSL_ERROR));
        SSL_set_connect_state(ssl_);
    }
    for (;;) {
        int e = SSL_ERROR_NONE;
        long verified = X509_V_OK;
        {
            net::TlsStep step;
            // SSL_get_error also looks at this thread's error queue, where an old entry would turn
            // a plain "want read" into a failure. The reads and writes below clear it for the same
            // reason.
            ERR_clear_error();
            const int r = SSL_do_handshake(ssl_);
            if (r != 1) {
                e = SSL_get_error(ssl_, r);
                // A refused certificate shows up only as a general TLS error; the verify result
                // tells why.
                verified = SSL_get_verify_result(ssl_);
            }
        }
        if (e == SSL_ERROR_NONE) return {};
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            want_ = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            if (!wait(deadline)) return std::unexpected(text(AMQP_STATUS_TIMEOUT));
            continue;
        }
        broken_ = true;
        if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
            return std::unexpected(text(AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED));
        if (verified != X509_V_OK) return std::unexpected(text(AMQP_STATUS_SSL_PEER_VERIFY_FAILED));
        return std::unexpected(text(AMQP_STATUS_SSL_CONNECTION_FAILED));
    }
}

// Returns 0 for "nothing now"; the end of the stream is an error, so the two cannot be confused.
std::expected<std::size_t, std::string> AmqpWire::read_some(char* out, std::size_t size) {
    if (!ssl_) {
        const ssize_t n = ::recv(fd_, out, size, MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return std::unexpected(text(AMQP_STATUS_CONNECTION_CLOSED));
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return std::unexpected(text(AMQP_STATUS_SOCKET_ERROR));
        want_ = POLLIN;
        return 0;
    }
    int n, e = SSL_ERROR_NONE;
    {
        net::TlsStep step;
        ERR_clear_error();
        n = SSL_read(ssl_, out, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
        if (n <= 0) e = SSL_get_error(ssl_, n);
    }
    if (n > 0) return static_cast<std::size_t>(n);
    switch (e) {
        case SSL_ERROR_WANT_READ: want_ = POLLIN; return 0;
        case SSL_ERROR_WANT_WRITE: want_ = POLLOUT; return 0;
        // The broker's close_notify is an orderly end: broken_ stays false, and end_tls may still
        // answer it.
        case SSL_ERROR_ZERO_RETURN: return std::unexpected(text(AMQP_STATUS_CONNECTION_CLOSED));
        default: broken_ = true; return std::unexpected(text(AMQP_STATUS_SSL_ERROR));
    }
}

std::expected<bool, std::string> AmqpWire::read_frame(amqp_connection_state_t state, amqp_frame_t& frame) {
    if (!in_) in_ = std::make_unique<char[]>(kInbound);
    for (;;) {
        if (in_at_ == in_end_) {
            auto got = read_some(in_.get(), kInbound);
            if (!got) return std::unexpected(got.error());
            // OpenSSL has no decrypted bytes left either at this point, so a poll on the socket
            // will not miss data already taken from it.
            if (*got == 0) return false;
            in_at_ = 0;
            in_end_ = *got;
        }
        // rabbitmq-c copies what it takes: the buffer is free again once read.
        const int used = amqp_handle_input(state, amqp_bytes_t{in_end_ - in_at_, in_.get() + in_at_}, &frame);
        if (used < 0) return std::unexpected(text(used));
        // If 100 bytes arrive and the first frame has 60, in_at_ becomes 60 and the next call
        // starts with the other 40 without reading. If they are part of a longer frame, all 100
        // are used and the loop reads on.
        in_at_ += static_cast<std::size_t>(used);
        // Type 0 means that the input ended inside a frame, or that rabbitmq-c ignored the frame.
        if (frame.frame_type != 0) return true;
    }
}

std::expected<std::size_t, std::string> AmqpWire::write_some(const char* data, std::size_t size) {
    if (!ssl_) {
        const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(send_error(errno));
        want_ = POLLOUT;
        return 0;
    }
    int n, e = SSL_ERROR_NONE;
    {
        net::TlsStep step;
        ERR_clear_error();
        // The length is an int: 3 GiB is offered as 1 GiB, and the caller goes on from the count
        // returned.
        n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, std::size_t{1} << 30)));
        if (n <= 0) e = SSL_get_error(ssl_, n);
    }
    if (n > 0) return static_cast<std::size_t>(n);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        // The direction comes from OpenSSL, not from the call: a TLS write may have to read first.
        want_ = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return 0;
    }
    broken_ = true;
    return std::unexpected(text(AMQP_STATUS_SSL_ERROR));
}

bool AmqpWire::wait(Clock::time_point deadline) const {
    for (;;) {
        // Rounded up, so that 0.4 ms left polls for 1 ms instead of ending before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, want_ ? want_ : static_cast<short>(POLLIN), 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
        // An error or hang-up on the socket counts too; the next read or write reports it.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// May be called again, as the destructor does: the pointers are null after the first time.
void AmqpWire::end_tls() noexcept {
    if (!ssl_ && !ctx_) return;
    net::TlsStep step;
    if (ssl_) {
        // OpenSSL allows no shutdown before the handshake is done or after a fatal error.
        if (!broken_ && SSL_is_init_finished(ssl_)) {
            ERR_clear_error();
            (void)SSL_shutdown(ssl_);
        }
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
}

}  // namespace zelk
