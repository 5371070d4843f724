/*
 * Builds the shared state behind endpoints and the registry, and answers queries on their tables
 * under a shared lock, so readers do not block each other.
 */
#include "module_rpc/module_rpc.hpp"

#include <mutex>

namespace zelk {

ZELKModuleEndpoint::ZELKModuleEndpoint(std::string module_name) : state_(std::make_shared<State>()) {
    state_->module_name = std::move(module_name);
}

std::vector<std::string> ZELKModuleEndpoint::list_methods() const {
    std::shared_lock lock(state_->m);
    std::vector<std::string> out;
    // Copies the names out in the map's sorted order, so the result stays usable after the lock is
    // released.
    for (const auto& [name, r] : state_->methods) out.push_back(name);
    return out;
}

ZELKModuleRPC::ZELKModuleRPC() : state_(std::make_shared<State>()) {}

std::size_t ZELKModuleRPC::endpoint_count() const {
    std::shared_lock lock(state_->m);
    return state_->endpoints.size();
}

}  // namespace zelk
