// The records of calls between modules of one process. Only records: no
// operation registers, dispatches or answers, so every table stays empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zelk {

struct ZELKMethodRegistration {
    std::string method_name;
    // The type is erased, but the shared_ptr keeps the deleter it was made with, so the last owner
    // still destroys the handler as its real type.
    std::shared_ptr<void> handler;
};

class ZELKModuleEndpoint {
public:
    explicit ZELKModuleEndpoint(std::string module_name);
    // Needs no lock because the name is set only in the constructor. The reference points into the
    // shared state and lasts as long as some copy of the endpoint does.
    const std::string& get_module_name() const noexcept { return state_->module_name; }
    std::vector<std::string> list_methods() const;

private:
    struct State {
        std::string module_name;
        // Guards `methods`; mutable so that const queries can lock it.
        mutable std::shared_mutex m;
        std::map<std::string, ZELKMethodRegistration> methods;
    };
    // Copies of an endpoint share this state; a moved-from endpoint holds none and must not be
    // queried.
    std::shared_ptr<State> state_;
};

// The registry; copies share its endpoint table.
class ZELKModuleRPC {
public:
    ZELKModuleRPC();
    std::size_t endpoint_count() const;
    std::chrono::nanoseconds default_timeout() const noexcept { return state_->default_timeout; }
    std::uint64_t call_count() const noexcept { return state_->calls; }

private:
    struct State {
        mutable std::shared_mutex m;
        std::map<std::string, std::shared_ptr<ZELKModuleEndpoint>> endpoints;
        // The same span as the 5000 ms default of ZELKMethodCall, but set separately: changing one
        // leaves the other as it was.
        std::chrono::nanoseconds default_timeout = std::chrono::seconds(5);
        std::uint64_t calls = 0;
    };
    std::shared_ptr<State> state_;
};

struct ZELKMethodCall {
    std::string method_name;
    std::vector<std::uint8_t> params;
    std::uint64_t timeout_ms = 5000;
};

struct ZELKMethodResponse {
    std::vector<std::uint8_t> result;
    std::vector<std::uint8_t> error;
    std::uint16_t status = 0;
};

struct ZELKModuleClient {};

}  // namespace zelk
