#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/diagnostics.hpp"
#include "net/owned_runtime.hpp"

namespace zelk::net {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<OwnedRuntime> make(std::size_t threads) {
    auto r = OwnedRuntime::create(threads);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

TEST(OwnedRuntimeTest, RunsHandlersOnItsOwnThreads) {
    auto rt = make(3);
    EXPECT_EQ(rt->thread_count(), 3u);
    EXPECT_FALSE(rt->on_own_thread());
    std::mutex m;
    std::set<std::thread::id> ids;
    std::atomic<int> own{0};
    std::promise<void> all;
    std::atomic<int> left{60};
    for (int i = 0; i < 60; ++i) {
        boost::asio::post(rt->context(), [&] {
            std::this_thread::sleep_for(1ms);
            if (rt->on_own_thread()) ++own;
            {
                std::lock_guard l(m);
                ids.insert(std::this_thread::get_id());
            }
            if (--left == 0) all.set_value();
        });
    }
    ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(own.load(), 60);
    EXPECT_GE(ids.size(), 2u);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
    rt->stop();
    rt->stop();  // idempotent
}

TEST(OwnedRuntimeTest, ZeroThreadsMeansOneAndHardwareThreadsHasAFloor) {
    auto rt = make(0);
    EXPECT_EQ(rt->thread_count(), 1u);
    EXPECT_GE(OwnedRuntime::hardware_threads(2), 2u);
    EXPECT_GE(OwnedRuntime::hardware_threads(64), 64u);
}

TEST(OwnedRuntimeTest, StopJoinsAndDestructionReleasesPendingWork) {
    auto rt = make(2);
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    // A timer that would fire much later still holds its handler (and what
    // the handler owns) until the runtime stops.
    auto timer = std::make_shared<boost::asio::steady_timer>(rt->context(), 1h);
    timer->async_wait([token, timer](const boost::system::error_code&) {});
    token.reset();
    timer.reset();
    EXPECT_FALSE(watch.expired());
    auto t0 = std::chrono::steady_clock::now();
    rt->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // a stop that waited for the timer would take an hour
    // Stopped, the context still holds the handler: an owner can release
    // its own I/O objects first.
    EXPECT_FALSE(watch.expired());
    rt.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(OwnedRuntimeTest, ReleaseOnItsOwnThreadDetaches) {
    auto rt = make(2);
    std::promise<void> posted;
    std::promise<void> done;
    OwnedRuntime* raw = rt.release();
    boost::asio::post(raw->context(), [raw, &done, posted = posted.get_future()] {
        // The context goes with the runtime: not before post() has returned.
        posted.wait();
        delete raw;  // would deadlock if it joined itself
        done.set_value();
    });
    posted.set_value();
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

// Two stops at once (a host's exit and a release): whichever returns, the
// threads are gone, so the second waits for the first one's join; a stop
// from one of the runtime's own threads meanwhile returns at once.
TEST(OwnedRuntimeTest, AStopThatFindsOneUnderWayWaitsForIt) {
    auto rt = make(2);
    std::atomic<bool> handler_done{false};
    std::promise<void> running;
    boost::asio::post(rt->context(), [&] {
        running.set_value();
        std::this_thread::sleep_for(300ms);
        rt->stop();  // on its own thread, with the other stop joining it
        handler_done = true;
    });
    running.get_future().wait();
    auto first = std::async(std::launch::async, [&] { rt->stop(); });
    std::this_thread::sleep_for(50ms);
    rt->stop();
    EXPECT_TRUE(handler_done);
    first.get();
}

// A stop within a bound tells the context at once, whatever its handlers
// do, and waits no longer than the bound for one that has not returned; a
// later stop joins once it has. Nothing else runs after the first.
TEST(OwnedRuntimeTest, AStopWithinABoundWaitsNoLongerThanIt) {
    using Clock = std::chrono::steady_clock;
    auto rt = make(2);
    std::atomic<bool> release{false};
    std::promise<void> running;
    boost::asio::post(rt->context(), [&] {
        running.set_value();
        while (!release) std::this_thread::sleep_for(1ms);
    });
    running.get_future().wait();
    const auto t0 = Clock::now();
    EXPECT_FALSE(rt->stop_until(Clock::time_point::min()));
    EXPECT_FALSE(rt->stop_until(Clock::now() + 100ms));
    EXPECT_LT(Clock::now() - t0, 30s);  // 100 ms of waiting; past the bound, it would wait for good
    EXPECT_GE(rt->thread_count(), 1u);  // the busy one, not joined (the idle one may be)
    std::atomic<bool> ran{false};
    boost::asio::post(rt->context(), [&] { ran = true; });
    release = true;
    EXPECT_TRUE(rt->stop_until(Clock::now() + 10s));
    EXPECT_EQ(rt->thread_count(), 0u);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(rt->stop_until(Clock::time_point::min()));  // nothing left to wait for
}

TEST(OwnedRuntimeTest, AThrowingHandlerIsLoggedAndTheRuntimeGoesOn) {
    diag::CaptureSink sink;
    auto rt = make(1);
    boost::asio::post(rt->context(), [] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    boost::asio::post(rt->context(), [&] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
    rt->stop();
    auto lines = sink.messages("zelk::net::runtime");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Runtime handler failed: boom");
}

}  // namespace
}  // namespace zelk::net
