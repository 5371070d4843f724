// Relays between a driver and a server of scripts/services, for cases about
// what lies on the way: a distant server (every answer held back a while),
// a handshake that stalls (the server's side goes quiet once the client has
// spoken), a server that offers no TLS, one whose login is never answered
// once TLS is set up, one whose answer to it keeps arriving in records of a
// byte, and a TLS-terminating proxy in front of PostgreSQL that writes the
// server's bytes in records of a chosen size.
//
// Each relay listens on 127.0.0.1 (a port of its own) and serves every
// connection on a thread of its own. stop() (and the destructor) shuts the
// sockets of every connection down, which ends what waits on them on both
// sides, and joins the threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tls_peer.hpp"

namespace zelk::testing {

class Relay {
public:
    // Serves one accepted connection (`client`) until it ends or the relay
    // stops; the server's side it opens with connect_to().
    using Serve = std::function<void(Relay&, int client)>;

    explicit Relay(Serve serve) : serve_(std::move(serve)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("relay: cannot listen on 127.0.0.1");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Relay() { stop(); }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const { return port_; }
    bool stopping() const { return stop_.load(); }

    void stop() {
        if (stop_.exchange(true)) return;
        ::shutdown(listener_, SHUT_RDWR);
        {
            std::lock_guard lock(mu_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        acceptor_.join();
        for (auto& t : connections_) t.join();
        for (int fd : fds_) ::close(fd);
        ::close(listener_);
    }

    // A connection to 127.0.0.1:port, shut down with the relay's; -1 if
    // it cannot be made.
    int connect_to(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0) {
            keep(fd);
            opened().push_back(fd);
        }
        return fd;
    }

    // Waits up to `ms` for either descriptor to be readable: which are.
    static std::pair<bool, bool> readable(int a, int b, int ms) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(p, 2, ms) <= 0) return {false, false};
        return {p[0].revents != 0, p[1].revents != 0};
    }

    static bool send_all(int fd, const char* data, std::size_t n) {
        while (n > 0) {
            const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            n -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    static bool recv_all(int fd, char* data, std::size_t n) {
        while (n > 0) {
            const ssize_t got = ::recv(fd, data, n, 0);
            if (got <= 0) return false;
            data += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    // What the connection served on this thread has opened.
    static std::vector<int>& opened() {
        thread_local std::vector<int> fds;
        return fds;
    }

    void keep(int fd) {
        // Every write goes out at once, as a server's or a proxy's does.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        if (stop_.load()) ::shutdown(fd, SHUT_RDWR);
    }

    void accept_loop() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (stop_.load()) return;
                continue;
            }
            keep(client);
            connections_.emplace_back([this, client] {
                // A write to a client that has gone (OpenSSL writes with
                // write()) fails on this thread, without a SIGPIPE.
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                opened().clear();
                serve_(*this, client);
                // Over: both sides see its end.
                ::shutdown(client, SHUT_RDWR);
                for (int fd : opened()) ::shutdown(fd, SHUT_RDWR);
            });
        }
    }

    Serve serve_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // the acceptor's only, until stop() joins it
    std::mutex mu_;
    std::vector<int> fds_;
};

// Copies both ways until either side ends or the relay stops. Each chunk
// the server sends goes through `hold` (given whether the client has spoken
// yet), which may rewrite it and says how long it is held back (none: it
// never reaches the client); chunks reach the client in order.
using Hold = std::function<std::optional<std::chrono::milliseconds>(std::string& chunk, bool client_spoke)>;

inline void pump(Relay& relay, int client, int server, const Hold& hold = {}) {
    using Clock = std::chrono::steady_clock;
    std::deque<std::pair<Clock::time_point, std::string>> due;
    bool spoke = false;
    char buf[65536];
    while (!relay.stopping()) {
        int wait = 100;
        if (!due.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due.front().first - Clock::now());
            wait = static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
        }
        auto [from_client, from_server] = Relay::readable(client, server, wait);
        if (from_client) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0 || !Relay::send_all(server, buf, static_cast<std::size_t>(n))) return;
            spoke = true;
        }
        if (from_server) {
            const ssize_t n = ::recv(server, buf, sizeof buf, 0);
            if (n <= 0) return;
            std::string chunk(buf, static_cast<std::size_t>(n));
            const auto held = hold ? hold(chunk, spoke) : std::chrono::milliseconds(0);
            if (held) due.emplace_back(Clock::now() + *held, std::move(chunk));
        }
        for (; !due.empty() && due.front().first <= Clock::now(); due.pop_front()) {
            if (!Relay::send_all(client, due.front().second.data(), due.front().second.size())) return;
        }
    }
}

// A server `delay` away: the client's bytes go on at once, every chunk of
// the server's arrives `delay` after the server wrote it, in order.
inline Relay::Serve distant(int server_port, std::chrono::milliseconds delay) {
    return [server_port, delay](Relay& relay, int client) {
        if (const int server = relay.connect_to(server_port); server >= 0)
            pump(relay, client, server, [delay](std::string&, bool) { return delay; });
    };
}

// The server's answers held back for good once the client has spoken
// (see pump): a login that is never answered.
inline std::optional<std::chrono::milliseconds> unanswered(std::string&, bool spoke) {
    return spoke ? std::nullopt : std::optional(std::chrono::milliseconds(0));
}

// A handshake that stalls: the server's bytes reach the client until the
// client has spoken (a MariaDB server's greeting); from its first bytes on
// (a request for TLS, a login), whatever the server answers is held back
// for good, and the client waits for an answer that never comes.
inline Relay::Serve stalled_after_first_words(int server_port) {
    return [server_port](Relay& relay, int client) {
        if (const int server = relay.connect_to(server_port); server >= 0) pump(relay, client, server, unanswered);
    };
}

// What the client sends (over `tls` when given) is read and never answered,
// until the client goes or the relay stops; with `reads` false it is not
// even read (a peer whose every buffer is full).
inline void never_answer(Relay& relay, int client, SSL* tls = nullptr, bool reads = true) {
    char buf[4096];
    while (!relay.stopping()) {
        if (!reads) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (!(tls && SSL_pending(tls) > 0) && !Relay::readable(client, -1, 100).first) continue;
        const int n = tls ? SSL_read(tls, buf, sizeof buf) : static_cast<int>(::recv(client, buf, sizeof buf, 0));
        if (n <= 0) return;
    }
}

// The server's side of a TLS session set up on `fd`, with the test CA's
// certificate for 127.0.0.1 (TlsPeer's "ip"); none when the set-up failed.
class TlsAccepted {
public:
    explicit TlsAccepted(int fd) : ctx_(SSL_CTX_new(TLS_server_method())) {
        const std::string dir = TlsPeer::dir();
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, (dir + "/ip.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/ip.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
            !(ssl_ = SSL_new(ctx_)) || SSL_set_fd(ssl_, fd) != 1 || SSL_accept(ssl_) != 1)
            ok_ = false;
    }
    ~TlsAccepted() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    TlsAccepted(const TlsAccepted&) = delete;
    TlsAccepted& operator=(const TlsAccepted&) = delete;

    SSL* ssl() const { return ok_ ? ssl_ : nullptr; }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool ok_ = true;
};

// Reads exactly `n` bytes of a TLS session.
inline bool tls_recv_all(SSL* tls, char* data, std::size_t n) {
    while (n > 0) {
        const int got = SSL_read(tls, data, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
        if (got <= 0) return false;
        data += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Writes `bytes` over `tls` (set up on `fd`) in records of one byte each,
// gathered in memory and sent in large pieces, as fast as the client takes
// them: an answer that keeps arriving, each record a read of its own for
// the client. The session writes to memory from then on.
inline void send_in_byte_records(Relay& relay, SSL* tls, int fd, std::string_view bytes) {
    BIO* memory = BIO_new(BIO_s_mem());
    if (!memory) return;
    SSL_set0_wbio(tls, memory);
    constexpr std::size_t kPiece = 16384;  // records gathered before a send
    for (std::size_t at = 0; at < bytes.size() && !relay.stopping(); at += kPiece) {
        const std::string_view piece = bytes.substr(at, kPiece);
        for (const char& b : piece) {
            if (SSL_write(tls, &b, 1) != 1) return;
        }
        BUF_MEM* out = nullptr;
        BIO_get_mem_ptr(memory, &out);
        if (!Relay::send_all(fd, out->data, out->length)) return;
        (void)BIO_reset(memory);
    }
}

// PostgreSQL's request for TLS (and for GSSAPI encryption), the first
// message a client may send: length 8, then the request's code.
inline std::uint32_t pg_request_code(const char (&message)[8]) {
    std::uint32_t length, code;
    std::memcpy(&length, message, 4);
    std::memcpy(&code, message + 4, 4);
    return ntohl(length) == 8 ? ntohl(code) : 0;
}
inline constexpr std::uint32_t kPgSslRequest = 80877103, kPgGssEncRequest = 80877104;

// A PostgreSQL server whose requests for TLS are met by `tls` (true: the
// client may go on in the clear), those for GSSAPI encryption refused ('N');
// the rest is passed on as it is, the server's answers through `hold`
// (see pump).
inline Relay::Serve pg_answering_tls(int server_port, std::function<bool(Relay&, int client)> tls,
                                     Hold hold = {}) {
    return [server_port, tls = std::move(tls), hold = std::move(hold)](Relay& relay, int client) {
        char first[8];
        for (;;) {
            if (!Relay::recv_all(client, first, sizeof first)) return;
            const std::uint32_t code = pg_request_code(first);
            if (code == kPgSslRequest) {
                if (!tls(relay, client)) return;
            } else if (code == kPgGssEncRequest) {
                if (!Relay::send_all(client, "N", 1)) return;
            } else {
                break;
            }
        }
        const int server = relay.connect_to(server_port);
        if (server < 0 || !Relay::send_all(server, first, sizeof first)) return;
        pump(relay, client, server, hold);
    };
}

// A PostgreSQL server that offers no TLS: the relay refuses every request
// for it ('N'). One that never answers the login (`answers_login` false)
// reads it and is silent.
inline Relay::Serve pg_without_tls(int server_port, bool answers_login = true) {
    return pg_answering_tls(
        server_port, [](Relay&, int client) { return Relay::send_all(client, "N", 1); },
        answers_login ? Hold{} : Hold(unanswered));
}

// A MariaDB server that offers no TLS: the capability is taken out of its
// greeting (the flags after the protocol version, the version text, the
// thread id and the first 8 bytes of the scramble, past the 4-byte header).
// One that never answers the login (`answers_login` false) reads it and is
// silent.
inline Relay::Serve mariadb_without_tls(int server_port, bool answers_login = true) {
    return [server_port, answers_login](Relay& relay, int client) {
        const int server = relay.connect_to(server_port);
        if (server < 0) return;
        pump(relay, client, server, [first = true, answers_login](std::string& chunk, bool spoke) mutable {
            if (std::exchange(first, false)) {
                const std::size_t version_end = chunk.find('\0', 5);
                const std::size_t flags = version_end + 1 + 4 + 8 + 1;
                constexpr unsigned char kClientSsl = 0x08;  // 0x0800 of the low 16 bits
                if (version_end != std::string::npos && chunk.size() >= flags + 2)
                    chunk[flags + 1] = static_cast<char>(static_cast<unsigned char>(chunk[flags + 1]) & ~kClientSsl);
            }
            return answers_login ? std::optional(std::chrono::milliseconds(0)) : unanswered(chunk, spoke);
        });
    };
}

// A TLS set-up that fails: the client's hello is answered with a fatal
// alert (a server whose TLS the client cannot speak, a handshake failure).
inline void refuse_tls_hello(int client) {
    char hello[512];
    if (::recv(client, hello, sizeof hello, 0) <= 0) return;
    static constexpr char kHandshakeFailure[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
    Relay::send_all(client, kHandshakeFailure, sizeof kHandshakeFailure);
}

// A PostgreSQL server that offers TLS and fails to set it up.
inline Relay::Serve pg_failing_tls(int server_port) {
    return pg_answering_tls(server_port, [](Relay&, int client) {
        if (Relay::send_all(client, "S", 1)) refuse_tls_hello(client);
        return false;
    });
}

// A PostgreSQL server that sets TLS up when asked and never answers the
// login that follows (a TLS-terminating proxy whose back end has gone, a
// server overloaded once the handshake is done); with `reads` false, it
// does not even read it.
inline Relay::Serve pg_unanswered_after_tls(int server_port, bool reads = true) {
    return pg_answering_tls(server_port, [reads](Relay& relay, int client) {
        if (!Relay::send_all(client, "S", 1)) return false;
        const TlsAccepted tls(client);
        if (tls.ssl()) never_answer(relay, client, tls.ssl(), reads);
        return false;
    });
}

// A PostgreSQL server that sets TLS up when asked, reads the login and
// answers it with `size` bytes of a valid answer in records of one byte
// each: the login accepted, then parameters, one after another, that keep
// arriving faster than the client takes them.
inline Relay::Serve pg_answer_in_byte_records(int server_port, std::size_t size) {
    return pg_answering_tls(server_port, [size](Relay& relay, int client) {
        if (!Relay::send_all(client, "S", 1)) return false;
        const TlsAccepted tls(client);
        SSL* ssl = tls.ssl();
        char length[4];
        std::uint32_t n = 0;
        if (!ssl || !tls_recv_all(ssl, length, sizeof length)) return false;
        std::memcpy(&n, length, sizeof n);
        std::string login(std::max<std::uint32_t>(ntohl(n), 4) - 4, '\0');
        if (!tls_recv_all(ssl, login.data(), login.size())) return false;
        auto message = [](char type, const std::string& body) {
            const std::uint32_t len = htonl(static_cast<std::uint32_t>(body.size() + 4));
            std::string m(1, type);
            m.append(reinterpret_cast<const char*>(&len), sizeof len);
            return m + body;
        };
        std::string answer = message('R', std::string(4, '\0'));  // AuthenticationOk
        const std::string parameter = message('S', "zelk_padding" + std::string(1, '\0') + std::string(1000, 'p') +
                                                       std::string(1, '\0'));
        while (answer.size() < size) answer += parameter;
        send_in_byte_records(relay, ssl, client, answer);
        return false;
    });
}

// One MariaDB packet read by `recv_all` (from a socket or a TLS session)
// into `into`, its 4-byte header first.
template <class RecvAll>
bool mariadb_packet_by(RecvAll&& recv_all, std::string& into) {
    char header[4];
    if (!recv_all(header, sizeof header)) return false;
    const std::size_t length = static_cast<unsigned char>(header[0]) |
                               static_cast<std::size_t>(static_cast<unsigned char>(header[1])) << 8 |
                               static_cast<std::size_t>(static_cast<unsigned char>(header[2])) << 16;
    into.assign(header, sizeof header);
    into.resize(sizeof header + length);
    return recv_all(into.data() + sizeof header, length);
}
inline bool mariadb_packet(int from, std::string& into) {
    return mariadb_packet_by([from](char* p, std::size_t n) { return Relay::recv_all(from, p, n); }, into);
}
inline bool mariadb_packet(SSL* from, std::string& into) {
    return mariadb_packet_by([from](char* p, std::size_t n) { return tls_recv_all(from, p, n); }, into);
}

// A MariaDB server whose greeting is passed on, and the client's first
// packet then to `first` (with the server's side, the relay, the client
// and the packet). A request for TLS is a 32-byte packet with the TLS
// capability, before the login.
inline Relay::Serve mariadb_after_greeting(
    int server_port, std::function<void(int server, Relay&, int client, const std::string& first)> first) {
    return [server_port, first = std::move(first)](Relay& relay, int client) {
        const int server = relay.connect_to(server_port);
        std::string greeting, packet;
        if (server < 0 || !mariadb_packet(server, greeting) ||
            !Relay::send_all(client, greeting.data(), greeting.size()) || !mariadb_packet(client, packet))
            return;
        first(server, relay, client, packet);
    };
}

inline bool mariadb_tls_request(const std::string& packet) {
    constexpr unsigned char kClientSsl = 0x08;  // 0x0800 of the capability flags
    return packet.size() == 4 + 32 && (static_cast<unsigned char>(packet[5]) & kClientSsl) != 0;
}

// A MariaDB server that offers TLS and fails to set it up: a client's
// request for TLS is followed by a failed set-up, and any other first
// packet is passed on with the rest.
inline Relay::Serve mariadb_failing_tls(int server_port) {
    return mariadb_after_greeting(server_port, [](int server, Relay& relay, int client, const std::string& first) {
        if (mariadb_tls_request(first)) return refuse_tls_hello(client);
        if (Relay::send_all(server, first.data(), first.size())) pump(relay, client, server);
    });
}

// A MariaDB server that sets TLS up when asked and never answers the login
// that follows, over TLS or in the clear (a TLS-terminating proxy whose
// back end has gone, a server overloaded once the handshake is done); with
// `reads` false, it does not even read it.
inline Relay::Serve mariadb_unanswered_after_tls(int server_port, bool reads = true) {
    return mariadb_after_greeting(server_port, [reads](int, Relay& relay, int client, const std::string& first) {
        if (!mariadb_tls_request(first)) return never_answer(relay, client, nullptr, reads);
        const TlsAccepted tls(client);
        if (tls.ssl()) never_answer(relay, client, tls.ssl(), reads);
    });
}

// A MariaDB server that sets TLS up when asked and answers the login with
// an OK packet of `size` bytes (a long info text after its fields) in
// records of one byte each, which keep arriving faster than the client
// takes them. A login in the clear is never answered.
inline Relay::Serve mariadb_answer_in_byte_records(int server_port, std::size_t size) {
    return mariadb_after_greeting(server_port, [size](int, Relay& relay, int client, const std::string& first) {
        if (!mariadb_tls_request(first)) return never_answer(relay, client);
        const TlsAccepted tls(client);
        std::string login;
        if (!tls.ssl() || !mariadb_packet(tls.ssl(), login)) return;
        // No rows changed, no insert id, autocommit, no warnings, then the info.
        std::string ok("\0\0\0\x02\0\0\0", 7);
        ok.resize(std::max<std::size_t>(size, ok.size()), 'i');
        const char header[4] = {static_cast<char>(ok.size() & 0xff), static_cast<char>((ok.size() >> 8) & 0xff),
                                static_cast<char>((ok.size() >> 16) & 0xff), static_cast<char>(login[3] + 1)};
        send_in_byte_records(relay, tls.ssl(), client, std::string(header, sizeof header) + ok);
    });
}

// A TLS-terminating proxy in front of PostgreSQL: it takes the client's
// request for TLS itself (with the test CA's certificate for 127.0.0.1),
// talks to the server in the clear, and writes each answer of the server
// (what it sends before it pauses) in records of `record` bytes counted
// from the answer's end: the last record of an answer is always whole, the
// odd bytes go first, as a proxy that reads large buffers writes a large
// answer, or a server that writes a large message at once. A client that
// asks for no TLS is passed on as it is.
inline Relay::Serve pg_tls_records(int server_port, std::size_t record) {
    return [server_port, record](Relay& relay, int client) {
        char first[8];
        std::uint32_t code;
        for (;;) {
            if (!Relay::recv_all(client, first, sizeof first)) return;
            code = pg_request_code(first);
            if (code != kPgGssEncRequest) break;
            if (!Relay::send_all(client, "N", 1)) return;
        }
        const int server = relay.connect_to(server_port);
        if (server < 0) return;
        if (code != kPgSslRequest) {
            if (Relay::send_all(server, first, sizeof first)) pump(relay, client, server);
            return;
        }
        if (!Relay::send_all(client, "S", 1)) return;
        const TlsAccepted tls(client);
        SSL* ssl = tls.ssl();
        if (!ssl) return;
        std::string answer;
        std::vector<char> buf(65536);
        while (!relay.stopping()) {
            auto [from_client, from_server] =
                SSL_pending(ssl) > 0 ? std::pair{true, false} : Relay::readable(client, server, 100);
            if (from_client) {
                const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                if (n <= 0 || !Relay::send_all(server, buf.data(), static_cast<std::size_t>(n))) return;
            }
            if (!from_server) continue;
            do {
                const ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
                if (n <= 0) return;
                answer.append(buf.data(), static_cast<std::size_t>(n));
            } while (Relay::readable(server, -1, 5).first);
            for (std::size_t at = 0, part = answer.size() % record ? answer.size() % record : record;
                 at < answer.size(); at += part, part = record) {
                if (SSL_write(ssl, answer.data() + at, static_cast<int>(part)) <= 0) return;
            }
            answer.clear();
        }
    };
}

}  // namespace zelk::testing
