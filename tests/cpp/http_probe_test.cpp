/*
 * These tests run HTTP health probes against peers on the loopback interface. Responder serves
 * plain HTTP answers chosen by path, TlsPeer serves the HTTPS cases, and Harness turns the
 * callback of a provider into a blocking call. The tests separate two kinds of failure: a probe
 * that could not be sent gives an error Result, while a peer that refuses, stalls or answers
 * wrongly gives a result marked unhealthy. Two further tests drive the health checker itself, for
 * repeated failures and for its release during a probe.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/diagnostics.hpp"
#include "long_probes.hpp"
#include "tls_peer.hpp"
#include "service_mesh/health_checker.hpp"
#include "service_mesh/probe_context.hpp"

extern char** environ;

namespace zelk {
namespace {

using namespace std::chrono_literals;
using ProbeResult = health_check::ZELKHealthCheckResult;
using testing::TlsPeer;

// Returns a listening socket that the caller must close, and stores its port in the argument. The
// port is left at 0 for bind, so the kernel picks a free one and parallel test runs do not
// collide.
int listen_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("HTTP probe peer: cannot listen on 127.0.0.1");
    // Only after bind is the chosen port known. It is read back here, in network byte order, hence
    // the ntohs.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Answers by path: /200, /301, /503, /endless (a 200 whose body never
// ends), /cut (closes in the middle of the head), /101 (switches protocols
// and holds the connection), /silent (reads the request and never answers). One thread per
// connection; every thread ends when the responder goes.
class Responder {
public:
    // The socket already listens before the thread starts, so a probe may connect as soon as the
    // constructor returns; early connections wait in the backlog.
    Responder() {
        fd_ = listen_loopback(port_);
        accept_ = std::thread([this] { accept_loop(); });
    }
    // The flag is set first so that the serving loops can end, then the shutdown wakes a blocked
    // accept. The accept thread is joined before the others because it alone appends to conns_;
    // after that the vector no longer changes and can be walked.
    ~Responder() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        accept_.join();
        for (auto& t : conns_) t.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void accept_loop() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            conns_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        // Blocking reads and writes give up after 100 ms, so the loops below get to look at stop_
        // again. Without this a client that sends nothing would hold up the destructor.
        timeval tv{0, 100'000};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::string req;
        char buf[1024];
        // Collects input until the blank line that ends the request head, which may arrive in
        // several pieces. A return of 0 means the client closed; a negative one, such as a
        // time-out, just goes round again.
        while (!stop_ && req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n == 0) break;
            if (n > 0) req.append(buf, static_cast<std::size_t>(n));
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. The /endless
        // case runs into this when the probe hangs up, and a SIGPIPE would end the whole test
        // process.
        auto send = [&](std::string_view s) { return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) >= 0; };
        // The path must follow "GET " at the very start and be followed by a space, so "/200" does
        // not match a request for "/2000".
        auto has = [&](std::string_view p) { return req.find(std::string("GET ") + std::string(p) + " ") == 0; };
        if (has("/200")) {
            send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        } else if (has("/301")) {
            send("HTTP/1.1 301 Moved Permanently\r\nLocation: /200\r\nContent-Length: 0\r\n\r\n");
        } else if (has("/503")) {
            send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
        } else if (has("/101")) {
            send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
            while (!stop_) std::this_thread::sleep_for(20ms);
        } else if (has("/cut")) {
            send("HTTP/1.1 200 OK\r\nContent-Le");
        } else if (has("/endless")) {
            // With no Content-Length and "Connection: close", the body lasts until the connection
            // closes, so a client that reads it to the end would not finish.
            send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            std::string chunk(4096, 'x');
            while (!stop_ && send(chunk)) {
            }
        } else {
            while (!stop_) std::this_thread::sleep_for(20ms);  // silent
        }
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it while the accept and connection threads read it.
    std::atomic<bool> stop_{false};
    std::thread accept_;
    std::vector<std::thread> conns_;
};

// A provider driven by hand: an io_context and an HTTP driver of the test's own.
struct Harness {
    // The context is built from the other two members, so it must stay declared after them:
    // members are constructed in this order and destroyed in reverse.
    boost::asio::io_context io;
    HttpDriver http;
    ProbeContext context{io, http};

    // Blocks the calling thread until the provider reports. The callback therefore has to come
    // from within check_health or from another thread. A missing outcome throws after 20 s, which
    // fails the test instead of hanging it.
    Result<ProbeResult> probe(ZELKHealthCheckProvider& p, const std::string& url,
                              health_check::ZELKHealthCheckConfig config = {}) {
        // The callback shares ownership of the promise, so one that arrives after the wait has
        // given up still finds it alive. It must be called at most once, since a second set_value
        // throws.
        auto promise = std::make_shared<std::promise<Result<ProbeResult>>>();
        auto future = promise->get_future();
        p.check_health(context, url, config, [promise](Result<ProbeResult> r) { promise->set_value(std::move(r)); });
        if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no probe outcome for " + url);
        return future.get();
    }
};

TEST(HttpProbeTest, StatusesBodiesSilenceAndCuts) {
    Responder peer;
    Harness h;
    auto provider = make_http_health_check_provider();
    struct Case {
        std::string path;
        bool healthy;
        std::optional<std::uint16_t> status;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"/200", true, 200, std::nullopt},
        {"/301", false, 301, "Expected status code 200, got 301"},
        {"/503", false, 503, "Expected status code 200, got 503"},
        // A final answer, not an interim one to wait past until the time-out.
        {"/101", false, 101, "Expected status code 200, got 101"},
        {"/endless", true, 200, std::nullopt},  // the body is never read
    };
    for (const Case& c : cases) {
        auto r = h.probe(*provider, peer.url(c.path));
        // Tests only that the probe produced a result; an unhealthy peer still passes here and is
        // told apart by the fields below.
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->is_healthy, c.healthy) << c.path;
        EXPECT_EQ(r->status_code, c.status) << c.path;
        EXPECT_EQ(r->error_message, c.error) << c.path;
        EXPECT_EQ(r->endpoint, peer.url(c.path));
        EXPECT_EQ(r->service_name, "unknown");
        EXPECT_LT(r->response_time, 4s) << c.path;
    }
    health_check::ZELKHealthCheckConfig quick;
    quick.timeout = 300ms;
    auto r = h.probe(*provider, peer.url("/silent"), quick);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->is_healthy);
    EXPECT_FALSE(r->status_code);
    ASSERT_TRUE(r->error_message);
    EXPECT_TRUE(r->error_message->starts_with("Operation timed out after")) << *r->error_message;
    // The lower bound shows that the probe really waited for its 300 ms limit; 10 ms are left for
    // timer differences.
    EXPECT_GE(r->response_time, 290ms);

    auto cut = h.probe(*provider, peer.url("/cut"), quick);
    ASSERT_TRUE(cut);
    EXPECT_FALSE(cut->is_healthy);
    // The peer did send a 200 status line, but the head was cut off after "Content-Le", so no
    // status may be reported.
    EXPECT_FALSE(cut->status_code);
    EXPECT_TRUE(cut->error_message && !cut->error_message->empty());
    EXPECT_LT(cut->response_time, 4s);

    // Opens and at once closes a listener to learn a port with nothing behind it, so the
    // connection is refused.
    int closed_port = 0;
    ::close(listen_loopback(closed_port));
    auto refused = h.probe(*provider, "http://127.0.0.1:" + std::to_string(closed_port) + "/");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->is_healthy);
    EXPECT_FALSE(refused->status_code);
    EXPECT_TRUE(refused->error_message && !refused->error_message->empty());
}

TEST(HttpProbeTest, ErrorsBeforeSending) {
    Harness h;
    auto provider = make_http_health_check_provider();
    auto r = h.probe(*provider, "http://");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("Service mesh error: Invalid URI: ")) << r.error().display();
    health_check::ZELKHealthCheckConfig bad;
    // An HTTP method is a token and may not contain a space, so building the request fails and
    // nothing needs to listen on port 1.
    bad.method = "GE T";
    r = h.probe(*provider, "http://127.0.0.1:1/", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Service mesh error: Failed to build request: invalid HTTP method");
}

// "http://" never parses: every tick logs one warning and stores nothing.
TEST(HttpProbeTest, UnparsableEndpointLogsEachTick) {
    // Declared before the checker so that it is destroyed after it and can still take messages
    // while the checker shuts down.
    diag::CaptureSink sink;
    auto checker = ZELKHealthChecker::create(50ms);
    ASSERT_TRUE(checker);
    checker->start_health_check("svc", "http://");
    // Two ticks of 50 ms are enough, so the loop normally ends early; the 5 s only bound a run in
    // which the warnings fail to appear.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (sink.messages("zelk::service_mesh::health_check").size() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    auto messages = sink.messages("zelk::service_mesh::health_check");
    ASSERT_GE(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with("Health check failed for http://: Service mesh error: Invalid URI: "))
        << messages[0];
    EXPECT_EQ(sink.entries().at(0).level, diag::Level::Warn);
    EXPECT_TRUE(checker->get_health_status("svc").empty());
}

// The probes to the silent peer would take kLongProbe: a release that waited
// for them takes that long.
TEST(HttpProbeTest, ReleaseIsPromptWithAHungPeer) {
    // Lives outside the inner block, so the peer is still holding its connections when the checker
    // is released at the end of that block.
    Responder peer;
    auto begin = std::chrono::steady_clock::now();
    {
        auto checker = ZELKHealthChecker::create(
            1s, {{ZELKHealthCheckType::Http, std::make_shared<testing::LongProbes>(make_http_health_check_provider())}});
        ASSERT_TRUE(checker);
        checker->start_health_check("svc", peer.url("/silent"));
        checker->start_health_check("svc", peer.url("/silent"));
        // Gives the probes time to get under way. With a 1 s interval, only those started right
        // away can be pending when the block ends.
        std::this_thread::sleep_for(100ms);
    }
    // Half of kLongProbe leaves room for the 100 ms sleep and a slow machine, yet a release that
    // waited for a probe would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, testing::kLongProbe / 2);
}

TEST(HttpProbeTest, HttpsVerifiesChainAndName) {
    Harness h;
    // This provider is given the test CA file, so it can accept certificates that the system store
    // does not know.
    auto provider = make_http_health_check_provider(TlsPeer::dir() + "/ca.pem");
    {
        TlsPeer peer("ip");
        auto r = h.probe(*provider, peer.url());
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->is_healthy) << r->error_message.value_or("");
        EXPECT_EQ(r->status_code, 200);
        // Without the test CA the system store knows no such root.
        auto system = h.probe(*make_http_health_check_provider(), peer.url());
        ASSERT_TRUE(system);
        // The same peer and URL passed just above, so the choice of trusted roots alone makes the
        // difference.
        EXPECT_FALSE(system->is_healthy);
    }
    // Both certificates must be turned down even though the test CA is loaded. The absent status
    // code shows that no HTTP answer was accepted, and the reason must appear as error text.
    for (const char* cert : {"other", "self"}) {
        TlsPeer peer(cert);
        auto r = h.probe(*provider, peer.url());
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->is_healthy) << cert;
        EXPECT_FALSE(r->status_code) << cert;
        EXPECT_TRUE(r->error_message && !r->error_message->empty()) << cert;
    }
}

}  // namespace
}  // namespace zelk
