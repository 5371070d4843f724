#include "ws/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/clock.hpp"
#include "core/diagnostics.hpp"
#include "core/socket_address.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "net/listener.hpp"
#include "net/owned_runtime.hpp"
#include "ws/ws_error.hpp"

namespace zelk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "zelk::ws::server";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using Strand = asio::strand<asio::io_context::executor_type>;

// The TCP layer under a session's WebSocket stream. The stream tears its
// transport down once a closing handshake is over and when it fails the
// connection, and the stock teardown then reads until the peer's FIN before
// the stream's read completes: a peer that keeps its socket open would keep
// the session registered, and the error that ended it unreported, for as
// long as it liked. This teardown only sends our FIN; the connection then
// waits for the peer's within the closing bound itself (`linger`).
class TcpLayer : public beast::tcp_stream {
public:
    using beast::tcp_stream::tcp_stream;

    template <class Handler>
    friend void async_teardown(beast::role_type, TcpLayer& layer, Handler&& handler) {
        // A peer gone already is no failure of the teardown: the stream
        // reports what made it end the connection either way.
        beast::error_code ignored;
        layer.socket().shutdown(tcp::socket::shutdown_send, ignored);
        asio::post(layer.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
    }
};
using WsStream = websocket::stream<TcpLayer>;

// How long to wait after a failed accept: EMFILE and the like would
// otherwise spin the loop and flood the log.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// How long `start` waits for loops told to stop to let go of their address.
constexpr auto kListenerCloseWait = std::chrono::seconds(5);

std::uint64_t unix_seconds_now() {
    auto ms = clock::unix_millis();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

void bump(std::atomic<std::uint64_t>& c, std::uint64_t by = 1) { c.fetch_add(by, std::memory_order_relaxed); }

std::string endpoint_text(const tcp::endpoint& ep) { return SocketAddress::from_sockaddr(ep.data()).to_string(); }

struct Counters {
    std::atomic<std::uint64_t> total_connections{0};
    std::atomic<std::uint64_t> active_connections{0};
    std::atomic<std::uint64_t> total_messages_sent{0};
    std::atomic<std::uint64_t> total_messages_received{0};
    std::atomic<std::uint64_t> total_bytes_sent{0};
    std::atomic<std::uint64_t> total_bytes_received{0};
    std::atomic<std::uint64_t> connection_errors{0};
    std::atomic<std::uint64_t> message_errors{0};

    void connection_ended() {
        std::uint64_t v = active_connections.load(std::memory_order_relaxed);
        while (v > 0 && !active_connections.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
        }
    }
};

// One listening socket with its accept loop and heartbeat ticker, both on
// the listener's strand.
struct Listener {
    explicit Listener(asio::io_context& ctx)
        : strand(asio::make_strand(ctx)), acceptor(strand), tick(strand), pause(strand) {}

    Strand strand;
    tcp::acceptor acceptor;
    asio::steady_timer tick;
    asio::steady_timer pause;
    bool stopping = false;  // strand only
    int live_parts = 2;     // strand only: the accept loop and the ticker
    std::atomic<bool> signaled{false};
    std::atomic<bool> ended{false};

    // On the strand: no more accepts, no more ticks, the address is free.
    void shut() {
        stopping = true;
        net::close_acceptor(acceptor);
        tick.cancel();
        pause.cancel();
    }
};

// The connection of one session, with the state both of its sides share;
// touched only on its strand but for `write_started_ms`.
struct Connection : ZELKWSSession::Link, std::enable_shared_from_this<Connection> {
    Connection(Strand strand, tcp::socket socket)
        : strand(strand), ws(std::move(socket)), room(strand), watchdog(strand) {}

    void abort() noexcept override {
        if (auto self = weak_from_this().lock()) {
            asio::post(strand, [self] { self->close_socket(); });
        }
    }

    bool write_stalled(std::chrono::milliseconds limit) const noexcept override {
        std::int64_t started = write_started_ms.load(std::memory_order_relaxed);
        return started != 0 && steady_ms() - started > limit.count();
    }

    void close_socket() {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
        room.cancel();
        watchdog.cancel();
    }

    // Starts our closing handshake with `reason`; the socket is closed once
    // the handshake is over and the peer has sent its FIN, or at `limit`.
    void close_with(const websocket::close_reason& reason, std::chrono::milliseconds limit) {
        closing = true;
        arm_closing_bound(limit);
        ws.async_close(reason, [self = shared_from_this(), limit](beast::error_code) { self->linger(limit); });
    }

    // After the WebSocket layer is done with the connection and our FIN has
    // gone: drops what the peer still sends until its FIN, within `limit`
    // (counted from the start of our closing handshake, if there was one),
    // then closes the socket. Closing with unread data would reset the
    // connection, and the peer could lose our close frame with it.
    //
    // Waits for readiness, then reads without blocking: after a read that
    // emptied the socket, Asio starts the next read only on a new readiness
    // event, and an end the WebSocket layer has read already brings none.
    void linger(std::chrono::milliseconds limit) {
        arm_closing_bound(limit);
        auto& socket = beast::get_lowest_layer(ws).socket();
        if (!socket.is_open()) return;
        socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), limit](beast::error_code ec) {
            auto& socket = beast::get_lowest_layer(self->ws).socket();
            if (!ec) {
                socket.non_blocking(true, ec);
                if (!ec) socket.read_some(asio::buffer(self->drained), ec);
                if (!ec || ec == asio::error::would_block) return self->linger(limit);
            }
            self->close_socket();
        });
    }

    void arm_closing_bound(std::chrono::milliseconds limit) {
        if (closing_bound_armed) return;
        closing_bound_armed = true;
        watchdog.expires_after(limit);
        watchdog.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto c = weak.lock()) c->close_socket();
        });
    }

    static std::int64_t steady_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    Strand strand;
    WsStream ws;
    asio::steady_timer room;      // the queue has room again
    asio::steady_timer watchdog;  // bounds the closing handshake
    ws::OutgoingMessage current;  // the message being written
    std::atomic<std::int64_t> write_started_ms{0};  // 0: no write under way
    bool writing = false;
    bool in_reply = false;  // the reading side queues a reply and writes itself
    bool ended = false;
    bool closing = false;  // our close handshake is under way
    bool closing_bound_armed = false;
    std::array<char, 512> drained;  // what the peer sends after the end
};

}  // namespace

struct ZELKWSServer::State : std::enable_shared_from_this<ZELKWSServer::State> {
    ZELKWSServerConfig config;
    std::shared_ptr<ZELKWSSessionHandler> handler;
    std::shared_ptr<ZELKWSSessionManager> manager = std::make_shared<ZELKWSSessionManager>(kRegistryCapacity);
    Counters stats;
    std::atomic<bool> running{false};
    std::atomic<std::uint16_t> bound_port{0};
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};

    std::mutex m;  // runtime, halted, listeners, latest
    std::condition_variable listeners_cv;
    std::unique_ptr<net::OwnedRuntime> runtime;
    // Set by a halt for good: no runtime is made after it.
    bool halted = false;
    // The runtime a halt stopped: its context stays until the server goes,
    // since calls still running on other threads may post to it.
    std::vector<std::unique_ptr<net::OwnedRuntime>> halted_runtimes;
    std::vector<std::shared_ptr<Listener>> listeners;  // not yet ended
    std::shared_ptr<Listener> latest;                  // the shutdown channel's sending end

    Result<void> ensure_runtime() {
        if (halted) return std::unexpected(WSError::server("Server halted: the process is exiting").to_error());
        if (runtime) return {};
        auto r = net::OwnedRuntime::create(net::OwnedRuntime::hardware_threads(2));
        if (!r) return std::unexpected(r.error());
        runtime = std::move(*r);
        return {};
    }

    void listener_part_done(const std::shared_ptr<Listener>& l) {
        if (--l->live_parts > 0) return;
        l->shut();
        diag::write(diag::Level::Info, kTarget, "WebSocket server stopped");
        {
            std::lock_guard lock(m);
            l->ended = true;
            std::erase(listeners, l);
        }
        listeners_cv.notify_all();
    }

    // A transport error ends the session it occurred on (the caller ends it).
    void report_error(ZELKWSSession& s, const beast::error_code& ec) {
        diag::log(diag::Level::Error, kTarget, "WebSocket error for session {}: {}", s.session_id(), ec.message());
        bump(stats.message_errors);
        if (handler) handler->on_error(s.session_id(), ec.message());
    }

    void end_session(Connection& c, ZELKWSSession& s) {
        if (c.ended) return;
        c.ended = true;
        manager->remove_session(s.session_id());
        stats.connection_ended();
        if (handler) (void)handler->on_disconnect(s.session_id());
        s.queue().close();
        c.room.cancel();
    }

    void sweep() {
        std::uint64_t now = unix_seconds_now();
        auto write_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::seconds(config.heartbeat_timeout));
        for (auto& s : manager->snapshot()) {
            // A peer that stopped reading holds a write that goes nowhere.
            if (s->write_stalled(write_limit)) {
                s->abort();
                continue;
            }
            std::uint64_t last = s->last_heartbeat();
            // A heartbeat in the future (the wall clock stepped back) is fresh.
            std::uint64_t age = last > now ? 0 : now - last;
            if (age > config.heartbeat_timeout) {
                s->close_now();
            } else {
                // Live but silent peers answer with a pong, which counts.
                ws::OutgoingMessage ping{ws::OutgoingMessage::Kind::Ping, {}};
                (void)s->queue().try_push(ping);
            }
        }
    }

    asio::awaitable<void> accept_loop(std::shared_ptr<Listener> l);
    asio::awaitable<void> tick_loop(std::shared_ptr<Listener> l);
    asio::awaitable<void> run_connection(Strand strand, tcp::socket socket);
    asio::awaitable<void> read_loop(std::shared_ptr<Connection> c, std::shared_ptr<ZELKWSSession> s);
    void kick(const std::shared_ptr<Connection>& c, const std::shared_ptr<ZELKWSSession>& s);
    asio::awaitable<bool> queue_reply(Connection& c, ZELKWSSession& s, ws::OutgoingMessage m);
};

asio::awaitable<void> ZELKWSServer::State::accept_loop(std::shared_ptr<Listener> l) {
    auto self = shared_from_this();
    auto io = l->strand.get_inner_executor();
    for (;;) {
        auto strand = asio::make_strand(io);
        auto [ec, socket] = co_await l->acceptor.async_accept(strand, kAwait);
        if (l->stopping) break;
        if (ec) {
            diag::log(diag::Level::Error, kTarget, "Failed to accept connection: {}", ec.message());
            bump(stats.connection_errors);
            l->pause.expires_after(kAcceptPause);
            co_await l->pause.async_wait(kAwait);
            if (l->stopping) break;
            continue;
        }
        asio::co_spawn(strand, run_connection(strand, tcp::socket(std::move(socket))), asio::detached);
    }
    listener_part_done(l);
}

asio::awaitable<void> ZELKWSServer::State::tick_loop(std::shared_ptr<Listener> l) {
    auto self = shared_from_this();
    auto interval = std::chrono::seconds(config.heartbeat_interval);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += interval;
        l->tick.expires_at(next);
        co_await l->tick.async_wait(kAwait);
        if (l->stopping) break;
        if (!running.load()) {
            l->shut();
            break;
        }
        sweep();
    }
    listener_part_done(l);
}

asio::awaitable<void> ZELKWSServer::State::run_connection(Strand strand, tcp::socket socket) {
    auto self = shared_from_this();
    std::string id = uuid_v4();
    beast::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    std::string remote = ec ? std::string("unknown") : endpoint_text(peer);
    diag::log(diag::Level::Info, kTarget, "New WebSocket connection: {} (session: {})", remote, id);
    // A peer that vanished without closing shows up as a transport error.
    socket.set_option(tcp::socket::keep_alive(true), ec);

    auto conn = std::make_shared<Connection>(strand, std::move(socket));
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = handshake_timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    conn->ws.set_option(limits);

    auto [aec] = co_await conn->ws.async_accept(kAwait);
    if (aec) {
        diag::log(diag::Level::Error, kTarget, "WebSocket upgrade failed: {}", aec.message());
        bump(stats.connection_errors);
        co_return;
    }

    auto queue = std::make_shared<ws::OutgoingQueue>();
    auto session = std::make_shared<ZELKWSSession>(id, queue, conn, remote);

    // Whatever is queued gets written on the connection's strand; the
    // reading side's own replies start the write directly. Joined before the
    // session can be found (registered, announced to on_connect): anything
    // queued for it from then on is written at once.
    std::weak_ptr<Connection> weak = conn;
    std::weak_ptr<ZELKWSSession> weak_session = session;
    std::weak_ptr<State> weak_state = self;
    queue->set_waker([weak, weak_session, weak_state] {
        auto c = weak.lock();
        if (!c) return;
        if (c->strand.running_in_this_thread() && c->in_reply) return;
        asio::post(c->strand, [c, weak_session, weak_state] {
            auto st = weak_state.lock();
            auto s = weak_session.lock();
            if (st && s) st->kick(c, s);
        });
    });
    // Pings and pongs count as heartbeats; a ping's payload also comes back
    // as a binary message (tried once: this runs inside a read).
    ZELKWSSession* raw = session.get();
    conn->ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
        raw->set_last_heartbeat(unix_seconds_now());
        if (kind == websocket::frame_type::ping) {
            ws::OutgoingMessage m{ws::OutgoingMessage::Kind::Binary, std::string(payload)};
            std::size_t n = m.data.size();
            if (raw->queue().try_push(m) == ws::OutgoingQueue::Push::Queued) raw->record_sent(n);
        }
    });

    if (!manager->add_session(session)) {
        diag::log(diag::Level::Trace, kTarget, "Failed to add session: {}", id);
        co_return;
    }
    bump(stats.total_connections);
    bump(stats.active_connections);
    if (handler) handler->on_connect(id);

    co_await read_loop(conn, session);
}

asio::awaitable<bool> ZELKWSServer::State::queue_reply(Connection& c, ZELKWSSession& s, ws::OutgoingMessage m) {
    std::size_t n = m.data.size();
    for (;;) {
        if (c.ended) co_return false;
        c.in_reply = true;
        auto pushed = s.queue().try_push(m);
        c.in_reply = false;
        switch (pushed) {
            case ws::OutgoingQueue::Push::Queued:
                s.record_sent(n);
                co_return true;
            case ws::OutgoingQueue::Push::Closed:
                co_return false;
            case ws::OutgoingQueue::Push::Full:
                break;
        }
        // Wait for room without holding the thread: the same strand drains.
        auto weak = c.weak_from_this();
        bool waiting = s.queue().when_room([weak] {
            if (auto cc = weak.lock()) asio::post(cc->strand, [cc] { cc->room.cancel(); });
        });
        if (waiting) {
            c.room.expires_at(asio::steady_timer::time_point::max());
            co_await c.room.async_wait(kAwait);
        }
    }
}

asio::awaitable<void> ZELKWSServer::State::read_loop(std::shared_ptr<Connection> c,
                                                     std::shared_ptr<ZELKWSSession> s) {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await c->ws.async_read(buffer, kAwait);
        if (ec) {
            if (c->ended || c->closing) co_return;  // the other side ends it
            // A close from the peer, or the layer failing the connection:
            // either way its close frame and our FIN have gone out.
            if (ec != websocket::error::closed) report_error(*s, ec);
            end_session(*c, *s);
            c->linger(handshake_timeout);
            co_return;
        }
        s->set_last_heartbeat(unix_seconds_now());
        bool text = c->ws.got_text();
        auto bytes = buffer.cdata();
        std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        // The layer checks a text message frame by frame and lets one through
        // whose empty last frame leaves it inside a character; it fails the
        // connection the way the layer does for the other cases.
        if (text && !text::is_utf8(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()))) {
            c->close_with(websocket::close_code::bad_payload, handshake_timeout);
            report_error(*s, websocket::error::bad_frame_payload);
            end_session(*c, *s);
            co_return;
        }
        bump(stats.total_messages_received);
        bump(stats.total_bytes_received, data.size());

        bool ok = true;
        if (handler) {
            auto reply = handler->on_message(s->session_id(), data);
            if (reply && *reply) {
                std::size_t len = (*reply)->size();
                ws::OutgoingMessage m{ws::OutgoingMessage::Kind::Binary,
                                      std::string((*reply)->begin(), (*reply)->end())};
                ok = co_await queue_reply(*c, *s, std::move(m));
                if (ok && !text) {
                    bump(stats.total_messages_sent);
                    bump(stats.total_bytes_sent, len);
                }
            }
        } else if (!text) {
            ws::OutgoingMessage m{ws::OutgoingMessage::Kind::Binary, std::string(data.begin(), data.end())};
            ok = co_await queue_reply(*c, *s, std::move(m));
            if (ok) {
                bump(stats.total_messages_sent);
                bump(stats.total_bytes_sent, data.size());
            }
        }
        buffer.consume(buffer.size());
        // Written only now, so the counters lead what the peer sees.
        kick(c, s);
        if (!ok) {
            end_session(*c, *s);
            c->close_socket();
            co_return;
        }
    }
}

void ZELKWSServer::State::kick(const std::shared_ptr<Connection>& c, const std::shared_ptr<ZELKWSSession>& s) {
    if (c->writing || c->ended) return;
    auto item = s->queue().try_pop();
    if (!item) return;
    c->writing = true;
    auto self = shared_from_this();
    if (item->kind == ws::OutgoingMessage::Kind::Close) {
        // The session ends with its close message; the closing handshake
        // that follows is bounded by the handshake limit.
        end_session(*c, *s);
        c->close_with(websocket::close_reason{}, handshake_timeout);
        return;
    }
    c->current = std::move(*item);
    c->write_started_ms.store(Connection::steady_ms(), std::memory_order_relaxed);
    auto done = [self, c, s](beast::error_code ec, std::size_t = 0) {
        c->writing = false;
        c->write_started_ms.store(0, std::memory_order_relaxed);
        if (ec) {
            // A failed write ends the session, unless the session has ended
            // already: then whatever ended it looks after the socket.
            if (c->ended) return;
            self->end_session(*c, *s);
            c->close_socket();
            return;
        }
        self->kick(c, s);
    };
    switch (c->current.kind) {
        case ws::OutgoingMessage::Kind::Text:
        case ws::OutgoingMessage::Kind::Binary:
            c->ws.text(c->current.kind == ws::OutgoingMessage::Kind::Text);
            c->ws.async_write(asio::buffer(c->current.data), std::move(done));
            break;
        case ws::OutgoingMessage::Kind::Ping:
        case ws::OutgoingMessage::Kind::Pong: {
            websocket::ping_data p(c->current.data.substr(0, websocket::ping_data::static_capacity));
            auto control = [done = std::move(done)](beast::error_code ec) mutable { done(ec); };
            if (c->current.kind == ws::OutgoingMessage::Kind::Ping) {
                c->ws.async_ping(p, std::move(control));
            } else {
                c->ws.async_pong(p, std::move(control));
            }
            break;
        }
        case ws::OutgoingMessage::Kind::Close:
            break;
    }
}

ZELKWSServer::ZELKWSServer(ZELKWSServerConfig config, std::shared_ptr<ZELKWSSessionHandler> handler)
    : state_(std::make_shared<State>()) {
    state_->config = std::move(config);
    state_->handler = std::move(handler);
}

ZELKWSServer::~ZELKWSServer() {
    halt();
    // Sessions hold their connections: they went in the halt, while the
    // contexts that own the sockets still existed.
    std::vector<std::unique_ptr<net::OwnedRuntime>> stopped;
    {
        std::lock_guard lock(state_->m);
        stopped = std::move(state_->halted_runtimes);
    }
}

void ZELKWSServer::halt() noexcept { (void)halt(std::chrono::steady_clock::time_point::max()); }

bool ZELKWSServer::halt(std::chrono::steady_clock::time_point deadline) noexcept {
    std::vector<net::OwnedRuntime*> runtimes;
    {
        std::lock_guard lock(state_->m);
        state_->halted = true;
        if (state_->runtime) state_->halted_runtimes.push_back(std::move(state_->runtime));
        for (auto& r : state_->halted_runtimes) runtimes.push_back(r.get());
        state_->listeners.clear();
        state_->latest.reset();
        state_->running = false;
    }
    state_->listeners_cv.notify_all();  // a start waiting for an address gives up
    // Every runtime told before any is waited for; a stop already under way
    // on another thread is waited for too.
    bool ended = true;
    for (auto* r : runtimes) (void)r->stop_until(std::chrono::steady_clock::time_point::min());
    for (auto* r : runtimes) ended = r->stop_until(deadline) && ended;
    if (!ended) return false;
    for (auto& s : state_->manager->snapshot()) state_->manager->remove_session(s->session_id());
    return true;
}

Result<void> ZELKWSServer::start() {
    auto& st = *state_;
    if (st.config.heartbeat_interval == 0) {
        return std::unexpected(WSError::server("Invalid heartbeat interval: 0").to_error());
    }
    std::unique_lock lock(st.m);
    if (auto r = st.ensure_runtime(); !r) return r;
    if (!st.runtime->on_own_thread()) {
        // `stop(); start()` on one address: the loops told to stop let go
        // of their addresses first.
        st.listeners_cv.wait_for(lock, kListenerCloseWait, [&] {
            for (auto& l : st.listeners)
                if (l->signaled && !l->ended) return false;
            return true;
        });
        // A halt meanwhile took the runtime.
        if (auto r = st.ensure_runtime(); !r) return r;
    }

    auto parsed = SocketAddress::parse(fmt::format("{}:{}", st.config.addr, st.config.port));
    if (!parsed) return std::unexpected(WSError::server("Invalid address: " + parsed.error()).to_error());
    tcp::endpoint ep;
    sockaddr_storage ss;
    unsigned len = parsed->to_sockaddr(ss);
    std::memcpy(ep.data(), &ss, len);
    ep.resize(len);

    auto l = std::make_shared<Listener>(st.runtime->context());
    beast::error_code ec;
    l->acceptor.open(ep.protocol(), ec);
    if (!ec) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(WSError::server("Failed to bind: " + ec.message()).to_error());
    st.bound_port = l->acceptor.local_endpoint(ec).port();

    st.listeners.push_back(l);
    st.latest = l;
    st.running = true;
    asio::co_spawn(l->strand, st.accept_loop(l), asio::detached);
    asio::co_spawn(l->strand, st.tick_loop(l), asio::detached);
    lock.unlock();
    diag::log(diag::Level::Info, kTarget, "WebSocket server started on {}", parsed->to_string());
    return {};
}

Result<void> ZELKWSServer::stop() {
    auto& st = *state_;
    std::unique_lock lock(st.m);
    if (st.halted) return {};  // nothing runs any more
    if (auto r = st.ensure_runtime(); !r) return r;
    st.running = false;
    lock.unlock();

    // Queue a close on every session; a queue that is full is not waited
    // for: its connection is dropped instead.
    for (auto& s : st.manager->snapshot()) s->close_now();

    lock.lock();
    bool lost = false;
    if (st.latest) {
        lost = st.latest->ended;
        st.latest.reset();
    }
    // Every loop this server started ends now, not only the latest.
    for (auto& l : st.listeners) {
        l->signaled = true;
        asio::post(l->strand, [l] { l->shut(); });
    }
    lock.unlock();
    if (lost) return std::unexpected(WSError::server("Shutdown error: channel closed").to_error());
    diag::write(diag::Level::Info, kTarget, "WebSocket server stopped");
    return {};
}

std::size_t ZELKWSServer::broadcast(std::span<const std::uint8_t> data) {
    // Host threads wait a little for room; the server's own threads never.
    auto deadline = std::chrono::steady_clock::now();
    if (!on_server_thread()) deadline += kBroadcastWait;
    std::size_t n = state_->manager->broadcast(data, deadline);
    bump(state_->stats.total_messages_sent, n);
    bump(state_->stats.total_bytes_sent, n * data.size());
    return n;
}

bool ZELKWSServer::is_running() const { return state_->running.load(); }

std::size_t ZELKWSServer::get_active_session_count() const { return state_->manager->get_session_count(); }

ZELKWSServerStats ZELKWSServer::get_stats() const {
    const auto& c = state_->stats;
    auto r = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    return ZELKWSServerStats{r(c.total_connections),       r(c.active_connections),   r(c.total_messages_sent),
                             r(c.total_messages_received), r(c.total_bytes_sent),     r(c.total_bytes_received),
                             r(c.connection_errors),       r(c.message_errors)};
}

const ZELKWSServerConfig& ZELKWSServer::config() const { return state_->config; }

std::shared_ptr<ZELKWSSessionManager> ZELKWSServer::session_manager() const { return state_->manager; }

std::uint16_t ZELKWSServer::bound_port() const { return state_->bound_port.load(); }

bool ZELKWSServer::on_server_thread() const {
    std::lock_guard lock(state_->m);
    return state_->runtime && state_->runtime->on_own_thread();
}

void ZELKWSServer::set_handshake_timeout(std::chrono::milliseconds limit) { state_->handshake_timeout = limit; }

}  // namespace zelk
