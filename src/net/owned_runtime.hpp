// The runtime an object owns for work that outlives the call that started it
// (servers, their connections, periodic probes): one Asio io_context run by
// threads of its own. Only the files that do the work include Asio; this
// header names the context without pulling Asio in.
//
// Handlers posted here must own (shared_ptr) whatever they touch: a release
// made on one of the runtime's own threads cannot wait for the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/error.hpp"

namespace boost::asio {
class io_context;
}

namespace zelk::net {

class OwnedRuntime {
public:
    // Starts `threads` threads (at least one) running the context. Fails
    // with ZELKError Other carrying the operating system's text alone when a
    // thread cannot be made; nothing is left running then.
    static Result<std::unique_ptr<OwnedRuntime>> create(std::size_t threads);

    // The machine's hardware threads, at least `minimum`.
    static std::size_t hardware_threads(std::size_t minimum = 2) noexcept;

    OwnedRuntime(const OwnedRuntime&) = delete;
    OwnedRuntime& operator=(const OwnedRuntime&) = delete;
    // Stops as `stop` does, then releases the context.
    ~OwnedRuntime();

    boost::asio::io_context& context() noexcept;

    // Whether the calling thread is one of this runtime's threads.
    bool on_own_thread() const noexcept;

    std::size_t thread_count() const noexcept;

    // Stops the context and joins its threads; from one of its own threads
    // the threads are detached instead. Idempotent: a stop that finds one
    // under way on another thread waits for it to end, so the threads are
    // gone whichever call returns. The runtime cannot be started again. The
    // context and the handlers it still holds stay until the runtime is
    // destroyed (or, when detached, until its last thread ends): an owner
    // releases the I/O objects it holds outside handlers in between, while
    // the context they belong to exists.
    void stop() noexcept;
    // The same within a bound: the context is told to stop at once (never
    // waiting), then its threads are waited for until `deadline` (one passed
    // already: not at all). True once they have ended and are joined (or,
    // from one of them, detached); false when the deadline came first, the
    // threads left running and joinable by a later stop.
    bool stop_until(std::chrono::steady_clock::time_point deadline) noexcept;

    struct State;  // opaque; named by the runtime's threads

private:
    explicit OwnedRuntime(std::shared_ptr<State> state) noexcept;
    std::shared_ptr<State> state_;
};

}  // namespace zelk::net
