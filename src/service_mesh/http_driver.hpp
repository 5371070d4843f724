// Runs HTTP transfers through one curl multi handle on a thread of its own,
// so that no probe occupies a thread of the checker's io_context and a hung
// endpoint delays nobody else. The thread starts with the first transfer;
// `stop` joins it and drops what is still in flight without calling back.
#pragma once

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

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zelk
