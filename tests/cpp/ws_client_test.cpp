// The WebSocket client against the library's own server and raw sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "core/diagnostics.hpp"
#include "live_threads.hpp"
#include "loopback_http_peer.hpp"
#include "ws/client.hpp"
#include "ws/server.hpp"
#include "wait_until.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "zelk::ws::client";

using testing::wait_until;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Server {
    Server() : s([] {
          ZELKWSServerConfig c;
          c.port = 0;
          return c;
      }()) {
        EXPECT_TRUE(s.start());
    }
    std::string url(std::string_view path = "/") const {
        return "ws://127.0.0.1:" + std::to_string(s.bound_port()) + std::string(path);
    }
    ZELKWSServer s;
};

// A listening socket that accepts nothing, or accepts and reads the request.
struct Listener {
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // Accepts the first connection and reads its request (up to the blank
    // line); the connection is the caller's to close (-1: none came).
    int accept_request(std::string& req) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return -1;
        int c = ::accept(fd, nullptr, nullptr);
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 10000) != 1) break;
            ssize_t k = ::read(c, buf, sizeof buf);
            if (k <= 0) break;
            req.append(buf, static_cast<std::size_t>(k));
        }
        return c;
    }
    // The request the first connection sends.
    std::string first_request() {
        std::string req;
        if (int c = accept_request(req); c >= 0) ::close(c);
        return req;
    }
    int fd;
    std::uint16_t port;
};

TEST(WSClientTest, RefusesWhatItCannotReach) {
    diag::CaptureSink sink;
    ZELKWSClient c("ws://127.0.0.1:1/");
    EXPECT_FALSE(c.is_connected());
    auto st = c.get_stats();
    EXPECT_EQ(st.total_connections, 0u);
    EXPECT_FALSE(st.last_connected_at.has_value());
    EXPECT_EQ(c.send(as_bytes("x")).error().display(), "WebSocket error: Connection error: Not connected to WebSocket server");
    EXPECT_EQ(c.send_text("x").error().display(), "WebSocket error: Connection error: Not connected to WebSocket server");

    struct Case {
        const char* url;
        const char* starts;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:1/a b", "WebSocket error: Connection error: Invalid WebSocket URL: "},
        {"http://127.0.0.1:1/", "WebSocket error: Connection error: Failed to connect to WebSocket server: "},
        {"ws:///nohost", "WebSocket error: Connection error: Failed to connect to WebSocket server: "},
        {"just/a/path", "WebSocket error: Connection error: Failed to connect to WebSocket server: "},
        {"127.0.0.1:1", "WebSocket error: Connection error: Invalid WebSocket URL: "},
        {"ws://127.0.0.1:1/", "WebSocket error: Connection error: Failed to connect to WebSocket server: "},
    };
    for (const auto& k : cases) {
        ZELKWSClient bad(k.url);
        auto r = bad.connect();
        ASSERT_FALSE(r) << k.url;
        EXPECT_TRUE(r.error().display().starts_with(k.starts)) << k.url << ": " << r.error().display();
        EXPECT_FALSE(bad.is_connected());
        EXPECT_EQ(bad.get_stats().total_connections, 0u);
    }
    // Closing a client that never connected still says so.
    EXPECT_TRUE(c.close());
    auto lines = sink.messages(kTarget);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "WebSocket client disconnected from ws://127.0.0.1:1/");
}

TEST(WSClientTest, ConnectSendAndCloseAgainstTheServer) {
    diag::CaptureSink sink;
    Server server;
    ZELKWSClient c(server.url("/chat?room=1"));
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.connect());  // marked connected: nothing happens
    EXPECT_TRUE(c.is_connected());
    auto st = c.get_stats();
    EXPECT_EQ(st.total_connections, 1u);
    ASSERT_TRUE(st.last_connected_at.has_value());
    ASSERT_TRUE(wait_until([&] { return server.s.get_active_session_count() == 1; }));

    ASSERT_TRUE(c.send(as_bytes("abc")));
    ASSERT_TRUE(c.send_text("hello"));
    ASSERT_TRUE(wait_until([&] { return c.get_stats().total_messages_received == 1; }));  // the echo
    ASSERT_TRUE(wait_until([&] { return server.s.get_stats().total_messages_received == 2; }));
    auto ss = server.s.get_stats();
    EXPECT_EQ(ss.total_messages_received, 2u);
    EXPECT_EQ(ss.total_bytes_received, 8u);
    st = c.get_stats();
    EXPECT_EQ(st.total_messages_sent, 2u);
    EXPECT_EQ(st.total_bytes_sent, 8u);
    EXPECT_EQ(st.total_bytes_received, 3u);

    ASSERT_TRUE(c.close());
    EXPECT_FALSE(c.is_connected());
    ASSERT_TRUE(wait_until([&] { return server.s.get_active_session_count() == 0; }));
    EXPECT_EQ(server.s.get_stats().message_errors, 0u);  // a clean closing handshake
    EXPECT_EQ(c.send(as_bytes("x")).error().display(),
              "WebSocket error: Connection error: Not connected to WebSocket server");

    ASSERT_TRUE(c.connect());
    EXPECT_EQ(c.get_stats().total_connections, 2u);
    int connected_lines = 0;
    for (auto& m : sink.messages(kTarget))
        if (m == "WebSocket client connected to " + server.url("/chat?room=1")) ++connected_lines;
    EXPECT_EQ(connected_lines, 2);
}

TEST(WSClientTest, SizesAndAServerThatWentAway) {
    auto server = std::make_unique<Server>();
    ZELKWSClientConfig cfg;
    cfg.max_message_size = 100;
    ZELKWSClient c(server->url(), cfg);
    ASSERT_TRUE(c.connect());
    std::string big(101, 'x');
    EXPECT_EQ(c.send(as_bytes(big)).error().display(), "WebSocket error: Message too large: 101 bytes (max: 100)");
    ASSERT_TRUE(wait_until([&] { return server->s.get_active_session_count() == 1; }));
    // An incoming message over the limit is a transport error.
    EXPECT_EQ(server->s.broadcast(as_bytes(big)), 1u);
    ASSERT_TRUE(wait_until([&] { return c.get_stats().message_errors == 1; }));

    ZELKWSClient d(server->url());
    ASSERT_TRUE(d.connect());
    ASSERT_TRUE(server->s.stop());
    server.reset();
    // The mark stays until close; the connection does not.
    EXPECT_TRUE(d.is_connected());
    auto r = d.send(as_bytes("x"));
    ASSERT_TRUE(wait_until([&] {
        r = d.send(as_bytes("x"));
        return !r && r.error().display().find("connection closed") != std::string::npos;
    }));
    EXPECT_EQ(r.error().display(), "WebSocket error: Connection error: Failed to send message: connection closed");
    EXPECT_TRUE(d.close());
}

TEST(WSClientTest, EveryWaitIsBoundedByTheConnectTimeout) {
    Listener silent;  // accepts in the kernel, never answers
    ZELKWSClientConfig cfg;
    cfg.connect_timeout = 1;
    ZELKWSClient c("ws://127.0.0.1:" + std::to_string(silent.port) + "/", cfg);
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.connect();
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "WebSocket error: Connection error: Failed to connect to WebSocket server: timed out");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(c.get_stats().connection_errors, 1u);

    cfg.connect_timeout = 0;
    ZELKWSClient now("ws://127.0.0.1:" + std::to_string(silent.port) + "/", cfg);
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(now.connect());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// Completes the opening handshake of the first connection to `l` by hand,
// then hands its socket to `after` and closes it.
void upgrade_then(Listener& l, const std::function<void(int)>& after) {
    std::string req;
    const int c = l.accept_request(req);
    if (c < 0) return;
    const std::string name = "Sec-WebSocket-Key: ";
    const auto at = req.find(name) + name.size();
    const std::string key = req.substr(at, req.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char accept[64];
    const int n = EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + std::string(reinterpret_cast<char*>(accept), n) + "\r\n\r\n";
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    after(c);
    ::close(c);
}

// Peers that stop answering or close in the middle of what they send: each
// call ends by the connect timeout (1 s here), the failing ones with an error.
TEST(WSClientTest, SilentAndCutPeersEndEachCallInTime) {
    ZELKWSClientConfig cfg;
    cfg.connect_timeout = 1;
    const auto in_time = [](auto start) { return std::chrono::steady_clock::now() - start < 4s; };

    // The answer to the opening handshake cut in the middle of its head.
    {
        testing::LoopbackHttpPeer cut("HTTP/1.1 101 Switching Protocols\r\nUpgrade: webs");
        ZELKWSClient c(cut.url(), cfg);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = c.connect();
        EXPECT_TRUE(in_time(t0));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().display().starts_with("WebSocket error: Connection error: Failed to connect to WebSocket server: "))
            << r.error().display();
        EXPECT_FALSE(c.is_connected());
        EXPECT_EQ(c.get_stats().connection_errors, 1u);
    }
    // A frame cut in the middle, then the peer closes: sends fail from then on.
    {
        Listener l;
        auto peer = std::async(std::launch::async, [&] {
            upgrade_then(l, [](int c) {
                const std::string half("\x82\x7e\x01\x00" "abc", 7);  // 256 bytes announced, 3 sent
                ::send(c, half.data(), half.size(), MSG_NOSIGNAL);
            });
        });
        ZELKWSClient c("ws://127.0.0.1:" + std::to_string(l.port) + "/", cfg);
        ASSERT_TRUE(c.connect());
        peer.get();
        Result<void> r;
        EXPECT_TRUE(wait_until([&] {
            const auto t0 = std::chrono::steady_clock::now();
            r = c.send(as_bytes("x"));
            EXPECT_TRUE(in_time(t0));
            return !r.has_value();
        }, 4s));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "WebSocket error: Connection error: Failed to send message: connection closed");
        EXPECT_EQ(c.get_stats().total_messages_received, 0u);
        EXPECT_TRUE(c.close());
    }
    // A peer that reads nothing and answers nothing once connected: a send is
    // written all the same, and the closing handshake ends by the limit.
    {
        Listener l;
        std::promise<void> release;
        auto released = release.get_future();
        auto peer = std::async(std::launch::async, [&] {
            upgrade_then(l, [&](int) { released.wait_for(10s); });
        });
        ZELKWSClient c("ws://127.0.0.1:" + std::to_string(l.port) + "/", cfg);
        ASSERT_TRUE(c.connect());
        EXPECT_TRUE(c.send(as_bytes("x")));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.close());
        EXPECT_TRUE(in_time(t0));
        EXPECT_FALSE(c.is_connected());
        release.set_value();
        peer.get();
    }
}

// The first frame a client sends on `fd` within 10 s (masked, payload under
// 126 bytes), unmasked: its first byte and payload; empty if none came.
std::string client_frame(int fd, std::uint8_t& first) {
    std::string raw;
    auto want = [&] {
        if (raw.size() < 2) return std::size_t{2};
        return 2 + 4 + static_cast<std::size_t>(raw[1] & 0x7F);
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (raw.size() < want() && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        char buf[256];
        ssize_t k = ::recv(fd, buf, std::min(sizeof buf, want() - raw.size()), 0);
        if (k <= 0) break;
        raw.append(buf, static_cast<std::size_t>(k));
    }
    if (raw.size() < 6 || raw.size() < want()) return {};
    first = static_cast<std::uint8_t>(raw[0]);
    std::string payload = raw.substr(6);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ raw[2 + i % 4]);
    return payload;
}

// A server that breaks the protocol and then keeps its socket open: the
// client fails the connection with the right close code at once, counts one
// message error, and a send fails at once instead of waiting for the
// server's FIN.
TEST(WSClientTest, AServerThatBreaksTheProtocolIsLeftAtOnce) {
    ZELKWSClientConfig cfg;
    cfg.connect_timeout = 30;
    struct Case {
        const char* what;
        std::string frames;
        std::uint16_t code;
    };
    const Case cases[] = {
        {"a masked frame", std::string("\x82\x81\x00\x00\x00\x00" "x", 7), 1002},
        {"text ending inside a character", std::string("\x81\x02\xe2\x82", 4), 1007},
        {"the same with an empty last fragment", std::string("\x01\x02\xe2\x82\x80\x00", 6), 1007},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Listener l;
        std::promise<void> release;
        auto released = release.get_future();
        std::uint8_t first = 0;
        std::string close;
        auto peer = std::async(std::launch::async, [&] {
            upgrade_then(l, [&](int c) {
                ::send(c, k.frames.data(), k.frames.size(), MSG_NOSIGNAL);
                close = client_frame(c, first);
                released.wait_for(30s);
            });
        });
        ZELKWSClient c("ws://127.0.0.1:" + std::to_string(l.port) + "/", cfg);
        ASSERT_TRUE(c.connect());
        ASSERT_TRUE(wait_until([&] { return c.get_stats().message_errors == 1; }));
        const auto t0 = std::chrono::steady_clock::now();
        auto r = c.send(as_bytes("x"));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "WebSocket error: Connection error: Failed to send message: connection closed");
        auto st = c.get_stats();
        EXPECT_EQ(st.message_errors, 1u);
        EXPECT_EQ(st.total_messages_received, 0u);
        EXPECT_TRUE(c.close());
        release.set_value();
        peer.get();
        EXPECT_EQ(first, 0x88);
        ASSERT_GE(close.size(), 2u);
        EXPECT_EQ((static_cast<std::uint8_t>(close[0]) << 8) | static_cast<std::uint8_t>(close[1]), k.code);
    }
}

TEST(WSClientTest, TheOpeningHandshakeCarriesOnlyTheNeededHeaders) {
    Listener peer;
    ZELKWSClientConfig cfg;
    cfg.connect_timeout = 2;
    auto request = std::async(std::launch::async, [&] { return peer.first_request(); });
    ZELKWSClient c("ws://127.0.0.1:" + std::to_string(peer.port) + "/p?q=1", cfg);
    EXPECT_FALSE(c.connect());
    std::string req = request.get();
    ASSERT_TRUE(req.starts_with("GET /p?q=1 HTTP/1.1\r\n")) << req;
    std::vector<std::string> names;
    std::size_t pos = req.find("\r\n") + 2;
    while (pos < req.size()) {
        std::size_t end = req.find("\r\n", pos);
        if (end == pos) break;
        std::string line = req.substr(pos, end - pos);
        std::string name = line.substr(0, line.find(':'));
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        names.push_back(name);
        pos = end + 2;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                               "upgrade"}));
    EXPECT_NE(req.find("Host: 127.0.0.1:" + std::to_string(peer.port) + "\r\n"), std::string::npos) << req;
}

constexpr std::string_view kHalted = "WebSocket error: Connection error: Client halted: the process is exiting";

// A host that exits halts the client while another thread waits in a call:
// the call ends at once instead of after its limit (90 s here), and the
// client refuses every later connect and send. (The bound below is wide for
// loaded machines; the wait it guards against is the whole limit.)
TEST(WSClientTest, HaltCutsTheCallInFlightAndRefusesLaterOnes) {
    ZELKWSClientConfig cfg;
    cfg.connect_timeout = 90;
    cfg.max_message_size = 64 << 20;
    const std::string big(16 << 20, 'x');  // more than the socket buffers hold (see below)
    struct Case {
        const char* what;
        bool upgrade;  // the peer completes the handshake, then reads nothing
    };
    for (const Case& k : {Case{"connect to a peer that never answers", false},
                          Case{"a send the peer never reads", true}}) {
        SCOPED_TRACE(k.what);
        Listener l;
        // A small receive buffer, fixed (not grown with the traffic), for
        // the connection the peer accepts.
        const int small = 64 << 10;
        ::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> peer_fd{-1};
        auto peer = std::async(std::launch::async, [&] {
            if (k.upgrade) upgrade_then(l, [&](int fd) {
                peer_fd = fd;
                released.wait_for(30s);
            });
        });
        // Whatever fails below, the peer lets go at once.
        std::shared_ptr<void> let_go(nullptr, [&](void*) {
            try {
                release.set_value();
            } catch (const std::future_error&) {
            }
        });
        ZELKWSClient c("ws://127.0.0.1:" + std::to_string(l.port) + "/", cfg);
        if (k.upgrade) {
            ASSERT_TRUE(c.connect());
        }
        auto call = std::async(std::launch::async, [&] { return k.upgrade ? c.send(as_bytes(big)) : c.connect(); });
        // In flight: the connection waits in the listener's queue, or the
        // frame's first bytes have reached the peer.
        ASSERT_TRUE(wait_until([&] {
            if (!k.upgrade) {
                pollfd p{l.fd, POLLIN, 0};
                return ::poll(&p, 1, 0) == 1;
            }
            int queued = 0;
            return peer_fd.load() >= 0 && ::ioctl(peer_fd.load(), FIONREAD, &queued) == 0 && queued > 0;
        }, 10s));
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(call.wait_for(0s), std::future_status::timeout) << "the call did not wait on the peer";
        const auto t0 = std::chrono::steady_clock::now();
        c.halt();
        ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        auto r = call.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), kHalted);

        EXPECT_FALSE(c.is_connected());
        EXPECT_EQ(c.connect().error().display(), kHalted);
        EXPECT_EQ(c.send(as_bytes("x")).error().display(), kHalted);
        EXPECT_EQ(c.send_text("x").error().display(), kHalted);
        EXPECT_TRUE(c.close());
        c.halt();
    }
}

// Halts racing calls on other threads, a second halt and the release.
TEST(WSClientTest, HaltWhileOtherThreadsCall) {
    Server server;
    const std::size_t before = testing::live_threads();
    {
        ZELKWSClient c(server.url());
        std::atomic<bool> done{false};
        std::atomic<int> refused{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i) {
            callers.emplace_back([&, i] {
                for (int n = 0; !done; ++n) {
                    Result<void> r = i % 2 ? c.connect() : c.send_text("x");
                    if (!r && r.error().display() == kHalted) ++refused;
                    if (n % 7 == 6) (void)c.close();
                    (void)c.is_connected();
                    (void)c.get_stats();
                }
            });
        }
        ASSERT_TRUE(wait_until([&] { return c.get_stats().total_connections >= 3; }));
        auto halting = std::async(std::launch::async, [&] { c.halt(); });
        c.halt();
        halting.get();
        const int seen = refused.load();
        ASSERT_TRUE(wait_until([&] { return refused.load() > seen + 8; }));
        done = true;
        for (auto& t : callers) t.join();
        EXPECT_FALSE(c.is_connected());
    }
    EXPECT_TRUE(wait_until([&] { return testing::live_threads() <= before; }));
}

}  // namespace
}  // namespace zelk
