#include "ws/client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/diagnostics.hpp"
#include "core/text.hpp"
#include "net/owned_runtime.hpp"
#include "net/tls_step.hpp"
#include "net/trust_store.hpp"
#include "ws/ws_error.hpp"

namespace zelk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "zelk::ws::client";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// After a timed-out wait the operation is cancelled; this bounds the wait
// for it to notice.
constexpr auto kCancelGrace = std::chrono::seconds(5);
// Beast's write buffer (the settings' write-buffer target).
constexpr std::size_t kWriteBufferBytes = 131072;

void bump(std::atomic<std::uint64_t>& c, std::uint64_t by = 1) { c.fetch_add(by, std::memory_order_relaxed); }

ZELKError connection_error(std::string text) { return WSError::connection(std::move(text)).to_error(); }
ZELKError halted_error() { return connection_error("Client halted: the process is exiting"); }

struct Target {
    bool secure = false;
    std::string host;         // to resolve, without brackets
    std::string port;         // decimal
    std::string host_header;  // as in the URL, with brackets and an explicit port
    std::string path;         // path and query
};

// An executor that runs every function it is given inside one TLS step
// (net/tls_step.hpp): the executor of a TLS stream operation's completion,
// through which Asio runs each of the operation's later moves (a record
// read or written, a turn of the handshake) as its data comes.
template <class Inner>
class StepExecutor {
public:
    explicit StepExecutor(Inner inner) : inner_(std::move(inner)) {}

    template <class Property>
    auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }
    template <class Property>
    auto require(const Property& p) const
        -> StepExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        return StepExecutor<std::decay_t<decltype(asio::require(inner_, p))>>(asio::require(inner_, p));
    }
    template <class Property>
    auto prefer(const Property& p) const
        -> StepExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
        return StepExecutor<std::decay_t<decltype(asio::prefer(inner_, p))>>(asio::prefer(inner_, p));
    }
    template <class F>
    void execute(F&& f) const {
        inner_.execute([f = std::forward<F>(f)]() mutable {
            net::TlsStep step;
            std::move(f)();
        });
    }
    friend bool operator==(const StepExecutor& a, const StepExecutor& b) noexcept { return a.inner_ == b.inner_; }
    friend bool operator!=(const StepExecutor& a, const StepExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
};

// Starts an operation of a TLS stream whose executor is `ex`: `start(h)`
// begins it with completion handler `h`. OpenSSL runs in its first move,
// here, and in each later one: all inside TLS steps. Its outcome goes to
// `handler` posted to `ex`, outside any step (what follows it may be
// anything).
template <class Handler, class Start>
void tls_operation(const asio::any_io_executor& ex, Handler handler, Start start) {
    net::TlsStep step;
    start(asio::bind_executor(StepExecutor<asio::any_io_executor>(ex),
                              [ex, handler = std::move(handler)](auto... outcome) mutable {
                                  asio::post(ex, beast::bind_front_handler(std::move(handler), outcome...));
                              }));
}

// The transport under the WebSocket stream, plain TCP or TLS over TCP, behind
// one type: the stream's operations are compiled once for both transports
// instead of once for each. Reads fill the first non-empty buffer they are
// given (a read may return fewer bytes than asked); writes gather every
// buffer.
class Transport {
public:
    using executor_type = asio::any_io_executor;
    using IoHandler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;
    using TeardownHandler = asio::any_completion_handler<void(beast::error_code)>;

    struct Impl {
        virtual ~Impl() = default;
        virtual beast::tcp_stream& tcp() = 0;
        // Null for plain TCP.
        virtual beast::ssl_stream<beast::tcp_stream>* tls() = 0;
        virtual void read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
        virtual void write_some(std::vector<asio::const_buffer> buffers, IoHandler handler) = 0;
        virtual void teardown(beast::role_type role, TeardownHandler handler) = 0;
    };

    explicit Transport(std::unique_ptr<Impl> impl) : impl_(impl.release()) {}

    executor_type get_executor() noexcept { return impl_->tcp().get_executor(); }
    beast::tcp_stream& tcp() { return impl_->tcp(); }
    beast::ssl_stream<beast::tcp_stream>* tls() { return impl_->tls(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            first = *it;
            if (first.size() > 0) break;
        }
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [](auto handler, Impl* impl, asio::mutable_buffer b) { impl->read_some(b, IoHandler(std::move(handler))); },
            token, impl_.get(), first);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        std::vector<asio::const_buffer> all(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [](auto handler, Impl* impl, std::vector<asio::const_buffer> b) {
                impl->write_some(std::move(b), IoHandler(std::move(handler)));
            },
            token, impl_.get(), std::move(all));
    }

    // Whether a teardown waits for the server to end the connection: only
    // after our own closing handshake. When the stream fails the connection
    // or answers the server's close, it tears down holding its write lock,
    // and a server that keeps its socket open would hold every send behind
    // it; then the teardown ends at once and the connection is dropped.
    bool wait_for_peer = false;

    // What the WebSocket stream calls after a closing handshake, and when
    // it fails the connection.
    template <class Handler>
    friend void async_teardown(beast::role_type role, Transport& t, Handler&& handler) {
        if (!t.wait_for_peer) {
            asio::post(t.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
            return;
        }
        t.impl_->teardown(role, TeardownHandler(std::forward<Handler>(handler)));
    }
    friend void beast_close_socket(Transport& t) { t.impl_->tcp().close(); }

private:
    // Released inside a TLS step (net/tls_step.hpp): over TLS the stream's
    // session ends with it, on whatever thread lets the WebSocket stream go
    // last (an operation that ends after the connection was dropped).
    struct Release {
        void operator()(Impl* impl) const noexcept {
            net::TlsStep step;
            delete impl;
        }
    };
    std::unique_ptr<Impl, Release> impl_;
};

template <class Stream>
struct TransportOf : Transport::Impl {
    template <class... Args>
    explicit TransportOf(Args&&... args) : stream(std::forward<Args>(args)...) {}

    beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream); }
    beast::ssl_stream<beast::tcp_stream>* tls() override {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            return nullptr;
        } else {
            return &stream;
        }
    }
    void read_some(asio::mutable_buffer buffer, Transport::IoHandler handler) override {
        start(std::move(handler), [&](auto h) { stream.async_read_some(buffer, std::move(h)); });
    }
    void write_some(std::vector<asio::const_buffer> buffers, Transport::IoHandler handler) override {
        start(std::move(handler), [&](auto h) { stream.async_write_some(buffers, std::move(h)); });
    }
    void teardown(beast::role_type role, Transport::TeardownHandler handler) override {
        using websocket::async_teardown;
        start(std::move(handler), [&](auto h) { async_teardown(role, stream, std::move(h)); });
    }

    // The operations post completions through the handler's executor, which
    // must be a full I/O executor: the stream's own (the one every WebSocket
    // operation runs on).
    template <class Handler, class Begin>
    void start(Handler handler, Begin begin) {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            begin(asio::bind_executor(stream.get_executor(), std::move(handler)));
        } else {
            tls_operation(stream.get_executor(), std::move(handler), std::move(begin));
        }
    }

    Stream stream;
};

// The connection. Touched only on the client's one I/O thread.
struct Conn {
    // Plain TCP without a TLS context, TLS over TCP with one.
    Conn(asio::io_context& ctx, std::shared_ptr<ssl::context> tls_context)
        : tls_context(std::move(tls_context)), resolver(ctx), ws(transport(ctx, this->tls_context.get())) {}

    static std::unique_ptr<Transport::Impl> transport(asio::io_context& ctx, ssl::context* tls) {
        if (tls) {
            net::TlsStep step;  // the TLS stream's session begins
            return std::make_unique<TransportOf<beast::ssl_stream<beast::tcp_stream>>>(ctx, *tls);
        }
        return std::make_unique<TransportOf<beast::tcp_stream>>(ctx);
    }

    tcp::socket& socket() { return ws.next_layer().tcp().socket(); }

    asio::awaitable<beast::error_code> open(Target t, std::uint64_t max_message);
    asio::awaitable<beast::error_code> write(bool text, const std::string& data);
    asio::awaitable<void> close_handshake();
    asio::awaitable<void> read_loop(std::shared_ptr<Conn> self, ZELKWSClient::State* st);

    void abort() {
        dead = true;
        beast::error_code ec;
        resolver.cancel();
        socket().close(ec);
    }

    // Outlives the stream that refers to it (declared first, released last).
    std::shared_ptr<ssl::context> tls_context;
    tcp::resolver resolver;
    websocket::stream<Transport> ws;
    bool dead = false;     // the connection has ended
    bool closing = false;  // our closing handshake is under way
};

}  // namespace

// What an operation in flight shares with `halt`, which must never wait for
// the operation lock (an operation holds it for its whole network wait):
// the halt mark, and the wake-up of the wait for an operation's outcome.
// Its lock is held for short sections only.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool halted = false;
};

enum class Waited { Done, TimedOut, Halted };

struct ZELKWSClient::State {
    std::string url;
    ZELKWSClientConfig config;
    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> total_connections{0};
    std::atomic<std::uint64_t> total_messages_sent{0};
    std::atomic<std::uint64_t> total_messages_received{0};
    std::atomic<std::uint64_t> total_bytes_sent{0};
    std::atomic<std::uint64_t> total_bytes_received{0};
    std::atomic<std::uint64_t> connection_errors{0};
    std::atomic<std::uint64_t> message_errors{0};
    std::atomic<bool> has_connected{false};
    std::atomic<std::uint64_t> last_connected_at{0};

    std::mutex op;  // one operation at a time
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // Made under `op` and the gate's lock by the first connect, stopped by
    // `halt`, released with the state (after the connection below).
    std::unique_ptr<net::OwnedRuntime> runtime;
    std::shared_ptr<Conn> conn;  // under `op`

    bool halted() const {
        std::lock_guard lock(gate->mu);
        return gate->halted;
    }

    std::chrono::seconds limit() const {
        // Beyond what a duration holds the wait is simply unbounded in effect.
        constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
        return std::chrono::seconds(static_cast<std::int64_t>(std::min(config.connect_timeout, kMax)));
    }

    // Runs `work` on the I/O thread and waits for it until the limit; on
    // time-out `cancel` runs there and the wait goes on a little for the
    // work to notice. A halt ends the wait at once: the work is left to the
    // stopped runtime.
    template <class T>
    Waited run(asio::awaitable<T> work, T& out, std::function<void()> cancel) {
        struct Slot {
            std::optional<T> value;
            std::exception_ptr error;
        };
        auto slot = std::make_shared<Slot>();
        asio::co_spawn(runtime->context(), std::move(work), [g = gate, slot](std::exception_ptr e, T v) {
            {
                std::lock_guard lock(g->mu);
                if (e) {
                    slot->error = e;
                } else {
                    slot->value = std::move(v);
                }
            }
            g->cv.notify_all();
        });
        std::unique_lock lock(gate->mu);
        auto ended = [&] { return gate->halted || slot->value || slot->error; };
        auto limit_ = limit();
        if (limit_.count() > 0 && gate->cv.wait_for(lock, limit_, ended)) {
            if (slot->error) std::rethrow_exception(slot->error);
            if (!slot->value) return Waited::Halted;
            out = std::move(*slot->value);
            return Waited::Done;
        }
        lock.unlock();
        asio::post(runtime->context(), std::move(cancel));
        lock.lock();
        gate->cv.wait_for(lock, kCancelGrace, ended);
        if (slot->error) std::rethrow_exception(slot->error);
        return gate->halted ? Waited::Halted : Waited::TimedOut;
    }
};

namespace {

asio::awaitable<beast::error_code> Conn::open(Target t, std::uint64_t max_message) {
    auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, kAwait);
    if (rec) co_return rec;
    // Abandoned while the name was resolved: the connect would open the
    // socket the abandon closed, and wait on the peer.
    if (dead) co_return beast::error_code(asio::error::operation_aborted);
    auto [cec, ep] = co_await ws.next_layer().tcp().async_connect(results, kAwait);
    if (cec) co_return cec;
    beast::error_code ec;
    socket().set_option(tcp::no_delay(true), ec);
    // A server that vanished without closing shows up as an error.
    socket().set_option(tcp::socket::keep_alive(true), ec);
    if (auto* tls = ws.next_layer().tls()) {
        asio::ip::make_address(t.host, ec);
        bool is_ip = !ec;
        beast::error_code set_up;
        {
            net::TlsStep step;
            // SNI names a host; an address literal is verified, not sent.
            if (!is_ip && !SSL_set_tlsext_host_name(tls->native_handle(), t.host.c_str())) {
                set_up = beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
            } else {
                tls->set_verify_mode(ssl::verify_peer);
                tls->set_verify_callback(ssl::host_name_verification(t.host));
            }
        }
        if (set_up) co_return set_up;
        auto [hec] = co_await asio::async_initiate<decltype(kAwait), void(beast::error_code)>(
            [tls](auto handler) {
                tls_operation(tls->get_executor(), std::move(handler),
                              [tls](auto h) { tls->async_handshake(ssl::stream_base::client, std::move(h)); });
            },
            kAwait);
        if (hec) co_return hec;
    }
    websocket::stream_base::timeout none{};
    none.handshake_timeout = websocket::stream_base::none();
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws.set_option(none);
    ws.read_message_max(static_cast<std::size_t>(max_message));
    ws.write_buffer_bytes(kWriteBufferBytes);
    // Host, Connection, Upgrade, the version and a fresh key: nothing else.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    auto [wec] = co_await ws.async_handshake(t.host_header, t.path, kAwait);
    co_return wec;
}

asio::awaitable<beast::error_code> Conn::write(bool text, const std::string& data) {
    ws.text(text);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), kAwait);
    co_return ec;
}

asio::awaitable<void> Conn::close_handshake() {
    closing = true;
    ws.next_layer().wait_for_peer = true;
    if (!dead) co_await ws.async_close(websocket::close_code::normal, kAwait);
    dead = true;
}

asio::awaitable<void> Conn::read_loop(std::shared_ptr<Conn> self, ZELKWSClient::State* st) {
    // Pings are answered by the stream; messages are counted and dropped
    // (the client has no receive operation).
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, kAwait);
        if (ec) {
            if (closing) co_return;  // `close` ends the connection
            if (!dead && ec != websocket::error::closed) bump(st->message_errors);
            // The server closed, or the stream failed the connection (its
            // close frame has gone): nothing more comes.
            abort();
            co_return;
        }
        // The stream checks a text message frame by frame and lets one
        // through whose empty last frame leaves it inside a character.
        if (ws.got_text() && !text::is_utf8(std::string_view(static_cast<const char*>(buffer.cdata().data()), n))) {
            bump(st->message_errors);
            dead = true;  // sends fail from here on
            asio::steady_timer bound(ws.get_executor());
            bound.expires_after(st->limit());
            bound.async_wait([self](beast::error_code e) {
                if (!e) self->abort();
            });
            co_await ws.async_close(websocket::close_code::bad_payload, kAwait);
            bound.cancel();
            abort();
            co_return;
        }
        bump(st->total_messages_received);
        bump(st->total_bytes_received, n);
        buffer.consume(buffer.size());
    }
}

std::expected<Target, std::string> target_of(const boost::urls::url_view& u) {
    Target t;
    std::string scheme(u.scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "wss") {
        t.secure = true;
    } else if (scheme != "ws") {
        return std::unexpected("URL error: URL scheme not supported");
    }
    if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected("URL error: No host name in the URL");
    t.host = u.host_address();
    t.port = u.has_port() ? std::string(u.port()) : (t.secure ? "443" : "80");
    if (t.port.empty()) t.port = t.secure ? "443" : "80";
    t.host_header = std::string(u.encoded_host_and_port());
    t.path = std::string(u.encoded_path());
    if (t.path.empty()) t.path = "/";
    if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
    return t;
}

// The TLS settings: TLS 1.2 at least, peers verified against the system's
// trust store, loaded once for the process (net/trust_store.hpp). Made and
// released inside a TLS step, as the connection's TLS stream.
std::shared_ptr<ssl::context> tls_context(beast::error_code& ec) {
    net::TlsStep step;
    std::shared_ptr<ssl::context> ctx(new ssl::context(ssl::context::tls_client), [](ssl::context* c) {
        net::TlsStep step;
        delete c;
    });
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (!net::use_system_trust_store(ctx->native_handle())) ec = asio::error::no_memory;
    return ctx;
}

}  // namespace

ZELKWSClient::ZELKWSClient(std::string server_url, ZELKWSClientConfig config) : state_(std::make_shared<State>()) {
    state_->url = std::move(server_url);
    state_->config = config;
}

ZELKWSClient::~ZELKWSClient() { halt(); }

void ZELKWSClient::halt() noexcept { (void)halt(std::chrono::steady_clock::time_point::max()); }

bool ZELKWSClient::halt(std::chrono::steady_clock::time_point deadline) noexcept {
    auto& st = *state_;
    net::OwnedRuntime* runtime;
    {
        std::lock_guard lock(st.gate->mu);
        st.gate->halted = true;
        st.connected = false;
        runtime = st.runtime.get();
    }
    // An operation waiting for its outcome gives up now and lets go of the
    // operation lock; the stop then ends the work it left on the I/O thread.
    // The connection's socket goes with the state, after the thread.
    st.gate->cv.notify_all();
    return !runtime || runtime->stop_until(deadline);
}

Result<void> ZELKWSClient::connect() {
    auto& st = *state_;
    std::lock_guard lock(st.op);
    if (st.halted()) return std::unexpected(halted_error());
    if (st.connected.load()) return {};

    auto parsed = boost::urls::parse_uri_reference(st.url);
    if (!parsed) return std::unexpected(connection_error("Invalid WebSocket URL: " + parsed.error().message()));
    auto fail = [&](std::string why) -> Result<void> {
        bump(st.connection_errors);
        return std::unexpected(connection_error("Failed to connect to WebSocket server: " + why));
    };
    auto target = target_of(*parsed);
    if (!target) return fail(target.error());

    {
        std::lock_guard gate(st.gate->mu);
        if (st.gate->halted) return std::unexpected(halted_error());
        if (!st.runtime) {
            auto r = net::OwnedRuntime::create(1);
            if (!r) return std::unexpected(r.error());
            st.runtime = std::move(*r);
        }
    }
    auto& ctx = st.runtime->context();
    std::shared_ptr<Conn> conn;
    if (target->secure) {
        beast::error_code ec;
        auto tls = tls_context(ec);
        if (ec) return fail(ec.message());
        conn = std::make_shared<Conn>(ctx, std::move(tls));
    } else {
        conn = std::make_shared<Conn>(ctx, nullptr);
    }

    std::uint64_t max_message = st.config.max_message_size;
    beast::error_code ec;
    auto work = [](std::shared_ptr<Conn> c, Target t, std::uint64_t max) -> asio::awaitable<beast::error_code> {
        co_return co_await c->open(std::move(t), max);
    };
    switch (st.run<beast::error_code>(work(conn, *target, max_message), ec, [conn] { conn->abort(); })) {
        case Waited::Halted:
            return std::unexpected(halted_error());
        case Waited::TimedOut:
            return fail("timed out");
        case Waited::Done:
            break;
    }
    if (ec) return fail(ec.message());

    {
        // Marked connected only while not halted: a halt clears the mark
        // under the same lock.
        std::lock_guard gate(st.gate->mu);
        if (st.gate->halted) return std::unexpected(halted_error());
        st.conn = conn;
        asio::co_spawn(ctx, conn->read_loop(conn, &st), asio::detached);
        st.connected = true;
    }
    bump(st.total_connections);
    auto ms = clock::unix_millis();
    st.last_connected_at = ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
    st.has_connected = true;
    diag::log(diag::Level::Info, kTarget, "WebSocket client connected to {}", st.url);
    return {};
}

namespace {

Result<void> send_frame(ZELKWSClient::State& st, bool text, std::string data) {
    std::lock_guard lock(st.op);
    if (st.halted()) return std::unexpected(halted_error());
    if (!st.connected.load()) return std::unexpected(connection_error("Not connected to WebSocket server"));
    if (data.size() > st.config.max_message_size) {
        return std::unexpected(WSError::message_too_large(data.size(), st.config.max_message_size).to_error());
    }
    auto conn = st.conn;
    if (!conn) return std::unexpected(connection_error("Failed to send message: connection closed"));
    auto work = [](std::shared_ptr<Conn> c, bool text, std::string data) -> asio::awaitable<beast::error_code> {
        if (c->dead) co_return beast::error_code(asio::error::not_connected);
        auto ec = co_await c->write(text, data);
        // The connection ended while the write waited: the reading side
        // has counted why. The write's own completion can run before the
        // reader's has marked the connection dead, with the stream already
        // failed or the write cancelled by its end.
        if (ec && (c->dead || !c->ws.is_open() || ec == asio::error::operation_aborted))
            co_return beast::error_code(asio::error::not_connected);
        co_return ec;
    };
    std::size_t n = data.size();
    beast::error_code ec;
    switch (st.run<beast::error_code>(work(conn, text, std::move(data)), ec, [conn] { conn->abort(); })) {
        case Waited::Halted:
            return std::unexpected(halted_error());
        case Waited::TimedOut:
            bump(st.message_errors);
            return std::unexpected(connection_error("Failed to send message: timed out"));
        case Waited::Done:
            break;
    }
    if (ec == asio::error::not_connected) {
        return std::unexpected(connection_error("Failed to send message: connection closed"));
    }
    if (ec) {
        bump(st.message_errors);
        return std::unexpected(connection_error("Failed to send message: " + ec.message()));
    }
    bump(st.total_messages_sent);
    bump(st.total_bytes_sent, n);
    return {};
}

}  // namespace

Result<void> ZELKWSClient::send(std::span<const std::uint8_t> data) {
    return send_frame(*state_, false, std::string(data.begin(), data.end()));
}

Result<void> ZELKWSClient::send_text(std::string_view text) { return send_frame(*state_, true, std::string(text)); }

Result<void> ZELKWSClient::close() {
    auto& st = *state_;
    std::lock_guard lock(st.op);
    st.connected = false;
    // Halted, the connection is left to the state's release: the I/O thread
    // that owned it has gone.
    if (!st.halted()) {
        if (auto conn = std::move(st.conn)) {
            auto work = [](std::shared_ptr<Conn> c) -> asio::awaitable<bool> {
                co_await c->close_handshake();
                co_return true;
            };
            bool done = false;
            (void)st.run<bool>(work(conn), done, [conn] { conn->abort(); });
            asio::post(st.runtime->context(), [conn] { conn->abort(); });
        }
    }
    diag::log(diag::Level::Info, kTarget, "WebSocket client disconnected from {}", st.url);
    return {};
}

bool ZELKWSClient::is_connected() const { return state_->connected.load(); }

ZELKWSClientStats ZELKWSClient::get_stats() const {
    const auto& s = *state_;
    auto r = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    ZELKWSClientStats out{r(s.total_connections),    r(s.total_messages_sent),  r(s.total_messages_received),
                          r(s.total_bytes_sent),     r(s.total_bytes_received), r(s.connection_errors),
                          r(s.message_errors),       std::nullopt};
    if (s.has_connected.load()) out.last_connected_at = r(s.last_connected_at);
    return out;
}

const std::string& ZELKWSClient::server_url() const { return state_->url; }

const ZELKWSClientConfig& ZELKWSClient::config() const { return state_->config; }

}  // namespace zelk
