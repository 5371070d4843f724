#include "service_mesh/health_checker.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/diagnostics.hpp"
#include "full_backlog.hpp"
#include "live_threads.hpp"
#include "long_probes.hpp"
#include "open_fds.hpp"
#include "service_mesh/probe_context.hpp"
#include "tls_peer.hpp"
#include "wait_until.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::live_threads;
using testing::open_fds;
using testing::wait_until;
using ProbeResult = health_check::ZELKHealthCheckResult;
using Clock = std::chrono::steady_clock;

// How long a case waits for real probes to get going before it tests what it
// is about: a TLS handshake or a hundred connects take seconds on a machine
// with every core busy under a sanitizer. Only a fault waits this long.
constexpr std::chrono::milliseconds kProbesUnderWay = 120s;

ProbeResult result_for(const std::string& endpoint, bool healthy, std::chrono::nanoseconds t = 0ns) {
    ProbeResult r;
    r.endpoint = endpoint;
    r.is_healthy = healthy;
    r.response_time = t;
    return r;
}

// A probe that notes when it starts and answers after `delay` (the first
// probe after `first_delay`), on the checker's own context; `hang` never answers.
struct StubProvider : ZELKHealthCheckProvider {
    std::mutex mu;
    std::vector<std::pair<std::string, Clock::time_point>> starts;
    std::chrono::milliseconds first_delay{0};
    bool hang = false;

    void check_health(ProbeContext& context, const std::string& endpoint, const health_check::ZELKHealthCheckConfig&,
                      Done done) override {
        std::size_t n;
        {
            std::lock_guard lock(mu);
            starts.emplace_back(endpoint, Clock::now());
            n = starts.size();
        }
        if (hang) return;
        auto delay = n == 1 ? first_delay : 0ms;
        if (delay == 0ms) return done(result_for(endpoint, true));
        auto timer = std::make_shared<boost::asio::steady_timer>(context.io, delay);
        timer->async_wait([timer, endpoint, done](auto) { done(result_for(endpoint, true)); });
    }
    std::vector<Clock::time_point> times(const std::string& endpoint = {}) {
        std::lock_guard lock(mu);
        std::vector<Clock::time_point> out;
        for (auto& [e, t] : starts)
            if (endpoint.empty() || e == endpoint) out.push_back(t);
        return out;
    }
};

ZELKHealthChecker checker_with(std::shared_ptr<ZELKHealthCheckProvider> p, std::chrono::nanoseconds interval) {
    ZELKHealthChecker::Providers providers{{ZELKHealthCheckType::Tcp, p}};
    auto c = ZELKHealthChecker::create(interval, std::move(providers));
    if (!c) throw std::runtime_error(c.error().display());
    return std::move(*c);
}

TEST(HealthCheckTest, ProbeSelection) {
    const std::vector<std::pair<std::string, ZELKHealthCheckType>> cases = {
        {"grpc://127.0.0.1:1", ZELKHealthCheckType::Grpc},  {"grpcs://h:1", ZELKHealthCheckType::Grpc},
        {"http://", ZELKHealthCheckType::Http},             {"https://x", ZELKHealthCheckType::Http},
        {"HTTP://x", ZELKHealthCheckType::Tcp},             {"GRPC://x:1", ZELKHealthCheckType::Tcp},
        {"ftp://x", ZELKHealthCheckType::Tcp},              {"127.0.0.1:80", ZELKHealthCheckType::Tcp},
        {"http:/", ZELKHealthCheckType::Tcp},               {"grpc:/", ZELKHealthCheckType::Tcp},
        {"", ZELKHealthCheckType::Tcp},                     {"httpx://", ZELKHealthCheckType::Tcp},
    };
    for (auto& [text, kind] : cases) EXPECT_EQ(select_check_type(text), kind) << text;
}

TEST(HealthCheckTest, SummaryArithmetic) {
    auto results = [](int healthy, int total) {
        std::vector<ProbeResult> v;
        for (int i = 0; i < total; ++i) v.push_back(result_for("e", i < healthy));
        return v;
    };
    struct Case {
        int healthy, total;
        double rate;
        ZELKHealthStatus status;
    };
    for (const Case& c : {Case{4, 5, 80.0, ZELKHealthStatus::Healthy}, Case{1, 2, 50.0, ZELKHealthStatus::Degraded},
                          Case{49, 100, 49.0, ZELKHealthStatus::Unhealthy},
                          Case{0, 0, 0.0, ZELKHealthStatus::Unknown}}) {
        auto s = ZELKHealthSummary::of("svc", results(c.healthy, c.total));
        EXPECT_EQ(s.service_name, "svc");
        EXPECT_EQ(s.total_checks, static_cast<std::uint64_t>(c.total));
        EXPECT_EQ(s.healthy_checks, static_cast<std::uint64_t>(c.healthy));
        EXPECT_EQ(s.unhealthy_checks, static_cast<std::uint64_t>(c.total - c.healthy));
        EXPECT_DOUBLE_EQ(s.success_rate, c.rate);
        EXPECT_EQ(s.overall_status, c.status);
    }
    auto s = ZELKHealthSummary::of("svc", {result_for("a", true, 1ms), result_for("a", true, 2ms),
                                           result_for("b", false, 2ms)});
    EXPECT_EQ(s.average_response_time, 1'666'666ns);
    EXPECT_EQ(whole_millis(s.average_response_time), 1u);
    EXPECT_EQ(ZELKHealthSummary::of("x", {}).average_response_time, 0ns);
}

TEST(HealthCheckerTest, ZeroIntervalIsRefused) {
    auto c = ZELKHealthChecker::create(0ns);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display(), "Invalid input: check interval must be greater than zero");
    auto huge = ZELKHealthChecker::create(std::chrono::nanoseconds::max());
    ASSERT_TRUE(huge);
    EXPECT_LT(huge->check_interval(), std::chrono::nanoseconds::max() / 2);
}

TEST(HealthCheckerTest, FirstProbeAtOnceThenOnePeriodLater) {
    auto stub = std::make_shared<StubProvider>();
    auto checker = checker_with(stub, 80ms);
    auto begin = Clock::now();
    checker.start_health_check("svc", "a:1");
    ASSERT_TRUE(wait_until([&] { return stub->times().size() >= 2; }));
    auto t = stub->times();
    EXPECT_LT(t[0] - begin, 60ms);
    // The schedule counts from the start, so a first probe that ran late
    // narrows the gap to the second one; measure the second from the start.
    EXPECT_GE(t[1] - begin, 80ms);
    auto results = checker.get_health_status("svc");
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results[0].service_name, "unknown");
    EXPECT_EQ(results[0].endpoint, "a:1");
}

// A first probe that takes three periods: the ticks missed meanwhile fire
// back to back as soon as it ends, then the schedule resumes.
TEST(HealthCheckerTest, MissedTicksCatchUp) {
    auto stub = std::make_shared<StubProvider>();
    stub->first_delay = 200ms;
    auto checker = checker_with(stub, 60ms);
    checker.start_health_check("svc", "a:1");
    ASSERT_TRUE(wait_until([&] { return stub->times().size() >= 5; }));
    auto t = stub->times();
    EXPECT_GE(t[1] - t[0], 190ms);
    EXPECT_LT(t[3] - t[1], 50ms);  // ticks 60, 120 and 180 ms, all due when the first probe ended
    EXPECT_GE(t[4] - t[0], 230ms);  // the tick at 240 ms waits for its time
}

TEST(HealthCheckerTest, EachStartAddsATaskAndStopCancelsOnlyItsOwn) {
    auto stub = std::make_shared<StubProvider>();
    auto checker = checker_with(stub, 50ms);
    checker.start_health_check("svc", "a:1");
    checker.start_health_check("svc", "a:1");
    checker.start_health_check("svc", "b:1");
    checker.start_health_check("other", "a:1");
    EXPECT_EQ(checker.task_count(), 4u);
    ASSERT_TRUE(wait_until([&] { return stub->times("a:1").size() >= 3 && stub->times("b:1").size() >= 1; }));
    checker.stop_health_check("svc", "a:1");
    EXPECT_EQ(checker.task_count(), 2u);
    // The stopped pair's probes end; b:1 refills the service's history and
    // the other service's probe of the same endpoint goes on.
    std::size_t other = checker.get_health_status("other").size();
    std::size_t b = stub->times("b:1").size();
    ASSERT_TRUE(wait_until([&] { return stub->times("b:1").size() >= b + 3; }));
    ASSERT_TRUE(wait_until([&] { return checker.get_health_status("other").size() > other; }));
    for (auto& r : checker.get_health_status("svc")) EXPECT_EQ(r.endpoint, "b:1");
    checker.stop_health_check("nothing", "x");
    EXPECT_EQ(checker.task_count(), 2u);
}

TEST(HealthCheckerTest, OneHistoryOfAtMostOneHundredPerService) {
    auto stub = std::make_shared<StubProvider>();
    auto checker = checker_with(stub, 1ms);
    checker.start_health_check("svc", "a:1");
    checker.start_health_check("svc", "b:1");
    ASSERT_TRUE(wait_until([&] { return stub->times().size() > 150; }));
    auto results = checker.get_health_status("svc");
    EXPECT_EQ(results.size(), ZELKHealthChecker::kHistoryLimit);
    bool a = false, b = false;
    for (auto& r : results) (r.endpoint == "a:1" ? a : b) = true;
    EXPECT_TRUE(a && b);
    EXPECT_EQ(checker.get_service_health_summary("svc").total_checks, 100u);
    checker.stop_health_check("svc", "zzz");
    EXPECT_LE(checker.get_health_status("svc").size(), 2u);  // removed; the running tasks may add anew
    EXPECT_TRUE(checker.get_health_status("never").empty());
}

TEST(HealthCheckerTest, ReleaseIsPromptWithProbesInFlight) {
    auto stub = std::make_shared<StubProvider>();
    stub->hang = true;
    auto begin = Clock::now();
    {
        auto checker = checker_with(stub, 10ms);
        for (int i = 0; i < 8; ++i) checker.start_health_check("svc", "a:" + std::to_string(i));
        ASSERT_TRUE(wait_until([&] { return stub->times().size() == 8; }));
    }
    EXPECT_LT(Clock::now() - begin, 30s);  // a release that waited for the probes would never end
}

sockaddr_in loopback(int port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

// A listener on an ephemeral loopback port; `close_now` leaves a port on
// which nothing listens.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(bool close_now = false, int backlog = 16) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback();
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0)
            throw std::runtime_error("TCP probe peer: cannot listen on 127.0.0.1");
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (close_now) close();
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Listener() { close(); }
};

ProbeResult probe_once(const std::string& endpoint) {
    auto checker = ZELKHealthChecker::create(3600s);
    if (!checker) throw std::runtime_error(checker.error().display());
    checker->start_health_check("svc", endpoint);
    if (!wait_until([&] { return !checker->get_health_status("svc").empty(); }, kProbesUnderWay))
        throw std::runtime_error("no probe result for " + endpoint);
    return checker->get_health_status("svc").at(0);
}

TEST(TcpProbeTest, OpenClosedAndBadAddresses) {
    Listener open;
    Listener closed(true);
    const std::string up = "127.0.0.1:" + std::to_string(open.port);
    const std::string down = "127.0.0.1:" + std::to_string(closed.port);
    struct Case {
        std::string endpoint;
        bool healthy;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {up, true, std::nullopt},
        {"localhost:" + std::to_string(open.port), true, std::nullopt},
        {"grpc://" + up, true, std::nullopt},
        {"grpcs://" + up, true, std::nullopt},
        {down, false, "Connection refused (os error 111)"},
        {"grpc://" + down, false, "Connection refused (os error 111)"},
        {"127.0.0.1:99999", false, "invalid socket address"},
        {"127.0.0.1", false, "invalid socket address"},
        {"127.0.0.1:+80", false, "invalid socket address"},
        {"::1:80", false, "invalid socket address"},
        // The resolver would stop at the NUL and probe the open port.
        {"127.0.0.1\0.example.invalid:"s + std::to_string(open.port), false,
         "invalid socket address"},
        {"grpc://127.0.0.1\0.example.invalid:"s + std::to_string(open.port), false,
         "invalid socket address"},
    };
    for (const Case& c : cases) {
        auto r = probe_once(c.endpoint);
        EXPECT_EQ(r.is_healthy, c.healthy) << c.endpoint;
        EXPECT_EQ(r.error_message, c.error) << c.endpoint;
        EXPECT_EQ(r.endpoint, c.endpoint);
        EXPECT_FALSE(r.status_code);
        EXPECT_EQ(r.service_name, "unknown");
        EXPECT_GE(r.response_time, 0ns);
    }
    // An upper-case scheme is a host name to the TCP probe: the resolver refuses it.
    auto r = probe_once("HTTP://127.0.0.1:" + std::to_string(open.port));
    EXPECT_FALSE(r.is_healthy);
    EXPECT_TRUE(r.error_message && !r.error_message->empty());
}

// Stopping a TCP or gRPC check cancels its connection attempt and closes the
// socket at once, although the attempt has no time limit of its own.
TEST(TcpProbeTest, StopAbandonsTheConnectAttempt) {
    zelk::testing::FullBacklog peer;
    ASSERT_TRUE(peer.hangs(200ms)) << "the full accept queue did not hold connects back";
    auto checker = ZELKHealthChecker::create(3600s);
    ASSERT_TRUE(checker);
    // One probe first, so the runtime has made what it keeps for good.
    Listener open;
    checker->start_health_check("warm", "127.0.0.1:" + std::to_string(open.port));
    ASSERT_TRUE(wait_until([&] { return !checker->get_health_status("warm").empty(); }, kProbesUnderWay));
    checker->stop_health_check("warm", "127.0.0.1:" + std::to_string(open.port));
    const std::size_t before = open_fds();

    constexpr int kChecks = 50;
    auto endpoint = [&](int i) {
        return std::string(i % 2 ? "grpc://" : "") + "127.0.0.1:" + std::to_string(peer.port());
    };
    for (int i = 0; i < kChecks; ++i) checker->start_health_check("s" + std::to_string(i), endpoint(i));
    ASSERT_TRUE(wait_until([&] { return open_fds() >= before + kChecks; }, kProbesUnderWay))
        << open_fds() << " descriptors, " << before << " before";
    for (int i = 0; i < kChecks; ++i) checker->stop_health_check("s" + std::to_string(i), endpoint(i));
    EXPECT_TRUE(wait_until([&] { return open_fds() <= before; }, 3000ms))
        << open_fds() << " descriptors, " << before << " before";
    EXPECT_EQ(checker->task_count(), 0u);
    for (int i = 0; i < kChecks; ++i) EXPECT_TRUE(checker->get_health_status("s" + std::to_string(i)).empty());

    // A check stopped before its probe begins leaves nothing either.
    for (int i = 0; i < kChecks; ++i) {
        checker->start_health_check("t", endpoint(i));
        checker->stop_health_check("t", endpoint(i));
    }
    EXPECT_TRUE(wait_until([&] { return open_fds() <= before; }, 3000ms))
        << open_fds() << " descriptors, " << before << " before";
}

// A host that exits while the checker is still referenced halts it: every
// thread of the checker ends at once, whatever other threads keep calling,
// and nothing probes afterwards. The history stays readable.
TEST(HealthCheckerTest, HaltEndsEveryThreadForGoodWhileOthersCall) {
    auto stub = std::make_shared<StubProvider>();
    const std::size_t before = live_threads();
    auto checker = checker_with(stub, 2ms);
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&, i] {
            for (int n = 0; !done; ++n) {
                const std::string svc = "svc" + std::to_string(i % 2), ep = "a:" + std::to_string(n % 3);
                checker.start_health_check(svc, ep);
                (void)checker.get_service_health_summary(svc);
                if (n % 5 == 4) checker.stop_health_check(svc, ep);
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ASSERT_TRUE(wait_until([&] { return stub->times().size() >= 50; }));
    const auto t0 = Clock::now();
    checker.halt();
    EXPECT_LT(Clock::now() - t0, 30s);  // wide for a machine with every core busy: a halt joins, it waits for nothing
    const std::size_t probes = stub->times().size();
    std::this_thread::sleep_for(50ms);  // the callers go on starting checks
    done = true;
    for (auto& t : callers) t.join();
    EXPECT_EQ(live_threads(), before);
    EXPECT_EQ(stub->times().size(), probes);
    EXPECT_EQ(checker.task_count(), 0u);
    checker.start_health_check("svc0", "b:1");
    EXPECT_EQ(checker.task_count(), 0u);
    const std::size_t kept = checker.get_health_status("svc0").size();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(checker.get_health_status("svc0").size(), kept);
    EXPECT_EQ(stub->times().size(), probes);
    checker.halt();  // again, then the release: nothing left to do
}

// A halt within a bound (the host's exit halts many objects at once) tells
// every task and thread at once and waits no longer than the bound for a
// probe that keeps a runtime thread; a later halt ends once it has returned.
TEST(HealthCheckerTest, AHaltWithinABoundWaitsNoLongerThanIt) {
    struct Blocking : ZELKHealthCheckProvider {
        std::atomic<bool> release{false};
        std::atomic<int> entered{0};
        void check_health(ProbeContext&, const std::string& endpoint, const health_check::ZELKHealthCheckConfig&,
                          Done done) override {
            ++entered;
            while (!release) std::this_thread::sleep_for(1ms);
            done(result_for(endpoint, true));
        }
    };
    const std::size_t before = live_threads();
    auto blocking = std::make_shared<Blocking>();
    {
        auto checker = checker_with(blocking, 1h);
        checker.start_health_check("svc", "a:1");
        ASSERT_TRUE(wait_until([&] { return blocking->entered > 0; }));
        const auto t0 = Clock::now();
        EXPECT_FALSE(checker.halt(Clock::time_point::min()));
        EXPECT_FALSE(checker.halt(Clock::now() + 100ms));
        EXPECT_LT(Clock::now() - t0, 30s);  // 100 ms of waiting; past the bound, it would wait for good
        checker.start_health_check("svc", "a:2");
        EXPECT_EQ(checker.task_count(), 0u);
        blocking->release = true;
        EXPECT_TRUE(checker.halt(Clock::now() + 10s));
        EXPECT_EQ(live_threads(), before);
        EXPECT_EQ(blocking->entered.load(), 1);
    }
    EXPECT_EQ(live_threads(), before);
}

// HTTPS probes in flight when the checker is halted: the transfers and the
// driver's thread end with the rest, so no thread of the checker is inside
// the TLS library afterwards. The probes to the silent peer would take
// kLongProbe: a halt that waited for them takes that long.
TEST(HealthCheckerTest, HaltCutsHttpsProbesInFlight) {
    testing::TlsPeer peer("ip");
    const std::size_t before = live_threads();
    ZELKHealthChecker::Providers providers{
        {ZELKHealthCheckType::Http, std::make_shared<testing::LongProbes>(
                                        make_http_health_check_provider(testing::TlsPeer::dir() + "/ca.pem"))}};
    auto checker = ZELKHealthChecker::create(1s, std::move(providers));
    ASSERT_TRUE(checker);
    Listener silent;  // takes the connection, never answers the handshake
    for (int i = 0; i < 50; ++i) {
        checker->start_health_check("s1", peer.url() + "h");
        checker->start_health_check("s2", "https://127.0.0.1:" + std::to_string(silent.port) + "/h");
    }
    ASSERT_TRUE(wait_until([&] { return !checker->get_health_status("s1").empty(); }, kProbesUnderWay));
    const auto t0 = Clock::now();
    checker->halt();
    EXPECT_LT(Clock::now() - t0, testing::kLongProbe / 2);
    EXPECT_EQ(live_threads(), before);
    const std::size_t stored = checker->get_health_status("s1").size();
    checker->start_health_check("s1", peer.url() + "h");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(checker->get_health_status("s1").size(), stored);
    EXPECT_EQ(live_threads(), before);
}

}  // namespace
}  // namespace zelk
