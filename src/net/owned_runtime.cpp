#include "net/owned_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/timed_thread.hpp"

namespace zelk::net {

namespace {
constexpr std::string_view kTarget = "zelk::net::runtime";
}

struct OwnedRuntime::State {
    // Destroyed after every thread is done with it (the threads hold the
    // state too), so a detached thread never runs on a released context.
    std::optional<boost::asio::io_context> context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    // Fixed once made; each one's join or detach is its own.
    std::vector<TimedThread> threads;
    std::mutex stop_mutex;
    bool stopped = false;  // under stop_mutex
};

namespace {
thread_local const void* current_runtime = nullptr;

void run_thread(std::shared_ptr<OwnedRuntime::State> keep) {
    current_runtime = keep.get();
    for (;;) {
        try {
            keep->context->run();
            break;
        } catch (const std::exception& e) {
            // A handler that throws must not take the whole runtime down.
            diag::log(diag::Level::Error, kTarget, "Runtime handler failed: {}", e.what());
        } catch (...) {
            diag::write(diag::Level::Error, kTarget, "Runtime handler failed");
        }
    }
    current_runtime = nullptr;
    keep.reset();
}
}  // namespace

Result<std::unique_ptr<OwnedRuntime>> OwnedRuntime::create(std::size_t threads) {
    if (threads == 0) threads = 1;
    auto state = std::make_shared<State>();
    try {
        state->context.emplace(static_cast<int>(threads));
        state->guard.emplace(state->context->get_executor());
        state->threads.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) state->threads.emplace_back([state] { run_thread(state); });
    } catch (const std::system_error& e) {
        OwnedRuntime partial(state);
        partial.stop();
        return std::unexpected(ZELKError::other(e.code().message()));
    }
    return std::unique_ptr<OwnedRuntime>(new OwnedRuntime(std::move(state)));
}

std::size_t OwnedRuntime::hardware_threads(std::size_t minimum) noexcept {
    std::size_t n = std::thread::hardware_concurrency();
    return n < minimum ? minimum : n;
}

OwnedRuntime::OwnedRuntime(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

OwnedRuntime::~OwnedRuntime() {
    stop();
    // No thread runs the context any more: the handlers it still holds go
    // now. Detached threads release it themselves when the last one ends.
    if (!on_own_thread()) state_->context.reset();
}

boost::asio::io_context& OwnedRuntime::context() noexcept { return *state_->context; }

bool OwnedRuntime::on_own_thread() const noexcept { return current_runtime == state_.get(); }

std::size_t OwnedRuntime::thread_count() const noexcept {
    std::size_t n = 0;
    for (const auto& t : state_->threads) n += t.joinable();
    return n;
}

void OwnedRuntime::stop() noexcept { (void)stop_until(std::chrono::steady_clock::time_point::max()); }

bool OwnedRuntime::stop_until(std::chrono::steady_clock::time_point deadline) noexcept {
    State& s = *state_;
    {
        std::lock_guard lock(s.stop_mutex);
        if (!s.stopped) {
            s.stopped = true;
            s.guard.reset();
            s.context->stop();
        }
    }
    // Its own threads cannot wait for themselves: every thread left goes on
    // detached, and the last one to end releases the state.
    if (on_own_thread()) {
        for (auto& t : s.threads) t.detach();
        return true;
    }
    // A stop that finds another under way waits for the same threads.
    bool ended = true;
    for (auto& t : s.threads) ended = t.join_until(deadline) && ended;
    return ended;
}

}  // namespace zelk::net
