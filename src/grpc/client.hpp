// The gRPC client: unary calls with BytesValue payloads to one endpoint over
// cleartext HTTP/2, retried on transient statuses, with a timeout and
// counters. Its connection lives on an I/O context with a thread of its own
// (made by the first `connect`, kept until release), which a calling thread
// runs itself while its call waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.hpp"
#include "core/error.hpp"
#include "grpc/grpc_records.hpp"

namespace zelk {

class ZELKGrpcClient {
public:
    explicit ZELKGrpcClient(std::string endpoint);
    // Disconnects first when a connection is held, then ends the I/O thread.
    ~ZELKGrpcClient();
    ZELKGrpcClient(const ZELKGrpcClient&) = delete;
    ZELKGrpcClient& operator=(const ZELKGrpcClient&) = delete;

    // Opens a connection within the timeout and holds it in place of any
    // earlier one; a failure keeps the earlier one.
    Result<void> connect();
    // One unary call with retries; the reply's payload.
    Result<std::vector<std::uint8_t>> call(std::string_view service_name, std::string_view method,
                                           std::span<const std::uint8_t> data);
    // Releases the connection (GOAWAY, close). Never fails.
    void disconnect();
    // Ends the I/O thread and joins it, as the destructor does (for a host
    // that exits while the client is still referenced). A call or connect
    // in flight on another thread ends within about 100 ms, failed, and
    // every later one fails at once with "Client halted: the process is
    // exiting". Idempotent.
    void halt() noexcept;
    // The same within a bound: the I/O thread is told at once (never
    // waiting), then waited for until `deadline`. True once it has ended; a
    // later halt waits for the rest.
    bool halt(std::chrono::steady_clock::time_point deadline) noexcept;

    // Whether a connection is held.
    bool is_connected() const;
    const std::string& get_endpoint() const;
    ZELKGrpcStats get_stats() const;

    // Retries after the first attempt, and the pause before each.
    void with_retry(std::uint32_t count, Duration delay);
    // Bounds opening a connection and each attempt, from the next `connect`.
    void with_timeout(Duration timeout);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zelk
