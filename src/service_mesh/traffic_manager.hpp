// The traffic manager: a store of traffic routes per source service and of
// per-service rate-limit and outlier-ejection settings. It applies none of
// them. A manager built disabled refuses every operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/rwlock.hpp"
#include "core/text_hash.hpp"

namespace zelk {

class ZELKTracer;

namespace traffic_management {

struct ZELKRateLimitConfig {
    std::uint32_t requests_per_second = 0;
    std::uint32_t burst_size = 0;
};

// Outlier ejection for one service.
struct ZELKCircuitBreakerConfig {
    std::uint32_t consecutive_errors = 0;
    std::chrono::seconds interval{10};
    std::chrono::seconds base_ejection_time{30};
    double max_ejection_percent = 0.0;
};

struct ZELKRetryPolicy {
    std::uint32_t attempts = 0;
    std::chrono::milliseconds per_try_timeout{0};
    std::vector<std::string> retry_on;
};

}  // namespace traffic_management

struct ZELKWeightedDestination {
    std::string service;
    std::uint32_t weight = 0;
    std::optional<std::string> subset;
};

struct ZELKMatchCriteria {
    std::optional<std::string> path_prefix;
    std::map<std::string, std::string> headers;
    std::optional<std::string> method;
    std::map<std::string, std::string> query_params;
};

struct ZELKRouteAction {
    struct Route {
        std::vector<ZELKWeightedDestination> destinations;
    };
    struct Redirect {
        std::string target;
    };
    struct DirectResponse {
        std::uint16_t status = 0;
        std::string body;
    };
    std::variant<Route, Redirect, DirectResponse> value;
};

// Faults a route could inject: a delay for a share of requests, an abort
// with a status for another share.
struct ZELKFaultInjection {
    struct Delay {
        double percentage = 0.0;
        std::chrono::milliseconds fixed_delay{0};
    };
    struct Abort {
        double percentage = 0.0;
        std::uint16_t http_status = 0;
    };
    std::optional<Delay> delay;
    std::optional<Abort> abort;
};

struct ZELKTrafficRoute {
    // The three texts; empty criteria, a Route action without destinations,
    // and no retry policy, fault injection or timeout.
    ZELKTrafficRoute(std::string name, std::string source_service, std::string destination_service);

    std::string name;
    std::string source_service;
    std::string destination_service;
    ZELKMatchCriteria match_criteria;
    ZELKRouteAction action;
    std::optional<traffic_management::ZELKRetryPolicy> retry_policy;
    std::optional<ZELKFaultInjection> fault_injection;
    std::optional<std::chrono::milliseconds> timeout;
};

struct ZELKSubset {
    std::string name;
    std::map<std::string, std::string> labels;
    std::uint32_t weight = 0;
};

struct ZELKTrafficSplit {
    std::string service;
    std::map<std::string, ZELKSubset> subsets;
    std::string default_subset;
};

class ZELKTrafficManager {
public:
    explicit ZELKTrafficManager(bool enabled);

    // Each fails with ServiceMesh "Traffic management is disabled" on a
    // disabled manager, before it takes any lock.
    Result<void> add_traffic_route(ZELKTrafficRoute route);
    // Copies in the order added; empty for a service without routes.
    Result<std::vector<ZELKTrafficRoute>> get_traffic_routes(std::string_view service_name) const;
    // Removes every route of that name under that source; a service whose
    // list empties leaves the map.
    Result<void> remove_traffic_route(std::string_view source_service, std::string_view route_name);
    Result<void> set_rate_limit_config(std::string service, traffic_management::ZELKRateLimitConfig config);
    Result<void> set_circuit_breaker_config(std::string service, traffic_management::ZELKCircuitBreakerConfig config);

    bool enabled() const noexcept { return enabled_; }

    // What the unbuilt HTTP client would be given.
    static constexpr std::chrono::seconds kRequestTimeout{30};
    static constexpr std::chrono::seconds kConnectTimeout{10};

private:
    template <class V>
    using Store = std::shared_ptr<RwLock<std::unordered_map<std::string, V, TextHash, std::equal_to<>>>>;
    template <class V>
    static Store<V> make_store() {
        return std::make_shared<RwLock<std::unordered_map<std::string, V, TextHash, std::equal_to<>>>>();
    }

    Store<std::vector<ZELKTrafficRoute>> routes_ = make_store<std::vector<ZELKTrafficRoute>>();
    Store<ZELKTrafficSplit> traffic_splits_ = make_store<ZELKTrafficSplit>();
    Store<traffic_management::ZELKCircuitBreakerConfig> circuit_breaker_configs_ =
        make_store<traffic_management::ZELKCircuitBreakerConfig>();
    Store<traffic_management::ZELKRateLimitConfig> rate_limit_configs_ =
        make_store<traffic_management::ZELKRateLimitConfig>();
    std::shared_ptr<RwLock<std::vector<int>>> background_tasks_ = std::make_shared<RwLock<std::vector<int>>>();
    std::shared_ptr<ZELKTracer> tracer_;
    bool enabled_;
};

}  // namespace zelk
