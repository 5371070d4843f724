// The AMQP connection against a scripted broker that stops reading: one that
// goes silent altogether (a stopped process), one that stops reading but
// still sends heartbeats (a slow or blocked broker, its heartbeats as often
// as the protocol allows or only once per interval), and one that blocks
// the connection as a broker under a resource alarm does. The broker's
// heartbeat is 1 s (3 s for the block, 5 s beside a refusal), the stall
// bound: no call waits on it longer than that, answers that come after
// their caller gave up are never taken for another call's, and only a
// broker silent for two heartbeats is given up. Then a broker that refuses
// a consumer by closing the shared channel while sends go out beside it,
// one whose content frames come out of place or carry more body than their
// header declares, and children forked beside busy connections over TLS.
// No RabbitMQ is involved (the fault suite blocks and stops a real one).
#include <amqp.h>
#include <amqp_framing.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fork_pace.hpp"
#include "malloc_in_use.hpp"
#include "queue/backends/amqp_connection.hpp"
#include "queue/backends/rabbitmq_backend.hpp"
#include "scoped_env.hpp"
#include "tls_peer.hpp"
#include "wait_until.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// Enough of an AMQP 0-9-1 broker for one client connection: the login, then
// channel.open, queue.declare, channel.close and connection.close answered,
// publishes counted. Its receive buffer is small, so a large publish fills
// the socket as soon as it stops reading. With a certificate of the test CA
// (tls_peer.hpp) it speaks TLS, as "localhost" with that one, else as
// 127.0.0.1. A consume it refuses closes
// the channel as RabbitMQ does: everything after it on that channel is
// thrown away until the client's close-ok. A frame on a channel that is not
// open (save channel.open) closes the connection, as RabbitMQ does.
class ScriptedBroker {
public:
    explicit ScriptedBroker(std::uint16_t heartbeat, const std::string& cert = {})
        : heartbeat_(heartbeat),
          host_(cert == "localhost" ? "localhost" : "127.0.0.1"),
          beat_every_(std::chrono::milliseconds(heartbeat * 1000 / 4)) {
        if (!cert.empty()) {
            tls_ = SSL_CTX_new(TLS_server_method());
            const std::string dir = testing::TlsPeer::dir();
            if (!tls_ || SSL_CTX_use_certificate_file(tls_, (dir + "/" + cert + ".pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(tls_, (dir + "/" + cert + ".key").c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("scripted broker: cannot load the certificate " + cert);
        }
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 1) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("scripted broker: cannot listen on 127.0.0.1");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedBroker() {
        stop_.store(true);
        thread_.join();
        if (ssl_) SSL_free(ssl_);
        if (tls_) SSL_CTX_free(tls_);
        if (fd_ >= 0) ::close(fd_);
        ::close(listen_fd_);
    }
    ScriptedBroker(const ScriptedBroker&) = delete;
    ScriptedBroker& operator=(const ScriptedBroker&) = delete;

    std::string uri() const {
        return (tls_ ? "amqps://zelk:secret@" : "amqp://zelk:secret@") + host_ + ":" + std::to_string(port_) + "/";
    }

    // A stopped process: nothing read, nothing sent.
    void go_silent() { reading_ = heartbeats_ = false; }
    // Alive but not reading: heartbeats go on.
    void stop_reading() { reading_ = false; }
    void read_again() { reading_ = heartbeats_ = true; }
    // Heartbeats after `every` of the broker's own silence (a quarter of the
    // heartbeat by default); the protocol allows up to the heartbeat itself.
    void heartbeat_every(std::chrono::milliseconds every) { beat_every_ = every; }
    // The next consumes are refused with channel.close ("<code> <text>"),
    // sent once `frames_before_close` more frames of that channel have been
    // read (and thrown away): the client writes on into the closed channel
    // meanwhile, as it does against a busy broker.
    void refuse_consumes(std::uint16_t code, const std::string& text, int frames_before_close) {
        std::lock_guard lock(mu_);
        refusal_ = Refusal{code, text, frames_before_close};
    }
    // A refused consume still waiting for its frames is refused now.
    void close_now() { close_now_ = true; }
    void accept_consumes() {
        std::lock_guard lock(mu_);
        refusal_.reset();
    }
    int consumes() const { return consumes_.load(); }
    // One frame of what a consume gets behind its consume-ok: a
    // basic.deliver (to that consumer) or a basic.return, a content header
    // declaring a body size, or a body frame.
    struct Sent {
        std::uint8_t type = AMQP_FRAME_METHOD;
        amqp_method_number_t method = 0;
        std::uint64_t declared = 0;
        std::string body;
    };
    static Sent deliver() { return {AMQP_FRAME_METHOD, AMQP_BASIC_DELIVER_METHOD, 0, {}}; }
    static Sent returned() { return {AMQP_FRAME_METHOD, AMQP_BASIC_RETURN_METHOD, 0, {}}; }
    static Sent header(std::uint64_t declared) { return {AMQP_FRAME_HEADER, 0, declared, {}}; }
    static Sent body(std::string bytes) { return {AMQP_FRAME_BODY, 0, 0, std::move(bytes)}; }
    // What each consume gets from now on behind its consume-ok, written
    // with it at once, whether it makes whole messages or not. By default
    // one delivery, its body "not a message".
    void after_consume(std::vector<Sent> frames) {
        std::lock_guard lock(mu_);
        after_consume_ = std::move(frames);
    }
    // What the broker sends goes out three bytes at a time, a millisecond
    // apart, so frames arrive cut at every place.
    void dribble(bool on) { dribble_ = on; }
    // The body sizes of the messages taken (not thrown away), in order.
    std::vector<std::uint64_t> taken() const {
        std::lock_guard lock(mu_);
        return taken_;
    }
    // Publishes thrown away on a closed channel; their bytes on the wire
    // (every frame of each), and those of the largest one.
    int discarded() const { return discarded_.load(); }
    std::size_t discarded_bytes() const { return discarded_bytes_.load(); }
    std::size_t largest_discarded() const { return largest_discarded_.load(); }
    void block(const std::string& reason) {
        amqp_connection_blocked_t m{amqp_cstring_bytes(reason.c_str())};
        queue_method(AMQP_CONNECTION_BLOCKED_METHOD, &m);
    }
    void unblock() {
        amqp_connection_unblocked_t m{};
        queue_method(AMQP_CONNECTION_UNBLOCKED_METHOD, &m);
    }
    // basic.publish methods read so far, and messages read whole.
    int publishes() const { return publishes_.load(); }
    int messages() const { return messages_.load(); }
    // Consumer tags cancelled and delivery tags refused (basic.nack) so far.
    std::vector<std::string> cancelled() const {
        std::lock_guard lock(mu_);
        return cancelled_;
    }
    std::vector<std::uint64_t> nacked() const {
        std::lock_guard lock(mu_);
        return nacked_;
    }
    // Bytes the client sent that wait in the socket, unread.
    std::size_t unread() const {
        int n = 0;
        const int fd = fd_.load();
        return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
    }

private:
    // One frame: type, channel, payload size, payload, frame end.
    static std::string frame(std::uint8_t type, std::uint16_t channel, const std::string& payload) {
        std::string f(7, '\0');
        f[0] = static_cast<char>(type);
        const std::uint16_t ch = htons(channel);
        const std::uint32_t size = htonl(static_cast<std::uint32_t>(payload.size()));
        std::memcpy(f.data() + 1, &ch, 2);
        std::memcpy(f.data() + 3, &size, 4);
        f += payload;
        f += static_cast<char>(AMQP_FRAME_END);
        return f;
    }
    static std::string method_frame(std::uint16_t channel, amqp_method_number_t id, void* decoded) {
        char buf[512];
        const std::uint32_t n = htonl(id);
        std::memcpy(buf, &n, 4);
        const int len = amqp_encode_method(id, decoded, amqp_bytes_t{sizeof buf - 4, buf + 4});
        if (len < 0) throw std::runtime_error("scripted broker: cannot encode a method");
        return frame(AMQP_FRAME_METHOD, channel, std::string(buf, 4 + static_cast<std::size_t>(len)));
    }
    // The frames of `sent` on a channel, deliveries to `tag` from `queue`.
    std::string encode(std::uint16_t channel, const std::vector<Sent>& sent, const std::string& tag,
                       const std::string& queue) {
        std::string out;
        for (const Sent& s : sent) {
            if (s.type == AMQP_FRAME_BODY) {
                out += frame(AMQP_FRAME_BODY, channel, s.body);
            } else if (s.type == AMQP_FRAME_HEADER) {
                std::string header(14, '\0');
                const std::uint16_t class_id = htons(AMQP_BASIC_CLASS);
                std::memcpy(header.data(), &class_id, 2);
                for (int i = 0; i < 8; ++i) header[4 + i] = static_cast<char>(s.declared >> (56 - 8 * i));
                out += frame(AMQP_FRAME_HEADER, channel, header);
            } else if (s.method == AMQP_BASIC_DELIVER_METHOD) {
                amqp_basic_deliver_t deliver{amqp_cstring_bytes(tag.c_str()), ++delivery_tag_, 0, amqp_empty_bytes,
                                             amqp_cstring_bytes(queue.c_str())};
                out += method_frame(channel, AMQP_BASIC_DELIVER_METHOD, &deliver);
            } else {
                amqp_basic_return_t returned{AMQP_NO_ROUTE, amqp_cstring_bytes("NO_ROUTE"), amqp_empty_bytes,
                                             amqp_cstring_bytes(queue.c_str())};
                out += method_frame(channel, AMQP_BASIC_RETURN_METHOD, &returned);
            }
        }
        return out;
    }
    void queue_method(amqp_method_number_t id, void* decoded) {
        std::lock_guard lock(mu_);
        outgoing_.push_back(method_frame(0, id, decoded));
    }

    bool send_all(const std::string& bytes) {
        const bool dribble = dribble_.load();
        for (std::size_t done = 0; done < bytes.size();) {
            const std::size_t piece = dribble ? std::min<std::size_t>(3, bytes.size() - done) : bytes.size() - done;
            const ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(piece))
                                   : ::send(fd_, bytes.data() + done, piece, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
            if (dribble) std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    bool readable(int ms) {
        if (ssl_ && SSL_pending(ssl_) > 0) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    bool read_exact(char* out, std::size_t n) {
        for (std::size_t done = 0; done < n;) {
            if (stop_.load()) return false;
            if (!readable(50)) continue;
            const ssize_t r = ssl_ ? SSL_read(ssl_, out + done, static_cast<int>(n - done))
                                   : ::recv(fd_, out + done, n - done, 0);
            if (r <= 0) return false;
            done += static_cast<std::size_t>(r);
        }
        return true;
    }
    struct Frame {
        std::uint8_t type = 0;
        std::uint16_t channel = 0;
        amqp_method_number_t method = 0;  // of a method frame, else 0
        std::string args;                 // a method's arguments
        std::string payload;              // with the frame end
    };
    // Reads one frame.
    bool read_frame(Frame& f) {
        char header[7];
        if (!read_exact(header, 7)) return false;
        std::uint16_t ch;
        std::uint32_t size;
        std::memcpy(&ch, header + 1, 2);
        std::memcpy(&size, header + 3, 4);
        f.payload.assign(ntohl(size) + 1, '\0');
        if (!read_exact(f.payload.data(), f.payload.size())) return false;
        f.type = static_cast<std::uint8_t>(header[0]);
        f.channel = ntohs(ch);
        f.method = 0;
        f.args.clear();
        if (f.type == AMQP_FRAME_METHOD && f.payload.size() >= 5) {
            std::uint32_t id;
            std::memcpy(&id, f.payload.data(), 4);
            f.method = ntohl(id);
            f.args = f.payload.substr(4, f.payload.size() - 5);
        }
        return true;
    }
    bool read_frame(std::uint16_t& channel, amqp_method_number_t& method) {
        Frame f;
        if (!read_frame(f)) return false;
        channel = f.channel;
        method = f.method;
        return true;
    }
    // Counts a message taken: whole once its body has the size its header gave.
    void take(const Frame& f) {
        if (f.type == AMQP_FRAME_HEADER && f.payload.size() >= 13) {
            body_size_ = 0;
            for (int i = 0; i < 8; ++i) body_size_ = body_size_ << 8 | static_cast<unsigned char>(f.payload[4 + i]);
            body_left_ = body_size_;
        } else if (f.type == AMQP_FRAME_BODY && body_left_ > 0) {
            body_left_ -= std::min<std::uint64_t>(body_left_, f.payload.size() - 1);
        } else {
            return;
        }
        if (body_left_ == 0) {
            messages_.fetch_add(1);
            std::lock_guard lock(mu_);
            taken_.push_back(body_size_);
        }
    }

    bool handshake() {
        char protocol[8];
        if (!read_exact(protocol, 8)) return false;
        amqp_connection_start_t start{};
        start.version_major = 0;
        start.version_minor = 9;
        start.server_properties = amqp_empty_table;
        start.mechanisms = amqp_cstring_bytes("PLAIN");
        start.locales = amqp_cstring_bytes("en_US");
        std::uint16_t ch;
        amqp_method_number_t m;
        if (!send_all(method_frame(0, AMQP_CONNECTION_START_METHOD, &start)) || !read_frame(ch, m)) return false;
        amqp_connection_tune_t tune{0, 131072, heartbeat_};
        if (!send_all(method_frame(0, AMQP_CONNECTION_TUNE_METHOD, &tune))) return false;
        if (!read_frame(ch, m) || !read_frame(ch, m)) return false;  // tune-ok, open
        amqp_connection_open_ok_t open_ok{amqp_empty_bytes};
        return send_all(method_frame(0, AMQP_CONNECTION_OPEN_OK_METHOD, &open_ok));
    }

    // A short string of method arguments at `at`.
    static std::string short_string(const std::string& args, std::size_t at) {
        if (at >= args.size()) return {};
        return args.substr(at + 1, static_cast<unsigned char>(args[at]));
    }

    // Answers what needs an answer; the rest (headers, bodies, acks,
    // heartbeats) is read and dropped. A passive declare counts the passive
    // declares so far as its message count, so each answer names its
    // request; a consume gets one delivery at once.
    bool answer(std::uint16_t channel, amqp_method_number_t method, const std::string& args) {
        switch (method) {
            case AMQP_CHANNEL_OPEN_METHOD: {
                open_.insert(channel);
                amqp_channel_open_ok_t ok{amqp_empty_bytes};
                return send_all(method_frame(channel, AMQP_CHANNEL_OPEN_OK_METHOD, &ok));
            }
            case AMQP_CHANNEL_CLOSE_METHOD: {
                open_.erase(channel);
                amqp_channel_close_ok_t ok{};
                return send_all(method_frame(channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok));
            }
            case AMQP_QUEUE_DECLARE_METHOD: {
                // ticket, queue name, then the flags: passive is the first bit.
                const std::string queue = short_string(args, 2);
                const std::size_t flags = 2 + 1 + queue.size();
                const bool passive = flags < args.size() && (args[flags] & 1);
                amqp_queue_declare_ok_t ok{amqp_cstring_bytes("q"), passive ? ++passive_declares_ : 0u, 0};
                return send_all(method_frame(channel, AMQP_QUEUE_DECLARE_OK_METHOD, &ok));
            }
            case AMQP_BASIC_CONSUME_METHOD: {
                consumes_.fetch_add(1);
                std::string refusal;
                std::vector<Sent> after;
                {
                    std::lock_guard lock(mu_);
                    after = after_consume_;
                    if (refusal_) {
                        closing_.emplace(Closing{channel, *refusal_});
                        if (refusal_->frames_before_close > 0) return true;
                        refusal = close_frame();
                    }
                }
                if (!refusal.empty()) return send_all(refusal);
                const std::string queue = short_string(args, 2);
                const std::string tag = short_string(args, 2 + 1 + queue.size());
                amqp_basic_consume_ok_t ok{amqp_cstring_bytes(tag.c_str())};
                return send_all(method_frame(channel, AMQP_BASIC_CONSUME_OK_METHOD, &ok) +
                                encode(channel, after, tag, queue));
            }
            case AMQP_BASIC_CANCEL_METHOD: {
                const std::string tag = short_string(args, 0);
                {
                    std::lock_guard lock(mu_);
                    cancelled_.push_back(tag);
                }
                amqp_basic_cancel_ok_t ok{amqp_cstring_bytes(tag.c_str())};
                return send_all(method_frame(channel, AMQP_BASIC_CANCEL_OK_METHOD, &ok));
            }
            case AMQP_BASIC_NACK_METHOD: {
                std::uint64_t tag = 0;
                for (std::size_t i = 0; i < 8 && i < args.size(); ++i)
                    tag = tag << 8 | static_cast<unsigned char>(args[i]);
                std::lock_guard lock(mu_);
                nacked_.push_back(tag);
                return true;
            }
            case AMQP_CONNECTION_CLOSE_METHOD: {
                amqp_connection_close_ok_t ok{};
                send_all(method_frame(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok));
                return false;
            }
            case AMQP_BASIC_PUBLISH_METHOD: publishes_.fetch_add(1); return true;
            default: return true;
        }
    }

    // The channel.close of a refused consume, marked sent (mu_ held).
    std::string close_frame() {
        closing_->sent = true;
        amqp_channel_close_t close{closing_->refusal.code, amqp_cstring_bytes(closing_->refusal.text.c_str()),
                                   AMQP_BASIC_CLASS, AMQP_BASIC_CONSUME_METHOD & 0xffff};
        return method_frame(closing_->channel, AMQP_CHANNEL_CLOSE_METHOD, &close);
    }
    // A frame of a channel the broker has closed: thrown away, save the
    // close-ok that ends the closing. False when the frame is not of it.
    bool closed_channel(const Frame& f, bool& ok) {
        std::string close;
        {
            std::lock_guard lock(mu_);
            if (!closing_ || f.channel != closing_->channel) return false;
            if (f.method == AMQP_CHANNEL_CLOSE_OK_METHOD) {
                open_.erase(f.channel);
                closing_.reset();
                return true;
            }
            if (f.method == AMQP_BASIC_PUBLISH_METHOD) {
                discarded_.fetch_add(1);
                publish_bytes_ = 0;
            }
            if (f.method == AMQP_BASIC_PUBLISH_METHOD || f.type == AMQP_FRAME_HEADER || f.type == AMQP_FRAME_BODY) {
                const std::size_t bytes = 7 + f.payload.size();
                publish_bytes_ += bytes;
                discarded_bytes_.fetch_add(bytes);
                if (publish_bytes_ > largest_discarded_.load()) largest_discarded_.store(publish_bytes_);
            }
            if (!closing_->sent && --closing_->refusal.frames_before_close <= 0) close = close_frame();
        }
        ok = close.empty() || send_all(close);
        return true;
    }

    void run() {
        for (;;) {
            if (stop_.load()) return;
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) break;
        }
        fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0) return;
        if (tls_) {
            ssl_ = SSL_new(tls_);
            if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) return;
        }
        if (!handshake()) return;
        const std::string heartbeat = frame(AMQP_FRAME_HEARTBEAT, 0, "");
        auto beat_due = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            std::deque<std::string> out;
            {
                std::lock_guard lock(mu_);
                out.swap(outgoing_);
            }
            for (const auto& f : out)
                if (!send_all(f)) return;
            if (close_now_.exchange(false)) {
                std::string close;
                {
                    std::lock_guard lock(mu_);
                    if (closing_ && !closing_->sent) close = close_frame();
                }
                if (!close.empty() && !send_all(close)) return;
            }
            if (heartbeats_.load() && std::chrono::steady_clock::now() >= beat_due) {
                if (!send_all(heartbeat)) return;
                beat_due = std::chrono::steady_clock::now() + beat_every_.load();
            }
            if (!reading_.load()) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            if (!readable(20)) continue;
            Frame f;
            if (!read_frame(f)) return;
            bool ok = true;
            if (closed_channel(f, ok)) {
                if (!ok) return;
                continue;
            }
            if (f.channel != 0 && f.method != AMQP_CHANNEL_OPEN_METHOD && !open_.contains(f.channel)) {
                amqp_connection_close_t close{
                    AMQP_CHANNEL_ERROR, amqp_cstring_bytes("CHANNEL_ERROR - expected 'channel.open'"), 0, 0};
                send_all(method_frame(0, AMQP_CONNECTION_CLOSE_METHOD, &close));
                return;
            }
            take(f);
            if (!answer(f.channel, f.method, f.args)) return;
        }
    }

    const std::uint16_t heartbeat_;
    const std::string host_;
    SSL_CTX* tls_ = nullptr;
    SSL* ssl_ = nullptr;
    int listen_fd_ = -1;
    std::atomic<int> fd_{-1};
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> reading_{true};
    std::atomic<bool> heartbeats_{true};
    std::atomic<bool> dribble_{false};
    std::atomic<bool> close_now_{false};
    std::atomic<int> publishes_{0};
    std::atomic<int> messages_{0};
    std::atomic<std::chrono::milliseconds> beat_every_;
    std::uint64_t body_size_ = 0;
    std::uint64_t body_left_ = 0;
    std::uint32_t passive_declares_ = 0;
    std::set<std::uint16_t> open_;  // the broker thread's own
    struct Refusal {
        std::uint16_t code;
        std::string text;
        int frames_before_close;
    };
    struct Closing {
        std::uint16_t channel;
        Refusal refusal;
        bool sent = false;
    };
    std::optional<Refusal> refusal_;
    std::optional<Closing> closing_;
    std::vector<Sent> after_consume_{deliver(), header(13), body("not a message")};
    std::atomic<int> consumes_{0};
    std::atomic<int> discarded_{0};
    std::atomic<std::size_t> discarded_bytes_{0};
    std::atomic<std::size_t> largest_discarded_{0};
    std::size_t publish_bytes_ = 0;  // of the publish being thrown away
    std::vector<std::uint64_t> taken_;
    std::uint64_t delivery_tag_ = 0;
    mutable std::mutex mu_;
    std::deque<std::string> outgoing_;
    std::vector<std::string> cancelled_;
    std::vector<std::uint64_t> nacked_;
    std::thread thread_;
};

// A queue on the scripted broker, with its producer.
struct Client {
    explicit Client(const ScriptedBroker& broker) : Client(log_in(broker)) {}
    // Another queue on a connection in use.
    explicit Client(std::shared_ptr<AmqpConnection> open) : connection(std::move(open)) {
        auto q = ZELKRabbitMQQueue::create_with_connection("stall", connection);
        if (!q) throw std::runtime_error(q.error().display());
        queue = *q;
        producer = std::move(*queue->create_producer());
    }
    static std::shared_ptr<AmqpConnection> log_in(const ScriptedBroker& broker) {
        auto opened = AmqpConnection::open(broker.uri());
        if (!opened) throw std::runtime_error("cannot log in to the scripted broker: " + opened.error());
        return *opened;
    }
    std::shared_ptr<AmqpConnection> connection;
    std::shared_ptr<ZELKRabbitMQQueue> queue;
    std::unique_ptr<ZELKQueueProducer> producer;
};

// The test CA trusted for the scope when `tls` (the broker then speaks TLS,
// as "localhost").
struct TrustedCa {
    explicit TrustedCa(bool tls = true) {
        if (tls) env.set("SSL_CERT_FILE", testing::TlsPeer::dir() + "/ca.pem");
    }
    test::ScopedEnv env;
};

// Far more than the socket buffers hold while the broker reads nothing.
ZELKQueueMessage large_message() { return ZELKQueueMessage::create(std::vector<std::uint8_t>(4 << 20, 'x')); }
ZELKQueueMessage small_message() { return ZELKQueueMessage::create({'h', 'i'}); }

// Room above the 1 s bound for a loaded machine; a hang is caught all the same.
constexpr auto kEnds = 20s;

TEST(AmqpStallTest, AWriteASilentBrokerNeverTakesEndsWithinTheBoundAndTwoSilentHeartbeatsEndTheConnection) {
    ScriptedBroker broker(1);
    Client client(broker);
    ASSERT_EQ(client.connection->stall_bound(), 1s);
    ASSERT_TRUE(client.producer->send(small_message()));

    // The broker stops mid-send: it reads no more of the large message
    // (its bytes pile up unread), then falls silent.
    broker.stop_reading();
    auto send = std::async(std::launch::async, [&] { return client.producer->send(large_message()); });
    ASSERT_TRUE(wait_until([&] { return broker.unread() > 1024; }, kEnds)) << broker.unread() << " bytes unread";
    broker.go_silent();
    ASSERT_EQ(send.wait_for(0s), std::future_status::timeout) << "the large send did not hang";
    // Queued behind the hung write on the connection's one I/O thread.
    auto stats = std::async(std::launch::async, [&] { return client.queue->get_stats(); });

    // Each call ends by its bound, saying what became of it (the kernel may
    // still take a few bytes now and then, so whether the writes look
    // stopped or slow varies); the broker is only given up once silent for
    // two heartbeats (on a loaded machine that may come first, and the
    // calls then say so).
    const std::string stalled = "RabbitMQ error: the broker stalled: nothing came from it for 2 s";
    ASSERT_EQ(send.wait_for(kEnds), std::future_status::ready) << "the hung send never ended";
    auto sent = send.get();
    ASSERT_FALSE(sent.has_value());
    const std::string sent_text = sent.error().display();
    EXPECT_TRUE(sent_text == stalled || sent_text.ends_with(AmqpChannel::kMayStillArrive)) << sent_text;
    ASSERT_EQ(stats.wait_for(kEnds), std::future_status::ready) << "the call behind it never ended";
    auto counts = stats.get();
    ASSERT_FALSE(counts.has_value());
    const std::string counts_text = counts.error().display();
    EXPECT_TRUE(counts_text == stalled || counts_text.find("not written within 1 s") != std::string::npos)
        << counts_text;
    EXPECT_TRUE(wait_until([&] { return !client.connection->alive(); }, kEnds));
    // Given up for good: a later call fails at once.
    auto later = client.producer->send(small_message());
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().display(), stalled);
}

// The protocol counts a peer dead only after two heartbeat intervals of
// silence, so a broker may send its heartbeat as late as once per interval.
// One that does so while it stops reading fails a send written in part by
// the bound, as any, and stays connected, round after round.
TEST(AmqpStallTest, ABrokerWhoseHeartbeatsComeOncePerIntervalIsNeverTakenForStalled) {
    ScriptedBroker broker(1);
    broker.heartbeat_every(1s);
    Client client(broker);
    ASSERT_TRUE(client.producer->send(small_message()));
    // Far more than the socket buffers hold, with no JSON to write first.
    const std::string body(8 << 20, 'x');
    for (int round = 1; round <= 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        broker.stop_reading();
        auto sent = client.queue->channel()->publish("stall", body);
        ASSERT_FALSE(sent.has_value()) << "the broker read nothing, yet the send was done";
        EXPECT_TRUE(sent.error().ends_with(AmqpChannel::kMayStillArrive)) << sent.error();
        ASSERT_TRUE(client.connection->alive()) << sent.error();
        broker.read_again();
        ASSERT_TRUE(wait_until([&] { return broker.messages() == 1 + round; }, kEnds));
    }
    auto stats = client.queue->get_stats();
    EXPECT_TRUE(stats.has_value()) << stats.error().display();
}

TEST(AmqpStallTest, ABrokerThatSendsHeartbeatsButDoesNotReadFailsCallsWithinTheBoundAndLivesOn) {
    ScriptedBroker broker(1);
    Client client(broker);
    broker.stop_reading();
    const auto started = std::chrono::steady_clock::now();
    auto send = std::async(std::launch::async, [&] { return client.producer->send(large_message()); });
    ASSERT_TRUE(wait_until([&] { return broker.unread() > 1024; }, kEnds)) << broker.unread() << " bytes unread";
    // Queued behind the message written in part: never written.
    auto stats = std::async(std::launch::async, [&] { return client.queue->get_stats(); });

    // The broker reads nothing meanwhile, yet both calls end.
    ASSERT_EQ(send.wait_for(kEnds), std::future_status::ready) << "the send waited for the broker to read";
    auto sent = send.get();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().display(),
              "RabbitMQ error: the broker stopped reading while sending; the message may still arrive");
    ASSERT_EQ(stats.wait_for(kEnds), std::future_status::ready) << "the call behind the send waited";
    auto counts = stats.get();
    ASSERT_FALSE(counts.has_value());
    EXPECT_EQ(counts.error().display(), "RabbitMQ error: the broker is not reading: not written within 1 s");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(client.connection->alive());

    // Once the broker reads, the rest of the message goes out: it arrives,
    // once, and later calls work on the same connection.
    broker.read_again();
    EXPECT_TRUE(wait_until([&] { return broker.messages() == 1; }, kEnds));
    EXPECT_EQ(broker.publishes(), 1);
    auto later = client.producer->send(small_message());
    EXPECT_TRUE(later.has_value()) << later.error().display();
    EXPECT_TRUE(wait_until([&] { return broker.publishes() == 2; }));
    // The statistics request taken back was never written: this is the
    // broker's first passive declare.
    auto again = client.queue->get_stats();
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(again->message_count, 1u);
    EXPECT_TRUE(client.connection->alive());
}

TEST(AmqpStallTest, AnswersThatComeAfterTheirCallerGaveUpAreNeverTakenForAnothersCall) {
    ScriptedBroker broker(1);
    Client client(broker);
    broker.stop_reading();
    // Written, but unanswered within the bound.
    auto late_stats = client.queue->get_stats();
    ASSERT_FALSE(late_stats.has_value());
    EXPECT_EQ(late_stats.error().display(), "RabbitMQ error: no answer from the broker within 1 s");
    auto late_consumer = client.queue->create_consumer("late");
    ASSERT_FALSE(late_consumer.has_value());
    EXPECT_EQ(late_consumer.error().display(), "RabbitMQ error: no answer from the broker within 1 s");
    // The broker may still make it a consumer: its tag stays taken.
    EXPECT_TRUE(client.queue->channel()->tag_held("late"));

    broker.read_again();
    // The broker answers the first declare (1) late; this call gets its own.
    auto stats = client.queue->get_stats();
    ASSERT_TRUE(stats.has_value()) << stats.error().display();
    EXPECT_EQ(stats->message_count, 2u);
    // The consumer confirmed after its caller gave up is cancelled, and the
    // delivery it got meanwhile is given back.
    EXPECT_TRUE(wait_until([&] { return broker.cancelled() == std::vector<std::string>{"late"}; }));
    EXPECT_TRUE(wait_until([&] { return broker.nacked() == std::vector<std::uint64_t>{1}; }));
    EXPECT_TRUE(wait_until([&] { return !client.queue->channel()->tag_held("late"); }));
    auto consumer = client.queue->create_consumer("late");
    ASSERT_TRUE(consumer.has_value()) << consumer.error().display();
    EXPECT_EQ(static_cast<RabbitMQConsumer&>(**consumer).tag(), "late");
    EXPECT_TRUE(client.connection->alive());
}

TEST(AmqpStallTest, ABlockedConnectionHoldsSendsWithoutWritingAndLivesOn) {
    // A 3 s bound leaves the send below time to see the block end.
    ScriptedBroker broker(3);
    Client client(broker);
    ASSERT_TRUE(client.producer->send(small_message()));
    ASSERT_TRUE(wait_until([&] { return broker.publishes() == 1; }));

    broker.block("low on memory");
    ASSERT_TRUE(wait_until([&] { return client.connection->blocked(); }));
    // Past the bound: refused with the broker's reason, nothing written.
    auto refused = client.producer->send(small_message());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "RabbitMQ error: connection blocked by the broker: low on memory");
    EXPECT_TRUE(client.connection->alive());
    // A request that needs the broker's answer fails at once, unwritten:
    // the broker reads nothing while it blocks.
    const auto asked = std::chrono::steady_clock::now();
    auto refused_stats = client.queue->get_stats();
    ASSERT_FALSE(refused_stats.has_value());
    EXPECT_EQ(refused_stats.error().display(), "RabbitMQ error: connection blocked by the broker: low on memory");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(broker.publishes(), 1);

    // A send waiting out the block goes through once it ends.
    auto waiting = std::async(std::launch::async, [&] { return client.producer->send(small_message()); });
    ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(broker.publishes(), 1);
    broker.unblock();
    ASSERT_EQ(waiting.wait_for(kEnds), std::future_status::ready);
    auto sent = waiting.get();
    EXPECT_TRUE(sent.has_value()) << sent.error().display();
    EXPECT_TRUE(wait_until([&] { return broker.publishes() == 2; }));
    EXPECT_FALSE(client.connection->blocked());
    EXPECT_TRUE(client.connection->alive());
    // The refused request was never written: this is the first passive declare.
    auto stats = client.queue->get_stats();
    ASSERT_TRUE(stats.has_value()) << stats.error().display();
    EXPECT_EQ(stats->message_count, 1u);
}

TEST(AmqpStallTest, OverTlsAMessageWrittenInPartIsFinishedOnceTheBrokerReads) {
    TrustedCa trusted;
    ScriptedBroker broker(1, "localhost");
    Client client(broker);
    ASSERT_TRUE(client.producer->send(small_message()));
    ASSERT_TRUE(wait_until([&] { return broker.publishes() == 1; }));

    broker.stop_reading();
    auto send = std::async(std::launch::async, [&] { return client.producer->send(large_message()); });
    ASSERT_EQ(send.wait_for(kEnds), std::future_status::ready) << "the send waited for the broker to read";
    auto sent = send.get();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().display(),
              "RabbitMQ error: the broker stopped reading while sending; the message may still arrive");
    EXPECT_TRUE(client.connection->alive());

    broker.read_again();
    EXPECT_TRUE(wait_until([&] { return broker.messages() == 2; }, kEnds));
    EXPECT_EQ(broker.publishes(), 2);
    auto later = client.producer->send(small_message());
    EXPECT_TRUE(later.has_value()) << later.error().display();
    EXPECT_TRUE(wait_until([&] { return broker.publishes() == 3; }));
    auto stats = client.queue->get_stats();
    ASSERT_TRUE(stats.has_value()) << stats.error().display();
    EXPECT_EQ(stats->message_count, 1u);
    EXPECT_TRUE(client.connection->alive());
}

// The broker refuses a consumer by closing the shared channel, and throws
// away what comes on it until the client's close-ok; here it says so only
// after reading what the client wrote behind the consume, so those sends
// were written, and reported done, into the closed channel. Each arrives
// once all the same; the consumer fails alone, with the broker's reason,
// and the queue goes on.
TEST(AmqpStallTest, SendsWrittenBesideARefusedConsumerArriveOnceAndTheQueueGoesOn) {
    const struct {
        const char* what;
        int small_sends;        // written behind the consume, each done before the next
        bool large_send;        // a message still being written when the refusal comes
        int frames_before_close;
        bool dribble;           // the broker's frames arrive cut into pieces
        bool tls;
    } cases[] = {
        {"sends written whole into the closed channel", 12, false, 3 * 12, false, false},
        {"the refusal while a message is written in part", 0, true, 2, false, false},
        {"the same over TLS", 0, true, 2, false, true},
        {"the refusal at once", 12, false, 0, false, false},
        {"the refusal cut into pieces", 12, false, 3 * 12, true, false},
    };
    const std::string refusal = "ACCESS_REFUSED - queue 'stall' in exclusive use";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A 15 s bound: room for the large message, written twice, under
        // the thread sanitizer on a machine whose every core is busy (over
        // TLS it took more than 5 s there).
        TrustedCa trusted(c.tls);
        ScriptedBroker broker(15, c.tls ? "localhost" : "");
        Client client(broker);
        ASSERT_TRUE(client.producer->send(small_message()));
        ASSERT_TRUE(wait_until([&] { return broker.messages() == 1; }));
        const std::uint64_t small_size = broker.taken().front();

        broker.dribble(c.dribble);
        broker.refuse_consumes(403, refusal, c.frames_before_close);
        auto consumer = std::async(std::launch::async, [&] { return client.queue->create_consumer("x"); });
        ASSERT_TRUE(wait_until([&] { return broker.consumes() == 1; }, kEnds));
        int sent = 0;
        for (int i = 0; i < c.small_sends; ++i) {
            auto r = client.producer->send(small_message());
            ASSERT_TRUE(r.has_value()) << r.error().display();
            ++sent;
        }
        if (c.large_send) {
            auto r = client.producer->send(large_message());
            ASSERT_TRUE(r.has_value()) << r.error().display();
            ++sent;
        }
        ASSERT_EQ(consumer.wait_for(kEnds), std::future_status::ready);
        auto refused = consumer.get();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(), "RabbitMQ error: 403 " + refusal);
        if (c.frames_before_close > 0) {
            EXPECT_GE(broker.discarded(), 1) << "nothing was written into the closed channel";
        }

        // The queue goes on: a marker sent now arrives after every message
        // reported done, each of them once.
        broker.accept_consumes();
        const auto marker = ZELKQueueMessage::create(std::vector<std::uint8_t>(1000, 'm'));
        ASSERT_TRUE(client.producer->send(marker));
        ASSERT_TRUE(wait_until([&] { return broker.taken().size() >= 2 && broker.taken().back() > small_size + 500 &&
                                            broker.taken().back() < small_size + 8000; }, kEnds))
            << broker.taken().size() << " messages taken";
        EXPECT_EQ(broker.messages(), 1 + sent + 1) << broker.discarded() << " thrown away";
        auto stats = client.queue->get_stats();
        EXPECT_TRUE(stats.has_value()) << stats.error().display();
        auto fresh = client.queue->create_consumer("x");
        EXPECT_TRUE(fresh.has_value()) << fresh.error().display();
        EXPECT_TRUE(client.connection->alive());
    }
}

// Publishes written behind a request the broker has read but not answered
// are kept, to go out again should it refuse the request: only up to a
// limit. Past it a send waits, unwritten, for the answer, and fails by its
// bound if none comes, while other calls go on; once the answer comes (here
// the refusal) the kept ones go out again, the waiting one after them, and
// every send reported done arrives once.
TEST(AmqpStallTest, PublishesKeptBehindAnUnansweredRequestAreBoundedAndLaterOnesWaitForTheAnswer) {
    // A 3 s bound: room for a send waiting on the answer to see it come.
    ScriptedBroker broker(3);
    Client client(broker);
    ASSERT_TRUE(client.producer->send(small_message()));
    ASSERT_TRUE(wait_until([&] { return broker.messages() == 1; }));
    // Read, and left unanswered until close_now(); the broker reads on.
    broker.refuse_consumes(403, "ACCESS_REFUSED - queue 'stall' in exclusive use", 1 << 30);
    auto consumer = client.queue->create_consumer("x");
    ASSERT_FALSE(consumer.has_value());
    EXPECT_EQ(consumer.error().display(), "RabbitMQ error: no answer from the broker within 3 s");

    auto channel = client.queue->channel();
    const std::string body(1 << 20, 'k');
    // The last one written takes what is kept past the limit.
    const std::size_t most = AmqpChannel::kMaxKept / body.size() + 1;
    std::size_t done = 0;
    std::optional<std::string> refused;
    while (!refused && done <= most + 1) {
        auto r = channel->publish("stall", body);
        if (r)
            ++done;
        else
            refused = r.error();
    }
    ASSERT_TRUE(refused.has_value()) << done << " sends of 1 MiB kept behind the unanswered consume";
    EXPECT_EQ(*refused, "not written within 3 s: the broker has not answered an earlier request");
    EXPECT_GE(done, 1u);
    EXPECT_LE(done, most);
    EXPECT_TRUE(wait_until([&] { return broker.discarded() == static_cast<int>(done); }, kEnds));
    // Only the shared channel's sends wait.
    auto stats = client.queue->get_stats();
    EXPECT_TRUE(stats.has_value()) << stats.error().display();
    EXPECT_TRUE(client.connection->alive());

    auto waiting = std::async(std::launch::async, [&] { return channel->publish("stall", body); });
    ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "written past the limit";
    broker.close_now();
    auto after = waiting.get();
    EXPECT_TRUE(after.has_value()) << after.error();
    const std::size_t arrive = done + (after ? 1 : 0);
    auto whole = [&] { return std::ranges::count(broker.taken(), std::uint64_t{body.size()}); };
    EXPECT_TRUE(wait_until([&] { return whole() >= static_cast<std::ptrdiff_t>(arrive); }, kEnds));
    broker.accept_consumes();
    ASSERT_TRUE(client.producer->send(small_message()));
    EXPECT_TRUE(wait_until([&] { return broker.messages() == static_cast<int>(1 + arrive + 1); }, kEnds));
    EXPECT_EQ(whole(), static_cast<std::ptrdiff_t>(arrive)) << "sent twice";
    EXPECT_TRUE(client.connection->alive());
}

// Sends from many threads at once: those waiting behind the one being
// written go out together (several to one write on a plain socket), and the
// limit on what is kept behind an unanswered request holds all the same, at
// the write that reaches it: what the broker reads behind the request is
// within the limit and one message. Round after round (the refusal ends
// each), every send reported done arrives once.
TEST(AmqpStallTest, SendsFromManyThreadsKeepNoMoreThanTheLimitAndOneMessageBehindAnUnansweredRequest) {
    const struct {
        const char* what;
        std::size_t body;
        int threads;
        int sends;  // each thread's, a round: together past the limit
        bool tls;
    } cases[] = {
        {"1 MiB from 8 threads", 1 << 20, 8, 2, false},
        {"16 KiB from 64 threads", 16 << 10, 64, 10, false},
        {"1 MiB from 8 threads over TLS", 1 << 20, 8, 2, true},
    };
    const std::string held = "not written within 5 s: the broker has not answered an earlier request";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TrustedCa trusted(c.tls);
        // A 5 s bound: the sends waiting for the answer see it come.
        ScriptedBroker broker(5, c.tls ? "localhost" : "");
        Client client(broker);
        auto channel = client.queue->channel();
        const std::string body(c.body, 'g');
        // Each consume is read and left unanswered until close_now().
        broker.refuse_consumes(403, "ACCESS_REFUSED - queue 'stall' in exclusive use", 1 << 30);
        std::atomic<int> done{0};
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            auto consumer = std::async(std::launch::async, [&] { return client.queue->create_consumer("x"); });
            ASSERT_TRUE(wait_until([&] { return broker.consumes() == round; }, kEnds));
            const std::size_t before = broker.discarded_bytes();
            std::vector<std::future<std::vector<std::string>>> senders;
            for (int t = 0; t < c.threads; ++t)
                senders.push_back(std::async(std::launch::async, [&] {
                    std::vector<std::string> failed;
                    for (int i = 0; i < c.sends; ++i) {
                        if (auto r = channel->publish("stall", body))
                            done.fetch_add(1);
                        else
                            failed.push_back(r.error());
                    }
                    return failed;
                }));
            // The writes stop at the limit: nothing more comes for half a second.
            auto kept = [&] { return broker.discarded_bytes() - before; };
            ASSERT_TRUE(wait_until([&] { return kept() >= AmqpChannel::kMaxKept; }, kEnds)) << kept();
            const auto settle_by = std::chrono::steady_clock::now() + kEnds;
            for (std::size_t last = 0; kept() != last && std::chrono::steady_clock::now() < settle_by;) {
                last = kept();
                std::this_thread::sleep_for(500ms);
            }
            EXPECT_LE(kept(), AmqpChannel::kMaxKept + broker.largest_discarded())
                << broker.largest_discarded() << " bytes the largest message";
            broker.close_now();
            ASSERT_EQ(consumer.wait_for(kEnds), std::future_status::ready);
            EXPECT_FALSE(consumer.get().has_value());
            for (auto& s : senders) {
                ASSERT_EQ(s.wait_for(kEnds), std::future_status::ready);
                for (const std::string& e : s.get()) EXPECT_EQ(e, held);
            }
        }
        auto whole = [&] { return std::ranges::count(broker.taken(), std::uint64_t{body.size()}); };
        EXPECT_TRUE(wait_until([&] { return whole() >= done.load(); }, kEnds)) << whole() << " of " << done.load();
        broker.accept_consumes();
        ASSERT_TRUE(client.producer->send(small_message()));
        EXPECT_TRUE(wait_until([&] { return broker.messages() == done.load() + 1; }, kEnds));
        EXPECT_EQ(whole(), done.load()) << "sent twice";
        EXPECT_TRUE(client.connection->alive());
    }
}

// A consume given up by its deadline is refused late, only after its queue
// was dropped (our channel.close already out): the sends written behind it
// meanwhile were thrown away with the channel, and still arrive, once.
TEST(AmqpStallTest, SendsKeptBehindAGivenUpConsumeArriveWhenTheQueueWasDroppedBeforeTheRefusal) {
    ScriptedBroker broker(1);
    Client client(broker);
    ASSERT_TRUE(client.producer->send(small_message()));
    ASSERT_TRUE(wait_until([&] { return broker.messages() == 1; }));
    const int sends = 5;
    // A publish is three frames: the refusal comes once the channel.close
    // that drops the queue has been read.
    broker.refuse_consumes(403, "ACCESS_REFUSED - queue 'stall' in exclusive use", 3 * sends + 1);
    auto consumer = client.queue->create_consumer("x");
    ASSERT_FALSE(consumer.has_value());
    for (int i = 0; i < sends; ++i) {
        auto r = client.producer->send(small_message());
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    ASSERT_TRUE(wait_until([&] { return broker.discarded() == sends; }, kEnds));
    client.producer.reset();
    client.queue.reset();
    EXPECT_TRUE(wait_until([&] { return broker.messages() == 1 + sends; }, kEnds))
        << broker.messages() - 1 << " of " << sends << " sends arrived";
    EXPECT_TRUE(client.connection->alive());

    // The connection goes on.
    broker.accept_consumes();
    Client again(client.connection);
    ASSERT_TRUE(again.producer->send(small_message()));
    EXPECT_TRUE(wait_until([&] { return broker.messages() == 2 + sends; }, kEnds));
    EXPECT_EQ(broker.messages(), 2 + sends) << "sent twice";
}

// A consume given up by its deadline and confirmed only after its queue was
// dropped: our close ends that consumer, and nothing follows the close on
// the channel (a broker that has closed it takes any frame there for an
// error of the whole connection).
TEST(AmqpStallTest, AConsumeConfirmedAfterItsQueueWasDroppedSendsNothingBehindTheClose) {
    ScriptedBroker broker(1);
    Client client(broker);
    ASSERT_TRUE(client.producer->send(small_message()));
    ASSERT_TRUE(wait_until([&] { return broker.messages() == 1; }));
    broker.stop_reading();
    std::this_thread::sleep_for(300ms);  // a read under way ends
    auto consumer = client.queue->create_consumer("late");
    ASSERT_FALSE(consumer.has_value());
    client.producer.reset();
    client.queue.reset();  // channel.close, behind the consume
    broker.read_again();
    // The broker confirms the consume (with a delivery), then the close.
    ASSERT_TRUE(wait_until([&] { return broker.consumes() == 1; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(broker.cancelled().empty());
    EXPECT_TRUE(client.connection->alive());
    Client again(client.connection);
    ASSERT_TRUE(again.producer->send(small_message()));
    EXPECT_TRUE(wait_until([&] { return broker.messages() == 2; }));
}

// A message's content is its content header, then body frames carrying
// exactly the size the header declares, in as many frames as the broker
// likes; it follows a basic.deliver or a basic.return (whose content is
// read and dropped) at once. A content frame out of that place is a frame
// error: more body than declared, a body frame or a header that follows no
// such method or one whose content is already whole, a body frame before
// its header, a second header, a new message before the last one's body is
// whole. The connection is lost, as for any frame error (every stream and
// call on it fails with why), and no body is handed out, neither the one
// the stray frame follows nor any part of it. The frames behind the
// consume-ok go out in one write, so the client reads them together.
TEST(AmqpStallTest, ContentFramesOutOfPlaceAreAFrameErrorAndNeverHandedOut) {
    using S = ScriptedBroker;
    // The largest body frame the scripted broker's frame size lets through.
    constexpr std::size_t kLargest = 131072 - 8;
    const auto body = [](std::size_t n, char c) { return S::body(std::string(n, c)); };
    const auto longer = [](std::uint64_t declared) {
        return "a message body longer than its header declares (" + std::to_string(declared) + " bytes)";
    };
    const std::string outside_body = "a body frame outside any message";
    const std::string outside_header = "a content header outside any message";
    const std::string second_header = "a second content header for one message";
    const std::string early_body = "a body frame before its message's content header";
    const std::string begun = "a new message before the last one's body was whole";
    const struct {
        const char* what;
        std::vector<S::Sent> frames;
        std::vector<std::string> handed;  // the bodies handed out, in order
        std::string error;                // the frame error, if any
    } cases[] = {
        {"one frame of the declared size",
         {S::deliver(), S::header(1000), body(1000, 'a')},
         {std::string(1000, 'a')},
         {}},
        {"frames cut anywhere",
         {S::deliver(), S::header(1000), body(1, 'a'), body(499, 'b'), body(500, 'c')},
         {std::string(1, 'a') + std::string(499, 'b') + std::string(500, 'c')},
         {}},
        {"two frames, the first of the largest size",
         {S::deliver(), S::header(200010), body(kLargest, 'a'), body(200010 - kLargest, 'b')},
         {std::string(kLargest, 'a') + std::string(200010 - kLargest, 'b')},
         {}},
        {"an empty body, no frame", {S::deliver(), S::header(0)}, {""}, {}},
        {"two messages, one behind the other",
         {S::deliver(), S::header(5), S::body("first"), S::deliver(), S::header(0), S::deliver(), S::header(6),
          S::body("sec"), S::body("ond")},
         {"first", "", "second"},
         {}},
        {"a returned message's content, then a delivery",
         {S::returned(), S::header(7), S::body("bou"), S::body("nced"), S::deliver(), S::header(5), S::body("hello")},
         {"hello"},
         {}},
        {"a returned empty message, then a delivery",
         {S::returned(), S::header(0), S::deliver(), S::header(5), S::body("hello")},
         {"hello"},
         {}},
        {"one frame longer than declared", {S::deliver(), S::header(1000), body(1500, 'a')}, {}, longer(1000)},
        {"the last frame running past",
         {S::deliver(), S::header(1000), body(400, 'a'), body(700, 'b')},
         {},
         longer(1000)},
        {"the first of two frames already past",
         {S::deliver(), S::header(10), body(kLargest, 'a'), body(200010 - kLargest, 'b')},
         {},
         longer(10)},
        {"a body frame after the whole body",
         {S::deliver(), S::header(1000), body(1000, 'a'), S::body("EXTRA")},
         {},
         outside_body},
        {"a body frame after an empty body", {S::deliver(), S::header(0), S::body("SURPRISE")}, {}, outside_body},
        {"a body frame after a returned message's content",
         {S::returned(), S::header(3), S::body("bou"), S::body("nced")},
         {},
         outside_body},
        {"a body frame with no message", {S::body("stray")}, {}, outside_body},
        {"a header after the whole body",
         {S::deliver(), S::header(5), S::body("hello"), S::header(5)},
         {},
         outside_header},
        {"a header with no message", {S::header(5), S::body("stray")}, {}, outside_header},
        {"a second header mid-body", {S::deliver(), S::header(100), body(40, 'a'), S::header(40)}, {}, second_header},
        {"a second header before any body",
         {S::deliver(), S::header(16), S::header(5), S::body("hello")},
         {},
         second_header},
        {"a body frame before the header",
         {S::deliver(), S::body("EARLY"), S::header(5), S::body("hello")},
         {},
         early_body},
        {"a delivery mid-body",
         {S::deliver(), S::header(100), body(40, 'a'), S::deliver(), S::header(40), body(40, 'b')},
         {},
         begun},
        {"a delivery before the header", {S::deliver(), S::deliver(), S::header(5), S::body("hello")}, {}, begun},
        {"a returned message mid-body",
         {S::deliver(), S::header(100), body(40, 'a'), S::returned(), S::header(0)},
         {},
         begun},
    };
    // One case; a failed assertion ends only it.
    const auto check = [&](const auto& c) {
        ScriptedBroker broker(5);
        broker.after_consume(c.frames);
        Client client(broker);
        auto stream = std::make_shared<AmqpDeliveryStream>();
        auto tag = client.queue->channel()->consume("stall", "bodies", stream);
        ASSERT_TRUE(tag.has_value()) << tag.error();
        // The stream's next delivery, error or end; none when nothing came
        // (the stream is ended then, so the wait ends).
        const auto next = [&]() -> std::optional<decltype(stream->next())> {
            auto taken = std::async(std::launch::async, [&] { return stream->next(); });
            if (taken.wait_for(kEnds) == std::future_status::ready) return taken.get();
            stream->end();
            return std::nullopt;
        };
        for (const std::string& body : c.handed) {
            auto got = next();
            ASSERT_TRUE(got) << "neither a delivery nor an error came";
            auto& delivery = *got;
            ASSERT_TRUE(delivery.has_value()) << delivery.error();
            ASSERT_TRUE(delivery->has_value());
            EXPECT_EQ((*delivery)->body, body);
        }
        if (c.error.empty()) {
            EXPECT_TRUE(client.connection->alive());
            auto sent = client.producer->send(small_message());
            EXPECT_TRUE(sent.has_value()) << sent.error().display();
            EXPECT_TRUE(wait_until([&] { return broker.messages() == 1; }));
            EXPECT_TRUE(broker.nacked().empty()) << "a message sent back";
            return;
        }
        auto got = next();
        ASSERT_TRUE(got) << "neither a delivery nor an error came";
        auto& delivery = *got;
        if (delivery.has_value() && delivery->has_value()) {
            ADD_FAILURE() << "a body of " << (*delivery)->body.size() << " bytes was handed out";
            return;
        }
        ASSERT_FALSE(delivery.has_value()) << "the stream ended without the error";
        const std::string reason = std::string(amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA)) + ": " + c.error;
        EXPECT_EQ(delivery.error(), reason);
        EXPECT_FALSE(client.connection->alive());
        auto later = client.producer->send(small_message());
        ASSERT_FALSE(later.has_value());
        EXPECT_EQ(later.error().display(), "RabbitMQ error: " + reason);
        auto after = stream->next();
        ASSERT_TRUE(after.has_value()) << after.error();
        EXPECT_FALSE(after->has_value()) << "a delivery after the error";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        check(c);
    }
}

// Scripted brokers over TLS in a process of their own, each for one
// connection: a fork of this one must find none of their OpenSSL calls
// under way, as it finds none of the library's.
class BrokerProcess {
public:
    explicit BrokerProcess(int count) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("broker process: no pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            std::vector<std::unique_ptr<ScriptedBroker>> brokers;
            std::string uris;
            try {
                for (int i = 0; i < count; ++i) {
                    brokers.push_back(std::make_unique<ScriptedBroker>(5, "ip"));
                    uris += brokers.back()->uri() + "\n";
                }
            } catch (...) {
                ::_exit(1);
            }
            for (std::size_t at = 0; at < uris.size();) {
                const ssize_t n = ::write(fds[1], uris.data() + at, uris.size() - at);
                if (n <= 0) ::_exit(1);
                at += static_cast<std::size_t>(n);
            }
            ::close(fds[1]);
            for (;;) ::pause();  // serving until killed
        }
        ::close(fds[1]);
        std::string read;
        char buf[4096];
        for (ssize_t n; pid_ > 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) read.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        for (std::size_t at = 0, end; (end = read.find('\n', at)) != std::string::npos; at = end + 1)
            uris.push_back(read.substr(at, end - at));
        if (static_cast<int>(uris.size()) != count) {
            end();
            throw std::runtime_error("broker process: the brokers did not start");
        }
    }
    ~BrokerProcess() { end(); }
    BrokerProcess(const BrokerProcess&) = delete;
    BrokerProcess& operator=(const BrokerProcess&) = delete;

    std::vector<std::string> uris;

private:
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
};

// OpenSSL keeps process-wide locks of its own and does nothing for them at
// a fork: a child forked while another thread held one finds it held for
// good, and its own first TLS set-up waits on it. Here the parent's
// connections over TLS are busy at every fork (one sends without pause,
// others are opened, used and closed one after another), and each child
// makes its own: a broker over TLS and a connection to it that logs in and
// sends. Every child ends so within the bound; one still waiting is killed.
// Brokers are reached by address: the C library's lookup of a name keeps
// locks of its own across a fork, which is another matter.
TEST(AmqpStallTest, ChildrenForkedBesideBusyTlsConnectionsConnectOverTlsOfTheirOwn) {
    if (!testing::kForkWhileAllocating)
        GTEST_SKIP() << "the sanitizer's allocator hangs a child forked while another thread allocates";
    test::ScopedEnv env;
    env.set("SSL_CERT_FILE", testing::TlsPeer::dir() + "/ca.pem");
    constexpr int kOpened = 120;
    constexpr int kChildren = 100;
    BrokerProcess brokers(1 + kOpened);

    std::atomic<bool> stop{false};
    std::atomic<int> next{1}, opened{0}, refused{0};
    // A connection over TLS that logs in and sends; false when it could not.
    auto use = [&](const std::string& uri, const std::function<bool(Client&)>& go_on) {
        auto c = AmqpConnection::open(uri);
        if (!c) return false;
        Client client(*c);
        while (client.producer->send(small_message()))
            if (!go_on(client)) return true;
        return false;
    };
    std::thread sender([&] {
        if (!use(brokers.uris[0], [&](Client&) { return !stop.load(); })) refused.fetch_add(1);
    });
    std::vector<std::thread> openers;
    for (int i = 0; i < 4; ++i)
        openers.emplace_back([&] {
            for (int at; !stop.load() && (at = next.fetch_add(1)) <= kOpened;)
                (use(brokers.uris[static_cast<std::size_t>(at)], [](Client&) { return false; }) ? opened : refused)
                    .fetch_add(1);
        });

    const std::vector<pid_t> children = testing::fork_children(kChildren, [] {
        // Nothing of the parent's is used here, nor released at the end.
        try {
            ScriptedBroker broker(5, "ip");
            Client client(broker);
            return client.producer->send(small_message()) && wait_until([&] { return broker.messages() == 1; }, kEnds)
                       ? 0
                       : 1;
        } catch (...) {
            return 2;
        }
    });
    stop = true;
    sender.join();
    for (auto& t : openers) t.join();
    EXPECT_EQ(refused.load(), 0) << "connections of the parent that failed";
    EXPECT_GT(opened.load(), 0);

    const testing::ChildEnds ends = testing::wait_for_children(children, kEnds);
    EXPECT_EQ(ends.hung, 0) << "children still waiting after " << kEnds.count() << " s, of " << children.size();
    EXPECT_EQ(ends.failed, 0) << "children that could not connect, of " << children.size();
}

}  // namespace
}  // namespace zelk
