#include "grpc/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>

#include "core/diagnostics.hpp"
#include "core/socket_address.hpp"
#include "grpc/grpc_error.hpp"
#include "grpc/request_wire.hpp"
#include "net/listener.hpp"
#include "net/owned_runtime.hpp"

namespace zelk {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "zelk::grpc::server";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 65536;
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
constexpr auto kWriteLimit = std::chrono::seconds(30);
constexpr auto kListenerCloseWait = std::chrono::seconds(5);
constexpr auto kDefaultIdleLimit = std::chrono::seconds(30);
// Far below what the steady clock can add to the present.
constexpr std::chrono::milliseconds kMaxIdleLimit = std::chrono::hours(24 * 365 * 10);
using Strand = asio::strand<asio::io_context::executor_type>;
using Clock = asio::steady_timer::clock_type;

ZELKError server_error(std::string text) { return GrpcError::server(std::move(text)).to_error(); }

struct Counters {
    std::atomic<std::uint64_t> requests_received{0};
    std::atomic<std::uint64_t> requests_completed{0};
    std::atomic<std::uint64_t> requests_failed{0};
    std::atomic<std::uint64_t> bytes_received{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> active_connections{0};

    static void add(std::atomic<std::uint64_t>& c, std::uint64_t by = 1) { c.fetch_add(by, std::memory_order_relaxed); }
    void connection_down() {
        std::uint64_t v = active_connections.load(std::memory_order_relaxed);
        while (v > 0 && !active_connections.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
        }
    }
};

// One connection's socket with what bounds its writes.
struct Conn {
    Conn(Strand s, tcp::socket sock) : strand(s), socket(std::move(sock)), watchdog(s) {}
    Strand strand;
    tcp::socket socket;
    asio::steady_timer watchdog;
    std::uint64_t write_seq = 0;  // strand only
    bool timed_out = false;       // strand only
    // Under the permits' lock: since when it waits for a request (none while
    // one is in hand), and whether it was closed to free its permit.
    std::optional<Clock::time_point> idle_since;
    bool evicted = false;
};

// The accept loop's permits: connections served at once. An idle connection
// keeps its permit, so that a peer can send its next request on it, until an
// accepted connection waits for a permit and none is free: then connections
// idle longer than `idle_limit` are closed, oldest first, one per waiting
// connection. Otherwise peers that connect and send nothing would hold every
// permit for ever and no one else would be served.
struct Permits {
    using Entry = std::list<std::weak_ptr<Conn>>::iterator;

    Permits(Strand s, std::uint32_t n, Clock::duration limit)
        : strand(s), free(n), freed(s), idle_limit(limit) {}
    Strand strand;             // the accept loop's
    std::uint32_t free;        // strand only
    asio::steady_timer freed;  // cancelled when a permit comes back or the loop should look again
    const Clock::duration idle_limit;
    std::atomic<bool> waiting{false};  // the loop waits for a permit

    std::mutex mu;
    // The connections holding a permit; one leaves when its permit comes
    // back, so an evicted one stays listed until the loop has its permit.
    std::list<std::weak_ptr<Conn>> held;

    Entry enter(std::shared_ptr<Permits> self, const std::shared_ptr<Conn>& c) {
        Entry entry;
        {
            std::lock_guard lock(mu);
            c->idle_since = Clock::now();
            entry = held.insert(held.end(), c);
        }
        look_again(std::move(self));
        return entry;
    }

    void give_back(std::shared_ptr<Permits> self, Entry entry) {
        asio::post(strand, [self, entry] {
            {
                std::lock_guard lock(self->mu);
                self->held.erase(entry);
            }
            ++self->free;
            self->freed.cancel();
        });
    }

    void idle(std::shared_ptr<Permits> self, Conn& c) {
        {
            std::lock_guard lock(mu);
            c.idle_since = Clock::now();
        }
        look_again(std::move(self));
    }

    // A loop waiting for a permit may now have a connection to close later.
    void look_again(std::shared_ptr<Permits> self) {
        if (waiting.load()) asio::post(strand, [self] { self->freed.cancel(); });
    }

    // False when the connection was closed as idle meanwhile: whatever
    // came is dropped with it.
    bool busy(Conn& c) {
        std::lock_guard lock(mu);
        c.idle_since.reset();
        return !c.evicted;
    }

    // On the loop's strand, with no permit free: closes the connection idle
    // longest once it is past the limit. Returns when to look again: never
    // (the permit's return wakes the loop) after a close or while an earlier
    // one is under way, else when the idle one is due.
    Clock::time_point evict_or_next() {
        std::shared_ptr<Conn> oldest;
        {
            std::lock_guard lock(mu);
            for (const auto& w : held) {
                auto c = w.lock();
                if (!c) continue;
                if (c->evicted) return Clock::time_point::max();
                if (c->idle_since && (!oldest || *c->idle_since < *oldest->idle_since)) oldest = std::move(c);
            }
            if (!oldest) return Clock::time_point::max();
            const auto due = *oldest->idle_since + idle_limit;
            if (due > Clock::now()) return due;
            oldest->evicted = true;
        }
        asio::post(oldest->strand, [oldest] {
            boost::system::error_code ignored;
            oldest->socket.cancel(ignored);
        });
        return Clock::time_point::max();
    }
};

struct Listener {
    Listener(asio::io_context& ctx, std::uint32_t permits, Clock::duration idle_limit)
        : strand(asio::make_strand(ctx)), acceptor(strand), pause(strand),
          permits(std::make_shared<Permits>(strand, permits, idle_limit)) {}

    Strand strand;
    tcp::acceptor acceptor;
    asio::steady_timer pause;
    std::shared_ptr<Permits> permits;
    bool stopping = false;  // strand only
    bool closed = false;    // under the server's lock: the address is free again
    std::atomic<bool> ended{false};

    void shut() {
        stopping = true;
        net::close_acceptor(acceptor);
        pause.cancel();
    }
};


}  // namespace

struct ZELKGrpcServer::State : std::enable_shared_from_this<ZELKGrpcServer::State> {
    ZELKGrpcConfig config;
    ZELKGrpcServiceRegistry registry;
    Counters stats;
    std::atomic<bool> running{false};
    std::atomic<std::uint16_t> bound_port{0};

    std::mutex m;
    std::condition_variable closed_cv;
    std::unique_ptr<net::OwnedRuntime> runtime;
    // Set by a halt for good: no runtime is made after it.
    bool halted = false;
    // The runtime a halt stopped, released with the server: a second halt
    // meanwhile waits for its stop.
    std::vector<std::unique_ptr<net::OwnedRuntime>> halted_runtimes;
    std::shared_ptr<Listener> current;  // the shutdown channel's sending end
    // Told to close by a stop or a later start; the next start waits for it.
    std::shared_ptr<Listener> closing;
    std::chrono::milliseconds idle_limit{kDefaultIdleLimit};

    bool on_own_thread() {
        std::lock_guard lock(m);
        return runtime && runtime->on_own_thread();
    }

    // Under `m`. The listener closes on its loop's strand, which is free
    // even while the loop waits for a permit.
    void close_listener(std::shared_ptr<Listener> l) {
        asio::post(l->strand, [self = shared_from_this(), l] {
            l->shut();
            {
                std::lock_guard lock(self->m);
                l->closed = true;
            }
            self->closed_cv.notify_all();
        });
        closing = std::move(l);
    }

    asio::awaitable<void> accept_loop(std::shared_ptr<Listener> l, std::string address);
    asio::awaitable<void> connection(std::shared_ptr<Permits> permits, Strand strand, tcp::socket socket);
    asio::awaitable<Result<void>> process_request(std::shared_ptr<Conn> c, std::span<const std::uint8_t> request);
};

asio::awaitable<void> ZELKGrpcServer::State::accept_loop(std::shared_ptr<Listener> l, std::string address) {
    auto self = shared_from_this();
    auto io = l->strand.get_inner_executor();
    for (;;) {
        auto strand = asio::make_strand(io);
        auto [ec, socket] = co_await l->acceptor.async_accept(strand, kAwait);
        if (l->stopping) {
            if (!ec) {
                // Already accepted: it is still served once a permit frees.
            } else {
                break;
            }
        } else if (ec) {
            diag::log(diag::Level::Error, kTarget, "Failed to accept connection: {}", ec.message());
            l->pause.expires_after(kAcceptPause);
            co_await l->pause.async_wait(kAwait);
            continue;
        }
        auto permits = l->permits;
        // Waiting for a permit: a shutdown still closes the listener now.
        if (permits->free == 0) {
            permits->waiting = true;
            while (permits->free == 0) {
                permits->freed.expires_at(permits->evict_or_next());
                co_await permits->freed.async_wait(kAwait);
            }
            permits->waiting = false;
        }
        --permits->free;
        Counters::add(stats.active_connections);
        asio::co_spawn(strand, connection(permits, strand, tcp::socket(std::move(socket))), asio::detached);
        if (l->stopping) break;
    }
    diag::write(diag::Level::Info, kTarget, "gRPC server shutting down");
    {
        std::lock_guard lock(m);
        // A loop ended by a later start leaves that start's flag alone.
        if (current == l) {
            running = false;
            current.reset();
        }
        l->ended = true;
    }
    (void)address;
}

asio::awaitable<void> ZELKGrpcServer::State::connection(std::shared_ptr<Permits> permits, Strand strand,
                                                        tcp::socket socket) {
    auto self = shared_from_this();
    boost::system::error_code ec;
    auto peer_ep = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string("unknown") : SocketAddress::from_sockaddr(peer_ep.data()).to_string();
    diag::log(diag::Level::Debug, kTarget, "gRPC client connected from {}", peer);
    // A peer that vanished without closing releases its permit.
    socket.set_option(tcp::socket::keep_alive(true), ec);
    auto c = std::make_shared<Conn>(strand, std::move(socket));
    const auto entry = permits->enter(permits, c);
    std::vector<std::uint8_t> buffer(kReadBuffer, 0);
    for (bool first = true;; first = false) {
        if (!first) permits->idle(permits, *c);
        auto [rec, n] = co_await c->socket.async_read_some(asio::buffer(buffer), kAwait);
        if (!permits->busy(*c)) break;
        if (rec) {
            if (rec != asio::error::eof) {
                diag::log(diag::Level::Debug, kTarget, "Read error from {}: {}", peer, rec.message());
            }
            break;
        }
        if (n == 0) break;
        auto r = co_await process_request(c, std::span(buffer.data(), n));
        if (!r) {
            diag::log(diag::Level::Error, kTarget, "Error processing request from {}: {}", peer, r.error().display());
            break;
        }
    }
    stats.connection_down();
    c->socket.close(ec);
    permits->give_back(permits, entry);
}

asio::awaitable<Result<void>> ZELKGrpcServer::State::process_request(std::shared_ptr<Conn> c,
                                                                     std::span<const std::uint8_t> request) {
    auto path = grpc_wire::parse_request_path(
        std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
    if (!path) co_return std::unexpected(path.error());
    const auto& [service_name, method] = *path;
    diag::log(diag::Level::Debug, kTarget, "gRPC request: {}/{}", service_name, method);

    std::vector<std::uint8_t> reply;
    auto service = registry.find(service_name);
    if (!service) {
        // Counted as failed; the connection count is the connection's alone.
        Counters::add(stats.requests_failed);
        reply = grpc_wire::build_grpc_error_response(GrpcError::service_not_found(service_name).display());
    } else {
        auto body = grpc_wire::request_body(request);
        Counters::add(stats.requests_received);
        Counters::add(stats.bytes_received, body.size());
        Counters::add(stats.active_connections);
        auto result = service->handle_request(method, body);
        if (result && result->size() > grpc_wire::kMaxPayload) {
            // The 3-byte length cannot say it: refused rather than sent corrupt.
            result = std::unexpected(ZELKError::other(
                fmt::format("Response too large: {} bytes (max {})", result->size(), grpc_wire::kMaxPayload)));
        }
        if (result) {
            Counters::add(stats.requests_completed);
            Counters::add(stats.bytes_sent, result->size());
            stats.connection_down();
            reply = grpc_wire::build_grpc_response(*result);
        } else {
            Counters::add(stats.requests_failed);
            stats.connection_down();
            reply = grpc_wire::build_grpc_error_response(result.error().display());
        }
    }

    // A peer that stops reading fails the write after the limit.
    std::uint64_t seq = ++c->write_seq;
    c->timed_out = false;
    c->watchdog.expires_after(kWriteLimit);
    c->watchdog.async_wait([c, seq](boost::system::error_code ec) {
        if (ec || c->write_seq != seq) return;
        c->timed_out = true;
        boost::system::error_code ignored;
        c->socket.cancel(ignored);
    });
    auto [wec, n] = co_await asio::async_write(c->socket, asio::buffer(reply), kAwait);
    ++c->write_seq;
    c->watchdog.cancel();
    if (c->timed_out) co_return std::unexpected(server_error("Write error: timed out"));
    if (wec) co_return std::unexpected(server_error("Write error: " + wec.message()));
    (void)n;
    co_return Result<void>{};
}

ZELKGrpcServer::ZELKGrpcServer(ZELKGrpcConfig config, ZELKGrpcServiceRegistry registry)
    : state_(std::make_shared<State>()) {
    state_->config = std::move(config);
    state_->registry = std::move(registry);
}

ZELKGrpcServer::~ZELKGrpcServer() {
    halt();
    // The stopped context still holds the loops' frames, which hold the
    // state: they go now.
    std::vector<std::unique_ptr<net::OwnedRuntime>> stopped;
    {
        std::lock_guard lock(state_->m);
        stopped = std::move(state_->halted_runtimes);
    }
}

void ZELKGrpcServer::halt() noexcept { (void)halt(std::chrono::steady_clock::time_point::max()); }

bool ZELKGrpcServer::halt(std::chrono::steady_clock::time_point deadline) noexcept {
    std::vector<net::OwnedRuntime*> runtimes;
    {
        std::lock_guard lock(state_->m);
        state_->halted = true;
        if (state_->runtime) state_->halted_runtimes.push_back(std::move(state_->runtime));
        for (auto& r : state_->halted_runtimes) runtimes.push_back(r.get());
        state_->current.reset();
        state_->closing.reset();
        state_->running = false;
    }
    state_->closed_cv.notify_all();  // a start waiting for a listener to close
    // Every runtime told before any is waited for.
    bool ended = true;
    for (auto* r : runtimes) (void)r->stop_until(std::chrono::steady_clock::time_point::min());
    for (auto* r : runtimes) ended = r->stop_until(deadline) && ended;
    return ended;
}

Result<void> ZELKGrpcServer::start() {
    auto& st = *state_;
    if (st.on_own_thread()) return std::unexpected(server_error("cannot be called from a server thread"));
    if (st.config.max_concurrent_requests == 0) {
        return std::unexpected(server_error("max_concurrent_requests must be at least 1"));
    }
    // Never plaintext to a caller who asked for TLS.
    if (st.config.enable_tls) return std::unexpected(server_error("TLS is not supported"));
    auto parsed = SocketAddress::parse(fmt::format("{}:{}", st.config.addr, st.config.port));
    if (!parsed) return std::unexpected(server_error("Invalid address: " + parsed.error()));

    std::unique_lock lock(st.m);
    // The listener of an earlier start closes first and frees its address
    // (a stop only asks for that, without waiting); a loop that waits for a
    // permit goes on serving the connection it accepted. No reference to
    // it is held across the wait: a halt meanwhile releases it with the
    // runtime it belongs to.
    if (auto old = std::move(st.current)) st.close_listener(std::move(old));
    if (st.closing) {
        st.closed_cv.wait_for(lock, kListenerCloseWait, [&] { return !st.closing || st.closing->closed; });
        if (st.closing && st.closing->closed) st.closing.reset();
    }
    // Made here, after that wait: a halt meanwhile takes the runtime.
    if (st.halted) return std::unexpected(server_error("Server halted: the process is exiting"));
    if (!st.runtime) {
        auto r = net::OwnedRuntime::create(net::OwnedRuntime::hardware_threads(2));
        if (!r) return std::unexpected(r.error());
        st.runtime = std::move(*r);
    }

    tcp::endpoint ep;
    sockaddr_storage ss;
    unsigned len = parsed->to_sockaddr(ss);
    std::memcpy(ep.data(), &ss, len);
    ep.resize(len);
    std::string address = parsed->to_string();
    auto l = std::make_shared<Listener>(st.runtime->context(), st.config.max_concurrent_requests, st.idle_limit);
    boost::system::error_code ec;
    l->acceptor.open(ep.protocol(), ec);
    if (!ec) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::string text = fmt::format("Failed to bind gRPC server to {}: {}", address, ec.message());
        diag::write(diag::Level::Error, kTarget, text);
        return std::unexpected(server_error(std::move(text)));
    }
    st.bound_port = l->acceptor.local_endpoint(ec).port();
    st.current = l;
    st.running = true;
    asio::co_spawn(l->strand, st.accept_loop(l, address), asio::detached);
    lock.unlock();
    diag::log(diag::Level::Info, kTarget, "gRPC server listening on {}", address);
    diag::log(diag::Level::Info, kTarget, "gRPC server started on {}", address);
    return {};
}

Result<void> ZELKGrpcServer::stop() {
    auto& st = *state_;
    if (st.on_own_thread()) return std::unexpected(server_error("cannot be called from a server thread"));
    std::unique_lock lock(st.m);
    st.running = false;
    if (auto l = std::move(st.current)) {
        if (l->ended) return std::unexpected(server_error("Shutdown error: channel closed"));
        st.close_listener(std::move(l));
    }
    lock.unlock();
    diag::write(diag::Level::Info, kTarget, "gRPC server stopped");
    return {};
}

bool ZELKGrpcServer::is_running() const { return state_->running.load(); }

ZELKGrpcStats ZELKGrpcServer::get_stats() const {
    const auto& c = state_->stats;
    auto r = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    return ZELKGrpcStats{r(c.requests_received), r(c.requests_completed), r(c.requests_failed),
                         r(c.bytes_received),    r(c.bytes_sent),         r(c.active_connections)};
}

std::vector<std::string> ZELKGrpcServer::list_services() const { return state_->registry.list_services(); }

const ZELKGrpcConfig& ZELKGrpcServer::config() const { return state_->config; }

ZELKGrpcServiceRegistry ZELKGrpcServer::registry() const { return state_->registry; }

std::uint16_t ZELKGrpcServer::bound_port() const { return state_->bound_port.load(); }

void ZELKGrpcServer::set_idle_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(state_->m);
    state_->idle_limit = std::clamp(limit, std::chrono::milliseconds::zero(), kMaxIdleLimit);
}

}  // namespace zelk
