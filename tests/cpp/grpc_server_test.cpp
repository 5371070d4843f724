// The request server on loopback, with C++ services and raw sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "core/diagnostics.hpp"
#include "grpc/server.hpp"
#include "live_threads.hpp"
#include "net/owned_runtime.hpp"
#include "open_fds.hpp"
#include "steady_port.hpp"
#include "wait_until.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "zelk::grpc::server";

using testing::open_fds;
using testing::wait_until;

// A service whose reply is decided by a function.
struct FnService : ZELKGrpcService {
    FnService(std::string n, std::function<Result<std::vector<std::uint8_t>>(std::string_view, std::string)> f)
        : name(std::move(n)), fn(std::move(f)) {}
    Result<std::vector<std::uint8_t>> handle_request(std::string_view method,
                                                     std::span<const std::uint8_t> data) override {
        return fn(method, std::string(data.begin(), data.end()));
    }
    std::string service_name() const override { return name; }
    std::string name;
    std::function<Result<std::vector<std::uint8_t>>(std::string_view, std::string)> fn;
};

std::vector<std::uint8_t> v(std::string_view s) { return {s.begin(), s.end()}; }

// A plain TCP peer with bounded waits.
class Peer {
public:
    explicit Peer(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    void send(std::string_view s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // Reads until `n` bytes came, the peer closed, or the time ran out.
    std::string read(std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + limit;
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            char buf[65536];
            ssize_t k = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (k <= 0) {
                closed_ = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(k));
        }
        return out;
    }
    bool closed_by_server(std::chrono::milliseconds limit = 10s) {
        read(1, limit);
        return closed_;
    }
    void close() {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

const std::string kHead = "HTTP/2.0 200 OK\r\ncontent-type: application/grpc\r\n\r\n";

std::string request(std::string_view path, std::string_view body) {
    return "POST x\r\n:path " + std::string(path) + "\r\n\r\n" + std::string(body);
}

struct Fixture {
    explicit Fixture(std::uint32_t permits = 100, std::uint16_t port = 0,
                     std::optional<std::chrono::milliseconds> idle_limit = {}) {
        ZELKGrpcConfig c;
        c.port = port;
        c.max_concurrent_requests = permits;
        registry.register_service(std::make_shared<FnService>(
            "calc", [this](std::string_view method, std::string data) -> Result<std::vector<std::uint8_t>> {
                ++calls;
                if (method == "fail") return std::unexpected(ZELKError::other("boom"));
                if (method == "big") return std::vector<std::uint8_t>(0x1000000, 'x');
                if (method == "wait") {
                    std::unique_lock lock(m);
                    cv.wait_for(lock, 10s, [&] { return released; });
                }
                return v(std::string(method) + ":" + data);
            }));
        server = std::make_unique<ZELKGrpcServer>(c, registry);
        if (idle_limit) server->set_idle_limit(*idle_limit);
        auto r = server->start();
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
    }
    ~Fixture() { release(); }
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
    std::uint16_t port() const { return server->bound_port(); }

    ZELKGrpcServiceRegistry registry;
    std::unique_ptr<ZELKGrpcServer> server;
    std::atomic<int> calls{0};
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
};

TEST(GrpcServerTest, RepliesAndCountersFollowTheTable) {
    diag::CaptureSink sink;
    Fixture f;
    Peer p(f.port());
    ASSERT_TRUE(p.connected());
    p.send(request("/calc/add", "abc"));
    std::string reply = p.read(75 + 7);
    EXPECT_EQ(reply, kHead + std::string("\0\0\0\7", 4) + "add:abc" + "\r\ngrpc-status: 0\r\n\r\n");
    auto st = f.server->get_stats();
    EXPECT_EQ(st.requests_received, 1u);
    EXPECT_EQ(st.requests_completed, 1u);
    EXPECT_EQ(st.bytes_received, 3u);
    EXPECT_EQ(st.bytes_sent, 7u);
    EXPECT_EQ(st.active_connections, 1u);  // the connection itself

    // A service error and an unknown name answer with error replies and the
    // connection stays open for the next request.
    p.send(request("/calc/fail", ""));
    EXPECT_EQ(p.read(91), kHead + "\r\ngrpc-status: 2\r\ngrpc-message: boom\r\n\r\n");
    p.send(request("/nope/x", ""));
    std::string missing = "Service not found: nope";
    EXPECT_EQ(p.read(87 + missing.size()), kHead + "\r\ngrpc-status: 2\r\ngrpc-message: " + missing + "\r\n\r\n");
    st = f.server->get_stats();
    EXPECT_EQ(st.requests_received, 2u);
    EXPECT_EQ(st.requests_failed, 2u);
    EXPECT_EQ(st.active_connections, 1u);  // an unknown name leaves it alone

    // Too big for the 3-byte length: refused, counted as failed.
    p.send(request("/calc/big", ""));
    std::string too_big = "Response too large: 16777216 bytes (max 16777215)";
    EXPECT_EQ(p.read(87 + too_big.size()), kHead + "\r\ngrpc-status: 2\r\ngrpc-message: " + too_big + "\r\n\r\n");
    EXPECT_EQ(f.server->get_stats().requests_failed, 3u);

    // An unparsable request: no reply, the connection closes, the error is logged.
    p.send("GET :path /calc/add\r\n\r\n");
    EXPECT_TRUE(p.closed_by_server());
    ASSERT_TRUE(wait_until([&] { return f.server->get_stats().active_connections == 0; }));
    bool logged = false;
    for (auto& m : sink.messages(kTarget))
        if (m.starts_with("Error processing request from 127.0.0.1:") &&
            m.ends_with(": gRPC error: Server error: Invalid request path"))
            logged = true;
    EXPECT_TRUE(logged);
}

TEST(GrpcServerTest, StartStopBindAndRefusals) {
    diag::CaptureSink sink;
    ZELKGrpcServer idle;
    EXPECT_FALSE(idle.is_running());
    EXPECT_TRUE(idle.stop());
    EXPECT_FALSE(idle.is_running());
    auto st = idle.get_stats();
    EXPECT_EQ(st.requests_received + st.requests_completed + st.requests_failed + st.bytes_received +
                  st.bytes_sent + st.active_connections,
              0u);
    EXPECT_TRUE(idle.list_services().empty());

    struct Bad {
        ZELKGrpcConfig c;
        const char* text;
    };
    std::vector<Bad> bad;
    for (const char* addr : {"localhost", "::1", "127.0.0.1:80"}) {
        Bad b;
        b.c.addr = addr;
        b.text = "gRPC error: Server error: Invalid address: invalid socket address syntax";
        bad.push_back(b);
    }
    Bad zero;
    zero.c.max_concurrent_requests = 0;
    zero.text = "gRPC error: Server error: max_concurrent_requests must be at least 1";
    bad.push_back(zero);
    Bad tls;
    tls.c.enable_tls = true;
    tls.text = "gRPC error: Server error: TLS is not supported";
    bad.push_back(tls);
    for (auto& b : bad) {
        ZELKGrpcServer s(b.c);
        auto r = s.start();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), b.text);
        EXPECT_FALSE(s.is_running());
    }

    Fixture f;
    ZELKGrpcConfig taken;
    taken.port = f.port();
    ZELKGrpcServer second(taken);
    auto r = second.start();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("gRPC error: Server error: Failed to bind gRPC server to 127.0.0.1:" +
                                                std::to_string(f.port()) + ": "))
        << r.error().display();
    EXPECT_FALSE(second.is_running());
    EXPECT_TRUE(second.stop());

    // Stop, then start again on the same port; counters go on.
    ASSERT_TRUE(f.server->stop());
    EXPECT_FALSE(f.server->is_running());
    ZELKGrpcConfig same;
    same.port = f.port();
    ZELKGrpcServer again(same, f.registry);
    ASSERT_TRUE(wait_until([&] { return static_cast<bool>(again.start()); }, 5s));
    ASSERT_TRUE(again.is_running());
    // start while running: the earlier loop ends first, the new one binds.
    ASSERT_TRUE(again.start());
    EXPECT_TRUE(again.is_running());
    Peer p(f.port());
    p.send(request("/calc/m", "x"));
    EXPECT_EQ(p.read(77).size(), 77u);
    auto lines = sink.messages(kTarget);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "gRPC server started on 127.0.0.1:" + std::to_string(f.port())),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "gRPC server stopped"), lines.end());
}

// A host that exits halts the server while other threads start and stop
// it: its threads end and it stays halted.
TEST(GrpcServerTest, HaltEndsEverythingForGoodWhileOthersCall) {
    constexpr std::string_view kHalted = "gRPC error: Server error: Server halted: the process is exiting";
    const std::size_t before = testing::live_threads();
    {
        Fixture f;
        Peer p(f.port());
        p.send(request("/calc/m", "x"));
        EXPECT_EQ(p.read(77).size(), 77u);
        std::atomic<bool> done{false};
        std::atomic<int> refused{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 2; ++i) {
            callers.emplace_back([&, i] {
                while (!done) {
                    if (i == 0) {
                        auto r = f.server->start();
                        if (!r && r.error().display() == kHalted) ++refused;
                    } else {
                        (void)f.server->stop();
                    }
                    (void)f.server->is_running();
                    std::this_thread::sleep_for(1ms);
                }
            });
        }
        std::this_thread::sleep_for(50ms);
        auto halting = std::async(std::launch::async, [&] { f.server->halt(); });
        f.server->halt();
        halting.get();
        ASSERT_TRUE(wait_until([&] { return refused.load() > 5; }));
        done = true;
        for (auto& t : callers) t.join();
        EXPECT_FALSE(f.server->is_running());
        EXPECT_TRUE(f.server->stop());
        EXPECT_EQ(f.server->start().error().display(), kHalted);
        EXPECT_EQ(testing::live_threads(), before);
        f.server->halt();
    }
    EXPECT_EQ(testing::live_threads(), before);
}

TEST(GrpcServerTest, StopWithEveryPermitTakenStillEnds) {
    Fixture f(1);
    Peer holder(f.port());
    holder.send(request("/calc/wait", ""));
    ASSERT_TRUE(wait_until([&] { return f.calls.load() == 1; }));
    Peer waiting(f.port());  // accepted, waits for the permit
    std::this_thread::sleep_for(50ms);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.server->stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(f.server->is_running());
    // The listener is closed at once; the accepted peer is served when the
    // permit frees.
    EXPECT_TRUE(wait_until([&] { return !Peer(f.port()).connected(); }, 5s));
    f.release();
    EXPECT_EQ(holder.read(75 + 5).size(), 80u);
    holder.close();
    waiting.send(request("/calc/m", "y"));
    EXPECT_EQ(waiting.read(77).size(), 77u);
}

// stop() only asks the listener to close; the next start() waits until it
// has, so the address is free again. Many cycles: the listener closed just
// as a server thread polls it is the case that left the address taken (a
// few times in ten thousand cycles, on machines with several cores).
TEST(GrpcServerTest, StartRightAfterStopOnTheSamePort) {
    const std::uint16_t port = testing::steady_port();
    ASSERT_NE(port, 0);
    Fixture f(100, port);
    ASSERT_EQ(f.port(), port);
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(f.server->stop());
        auto r = f.server->start();
        ASSERT_TRUE(r) << "cycle " << i << ": " << r.error().display();
        ASSERT_TRUE(f.server->is_running());
    }
    Peer p(port);
    p.send(request("/calc/m", "x"));
    EXPECT_EQ(p.read(78).size(), 78u);
}

// A loop that waits for a permit lets go of its address all the same: the
// next start binds the same port at once, and the connection the old loop
// accepted is served when the permit frees.
TEST(GrpcServerTest, StartAfterStopWhileTheLoopWaitsForAPermit) {
    std::uint16_t port = Fixture().port();
    Fixture f(1, port);
    Peer holder(port);
    holder.send(request("/calc/wait", ""));
    ASSERT_TRUE(wait_until([&] { return f.calls.load() == 1; }));
    Peer waiting(port);  // accepted, waits for the permit
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(f.server->stop());
    auto r = f.server->start();
    ASSERT_TRUE(r) << r.error().display();
    Peer fresh(port);
    fresh.send(request("/calc/m", "n"));
    EXPECT_EQ(fresh.read(78).size(), 78u);
    f.release();
    EXPECT_EQ(holder.read(80).size(), 80u);
    holder.close();
    waiting.send(request("/calc/m", "w"));
    EXPECT_EQ(waiting.read(78).size(), 78u);
}

// Peers that connect and send nothing hold no permit for ever. While
// permits are free an idle connection stays open, however long; once every
// permit is held and an accepted connection waits, the connection idle
// longest is closed for it, one per waiting connection. A connection whose
// request is in hand is not idle.
TEST(GrpcServerTest, IdleConnectionsGiveWayOnlyWhenEveryPermitIsHeld) {
    constexpr auto kIdle = 300ms;
    constexpr std::uint32_t kPermits = 100;
    Fixture f(kPermits, 0, kIdle);
    std::vector<std::unique_ptr<Peer>> idle;
    idle.push_back(std::make_unique<Peer>(f.port()));
    idle[0]->send(request("/calc/m", "0"));
    EXPECT_EQ(idle[0]->read(78).size(), 78u);
    std::this_thread::sleep_for(3 * kIdle);
    EXPECT_FALSE(idle[0]->closed_by_server(10ms));
    while (idle.size() < kPermits) idle.push_back(std::make_unique<Peer>(f.port()));
    ASSERT_TRUE(wait_until([&] { return f.server->get_stats().active_connections == kPermits; }));

    // Every permit held by an idle peer: a newcomer is served once the
    // oldest has been idle for the limit.
    Peer first(f.port());
    first.send(request("/calc/m", "a"));
    EXPECT_EQ(first.read(78).size(), 78u);
    EXPECT_TRUE(idle[0]->closed_by_server());

    // The next one in age is busy: the one after it gives way.
    idle[1]->send(request("/calc/wait", ""));
    ASSERT_TRUE(wait_until([&] { return f.calls.load() == 3; }));
    Peer second(f.port());
    second.send(request("/calc/m", "b"));
    EXPECT_EQ(second.read(78).size(), 78u);
    EXPECT_TRUE(idle[2]->closed_by_server());
    EXPECT_FALSE(idle[1]->closed_by_server(10ms));
    EXPECT_FALSE(idle[3]->closed_by_server(10ms));
    EXPECT_FALSE(idle.back()->closed_by_server(10ms));
    f.release();
    EXPECT_EQ(idle[1]->read(75 + 5).size(), 80u);
    // The newest peers are still served on their connections.
    idle.back()->send(request("/calc/m", "z"));
    EXPECT_EQ(idle.back()->read(78).size(), 78u);
}

// One load connection: a fixed count of requests, each sent when the reply
// before it came in full, then closed.
struct LoadConn {
    int fd = -1;
    int id = 0;
    int sent = 0;
    std::string want;  // the whole reply to the request in flight
    std::string got;
};

// 1000 clients connect at once against 100 permits: the connections beyond
// the permits wait (in the listen queue, or accepted and waiting for a
// permit) and are served as others close; none is refused. Every reply is
// checked byte for byte against its own request (an interleaved or stray
// byte breaks it), and at the end the counters settle and the descriptors
// come back.
TEST(GrpcServerTest, UnderLoadEveryReplyIsRightAndTheCountersSettle) {
    constexpr int kClients = 1000, kRequests = 50, kDrivers = 4;
    constexpr std::uint32_t kPermits = 100;
    // Both ends of 1000 connections live in this process.
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    struct Restore {
        rlimit lim;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
    } restore{lim};
    rlimit raised = lim;
    raised.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 4 * kClients + 256));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    ASSERT_GE(raised.rlim_cur, static_cast<rlim_t>(2 * kClients + 256)) << "descriptor limit too low";

    Fixture f(kPermits);
    // Peak of handler calls at once, which the permits bound.
    std::atomic<int> in_flight{0}, peak{0};
    f.registry.register_service(std::make_shared<FnService>(
        "load", [&](std::string_view method, std::string data) -> Result<std::vector<std::uint8_t>> {
            int now = ++in_flight;
            for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
            }
            auto out = v(std::string(method) + ":" + data);
            --in_flight;
            return out;
        }));
    const std::size_t fds_before = open_fds();
    const auto deadline = std::chrono::steady_clock::now() + 60s;

    std::atomic<int> bad{0}, refused{0}, answered{0}, connected{0};
    std::atomic<bool> go{false};
    auto drive = [&](int first) {
        std::vector<LoadConn> conns;
        for (int c = first; c < kClients; c += kDrivers) {
            LoadConn lc;
            lc.id = c;
            lc.fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(f.port());
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (lc.fd < 0 || ::connect(lc.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ++refused;
                if (lc.fd >= 0) ::close(lc.fd);
                continue;
            }
            ::fcntl(lc.fd, F_SETFL, ::fcntl(lc.fd, F_GETFL) | O_NONBLOCK);
            ++connected;
            conns.push_back(std::move(lc));
        }
        while (!go) std::this_thread::yield();
        auto send_next = [&](LoadConn& lc) {
            std::string data = std::to_string(lc.id) + "-" + std::to_string(lc.sent++);
            std::string req = request("/load/e", data);
            std::string payload = "e:" + data;
            lc.want = kHead + std::string(3, '\0') + std::string(1, static_cast<char>(payload.size())) + payload +
                      "\r\ngrpc-status: 0\r\n\r\n";
            lc.got.clear();
            // A request is small: one write on a fresh socket buffer.
            if (::write(lc.fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) ++bad;
        };
        for (auto& lc : conns) send_next(lc);
        std::size_t open = conns.size();
        std::vector<pollfd> fds;
        std::vector<LoadConn*> who;
        while (open > 0 && std::chrono::steady_clock::now() < deadline) {
            fds.clear();
            who.clear();
            for (auto& lc : conns) {
                if (lc.fd < 0) continue;
                fds.push_back({lc.fd, POLLIN, 0});
                who.push_back(&lc);
            }
            if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                LoadConn& lc = *who[i];
                char buf[512];
                ssize_t k = ::read(lc.fd, buf, sizeof buf);
                if (k <= 0) {  // closed by the server before its last reply
                    ++bad;
                    ::close(lc.fd);
                    lc.fd = -1;
                    --open;
                    continue;
                }
                lc.got.append(buf, static_cast<std::size_t>(k));
                if (lc.got.size() < lc.want.size()) continue;
                if (lc.got != lc.want) ++bad;
                ++answered;
                if (lc.sent < kRequests) {
                    send_next(lc);
                } else {
                    ::close(lc.fd);  // frees the permit for a waiting connection
                    lc.fd = -1;
                    --open;
                }
            }
        }
        for (auto& lc : conns)
            if (lc.fd >= 0) ::close(lc.fd);
    };
    std::atomic<int> finished{0};
    std::vector<std::thread> drivers;
    for (int t = 0; t < kDrivers; ++t)
        drivers.emplace_back([&, t] {
            drive(t);
            ++finished;
        });
    EXPECT_TRUE(wait_until([&] { return connected + refused == kClients; }, 30s));
    // As many connections are served as there are permits; the rest wait.
    EXPECT_TRUE(wait_until([&] { return f.server->get_stats().active_connections == kPermits; }));
    auto t0 = std::chrono::steady_clock::now();
    go = true;
    std::uint64_t most_active = 0;
    while (finished < kDrivers) {
        most_active = std::max(most_active, f.server->get_stats().active_connections);
        std::this_thread::sleep_for(1ms);
    }
    for (auto& t : drivers) t.join();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(answered.load(), kClients * kRequests);
    EXPECT_GE(peak.load(), 1);
    EXPECT_LE(peak.load(), static_cast<int>(kPermits));
    // Each served connection counts once, and once more during a request;
    // a request is handled on one of the server's threads. (The handler's
    // own peak is no bound: a request is counted a little before its
    // handler starts and a little after it ends.)
    EXPECT_LE(most_active, kPermits + net::OwnedRuntime::hardware_threads(2));
    std::printf("[ figures  ] %d connections at once, %u permits: %d requests in %.2f s (%.0f requests/s)\n",
                kClients, kPermits, answered.load(), took, answered.load() / std::max(took, 1e-9));
    ASSERT_TRUE(wait_until([&] { return f.server->get_stats().active_connections == 0; }));
    auto st = f.server->get_stats();
    EXPECT_EQ(st.requests_received, static_cast<std::uint64_t>(kClients * kRequests));
    EXPECT_EQ(st.requests_completed, static_cast<std::uint64_t>(kClients * kRequests));
    EXPECT_EQ(st.requests_failed, 0u);
    // The server closed its side of every connection.
    EXPECT_TRUE(wait_until([&] { return open_fds() <= fds_before; })) << open_fds() << " vs " << fds_before;
    // And a new client is served at once.
    Peer after(f.port());
    after.send(request("/calc/m", "z"));
    EXPECT_EQ(after.read(77).size(), 77u);
}

}  // namespace
}  // namespace zelk
