// The request server: plain TCP, one read per request, answered from the
// services of its registry with gRPC-framed replies. It runs on a runtime of
// its own (made by the first `start`); Asio stays in server.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "grpc/grpc_records.hpp"
#include "grpc/service_registry.hpp"

namespace zelk {

class ZELKGrpcServer {
public:
    explicit ZELKGrpcServer(ZELKGrpcConfig config = {}, ZELKGrpcServiceRegistry registry = {});
    // Stops the runtime and joins its threads (detaches them when called
    // on one of them).
    ~ZELKGrpcServer();
    ZELKGrpcServer(const ZELKGrpcServer&) = delete;
    ZELKGrpcServer& operator=(const ZELKGrpcServer&) = delete;

    // Binds and starts accepting. The listener of an earlier start, whether
    // its loop still runs or a stop told it to close, is closed first
    // (waiting at most 5 s for its address).
    Result<void> start();
    // Tells the accept loop to end, without waiting; open connections go on.
    Result<void> stop();
    // Ends the accept loop and every connection, stops the runtime and
    // joins its threads, as the destructor does (for a host that exits
    // while the server is still referenced). The server stays halted: a
    // later start fails with "Server halted: the process is exiting".
    // Idempotent; a halt that finds one under way waits for it.
    void halt() noexcept;
    // The same within a bound: the threads are told to end at once (never
    // waiting), then waited for until `deadline`. True once they have
    // ended; a later halt waits for the rest.
    bool halt(std::chrono::steady_clock::time_point deadline) noexcept;
    bool is_running() const;
    ZELKGrpcStats get_stats() const;
    std::vector<std::string> list_services() const;

    const ZELKGrpcConfig& config() const;
    ZELKGrpcServiceRegistry registry() const;
    // The port the latest successful start bound (the real one for port 0).
    std::uint16_t bound_port() const;
    // How long a connection may wait for its next request before it is
    // closed to free a permit, which happens only while an accepted
    // connection waits for one (30 s; shorter in tests). Taken by the next start.
    void set_idle_limit(std::chrono::milliseconds limit);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zelk
