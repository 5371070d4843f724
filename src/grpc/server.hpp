// The request server: plain TCP, one read per request, answered from the
// services of its registry with gRPC-framed replies. It runs on a runtime of
// its own (made by the first `start`); Asio stays in server.cpp.
#pragma once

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

    // Binds and starts accepting; an accept loop still running from an
    // earlier start is ended first (waiting at most 5 s for its address).
    Result<void> start();
    // Tells the accept loop to end; open connections go on.
    Result<void> stop();
    // Ends the accept loop and every connection, stops the runtime and
    // joins its threads, as the destructor does (for a host that exits
    // while the server is still referenced); a later start makes a new
    // runtime.
    void halt() noexcept;
    bool is_running() const;
    ZELKGrpcStats get_stats() const;
    std::vector<std::string> list_services() const;

    const ZELKGrpcConfig& config() const;
    ZELKGrpcServiceRegistry registry() const;
    // The port the latest successful start bound (the real one for port 0).
    std::uint16_t bound_port() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zelk
