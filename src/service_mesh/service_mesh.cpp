/*
 * Keeps the endpoints of each service name in a locked registry and answers lookups from it
 * through a cache with a lock of its own. A newly registered endpoint is Unknown, so lookups leave
 * it out until update_service_health marks it Healthy. A successful lookup stores its list in the
 * cache, and later lookups of that name return this copy without touching the registry until it
 * expires.
 */
#include "service_mesh/service_mesh.hpp"

#include <fmt/format.h>

#include <utility>

namespace zelk {

ZELKServiceEndpoint::ZELKServiceEndpoint(std::string s, std::string e, std::uint32_t w)
    : service_name(std::move(s)), endpoint(std::move(e)), weight(w), last_health_check(clock::now()) {}

// The checker is made first because it is the one part whose failure is reported as a Result; the
// constructor only receives a finished one.
Result<ZELKServiceMesh> ZELKServiceMesh::create(ZELKServiceMeshConfig config) {
    auto checker = ZELKHealthChecker::create(config.health_check_interval);
    if (!checker) return std::unexpected(checker.error());
    return ZELKServiceMesh(config, std::move(*checker));
}

Result<ZELKServiceMesh> ZELKServiceMesh::create(ZELKServiceMeshConfig config, ZELKHealthChecker::Providers providers) {
    auto checker = ZELKHealthChecker::create(config.health_check_interval, std::move(providers));
    if (!checker) return std::unexpected(checker.error());
    return ZELKServiceMesh(config, std::move(*checker));
}

ZELKServiceMesh::ZELKServiceMesh(const ZELKServiceMeshConfig& config, ZELKHealthChecker checker)
    : service_discovery_(std::make_shared<ZELKServiceDiscovery>(config.enable_service_discovery)),
      health_checker_(std::make_shared<ZELKHealthChecker>(std::move(checker))),
      traffic_manager_(std::make_shared<ZELKTrafficManager>(config.enable_traffic_management)),
      circuit_breaker_(std::make_shared<ZELKCircuitBreaker>(config.circuit_breaker_config)),
      load_balancer_(std::make_shared<ZELKLoadBalancer>(config.load_balancer_strategy)),
      services_(std::make_shared<RwLock<Services>>()),
      discovery_cache_(std::make_shared<RwLock<Cache>>()),
      config_(config) {}

Result<void> ZELKServiceMesh::register_service(std::string_view service_name, std::string_view endpoint,
                                               std::uint32_t weight) {
    if (service_name.empty()) return std::unexpected(ZELKError::service_mesh("Service name cannot be empty"));
    if (endpoint.empty()) return std::unexpected(ZELKError::service_mesh("Endpoint cannot be empty"));
    if (weight == 0) return std::unexpected(ZELKError::service_mesh("Weight must be greater than zero"));
    // Built before the lock is taken, so copying the strings does not hold up other users of the
    // registry.
    ZELKServiceEndpoint record{std::string(service_name), std::string(endpoint), weight};
    auto services = services_->write();
    // Creates an empty list for a new name and leaves an existing list as it is, so the append
    // below serves both cases.
    auto [it, made] = services->try_emplace(std::string(service_name));
    it->second.push_back(std::move(record));
    if (config_.enable_health_check) health_checker_->start_health_check(std::string(service_name), std::string(endpoint));
    return {};
}

Result<std::vector<ZELKServiceEndpoint>> ZELKServiceMesh::discover_service(std::string_view service_name) const {
    if (!config_.enable_service_discovery)
        return std::unexpected(ZELKError::service_mesh("Service discovery is disabled"));
    {
        // The inner scope releases this read lock before the cache is locked for writing further
        // down.
        auto cache = discovery_cache_->read();
        auto it = cache->find(service_name);
        // An entry stored at 12:00:00 is served up to, but not at, 12:00:30; from then on the
        // registry is read again.
        if (it != cache->end() && clock::now() < it->second.expires_at) return it->second.endpoints;
    }
    auto services = services_->read();
    auto it = services->find(service_name);
    if (it == services->end())
        return std::unexpected(ZELKError::service_mesh(fmt::format("Service '{}' not found", service_name)));
    std::vector<ZELKServiceEndpoint> healthy;
    for (const ZELKServiceEndpoint& e : it->second)
        if (e.health_status == ZELKServiceHealthStatus::Healthy) healthy.push_back(e);
    // A registered service whose endpoints are all Unknown or Unhealthy ends here, with a
    // different error from an unregistered name.
    if (healthy.empty())
        return std::unexpected(
            ZELKError::service_mesh(fmt::format("No healthy endpoints for service '{}'", service_name)));
    ServiceDiscoveryCacheEntry entry{healthy, clock::now() + cache_ttl_};
    // The registry's read lock is still held here, so the lock order is registry, then cache;
    // taking them the other way round elsewhere could deadlock.
    discovery_cache_->write()->insert_or_assign(std::string(service_name), std::move(entry));
    return healthy;
}

void ZELKServiceMesh::update_service_health(std::string_view service_name, std::string_view endpoint,
                                            bool is_healthy) {
    auto services = services_->write();
    auto it = services->find(service_name);
    if (it == services->end()) return;
    for (ZELKServiceEndpoint& e : it->second) {
        // With the same endpoint registered twice, only the earlier record turns Healthy; the
        // later stays Unknown, and a fresh lookup lists the endpoint once.
        if (e.endpoint != endpoint) continue;
        e.health_status = is_healthy ? ZELKServiceHealthStatus::Healthy : ZELKServiceHealthStatus::Unhealthy;
        e.last_health_check = clock::now();
        return;
    }
}

void ZELKServiceMesh::halt() noexcept { (void)halt(std::chrono::steady_clock::time_point::max()); }

bool ZELKServiceMesh::halt(std::chrono::steady_clock::time_point deadline) noexcept {
    // A mesh that has been moved from holds no checker and counts as halted.
    return !health_checker_ || health_checker_->halt(deadline);
}

}  // namespace zelk
