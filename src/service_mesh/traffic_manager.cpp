/*
 * Keeps traffic routes grouped by source service, plus two kinds of per-service settings, each map
 * behind a lock of its own. Changes go through a write guard; get_traffic_routes takes a read
 * guard and hands out copies, so no caller holds a reference into the map. Each operation tests
 * enabled_ first and gives up with the shared error when it is false.
 */
#include "service_mesh/traffic_manager.hpp"

#include <algorithm>
#include <utility>

namespace zelk {

namespace {
Result<void> disabled() { return std::unexpected(ZELKError::service_mesh("Traffic management is disabled")); }
}  // namespace

ZELKTrafficRoute::ZELKTrafficRoute(std::string n, std::string source, std::string destination)
    : name(std::move(n)), source_service(std::move(source)), destination_service(std::move(destination)) {}

ZELKTrafficManager::ZELKTrafficManager(bool enabled) : enabled_(enabled) {}

Result<void> ZELKTrafficManager::add_traffic_route(ZELKTrafficRoute route) {
    if (!enabled_) return disabled();
    auto routes = routes_->write();
    // The key is copied from the route, not moved, so the route is still whole when it is moved
    // into the list below. An existing list is kept. Names are not compared, so two routes of one
    // name both stay.
    auto [it, made] = routes->try_emplace(route.source_service);
    it->second.push_back(std::move(route));
    return {};
}

Result<std::vector<ZELKTrafficRoute>> ZELKTrafficManager::get_traffic_routes(std::string_view service_name) const {
    // disabled() yields a Result<void>, so its error is taken out and wrapped again for this
    // return type.
    if (!enabled_) return std::unexpected(disabled().error());
    auto routes = routes_->read();
    auto it = routes->find(service_name);
    if (it == routes->end()) return std::vector<ZELKTrafficRoute>{};
    // The copy is made while the read guard is still alive.
    return it->second;
}

Result<void> ZELKTrafficManager::remove_traffic_route(std::string_view source_service, std::string_view route_name) {
    if (!enabled_) return disabled();
    auto routes = routes_->write();
    auto it = routes->find(source_service);
    // An unknown source counts as success, just like a name that matches no route.
    if (it == routes->end()) return {};
    std::erase_if(it->second, [&](const ZELKTrafficRoute& r) { return r.name == route_name; });
    if (it->second.empty()) routes->erase(it);
    return {};
}

Result<void> ZELKTrafficManager::set_rate_limit_config(std::string service,
                                                       traffic_management::ZELKRateLimitConfig config) {
    if (!enabled_) return disabled();
    // A later config for the same service replaces the earlier one whole.
    rate_limit_configs_->write()->insert_or_assign(std::move(service), config);
    return {};
}

Result<void> ZELKTrafficManager::set_circuit_breaker_config(std::string service,
                                                            traffic_management::ZELKCircuitBreakerConfig config) {
    if (!enabled_) return disabled();
    circuit_breaker_configs_->write()->insert_or_assign(std::move(service), config);
    return {};
}

}  // namespace zelk
