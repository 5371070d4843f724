#include "queue/backends/amqp_connection.hpp"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <type_traits>
#include <utility>

namespace zelk {

namespace {

// The heartbeat asked for at login. rabbitmq-c takes the smaller of this and
// the broker's suggestion, so any suggestion the broker makes below it wins.
constexpr int kHeartbeatCap = 600;
// The stall bound of a connection whose broker offers no heartbeat.
constexpr std::chrono::seconds kStallBoundWithoutHeartbeat{600};
constexpr timeval kConnectTimeout{30, 0};
// Bounds the goodbye to a broker that no longer answers.
constexpr timeval kCloseTimeout{5, 0};
// Frames read in one go before posted commands get their turn again.
constexpr int kFramesPerTurn = 256;
// How long a caller and the I/O thread spin for each other before sleeping:
// a command's round trip is a few microseconds when neither has to be woken.
constexpr auto kSpin = std::chrono::microseconds(10);

amqp_bytes_t bytes_of(std::string_view s) {
    return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string text_of(amqp_bytes_t b) {
    return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

std::string library_text(int status) { return amqp_error_string2(status); }

// "<code> <text>" for a broker's close, rabbitmq-c's description otherwise.
std::string reply_text(const amqp_rpc_reply_t& r) {
    switch (r.reply_type) {
        case AMQP_RESPONSE_NORMAL: return "no error";
        case AMQP_RESPONSE_NONE: return "missing RPC reply";
        case AMQP_RESPONSE_LIBRARY_EXCEPTION: return library_text(r.library_error);
        case AMQP_RESPONSE_SERVER_EXCEPTION: break;
    }
    if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("{} {}", m->reply_code, text_of(m->reply_text));
    }
    if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("{} {}", m->reply_code, text_of(m->reply_text));
    }
    return fmt::format("unexpected method 0x{:08x} from the broker", r.reply.id);
}

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t value) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

// Only the address is used: waking a word whose owner has already gone is
// harmless, which is what lets a waiter leave as soon as it sees the result.
void futex_wake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

inline void cpu_relax() { __builtin_ia32_pause(); }

// True unless the socket shows data from the peer within `bound`. Heartbeats
// count: a broker that still sends them is alive, whether or not it reads.
bool peer_silent_for(int fd, std::chrono::seconds bound) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
    return std::chrono::milliseconds(info.tcpi_last_data_recv) >= bound;
}

template <class Pred>
bool spin_until(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    do {
        for (int i = 0; i < 64; ++i) {
            if (pred()) return true;
            cpu_relax();
        }
    } while (std::chrono::steady_clock::now() < until);
    return pred();
}

struct ChannelRecord {
    bool open = true;
    bool reopen = false;  // the shared channel: opened again on its next use
    std::uint64_t epoch = 1;
    std::string closed_reason;
    std::map<std::string, std::shared_ptr<AmqpDeliveryStream>, std::less<>> consumers;
};

}  // namespace

// ---------------------------------------------------------------------------
// The delivery stream

AmqpResult<std::optional<AmqpDelivery>> AmqpDeliveryStream::next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !buffer_.empty() || ended_; });
    if (!buffer_.empty()) {
        AmqpDelivery d = std::move(buffer_.front());
        buffer_.pop_front();
        return d;
    }
    if (error_) {
        std::string e = std::move(*error_);
        error_.reset();
        return std::unexpected(std::move(e));
    }
    return std::nullopt;
}

void AmqpDeliveryStream::push(AmqpDelivery delivery) {
    {
        std::lock_guard lock(mu_);
        buffer_.push_back(std::move(delivery));
    }
    cv_.notify_one();
}

void AmqpDeliveryStream::end() {
    {
        std::lock_guard lock(mu_);
        ended_ = true;
    }
    cv_.notify_all();
}

void AmqpDeliveryStream::invalidate(std::optional<std::string> error) {
    std::deque<AmqpDelivery> dropped;
    {
        std::lock_guard lock(mu_);
        invalidated_.store(true, std::memory_order_release);
        dropped.swap(buffer_);
        if (!ended_) error_ = std::move(error);
        ended_ = true;
    }
    cv_.notify_all();
}

std::deque<AmqpDelivery> AmqpDeliveryStream::take_buffered() {
    std::lock_guard lock(mu_);
    return std::exchange(buffer_, {});
}

// ---------------------------------------------------------------------------
// Commands: a caller's function run on the I/O thread while the caller waits.

struct AmqpConnection::Command {
    static constexpr std::uint32_t kPending = 0, kSleeping = 1, kDone = 2;

    void (*fn)(void* ctx, Io& io);
    void* ctx;
    std::atomic<std::uint32_t> state{kPending};

    void complete() noexcept {
        if (state.exchange(kDone, std::memory_order_acq_rel) == kSleeping) futex_wake(state);
    }
    void wait() noexcept {
        if (spin_until([&] { return state.load(std::memory_order_acquire) == kDone; })) return;
        std::uint32_t expected = kPending;
        if (!state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) return;
        while (state.load(std::memory_order_acquire) != kDone) futex_wait(state, kSleeping);
    }
};

// ---------------------------------------------------------------------------
// What the I/O thread owns. Nothing here is touched by another thread once
// the thread runs.

struct AmqpConnection::Io {
    amqp_connection_state_t state = nullptr;
    AmqpConnection* owner = nullptr;
    int channel_max = 0;
    bool lost = false;
    std::string lost_reason;
    std::map<std::uint16_t, ChannelRecord> channels;

    Io() = default;
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;
    ~Io() {
        if (state) amqp_destroy_connection(state);
    }

    // The connection is gone for good: every stream ends with the reason.
    void lose(std::string reason) {
        if (lost) return;
        lost = true;
        // The failure the watchdog caused says why it acted.
        lost_reason = owner && owner->stalled_.load(std::memory_order_acquire)
                          ? fmt::format("the broker stalled: nothing came from it for {} s",
                                        owner->stall_bound_.count())
                          : std::move(reason);
        if (owner) {
            owner->lost_.store(true, std::memory_order_release);
            // A publish waiting out a block fails now, with this reason.
            { std::lock_guard lock(owner->blocked_mu_); }
            owner->blocked_cv_.notify_all();
        }
        const int fd = amqp_get_sockfd(state);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        for (auto& [number, channel] : channels) {
            channel.open = false;
            ++channel.epoch;
            channel.closed_reason = lost_reason;
            for (auto& [tag, stream] : channel.consumers) stream->invalidate(lost_reason);
            channel.consumers.clear();
        }
    }

    // The broker closed the channel: its consumers end and its delivery tags
    // are void (the broker has requeued what they named).
    void channel_closed(std::uint16_t number, const std::string& reason) {
        auto it = channels.find(number);
        if (it == channels.end()) return;
        ChannelRecord& channel = it->second;
        channel.open = false;
        ++channel.epoch;
        channel.closed_reason = reason;
        for (auto& [tag, stream] : channel.consumers) stream->invalidate(std::nullopt);
        channel.consumers.clear();
    }

    // A status of a call that only writes: any failure leaves the
    // connection in an unknown state.
    AmqpResult<void> check(int status) {
        if (status == AMQP_STATUS_OK) return {};
        lose(library_text(status));
        return std::unexpected(lost_reason);
    }

    // The text of a failed RPC, after answering the broker's close.
    std::string failure(std::uint16_t number, const amqp_rpc_reply_t& r) {
        std::string text = reply_text(r);
        if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            amqp_channel_close_ok_t ok{};
            if (check(amqp_send_method(state, number, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok))) channel_closed(number, text);
        } else if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            amqp_connection_close_ok_t ok{};
            amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            lose(text);
        } else {
            lose(text);
        }
        // Once lost, every call says why, the watchdog's reason included.
        return lost ? lost_reason : text;
    }

    AmqpResult<std::uint16_t> open_channel(bool reopen) {
        if (lost) return std::unexpected(lost_reason);
        std::uint16_t number = 1;
        for (const auto& [n, channel] : channels) {
            if (n != number) break;
            ++number;
        }
        if (number == 0 || number > channel_max) return std::unexpected("no free channel number on the connection");
        if (!amqp_channel_open(state, number)) return std::unexpected(failure(number, amqp_get_rpc_reply(state)));
        ChannelRecord& channel = channels[number];
        channel.reopen = reopen;
        return number;
    }

    void close_channel(std::uint16_t number) {
        auto it = channels.find(number);
        if (it == channels.end()) return;
        if (!lost && it->second.open) {
            auto r = amqp_channel_close(state, number, AMQP_REPLY_SUCCESS);
            if (r.reply_type != AMQP_RESPONSE_NORMAL) failure(number, r);
        }
        channels.erase(number);
    }

    // The channel, ready for a command; the shared channel is opened again
    // when the broker closed it and `reopen` allows.
    AmqpResult<ChannelRecord*> usable(std::uint16_t number, bool reopen) {
        if (lost) return std::unexpected(lost_reason);
        auto it = channels.find(number);
        if (it == channels.end()) return std::unexpected("the channel is closed");
        ChannelRecord& channel = it->second;
        if (channel.open) return &channel;
        if (!reopen || !channel.reopen) return std::unexpected(fmt::format("the channel was closed ({})", channel.closed_reason));
        if (!amqp_channel_open(state, number)) return std::unexpected(failure(number, amqp_get_rpc_reply(state)));
        channel.open = true;
        return &channel;
    }

    // A command on a channel of its own, closed after it.
    template <class T, class F>
    AmqpResult<T> on_transient_channel(F&& f) {
        auto number = open_channel(false);
        if (!number) return std::unexpected(number.error());
        AmqpResult<T> result = f(*number);
        close_channel(*number);
        return result;
    }

    AmqpResult<void> nack(std::uint16_t number, std::uint64_t tag) {
        return check(amqp_basic_nack(state, number, tag, 0, 1));
    }

    void route(std::uint16_t number, std::string_view consumer_tag, std::uint64_t tag, std::string body) {
        auto it = channels.find(number);
        if (it == channels.end() || !it->second.open) return;
        ChannelRecord& channel = it->second;
        auto c = channel.consumers.find(consumer_tag);
        if (c != channel.consumers.end()) {
            c->second->push(AmqpDelivery{tag, channel.epoch, std::move(body)});
            return;
        }
        // A consumer being released: what reaches it goes back at once.
        (void)nack(number, tag);
    }

    void handle(amqp_frame_t& frame) {
        if (frame.frame_type != AMQP_FRAME_METHOD) return;  // a stray header or body
        const std::uint16_t number = frame.channel;
        switch (frame.payload.method.id) {
            case AMQP_BASIC_DELIVER_METHOD: {
                const auto* d = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
                const std::uint64_t tag = d->delivery_tag;
                const std::string consumer_tag = text_of(d->consumer_tag);
                amqp_message_t message;
                auto r = amqp_read_message(state, number, &message, 0);
                if (r.reply_type != AMQP_RESPONSE_NORMAL) {
                    failure(number, r);
                    return;
                }
                std::string body(static_cast<const char*>(message.body.bytes), message.body.len);
                amqp_destroy_message(&message);
                route(number, consumer_tag, tag, std::move(body));
                return;
            }
            case AMQP_BASIC_CANCEL_METHOD: {  // the broker cancelled a consumer
                const auto* m = static_cast<const amqp_basic_cancel_t*>(frame.payload.method.decoded);
                const std::string consumer_tag = text_of(m->consumer_tag);
                const bool nowait = m->nowait;
                if (auto it = channels.find(number); it != channels.end()) {
                    if (auto c = it->second.consumers.find(consumer_tag); c != it->second.consumers.end()) {
                        c->second->end();
                        it->second.consumers.erase(c);
                    }
                }
                if (!nowait) {
                    amqp_basic_cancel_ok_t ok{bytes_of(consumer_tag)};
                    (void)check(amqp_send_method(state, number, AMQP_BASIC_CANCEL_OK_METHOD, &ok));
                }
                return;
            }
            case AMQP_CHANNEL_CLOSE_METHOD: {
                const auto* m = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
                const std::string reason = fmt::format("{} {}", m->reply_code, text_of(m->reply_text));
                amqp_channel_close_ok_t ok{};
                if (check(amqp_send_method(state, number, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)))
                    channel_closed(number, reason);
                return;
            }
            case AMQP_CONNECTION_CLOSE_METHOD: {
                const auto* m = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
                std::string reason = fmt::format("{} {}", m->reply_code, text_of(m->reply_text));
                amqp_connection_close_ok_t ok{};
                amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
                lose(std::move(reason));
                return;
            }
            case AMQP_CONNECTION_BLOCKED_METHOD: {  // a resource alarm on the broker
                const auto* m = static_cast<const amqp_connection_blocked_t*>(frame.payload.method.decoded);
                if (owner) owner->set_blocked(text_of(m->reason));
                return;
            }
            case AMQP_CONNECTION_UNBLOCKED_METHOD:
                if (owner) owner->set_blocked(std::nullopt);
                return;
            default: return;  // nothing else needs an answer here
        }
    }

    // Reads what has arrived, at most a turn's worth. True when frames may
    // be left, so the thread must not sleep yet.
    bool pump() {
        if (lost) return false;
        for (int i = 0; i < kFramesPerTurn; ++i) {
            amqp_frame_t frame;
            // Not zero: with a zero timeout rabbitmq-c would never notice
            // that the broker's heartbeats stopped.
            timeval tv{0, 1};
            const int status = amqp_simple_wait_frame_noblock(state, &frame, &tv);
            if (status == AMQP_STATUS_TIMEOUT) return false;
            if (status != AMQP_STATUS_OK) {
                lose(library_text(status));
                return false;
            }
            handle(frame);
            if (lost) return false;
            amqp_maybe_release_buffers(state);
        }
        return true;
    }
};

// ---------------------------------------------------------------------------
// The connection

AmqpConnection::AmqpConnection() = default;

AmqpResult<std::shared_ptr<AmqpConnection>> AmqpConnection::open(std::string_view uri) {
    if (uri.find('\0') != std::string_view::npos) return std::unexpected(library_text(AMQP_STATUS_BAD_URL));
    std::string buffer(uri);
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (const int st = amqp_parse_url(buffer.data(), &info); st != AMQP_STATUS_OK)
        return std::unexpected(library_text(st));

    auto io = std::make_unique<Io>();
    io->state = amqp_new_connection();
    if (!io->state) return std::unexpected(library_text(AMQP_STATUS_NO_MEMORY));
    amqp_socket_t* socket = info.ssl ? amqp_ssl_socket_new(io->state) : amqp_tcp_socket_new(io->state);
    if (!socket) return std::unexpected(library_text(AMQP_STATUS_SOCKET_ERROR));
    if (info.ssl) {
        // rabbitmq-c loads no trust store of its own: give it the system's,
        // where OpenSSL would look (SSL_CERT_FILE first).
        amqp_ssl_socket_set_verify_peer(socket, 1);
        amqp_ssl_socket_set_verify_hostname(socket, 1);
        const char* named = std::getenv(X509_get_default_cert_file_env());
        const char* file = named && *named ? named : X509_get_default_cert_file();
        if (const int st = amqp_ssl_socket_set_cacert(socket, file); st != AMQP_STATUS_OK)
            return std::unexpected(fmt::format("cannot load the trust store: {}", library_text(st)));
    }
    timeval connect_timeout = kConnectTimeout;
    if (const int st = amqp_socket_open_noblock(socket, info.host, info.port, &connect_timeout); st != AMQP_STATUS_OK)
        return std::unexpected(library_text(st));

    // consumer_cancel_notify: a queue deleted under its consumers cancels
    // them instead of leaving them waiting for ever. connection.blocked: a
    // broker under a resource alarm says so, and publishes wait rather than
    // hang in a write the broker does not read.
    amqp_table_entry_t capabilities[3];
    const char* capability_names[] = {"consumer_cancel_notify", "authentication_failure_close", "connection.blocked"};
    for (int i = 0; i < 3; ++i) {
        capabilities[i].key = amqp_cstring_bytes(capability_names[i]);
        capabilities[i].value.kind = AMQP_FIELD_KIND_BOOLEAN;
        capabilities[i].value.value.boolean = 1;
    }
    amqp_table_entry_t property;
    property.key = amqp_cstring_bytes("capabilities");
    property.value.kind = AMQP_FIELD_KIND_TABLE;
    property.value.value.table = amqp_table_t{3, capabilities};
    amqp_table_t properties{1, &property};
    auto login = amqp_login_with_properties(io->state, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatCap,
                                            &properties, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
        std::string text = reply_text(login);
        if (login.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && login.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            amqp_connection_close_ok_t ok{};
            amqp_send_method(io->state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        }
        return std::unexpected(std::move(text));
    }
    io->channel_max = amqp_get_channel_max(io->state);
    if (io->channel_max <= 0) io->channel_max = 65535;

    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        amqp_connection_close(io->state, AMQP_REPLY_SUCCESS);
        return std::unexpected(fmt::format("cannot create the wake-up descriptor (errno {})", errno));
    }
    std::shared_ptr<AmqpConnection> connection(new AmqpConnection());
    connection->wake_fd_ = wake;
    connection->socket_fd_ = amqp_get_sockfd(io->state);
    const int heartbeat = amqp_get_heartbeat(io->state);
    connection->stall_bound_ = heartbeat > 0 ? std::chrono::seconds(heartbeat) : kStallBoundWithoutHeartbeat;
    io->owner = connection.get();
    connection->io_ = std::move(io);
    connection->thread_ = std::thread([c = connection.get()] { c->run_io(); });
    connection->watchdog_ = std::thread([c = connection.get()] { c->watch(); });
    return connection;
}

AmqpConnection::~AmqpConnection() {
    stopping_.store(true, std::memory_order_release);
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
        // The goodbye to a broker that stopped reading ends by the watchdog.
        thread_.join();
    }
    if (watchdog_.joinable()) {
        {
            std::lock_guard lock(watch_mu_);
            watch_stop_ = true;
        }
        watch_cv_.notify_all();
        watchdog_.join();
    }
    io_.reset();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void AmqpConnection::post(Command* command) {
    {
        std::lock_guard lock(mu_);
        pending_.push_back(command);
        work_.store(true);
    }
    if (sleeping_.exchange(false)) {
        const std::uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
    }
}

template <class F>
auto AmqpConnection::call(F&& f) {
    using R = std::invoke_result_t<F&, Io&>;
    std::optional<R> result;
    auto thunk = [&](Io& io) { result.emplace(f(io)); };
    Command command{[](void* ctx, Io& io) { (*static_cast<decltype(thunk)*>(ctx))(io); }, &thunk};
    post(&command);
    command.wait();
    return std::move(*result);
}

void AmqpConnection::run_io() {
    Io& io = *io_;
    std::vector<Command*> batch;
    auto has_pending = [&] { return work_.load(); };
    // Only this thread writes the mark.
    auto step_done = [&] { io_mark_.store(io_mark_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); };
    for (;;) {
        step_done();
        {
            std::lock_guard lock(mu_);
            batch.swap(pending_);
            work_.store(false, std::memory_order_relaxed);
        }
        for (Command* c : batch) {
            c->fn(c->ctx, io);
            c->complete();
            step_done();
        }
        const bool served = !batch.empty();
        batch.clear();
        if (io.pump()) continue;
        if (stopping_.load(std::memory_order_acquire)) break;
        // A caller that just got an answer often posts again at once.
        if (served && spin_until([&] { return has_pending(); })) continue;

        sleeping_.store(true);
        if (has_pending()) {
            sleeping_.store(false);
            continue;
        }
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {io.lost ? -1 : amqp_get_sockfd(io.state), POLLIN, 0}};
        const int heartbeat = io.lost ? 0 : amqp_get_heartbeat(io.state);
        // Woken at least twice per heartbeat period so ours go out in time.
        in_poll_.store(true, std::memory_order_relaxed);
        ::poll(fds, 2, heartbeat > 0 ? heartbeat * 500 : -1);
        in_poll_.store(false, std::memory_order_relaxed);
        sleeping_.store(false);
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            (void)::read(wake_fd_, &count, sizeof count);
        }
    }
    if (!io.lost) {
        timeval close_timeout = kCloseTimeout;
        amqp_set_rpc_timeout(io.state, &close_timeout);
        amqp_connection_close(io.state, AMQP_REPLY_SUCCESS);
    }
}

// Gives up the connection when the I/O thread has hung in one step for the
// stall bound and the broker sent nothing meanwhile. The shutdown makes the
// hung write or read fail at once; the thread then loses the connection as
// for any other failure, and every call queued behind fails at once too.
void AmqpConnection::watch() {
    using steady = std::chrono::steady_clock;
    const auto period = std::clamp<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(stall_bound_) / 10, std::chrono::milliseconds(100),
        std::chrono::seconds(5));
    std::uint64_t mark = io_mark_.load(std::memory_order_relaxed);
    auto since = steady::now();
    std::unique_lock lock(watch_mu_);
    while (!watch_cv_.wait_for(lock, period, [&] { return watch_stop_; })) {
        const auto now = steady::now();
        const std::uint64_t m = io_mark_.load(std::memory_order_relaxed);
        if (m != mark || in_poll_.load(std::memory_order_relaxed) || lost_.load(std::memory_order_acquire) ||
            stalled_.load(std::memory_order_relaxed)) {
            mark = m;
            since = now;
            continue;
        }
        if (now - since < stall_bound_ || !peer_silent_for(socket_fd_, stall_bound_)) continue;
        stalled_.store(true, std::memory_order_release);
        ::shutdown(socket_fd_, SHUT_RDWR);
    }
}

void AmqpConnection::set_blocked(std::optional<std::string> reason) {
    {
        std::lock_guard lock(blocked_mu_);
        blocked_.store(reason.has_value(), std::memory_order_release);
        blocked_reason_ = std::move(reason).value_or(std::string());
    }
    blocked_cv_.notify_all();
}

AmqpResult<void> AmqpConnection::wait_unblocked(std::optional<std::chrono::steady_clock::time_point>& deadline) {
    if (!blocked_.load(std::memory_order_acquire)) return {};
    if (!deadline) deadline = std::chrono::steady_clock::now() + stall_bound_;
    std::unique_lock lock(blocked_mu_);
    auto free = [&] { return !blocked_.load(std::memory_order_acquire) || lost_.load(std::memory_order_acquire); };
    if (blocked_cv_.wait_until(lock, *deadline, free)) return {};
    return std::unexpected(fmt::format("connection blocked by the broker: {}", blocked_reason_));
}

AmqpResult<AmqpQueueCounts> AmqpConnection::inspect_queue(std::string_view queue) {
    return call([&](Io& io) {
        return io.on_transient_channel<AmqpQueueCounts>([&](std::uint16_t number) -> AmqpResult<AmqpQueueCounts> {
            auto* ok = amqp_queue_declare(io.state, number, bytes_of(queue), 1, 0, 0, 0, amqp_empty_table);
            if (!ok) return std::unexpected(io.failure(number, amqp_get_rpc_reply(io.state)));
            return AmqpQueueCounts{ok->message_count, ok->consumer_count};
        });
    });
}

AmqpResult<void> AmqpConnection::purge_queue(std::string_view queue) {
    return call([&](Io& io) {
        return io.on_transient_channel<void>([&](std::uint16_t number) -> AmqpResult<void> {
            if (!amqp_queue_purge(io.state, number, bytes_of(queue)))
                return std::unexpected(io.failure(number, amqp_get_rpc_reply(io.state)));
            return {};
        });
    });
}

AmqpResult<void> AmqpConnection::delete_queue(std::string_view queue) {
    return call([&](Io& io) {
        return io.on_transient_channel<void>([&](std::uint16_t number) -> AmqpResult<void> {
            if (!amqp_queue_delete(io.state, number, bytes_of(queue), 0, 0))
                return std::unexpected(io.failure(number, amqp_get_rpc_reply(io.state)));
            return {};
        });
    });
}

// ---------------------------------------------------------------------------
// The channel

AmqpResult<std::shared_ptr<AmqpChannel>> AmqpChannel::open(std::shared_ptr<AmqpConnection> connection) {
    auto number = connection->call([](AmqpConnection::Io& io) { return io.open_channel(true); });
    if (!number) return std::unexpected(number.error());
    return std::shared_ptr<AmqpChannel>(new AmqpChannel(std::move(connection), *number));
}

AmqpChannel::~AmqpChannel() {
    connection_->call([&](AmqpConnection::Io& io) {
        io.close_channel(number_);
        return true;
    });
}

AmqpResult<AmqpQueueCounts> AmqpChannel::declare_durable_queue(std::string_view queue) {
    return connection_->call([&](AmqpConnection::Io& io) -> AmqpResult<AmqpQueueCounts> {
        auto channel = io.usable(number_, true);
        if (!channel) return std::unexpected(channel.error());
        auto* ok = amqp_queue_declare(io.state, number_, bytes_of(queue), 0, 1, 0, 0, amqp_empty_table);
        if (!ok) return std::unexpected(io.failure(number_, amqp_get_rpc_reply(io.state)));
        return AmqpQueueCounts{ok->message_count, ok->consumer_count};
    });
}

AmqpResult<void> AmqpChannel::publish(std::string_view routing_key, std::string_view body) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
        // Waited out here, off the I/O thread, so acknowledgements and
        // deliveries go on meanwhile.
        if (auto unblocked = connection_->wait_unblocked(deadline); !unblocked) return unblocked;
        bool blocked = false;
        auto published = connection_->call([&](AmqpConnection::Io& io) -> AmqpResult<void> {
            auto channel = io.usable(number_, true);
            if (!channel) return std::unexpected(channel.error());
            // Blocked since the check above: nothing is written. (The I/O
            // thread, running this, is the one that sets the mark.)
            if (connection_->blocked()) {
                blocked = true;
                return {};
            }
            amqp_basic_properties_t properties;
            properties._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
            properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
            return io.check(amqp_basic_publish(io.state, number_, amqp_empty_bytes, bytes_of(routing_key), 0, 0,
                                               &properties, bytes_of(body)));
        });
        if (!blocked) return published;
    }
}

AmqpResult<std::string> AmqpChannel::consume(std::string_view queue, std::string_view tag,
                                             std::shared_ptr<AmqpDeliveryStream> stream) {
    return connection_->call([&](AmqpConnection::Io& io) -> AmqpResult<std::string> {
        auto channel = io.usable(number_, true);
        if (!channel) return std::unexpected(channel.error());
        auto* ok = amqp_basic_consume(io.state, number_, bytes_of(queue), bytes_of(tag), 0, 0, 0, amqp_empty_table);
        if (!ok) return std::unexpected(io.failure(number_, amqp_get_rpc_reply(io.state)));
        std::string in_use = text_of(ok->consumer_tag);
        (*channel)->consumers[in_use] = std::move(stream);
        return in_use;
    });
}

namespace {

// The channel as it was when the delivery was made, or why not.
AmqpResult<void> same_life(AmqpConnection::Io& io, std::uint16_t number, const AmqpDelivery& delivery) {
    auto channel = io.usable(number, false);
    if (!channel) return std::unexpected(channel.error());
    if ((*channel)->epoch != delivery.epoch)
        return std::unexpected(fmt::format("the channel was closed ({})", (*channel)->closed_reason));
    return {};
}

}  // namespace

AmqpResult<void> AmqpChannel::ack(const AmqpDelivery& delivery) {
    return connection_->call([&](AmqpConnection::Io& io) -> AmqpResult<void> {
        if (auto ok = same_life(io, number_, delivery); !ok) return ok;
        return io.check(amqp_basic_ack(io.state, number_, delivery.tag, 0));
    });
}

AmqpResult<void> AmqpChannel::nack(const AmqpDelivery& delivery) {
    return connection_->call([&](AmqpConnection::Io& io) -> AmqpResult<void> {
        if (auto ok = same_life(io, number_, delivery); !ok) return ok;
        return io.nack(number_, delivery.tag);
    });
}

void AmqpChannel::release_consumer(const std::string& tag, const std::shared_ptr<AmqpDeliveryStream>& stream,
                                   const std::vector<AmqpDelivery>& held) {
    connection_->call([&](AmqpConnection::Io& io) {
        auto channel = io.usable(number_, false);
        if (!channel) return false;  // closed or lost: the broker has requeued everything
        if ((*channel)->consumers.contains(tag)) {
            if (!amqp_basic_cancel(io.state, number_, bytes_of(tag))) {
                io.failure(number_, amqp_get_rpc_reply(io.state));
                return false;
            }
            // Looked up again: nothing erases records during an RPC, but
            // the pointer is not relied on across one.
            if (auto it = io.channels.find(number_); it != io.channels.end()) it->second.consumers.erase(tag);
        }
        // What arrives later for the tag is refused by route().
        const std::uint64_t epoch = (*channel)->epoch;
        // False once the channel or the connection is gone: the broker has
        // then requeued everything itself.
        auto give_back = [&](const AmqpDelivery& d) {
            if (d.epoch != epoch) return true;  // a tag of an earlier life: void
            return !io.lost && (*channel)->open && io.nack(number_, d.tag).has_value();
        };
        for (const AmqpDelivery& d : stream->take_buffered())
            if (!give_back(d)) return false;
        for (const AmqpDelivery& d : held)
            if (!give_back(d)) return false;
        return true;
    });
}

}  // namespace zelk
