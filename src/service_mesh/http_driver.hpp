// Runs HTTP transfers through one curl multi handle on a thread of its own,
// so that no probe occupies a thread of the checker's io_context and a hung
// endpoint delays nobody else. The thread starts with the first transfer;
// `stop` cuts what is in flight, without calling back, and joins it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "net/curl_request.hpp"

namespace zelk {

class HttpDriver {
public:
    using Done = std::function<void(std::expected<net::CurlResponse, net::CurlFailure>)>;

    HttpDriver();
    HttpDriver(const HttpDriver&) = delete;
    HttpDriver& operator=(const HttpDriver&) = delete;
    ~HttpDriver();

    // Runs the transfer; `done` is called once, on the driver's thread.
    // After `stop` the transfer is dropped.
    void submit(net::CurlTransfer transfer, Done done);
    void stop() noexcept;
    // The same within a bound: the thread is told at once (never waiting)
    // and every transfer in flight is cut at its next step, even inside a
    // pass over many transfers' TLS set-ups; then the thread is waited for
    // until `deadline`. True once it has ended and is joined (or never ran).
    bool stop_until(std::chrono::steady_clock::time_point deadline) noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zelk
