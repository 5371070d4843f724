// Transfers that end while their host name is still being looked up (timed
// out, their driver stopped, cut at exit) hold no fork back: libcurl's
// resolver thread is left to finish on its own, never waited for inside a
// TLS step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "fork_pace.hpp"
#include "live_threads.hpp"
#include "net/curl_request.hpp"
#include "service_mesh/http_driver.hpp"
#include "slow_names.hpp"
#include "wait_until.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::kSlowHost;
using testing::kSlowLookup;

// A fork that waited for the lookup instead: far longer than one takes
// otherwise, far shorter than the lookup.
constexpr auto kNoWait = 1s;

net::CurlRequest request_to_slow_name(std::chrono::milliseconds timeout) {
    net::CurlRequest r;
    r.url = std::string("https://") + kSlowHost + ":9/token";
    r.use_proxy = false;
    r.timeout = timeout;
    r.connect_timeout = timeout;
    return r;
}

std::string text_of(const std::expected<net::CurlResponse, net::CurlFailure>& r) {
    return r ? "status " + std::to_string(r->status) : r.error().text;
}

// The outcome of a probe transfer run by `driver`.
std::future<std::string> submit(HttpDriver& driver, std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    auto transfer = net::CurlTransfer::prepare(request_to_slow_name(timeout));
    if (!transfer) throw std::runtime_error(transfer.error().text);
    driver.submit(std::move(*transfer), [promise](auto outcome) { promise->set_value(text_of(outcome)); });
    return future;
}

TEST(SlowNameForkTest, TransfersEndingWhileTheirNameResolvesHoldNoForkBack) {
    struct Row {
        const char* what;
        // Runs on a thread of its own: the outcome's text.
        std::function<std::string()> run;
        // Once the lookup has begun, on a thread of its own too (none: the
        // transfer times out).
        std::function<void()> end;
        const char* outcome;
    };
    const std::size_t threads_before = testing::live_threads();
    HttpDriver stopped;
    const Row rows[] = {
        {"a probe timed out",
         [] {
             HttpDriver driver;
             return submit(driver, 200ms).get();
         },
         nullptr, "Resolving timed out after"},
        {"a probe whose driver stops",
         [&] {
             // A stop drops the transfer without calling back.
             try {
                 return submit(stopped, 10s).get();
             } catch (const std::future_error&) {
                 return std::string("stopped");
             }
         },
         [&] { stopped.stop(); }, "stopped"},
        {"an exchange timed out", [] { return text_of(net::perform(request_to_slow_name(200ms))); }, nullptr,
         "Resolving timed out after"},
        {"an exchange cut", [] { return text_of(net::perform(request_to_slow_name(10s))); },
         [] { net::cut_transfers(true); }, "aborted"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int begun = testing::slow_lookups_begun();
        const auto start = std::chrono::steady_clock::now();
        std::future<std::string> outcome = std::async(std::launch::async, row.run);
        ASSERT_TRUE(testing::wait_until([&] { return testing::slow_lookups_begun() > begun; }));
        std::future<void> ended = row.end ? std::async(std::launch::async, row.end) : std::future<void>();
        const auto longest = testing::longest_fork_while([&] {
            return outcome.wait_for(0s) != std::future_status::ready ||
                   (ended.valid() && ended.wait_for(0s) != std::future_status::ready);
        });
        const std::string text = outcome.get();
        net::cut_transfers(false);
        EXPECT_NE(text.find(row.outcome), std::string::npos) << text;
        EXPECT_LT(longest, kNoWait) << "a fork took " << std::chrono::duration<double>(longest).count() << " s";
        // Ended without waiting for the lookup either.
        EXPECT_LT(std::chrono::steady_clock::now() - start, kSlowLookup);
    }
    // The lookups left behind end on their own, and their threads with them
    // (closing what they hold): waited for here, so that no later case of
    // this process sees them go.
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return testing::slow_lookups_ended() == testing::slow_lookups_begun() &&
                   testing::live_threads() <= threads_before;
        },
        kSlowLookup + 10s))
        << testing::live_threads() << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace zelk
