#include "net/owned_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/diagnostics.hpp"

namespace zelk::net {

namespace {
constexpr std::string_view kTarget = "zelk::net::runtime";
}

struct OwnedRuntime::State {
    // Destroyed after every thread is done with it (the threads hold the
    // state too), so a detached thread never runs on a released context.
    std::optional<boost::asio::io_context> context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::vector<std::thread> threads;
    std::mutex stop_mutex;
    std::condition_variable stop_done;
    bool stopped = false;
    bool finished = false;  // the first stop has joined or detached
    bool joined = false;
};

namespace {
thread_local const void* current_runtime = nullptr;

void run_thread(std::shared_ptr<void> keep, const void* id, boost::asio::io_context& ctx) {
    current_runtime = id;
    for (;;) {
        try {
            ctx.run();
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
        for (std::size_t i = 0; i < threads; ++i) {
            state->threads.emplace_back(run_thread, std::shared_ptr<void>(state), state.get(),
                                        std::ref(*state->context));
        }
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
    if (state_->joined) state_->context.reset();
}

boost::asio::io_context& OwnedRuntime::context() noexcept { return *state_->context; }

bool OwnedRuntime::on_own_thread() const noexcept { return current_runtime == state_.get(); }

std::size_t OwnedRuntime::thread_count() const noexcept { return state_->threads.size(); }

void OwnedRuntime::stop() noexcept {
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(state_->stop_mutex);
        if (state_->stopped) {
            // A stop under way on another thread: done once it has joined,
            // so whoever returns from here knows the threads are gone. Its
            // own threads cannot wait for themselves.
            if (!on_own_thread()) state_->stop_done.wait(lock, [&] { return state_->finished; });
            return;
        }
        state_->stopped = true;
        threads.swap(state_->threads);
    }
    state_->guard.reset();
    state_->context->stop();
    bool detached = on_own_thread();
    for (auto& t : threads) {
        if (detached) {
            t.detach();
        } else {
            t.join();
        }
    }
    {
        std::lock_guard lock(state_->stop_mutex);
        state_->joined = !detached;
        state_->finished = true;
    }
    state_->stop_done.notify_all();
}

}  // namespace zelk::net
