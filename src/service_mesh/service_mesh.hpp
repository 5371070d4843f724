// ZELKServiceMesh: the registry of service endpoints with their weights and
// health states, a discovery cache whose entries live 30 s, and the parts
// the mesh builds and holds (discovery object, health checker, traffic
// manager, circuit breaker, load balancer). Registering an endpoint starts
// its probe when health checks are on; probe results never change an
// endpoint's state, only update_service_health does.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/rwlock.hpp"
#include "core/text_hash.hpp"
#include "gateway/circuit_breaker.hpp"
#include "gateway/load_balancer.hpp"
#include "service_mesh/health_checker.hpp"
#include "service_mesh/service_discovery.hpp"
#include "service_mesh/traffic_manager.hpp"

namespace zelk {

struct ZELKServiceMeshConfig {
    std::chrono::nanoseconds health_check_interval = std::chrono::seconds(30);
    std::chrono::nanoseconds health_check_timeout = std::chrono::seconds(5);
    ZELKCircuitBreakerConfig circuit_breaker_config;
    std::uint32_t max_retries = 3;
    bool enable_service_discovery = true;
    bool enable_health_check = true;
    bool enable_traffic_management = true;
    ZELKLoadBalancerStrategy load_balancer_strategy = ZELKLoadBalancerStrategy::RoundRobin;
};

enum class ZELKServiceHealthStatus : std::uint8_t { Healthy = 0, Unhealthy = 1, Unknown = 2 };

struct ZELKServiceEndpoint {
    // Unknown, no metadata, checked now. Nothing is validated.
    ZELKServiceEndpoint(std::string service_name, std::string endpoint, std::uint32_t weight);

    std::string service_name;
    std::string endpoint;
    std::uint32_t weight;
    std::map<std::string, std::string> metadata;
    ZELKServiceHealthStatus health_status = ZELKServiceHealthStatus::Unknown;
    clock::SystemTime last_health_check;
};

struct ZELKServiceMeshStats {
    std::uint64_t total_services = 0;
    std::uint64_t total_endpoints = 0;
    std::uint64_t healthy_endpoints = 0;
    std::uint64_t unhealthy_endpoints = 0;
};

struct ServiceDiscoveryCacheEntry {
    std::vector<ZELKServiceEndpoint> endpoints;
    clock::SystemTime expires_at;
};

class ZELKServiceMesh {
public:
    static constexpr std::chrono::seconds kCacheTtl{30};

    // Builds discovery, checker, traffic manager, breaker and balancer in
    // that order; starts nothing. Fails only when the checker cannot be
    // made (a zero interval, or no threads for its runtime).
    static Result<ZELKServiceMesh> create(ZELKServiceMeshConfig config);
    // The same with the checker's probes of the caller's (tests).
    static Result<ZELKServiceMesh> create(ZELKServiceMeshConfig config, ZELKHealthChecker::Providers providers);

    // Appends the endpoint (duplicates kept) as Unknown and, with health
    // checks on, starts its probe while the registry is held.
    Result<void> register_service(std::string_view service_name, std::string_view endpoint, std::uint32_t weight);
    // The Healthy endpoints in registry order, from the cache while
    // now < expires_at; only successes are cached.
    Result<std::vector<ZELKServiceEndpoint>> discover_service(std::string_view service_name) const;
    // Marks the first endpoint with exactly this text; the cache is left
    // alone. An unknown service or endpoint changes nothing.
    void update_service_health(std::string_view service_name, std::string_view endpoint, bool is_healthy);

    // Halts the health checker, the mesh's only threads (see
    // ZELKHealthChecker::halt): registering goes on, without probes.
    void halt() noexcept;
    bool halt(std::chrono::steady_clock::time_point deadline) noexcept;

    const ZELKServiceMeshConfig& config() const noexcept { return config_; }
    const ZELKHealthChecker& health_checker() const noexcept { return *health_checker_; }

private:
    using Services = std::unordered_map<std::string, std::vector<ZELKServiceEndpoint>, TextHash, std::equal_to<>>;
    using Cache = std::unordered_map<std::string, ServiceDiscoveryCacheEntry, TextHash, std::equal_to<>>;

    ZELKServiceMesh(const ZELKServiceMeshConfig& config, ZELKHealthChecker checker);

    std::shared_ptr<ZELKServiceDiscovery> service_discovery_;
    std::shared_ptr<ZELKHealthChecker> health_checker_;
    std::shared_ptr<ZELKTrafficManager> traffic_manager_;
    std::shared_ptr<ZELKCircuitBreaker> circuit_breaker_;
    std::shared_ptr<ZELKLoadBalancer> load_balancer_;
    std::shared_ptr<RwLock<Services>> services_;
    std::shared_ptr<RwLock<Cache>> discovery_cache_;
    ZELKServiceMeshConfig config_;
    std::chrono::seconds cache_ttl_{kCacheTtl};
};

}  // namespace zelk
