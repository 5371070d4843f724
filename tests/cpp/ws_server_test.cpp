// The WebSocket server on loopback, driven by Beast clients and raw sockets.
#include <gtest/gtest.h>

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.hpp"
#include "core/diagnostics.hpp"
#include "ws/server.hpp"
#include "live_threads.hpp"
#include "open_fds.hpp"
#include "steady_port.hpp"
#include "wait_until.hpp"

namespace zelk {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "zelk::ws::server";

using testing::open_fds;
using testing::wait_until;

ZELKWSServerConfig config_on(std::uint16_t port = 0) {
    ZELKWSServerConfig c;
    c.port = port;
    return c;
}

std::unique_ptr<ZELKWSServer> started(ZELKWSServerConfig c = config_on(),
                                      std::shared_ptr<ZELKWSSessionHandler> h = nullptr) {
    auto s = std::make_unique<ZELKWSServer>(std::move(c), std::move(h));
    auto r = s->start();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return s;
}

// A blocking-looking WebSocket client over asynchronous operations, so no
// call can hang a test: each one runs its own context for a bounded time.
class Client {
public:
    explicit Client(std::uint16_t port, bool handshake = true) {
        tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
        ws_.next_layer().connect(ep);
        if (handshake) {
            beast::error_code ec;
            bool done = run([&](auto cb) { ws_.async_handshake("127.0.0.1", "/", cb); }, ec);
            EXPECT_TRUE(done && !ec) << ec.message();
        }
    }

    beast::error_code write(std::string_view data, bool text = false) {
        ws_.text(text);
        beast::error_code ec;
        std::size_t n = 0;
        bool done = run2([&](auto cb) { ws_.async_write(asio::buffer(data), cb); }, ec, n);
        return done ? ec : asio::error::timed_out;
    }

    beast::error_code ping(std::string_view payload) {
        beast::error_code ec;
        bool done = run([&](auto cb) { ws_.async_ping(websocket::ping_data(beast::string_view(payload.data(), payload.size())), cb); }, ec);
        return done ? ec : asio::error::timed_out;
    }

    // The next message (its text, whether it was binary) or the error.
    struct Message {
        beast::error_code ec;
        std::string data;
        bool binary = false;
    };
    Message read(std::chrono::milliseconds limit = 10s) {
        beast::flat_buffer buf;
        Message m;
        std::size_t n = 0;
        bool done = run2([&](auto cb) { ws_.async_read(buf, cb); }, m.ec, n, limit);
        if (!done) m.ec = asio::error::timed_out;
        m.data = beast::buffers_to_string(buf.data());
        m.binary = ws_.got_binary();
        return m;
    }

    beast::error_code close() {
        beast::error_code ec;
        bool done = run([&](auto cb) { ws_.async_close(websocket::close_code::normal, cb); }, ec);
        return done ? ec : asio::error::timed_out;
    }

    tcp::socket& socket() { return ws_.next_layer(); }

    // Keeps a read outstanding for `d` (pings are answered while reading);
    // what arrives is dropped.
    beast::error_code keep_reading_for(std::chrono::milliseconds d) {
        if (!reading_ && !read_error_) start_read();
        ioc_.restart();
        ioc_.run_for(d);
        return read_error_;
    }

    // Closes with a reset instead of a FIN.
    void reset() {
        beast::error_code ec;
        socket().set_option(asio::socket_base::linger(true, 0), ec);
        socket().close(ec);
    }

private:
    template <class Start>
    bool run(Start start, beast::error_code& ec, std::chrono::milliseconds limit = 10s) {
        bool done = false;
        start([&](beast::error_code e) {
            ec = e;
            done = true;
        });
        return finish(done, limit);
    }
    template <class Start>
    bool run2(Start start, beast::error_code& ec, std::size_t& n, std::chrono::milliseconds limit = 10s) {
        bool done = false;
        start([&](beast::error_code e, std::size_t k) {
            ec = e;
            n = k;
            done = true;
        });
        return finish(done, limit);
    }
    bool finish(bool& done, std::chrono::milliseconds limit) {
        ioc_.restart();
        ioc_.run_for(limit);
        if (!done) {
            beast::error_code ignored;
            socket().close(ignored);
            ioc_.restart();
            ioc_.run_for(1s);
        }
        return done;
    }

    void start_read() {
        reading_ = true;
        ws_.async_read(pending_, [this](beast::error_code ec, std::size_t) {
            reading_ = false;
            pending_.consume(pending_.size());
            if (ec) {
                read_error_ = ec;
            } else {
                start_read();
            }
        });
    }

    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_{ioc_};
    beast::flat_buffer pending_;
    bool reading_ = false;
    beast::error_code read_error_;
};

// A raw TCP connection for bytes that no WebSocket client would send.
class Raw {
public:
    explicit Raw(std::uint16_t port) : socket_(ioc_) {
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Completes the opening handshake by hand.
    bool upgrade() {
        send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        asio::streambuf buf;
        beast::error_code ec;
        asio::read_until(socket_, buf, "\r\n\r\n", ec);
        std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        return !ec && head.starts_with("HTTP/1.1 101");
    }
    tcp::socket& socket() { return socket_; }

    // One frame from the server (unmasked, payload under 126 bytes): its
    // first byte and payload; nullopt if none came within `limit`.
    struct Frame {
        std::uint8_t first = 0;
        std::string payload;
        // A close frame's status code (0 without one).
        std::uint16_t close_code() const {
            if (payload.size() < 2) return 0;
            return static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                              static_cast<std::uint8_t>(payload[1]));
        }
    };
    std::optional<Frame> read_frame(std::chrono::milliseconds limit = 10s) {
        std::string head = read_exactly(2, limit);
        if (head.size() < 2 || (head[1] & 0x80) || (head[1] & 0x7F) >= 126) return std::nullopt;
        Frame f{static_cast<std::uint8_t>(head[0]), read_exactly(static_cast<std::size_t>(head[1] & 0x7F), limit)};
        return f;
    }
    // Whether the server ended its side (a FIN) within `limit`, dropping
    // what came before it.
    bool sees_end(std::chrono::milliseconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        char buf[256];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{socket_.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            ssize_t k = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
            if (k <= 0) return k == 0;
        }
        return false;
    }

private:
    std::string read_exactly(std::size_t n, std::chrono::milliseconds limit) {
        std::string out;
        auto until = std::chrono::steady_clock::now() + limit;
        while (out.size() < n && std::chrono::steady_clock::now() < until) {
            pollfd p{socket_.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            char buf[256];
            ssize_t k = ::recv(socket_.native_handle(), buf, std::min(sizeof buf, n - out.size()), 0);
            if (k <= 0) break;
            out.append(buf, static_cast<std::size_t>(k));
        }
        return out;
    }

    asio::io_context ioc_;
    tcp::socket socket_;
};

// Records what the server reports, and lets a test act inside on_connect.
class Recorder : public ZELKWSSessionHandler {
public:
    // Set before the server starts.
    std::function<void(const std::string&)> connect_hook;

    void on_connect(const std::string& session_id) override {
        if (connect_hook) connect_hook(session_id);
    }
    Result<void> on_disconnect(const std::string&) override {
        disconnects.fetch_add(1);
        return {};
    }
    Result<std::optional<std::vector<std::uint8_t>>> on_message(const std::string&,
                                                                std::span<const std::uint8_t>) override {
        messages.fetch_add(1);
        return std::optional<std::vector<std::uint8_t>>{};
    }
    void on_error(const std::string&, const std::string& message) override {
        std::lock_guard lock(m_);
        errors_.push_back(message);
    }
    std::vector<std::string> errors() const {
        std::lock_guard lock(m_);
        return errors_;
    }

    std::atomic<int> disconnects{0};
    std::atomic<int> messages{0};

private:
    mutable std::mutex m_;
    std::vector<std::string> errors_;
};

// A client frame with a zero masking key (the payload goes as it is).
std::string masked_frame(std::uint8_t first, std::string_view payload) {
    std::string f;
    f += static_cast<char>(first);
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xFF);
    }
    f += std::string(4, '\0');
    f += payload;
    return f;
}

bool port_free(std::uint16_t port) {
    asio::io_context ioc;
    tcp::acceptor a(ioc);
    beast::error_code ec;
    a.open(tcp::v4(), ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return !ec;
}

// Both ends of every connection live in this process.
void raise_open_file_limit(rlim_t needed) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    ASSERT_GE(lim.rlim_cur, needed) << "the open-file limit (RLIMIT_NOFILE " << lim.rlim_cur
                                    << ") is too low: this test needs " << needed;
}

bool contains_line(const diag::CaptureSink& sink, std::string_view prefix) {
    for (auto& m : sink.messages(kTarget))
        if (m.starts_with(prefix)) return true;
    return false;
}

TEST(WSServerTest, EchoTextAndPingFollowTheCounterTable) {
    auto server = started();
    Client c(server->bound_port());
    ASSERT_TRUE(wait_until([&] { return server->get_active_session_count() == 1; }));

    ASSERT_FALSE(c.write("abc"));
    auto echo = c.read();
    ASSERT_FALSE(echo.ec) << echo.ec.message();
    EXPECT_EQ(echo.data, "abc");
    EXPECT_TRUE(echo.binary);
    auto st = server->get_stats();
    EXPECT_EQ(st.total_connections, 1u);
    EXPECT_EQ(st.active_connections, 1u);
    EXPECT_EQ(st.total_messages_received, 1u);
    EXPECT_EQ(st.total_bytes_received, 3u);
    EXPECT_EQ(st.total_messages_sent, 1u);
    EXPECT_EQ(st.total_bytes_sent, 3u);
    auto infos = server->session_manager()->get_all_sessions();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].messages_sent, 1u);

    // Text is counted (in UTF-8 bytes) and not echoed; a ping's payload comes
    // back as a binary message, after anything the text could have caused.
    ASSERT_FALSE(c.write("h\xC3\xA9llo", true));
    ASSERT_FALSE(c.ping("hi"));
    auto pong = c.read();
    ASSERT_FALSE(pong.ec);
    EXPECT_EQ(pong.data, "hi");
    EXPECT_TRUE(pong.binary);
    st = server->get_stats();
    EXPECT_EQ(st.total_messages_received, 2u);
    EXPECT_EQ(st.total_bytes_received, 9u);
    EXPECT_EQ(st.total_messages_sent, 1u);
    EXPECT_EQ(st.total_bytes_sent, 3u);

    // A close from the client ends its session (the registry and the
    // counter are two steps: wait for both).
    ASSERT_FALSE(c.close());
    ASSERT_TRUE(wait_until([&] {
        return server->get_active_session_count() == 0 && server->get_stats().active_connections == 0;
    }));
    EXPECT_EQ(server->get_stats().message_errors, 0u);
}

TEST(WSServerTest, AddressesAreIpLiteralsAndBindFailuresAreReported) {
    for (const char* addr : {"localhost", "::1", "127.0.0.1:80", ""}) {
        ZELKWSServerConfig c = config_on();
        c.addr = addr;
        ZELKWSServer s(c);
        auto r = s.start();
        ASSERT_FALSE(r) << addr;
        EXPECT_EQ(r.error().display(), "WebSocket error: Server error: Invalid address: invalid socket address syntax");
        EXPECT_FALSE(s.is_running());
    }

    auto first = started();
    ZELKWSServer second(config_on(first->bound_port()));
    auto r = second.start();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("WebSocket error: Server error: Failed to bind: ")) << r.error().display();
    EXPECT_FALSE(second.is_running());

    ZELKWSServerConfig zero = config_on();
    zero.heartbeat_interval = 0;
    ZELKWSServer never(zero);
    EXPECT_EQ(never.start().error().display(), "WebSocket error: Server error: Invalid heartbeat interval: 0");

    if (port_free(0)) {
        ZELKWSServerConfig v6 = config_on();
        v6.addr = "[::1]";
        ZELKWSServer s(v6);
        if (auto ok = s.start(); ok) {
            EXPECT_TRUE(s.is_running());
        } else {
            // A machine without IPv6 loopback fails at the bind, never at the parse.
            EXPECT_TRUE(ok.error().display().find("Failed to bind") != std::string::npos);
        }
    }
}

// stop() only tells the loop to close its listener; the next start() waits
// until it has, so the address is free again, however soon the start comes
// (many cycles, as in the request server's case of the same name).
TEST(WSServerTest, StartRightAfterStopOnTheSamePort) {
    const std::uint16_t port = testing::steady_port();
    ASSERT_NE(port, 0);
    ZELKWSServer s(config_on(port));
    ASSERT_TRUE(s.start());
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(s.stop());
        auto r = s.start();
        ASSERT_TRUE(r) << "cycle " << i << ": " << r.error().display();
    }
    Client c(port);
    EXPECT_FALSE(c.write("still serving"));
}

TEST(WSServerTest, StartStopAndDoubleStart) {
    diag::CaptureSink sink;
    ZELKWSServer idle(config_on());
    EXPECT_TRUE(idle.stop());
    EXPECT_TRUE(idle.stop());
    EXPECT_FALSE(idle.is_running());

    ZELKWSServer s(config_on());
    ASSERT_TRUE(s.start());
    EXPECT_TRUE(contains_line(sink, "WebSocket server started on 127.0.0.1:0"));
    std::uint16_t a = s.bound_port();
    EXPECT_TRUE(s.is_running());

    // A second start on another port keeps both listeners accepting.
    ZELKWSServer again(config_on(a));  // just to name a fresh port below
    (void)again;
    ASSERT_TRUE(s.start());
    std::uint16_t b = s.bound_port();
    ASSERT_NE(a, b);
    { Client ca(a); }
    { Client cb(b); }
    ASSERT_TRUE(s.stop());
    EXPECT_FALSE(s.is_running());
    // Both loops end at once and let go of their addresses.
    EXPECT_TRUE(wait_until([&] { return port_free(a) && port_free(b); }, 5s));

    // Stopped, it starts again on the same address.
    ZELKWSServer same(config_on(a));
    ASSERT_TRUE(same.start());
    ASSERT_TRUE(same.stop());
    ASSERT_TRUE(same.start());
    EXPECT_TRUE(same.is_running());
    { Client c(a); }
}

// A host that exits halts the server while other threads start, stop and
// broadcast: its threads end and its sessions with them, and it stays halted.
TEST(WSServerTest, HaltEndsEverythingForGoodWhileOthersCall) {
    const std::size_t before = testing::live_threads();
    {
        ZELKWSServer s(config_on());
        ASSERT_TRUE(s.start());
        Client c(s.bound_port());
        ASSERT_TRUE(wait_until([&] { return s.get_active_session_count() == 1; }));
        std::atomic<bool> done{false};
        std::atomic<int> refused{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 3; ++i) {
            callers.emplace_back([&, i] {
                const std::uint8_t byte = 'x';
                while (!done) {
                    if (i == 0) {
                        auto r = s.start();
                        if (!r && r.error().display() == "WebSocket error: Server error: Server halted: the process is exiting")
                            ++refused;
                    } else if (i == 1) {
                        (void)s.stop();
                    } else {
                        (void)s.broadcast(std::span(&byte, 1));
                    }
                    (void)s.is_running();
                    std::this_thread::sleep_for(1ms);
                }
            });
        }
        std::this_thread::sleep_for(50ms);
        auto halting = std::async(std::launch::async, [&] { s.halt(); });
        s.halt();
        halting.get();
        ASSERT_TRUE(wait_until([&] { return refused.load() > 5; }));
        done = true;
        for (auto& t : callers) t.join();
        EXPECT_FALSE(s.is_running());
        EXPECT_EQ(s.get_active_session_count(), 0u);
        EXPECT_TRUE(s.stop());
        EXPECT_EQ(s.start().error().display(), "WebSocket error: Server error: Server halted: the process is exiting");
        EXPECT_EQ(testing::live_threads(), before);
        s.halt();
    }
    EXPECT_EQ(testing::live_threads(), before);
}

// A halt within a bound (the host's exit halts many objects at once) tells
// the threads at once and waits no longer than the bound for a handler that
// has not returned; a later halt ends once it has, and the sessions go then.
TEST(WSServerTest, AHaltWithinABoundWaitsNoLongerThanIt) {
    using Clock = std::chrono::steady_clock;
    const std::size_t before = testing::live_threads();
    auto handler = std::make_shared<Recorder>();
    std::atomic<bool> release{false};
    std::atomic<bool> entered{false};
    handler->connect_hook = [&](const std::string&) {
        entered = true;
        while (!release) std::this_thread::sleep_for(1ms);
    };
    {
        auto s = started(config_on(), handler);
        Client c(s->bound_port());
        ASSERT_TRUE(wait_until([&] { return entered.load(); }));
        const auto t0 = Clock::now();
        EXPECT_FALSE(s->halt(Clock::time_point::min()));
        EXPECT_FALSE(s->halt(Clock::now() + 100ms));
        EXPECT_LT(Clock::now() - t0, 30s);  // 100 ms of waiting; past the bound, it would wait for good
        EXPECT_EQ(s->start().error().display(), "WebSocket error: Server error: Server halted: the process is exiting");
        release = true;
        EXPECT_TRUE(s->halt(Clock::now() + 10s));
        EXPECT_EQ(s->get_active_session_count(), 0u);
        EXPECT_EQ(testing::live_threads(), before);
    }
    EXPECT_EQ(testing::live_threads(), before);
}

TEST(WSServerTest, FailedUpgradesAreCountedAndLogged) {
    diag::CaptureSink sink;
    auto server = started();
    {
        Raw plain(server->bound_port());
        plain.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        Raw garbage(server->bound_port());
        garbage.send(std::string("\x00\xff\x16\x03garbage\r\n\r\n", 15));
        ASSERT_TRUE(wait_until([&] { return server->get_stats().connection_errors == 2; }));
    }
    EXPECT_TRUE(contains_line(sink, "New WebSocket connection: 127.0.0.1:"));
    EXPECT_TRUE(contains_line(sink, "WebSocket upgrade failed: "));
    auto st = server->get_stats();
    EXPECT_EQ(st.total_connections, 0u);
    EXPECT_EQ(st.active_connections, 0u);
}

TEST(WSServerTest, ASilentHandshakeHoldsUpNothing) {
    ZELKWSServer server(config_on());
    server.set_handshake_timeout(300ms);
    ASSERT_TRUE(server.start());
    Raw silent(server.bound_port());
    Client c(server.bound_port());
    ASSERT_FALSE(c.write("x"));
    EXPECT_EQ(c.read().data, "x");
    ASSERT_TRUE(wait_until([&] { return server.get_stats().connection_errors == 1; }, 5s));
    EXPECT_TRUE(server.stop());
}

TEST(WSServerTest, StopClosesEverySessionAndFreesTheAddress) {
    auto server = started();
    std::uint16_t port = server->bound_port();
    Client a(port), b(port);
    ASSERT_TRUE(wait_until([&] { return server->get_active_session_count() == 2; }));
    ASSERT_TRUE(server->stop());
    EXPECT_EQ(a.read().ec, websocket::error::closed);
    EXPECT_EQ(b.read().ec, websocket::error::closed);
    ASSERT_TRUE(wait_until([&] { return server->get_active_session_count() == 0; }));
    EXPECT_EQ(server->get_stats().active_connections, 0u);
    EXPECT_TRUE(wait_until([&] { return port_free(port); }, 5s));
}

TEST(WSServerTest, HeartbeatSweepClosesOnlySilentSessions) {
    clock::FakeClock fake;
    ZELKWSServerConfig cfg = config_on();
    cfg.heartbeat_interval = 1;
    auto server = started(cfg);
    std::uint16_t port = server->bound_port();
    auto tick = [&] { std::this_thread::sleep_for(1500ms); };

    Client old_one(port);  // silent from now on: it never reads, so no pongs
    ASSERT_TRUE(wait_until([&] { return server->get_active_session_count() == 1; }));
    fake.advance(1s);
    Client younger(port);  // as silent
    Client pinger(port);
    ASSERT_TRUE(wait_until([&] { return server->get_active_session_count() == 3; }));
    fake.advance(59s);
    // The pinger's ping refreshes its heartbeat (and comes back as binary).
    ASSERT_FALSE(pinger.ping("p"));
    ASSERT_EQ(pinger.read().data, "p");
    fake.advance(1s);  // old_one is 61 s old, younger 60 s
    tick();
    EXPECT_EQ(server->get_active_session_count(), 2u);
    EXPECT_EQ(server->get_stats().active_connections, 2u);

    // A heartbeat in the future (the clock stepped back) is no reason to close.
    fake.advance(-3600s);
    tick();
    EXPECT_EQ(server->get_active_session_count(), 2u);
    fake.advance(3600s);

    // A live but silent client answers the tick's pings and stays.
    Client reader(port);
    ASSERT_TRUE(wait_until([&] { return server->get_active_session_count() == 3; }));
    for (int i = 0; i < 3; ++i) {
        fake.advance(30s);
        EXPECT_FALSE(reader.keep_reading_for(1500ms));
    }
    // 90 s on: the pinger and the younger one went silent long ago.
    EXPECT_EQ(server->get_active_session_count(), 1u);
    EXPECT_FALSE(reader.keep_reading_for(100ms));
}

TEST(WSServerTest, AClientThatStopsReadingIsEndedNotWaitedFor) {
    ZELKWSServerConfig cfg = config_on();
    cfg.heartbeat_interval = 1;
    cfg.heartbeat_timeout = 2;
    auto server = started(cfg);
    Client lazy(server->bound_port());
    lazy.socket().set_option(asio::socket_base::receive_buffer_size(4096));
    ASSERT_TRUE(wait_until([&] { return server->get_active_session_count() == 1; }));
    std::string big(64 * 1024, 'x');
    auto t0 = std::chrono::steady_clock::now();
    while (server->get_active_session_count() > 0 && std::chrono::steady_clock::now() - t0 < 20s) {
        auto b0 = std::chrono::steady_clock::now();
        server->broadcast(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
        EXPECT_LT(std::chrono::steady_clock::now() - b0, 3s);  // bounded wait for room
    }
    EXPECT_EQ(server->get_active_session_count(), 0u);
    EXPECT_EQ(server->get_stats().active_connections, 0u);
}

TEST(WSServerTest, TransportErrorsAreCountedAndEndTheSession) {
    diag::CaptureSink sink;
    auto recorder = std::make_shared<Recorder>();
    auto server = started(config_on(), recorder);
    std::uint16_t port = server->bound_port();
    {
        Client c(port);
        ASSERT_TRUE(wait_until([&] { return server->get_active_session_count() == 1; }));
        c.reset();
        ASSERT_TRUE(wait_until([&] { return server->get_active_session_count() == 0; }));
        EXPECT_EQ(server->get_stats().message_errors, 1u);
        EXPECT_TRUE(contains_line(sink, "WebSocket error for session "));
    }
    // Frames a conforming client never sends, with the close code the server
    // fails the connection with. Each is a transport error that ends its
    // session at once, whether the peer then half-closes or keeps its socket
    // open, and none reaches on_message.
    struct Violation {
        const char* what;
        std::string frames;
        std::uint16_t code;
    };
    const Violation cases[] = {
        {"not masked", std::string("\x82\x03" "abc", 5), 1002},
        {"control frame over 125 bytes", masked_frame(0x89, std::string(126, 'p')), 1002},
        {"text that is not UTF-8", masked_frame(0x81, "\xff\xfe"), 1007},
        {"text ending inside a character", masked_frame(0x81, "\xe2\x82"), 1007},
        {"the same in fragments", masked_frame(0x01, "\xe2") + masked_frame(0x80, "\x82"), 1007},
        {"the same with an empty last fragment", masked_frame(0x01, "\xe2\x82") + masked_frame(0x80, ""), 1007},
        {"close reason not UTF-8", masked_frame(0x88, std::string("\x03\xe8\xff", 3)), 1002},
        {"reserved opcode", masked_frame(0x83, "x"), 1002},
        {"a message over the layer's limit",
         std::string("\x82\xff\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00", 14), 1009},
    };
    std::uint64_t errors = 1;
    for (bool peer_half_closes : {true, false}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.what) + (peer_half_closes ? ", then the peer half-closes"
                                                                 : ", the peer keeping its socket open"));
            Raw r(port);
            ASSERT_TRUE(r.upgrade());
            ASSERT_TRUE(wait_until([&] { return server->get_active_session_count() == 1; }));
            const std::string id = server->session_manager()->get_all_sessions().at(0).session_id;
            r.send(k.frames);
            if (peer_half_closes) r.socket().shutdown(tcp::socket::shutdown_send);
            auto close = r.read_frame();
            ASSERT_TRUE(close);
            EXPECT_EQ(close->first, 0x88);
            EXPECT_EQ(close->close_code(), k.code);
            ++errors;
            EXPECT_TRUE(wait_until([&] {
                return server->get_stats().message_errors == errors && server->get_active_session_count() == 0 &&
                       server->get_stats().active_connections == 0 &&
                       recorder->disconnects.load() == static_cast<int>(errors);
            }));
            auto texts = recorder->errors();
            ASSERT_EQ(texts.size(), errors);
            EXPECT_TRUE(contains_line(sink, "WebSocket error for session " + id + ": " + texts.back())) << texts.back();
        }
    }
    EXPECT_EQ(recorder->messages.load(), 0);
    EXPECT_EQ(server->get_stats().total_messages_received, 0u);
}

// A peer that keeps its socket open once its connection has ended (failed by
// the server or closed by the peer) gets the server's close frame and then
// its FIN, and the server's socket is closed within the closing bound.
TEST(WSServerTest, AnEndedConnectionIsClosedWithinTheClosingBound) {
    auto recorder = std::make_shared<Recorder>();
    ZELKWSServer server(config_on(), recorder);
    server.set_handshake_timeout(1s);
    ASSERT_TRUE(server.start());
    struct End {
        const char* what;
        std::string frames;
        std::uint16_t code;
        std::uint64_t errors_after;
    };
    const End ends[] = {
        {"a frame the layer refuses", std::string("\x82\x03" "abc", 5), 1002, 1},
        {"text ending inside a character with an empty last fragment",
         masked_frame(0x01, "\xe2\x82") + masked_frame(0x80, ""), 1007, 2},
        {"the peer's own close", masked_frame(0x88, "\x03\xe8"), 1000, 2},
    };
    for (const auto& e : ends) {
        SCOPED_TRACE(e.what);
        Raw r(server.bound_port());
        ASSERT_TRUE(r.upgrade());
        ASSERT_TRUE(wait_until([&] { return server.get_active_session_count() == 1; }));
        const std::size_t with_peer = open_fds();
        r.send(e.frames);
        auto close = r.read_frame();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->close_code(), e.code);
        EXPECT_TRUE(wait_until([&] { return server.get_active_session_count() == 0; }));
        EXPECT_EQ(server.get_stats().message_errors, e.errors_after);
        EXPECT_TRUE(r.sees_end());
        EXPECT_TRUE(wait_until([&] { return open_fds() == with_peer - 1; })) << open_fds() << " vs " << with_peer;
    }
    EXPECT_EQ(server.get_stats().active_connections, 0u);

    // A peer that ends its side too is not kept waiting for the bound (30 s),
    // nor one that only sends its FIN, which the WebSocket layer reads.
    auto patient = started(config_on(), recorder);
    std::vector<std::pair<std::string, std::string>> then_fin;  // what, frames
    for (const auto& e : ends) then_fin.emplace_back(e.what, e.frames);
    then_fin.emplace_back("nothing", "");
    for (const auto& [what, frames] : then_fin) {
        SCOPED_TRACE(what + ", then the peer's FIN");
        Raw r(patient->bound_port());
        ASSERT_TRUE(r.upgrade());
        ASSERT_TRUE(wait_until([&] { return patient->get_active_session_count() == 1; }));
        const std::size_t with_peer = open_fds();
        if (!frames.empty()) {
            r.send(frames);
            ASSERT_TRUE(r.read_frame());
        }
        r.socket().shutdown(tcp::socket::shutdown_send);
        EXPECT_TRUE(wait_until([&] { return open_fds() == with_peer - 1; })) << open_fds() << " vs " << with_peer;
    }
}

// What is queued for a session once it is registered, by its own on_connect
// or by another thread meanwhile, is written at once: nothing waits for the
// client to speak or for the next heartbeat (30 s here).
TEST(WSServerTest, WhatIsQueuedForANewSessionIsWrittenAtOnce) {
    auto recorder = std::make_shared<Recorder>();
    std::promise<void> pushed;
    std::shared_future<void> pushed_done = pushed.get_future().share();
    std::atomic<int> connects{0};
    const std::string welcome = "welcome", outside = "from outside";
    auto bytes = [](const std::string& s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    ZELKWSServer server(config_on(), recorder);
    recorder->connect_hook = [&](const std::string&) {
        if (connects.fetch_add(1) == 0) {
            EXPECT_EQ(server.broadcast(bytes(welcome)), 1u);
        } else {
            // Still announcing the session while the test thread broadcasts.
            pushed_done.wait_for(10s);
        }
    };
    ASSERT_TRUE(server.start());
    {
        Client c(server.bound_port());
        auto m = c.read(5s);
        ASSERT_FALSE(m.ec) << m.ec.message();
        EXPECT_EQ(m.data, welcome);
    }
    ASSERT_TRUE(wait_until([&] { return server.get_active_session_count() == 0; }));
    Client c(server.bound_port());
    ASSERT_TRUE(wait_until([&] { return server.get_active_session_count() == 1; }));
    EXPECT_EQ(server.broadcast(bytes(outside)), 1u);
    pushed.set_value();
    auto m = c.read(5s);
    ASSERT_FALSE(m.ec) << m.ec.message();
    EXPECT_EQ(m.data, outside);
    EXPECT_EQ(server.get_stats().total_messages_sent, 2u);
}

TEST(WSServerTest, EachSessionEndsOnceWhateverRacesToEndIt) {
    auto server = started();
    std::uint16_t port = server->bound_port();
    constexpr int kClients = 40;
    for (int i = 0; i < kClients; ++i) {
        Raw r(port);
        ASSERT_TRUE(r.upgrade());
        // A close frame and a reset right behind it; sometimes a broadcast too.
        r.send(masked_frame(0x88, ""));
        if (i % 2) server->broadcast(std::vector<std::uint8_t>{1, 2, 3});
        beast::error_code ec;
        r.socket().set_option(asio::socket_base::linger(true, 0), ec);
        r.socket().close(ec);
    }
    ASSERT_TRUE(wait_until([&] {
        return server->get_stats().total_connections == kClients && server->get_active_session_count() == 0;
    }));
    auto st = server->get_stats();
    EXPECT_EQ(st.active_connections, 0u);
}

TEST(WSServerTest, TheRegistryHoldsAThousandSessions) {
    raise_open_file_limit(2100);
    diag::CaptureSink sink;
    auto server = started();
    std::uint16_t port = server->bound_port();
    std::vector<std::unique_ptr<Raw>> clients;
    for (int i = 0; i < 1000; ++i) {
        clients.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(clients.back()->upgrade()) << i;
    }
    ASSERT_TRUE(wait_until([&] { return server->get_active_session_count() == 1000; }));
    Raw refused(port);
    ASSERT_TRUE(refused.upgrade());  // the handshake completes, then the connection goes
    char byte;
    beast::error_code ec;
    refused.socket().read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);
    auto st = server->get_stats();
    EXPECT_EQ(st.total_connections, 1000u);
    EXPECT_EQ(st.active_connections, 1000u);
    EXPECT_EQ(server->get_active_session_count(), 1000u);
    bool traced = false;
    for (auto& e : sink.entries())
        if (e.level == diag::Level::Trace && e.message.starts_with("Failed to add session: ")) traced = true;
    EXPECT_TRUE(traced);
    ASSERT_TRUE(server->stop());
    clients.clear();
    EXPECT_TRUE(wait_until([&] { return server->get_stats().active_connections == 0; }, 20s));
}

// One load client: connects, then sends numbered messages and checks each
// echo before the next.
struct EchoClient : std::enable_shared_from_this<EchoClient> {
    EchoClient(asio::io_context& ioc, std::uint16_t port, int id, int rounds, std::atomic<int>& done,
               std::atomic<int>& bad)
        : ws(ioc), port(port), id(id), rounds(rounds), done(done), bad(bad) {}

    void start() {
        auto self = shared_from_this();
        ws.next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                      [self](beast::error_code ec) {
                                          if (ec) return self->fail();
                                          self->ws.async_handshake("127.0.0.1", "/", [self](beast::error_code ec) {
                                              if (ec) return self->fail();
                                              self->ws.binary(true);
                                              self->next();
                                          });
                                      });
    }
    void next() {
        if (round == rounds) {
            ++done;
            return;
        }
        expect = std::to_string(id) + ":" + std::to_string(round) + std::string(static_cast<std::size_t>(round % 7) * 9, 'x');
        auto self = shared_from_this();
        ws.async_write(asio::buffer(expect), [self](beast::error_code ec, std::size_t) {
            if (ec) return self->fail();
            self->ws.async_read(self->buf, [self](beast::error_code ec, std::size_t) {
                if (ec || beast::buffers_to_string(self->buf.data()) != self->expect || !self->ws.got_binary())
                    return self->fail();
                self->buf.consume(self->buf.size());
                ++self->round;
                self->next();
            });
        });
    }
    void fail() { ++bad; }

    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buf;
    std::string expect;
    std::uint16_t port;
    int id, rounds, round = 0;
    std::atomic<int>& done;
    std::atomic<int>& bad;
};

// The process's resident memory in bytes, after giving freed heap back to
// the system (glibc keeps it otherwise, and it would read as held).
std::size_t resident_bytes() {
    ::malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The sanitizers keep freed memory (quarantine) and shadow memory of their
// own: resident memory says nothing there about what the server holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// One round of load: a full registry of clients, each echoing `rounds`
// messages, beside connections that never finish their handshake; then
// every one of them vanishes without a close frame (half with a FIN, half
// with a reset). Returns the seconds the echoes took.
double load_round(ZELKWSServer& server, int clients_count, int rounds, int idle_count) {
    const std::uint16_t port = server.bound_port();
    auto clients_ioc = std::make_unique<asio::io_context>();
    asio::io_context& ioc = *clients_ioc;
    std::vector<std::unique_ptr<tcp::socket>> idle;
    for (int i = 0; i < idle_count; ++i) {
        idle.push_back(std::make_unique<tcp::socket>(ioc));
        idle.back()->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    std::atomic<int> done{0}, bad{0};
    std::vector<std::shared_ptr<EchoClient>> clients;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < clients_count; ++i) {
        clients.push_back(std::make_shared<EchoClient>(ioc, port, i, rounds, done, bad));
        clients.back()->start();
    }
    // The limit only ends a round that stalls: the address sanitizer's build
    // on a loaded machine was seen at 1,700 echoes a second, 76 s for a round.
    while (done + bad < clients_count && std::chrono::steady_clock::now() - t0 < 300s) ioc.run_for(100ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(done.load(), clients_count);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(server.get_active_session_count(), static_cast<std::size_t>(clients_count));
    EXPECT_EQ(server.get_stats().active_connections, static_cast<std::uint64_t>(clients_count));

    for (std::size_t i = 0; i < clients.size(); ++i) {
        beast::error_code ec;
        auto& sock = clients[i]->ws.next_layer();
        if (i % 2) sock.set_option(asio::socket_base::linger(true, 0), ec);
        sock.close(ec);
    }
    for (auto& s : idle) s->close();
    clients.clear();
    idle.clear();
    ioc.run_for(100ms);  // lets the clients' cancelled handlers go
    clients_ioc.reset();
    EXPECT_TRUE(wait_until([&] {
        return server.get_active_session_count() == 0 && server.get_stats().active_connections == 0;
    }, 20s));
    return seconds;
}

// The server under a full registry of echoing clients that then vanish
// without a close frame: it lets go of every session by itself, keeps its
// totals, holds no more memory than after a first such round, and serves a
// new client at once.
TEST(WSServerTest, UnderLoadEveryEchoIsRightAndTheCountersSettle) {
    constexpr int kClients = static_cast<int>(ZELKWSServer::kRegistryCapacity), kRounds = 100, kIdle = 200;
    raise_open_file_limit(2 * (kClients + kIdle) + 100);
    auto server = started();
    const std::uint16_t port = server->bound_port();

    // A first round with one echo each brings the allocator to the heights
    // a full registry needs; what the second leaves beyond it is held.
    load_round(*server, kClients, 1, kIdle);
    const auto warm = server->get_stats();
    EXPECT_EQ(warm.total_connections, static_cast<std::uint64_t>(kClients));
    EXPECT_EQ(warm.total_messages_received, static_cast<std::uint64_t>(kClients));
    const std::size_t rss_before = resident_bytes();

    const double seconds = load_round(*server, kClients, kRounds, kIdle);
    const auto st = server->get_stats();
    const std::size_t rss_after = resident_bytes();
    // The totals only grow: nothing that vanished is taken back.
    EXPECT_EQ(st.total_connections, 2u * kClients);
    EXPECT_EQ(st.total_messages_received, static_cast<std::uint64_t>(kClients) * (kRounds + 1));
    EXPECT_EQ(st.total_messages_sent, st.total_messages_received);
    EXPECT_EQ(st.total_bytes_sent, st.total_bytes_received);
    EXPECT_GT(st.total_bytes_received, warm.total_bytes_received);
    EXPECT_GE(st.message_errors, warm.message_errors);
    EXPECT_TRUE(server->is_running());
    if (kMemoryIsMeasurable) {
        EXPECT_LT(rss_after, rss_before + (4u << 20)) << rss_before << " -> " << rss_after;
    }
    std::printf("[ load ] %d sessions x %d echoes in %.2f s: %.0f messages/s; resident memory %zu KiB before, "
                "%zu KiB after\n",
                kClients, kRounds, seconds, kClients * kRounds / seconds, rss_before >> 10, rss_after >> 10);

    // A new client is served at once: no sweep has to pass first.
    Client fresh(port);
    ASSERT_FALSE(fresh.write("again"));
    auto echo = fresh.read(2s);
    ASSERT_FALSE(echo.ec) << echo.ec.message();
    EXPECT_EQ(echo.data, "again");
    EXPECT_EQ(server->get_stats().total_connections, st.total_connections + 1);

    ASSERT_TRUE(server->stop());
    EXPECT_TRUE(wait_until([&] { return server->get_stats().active_connections == 0; }, 20s));
    EXPECT_EQ(server->get_active_session_count(), 0u);
}

}  // namespace
}  // namespace zelk
