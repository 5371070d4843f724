// Load-balancer settings and the balancer record. The balancer is built
// empty with its strategy and stays so: nothing registers or selects a
// backend yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/rwlock.hpp"

namespace zelk {

enum class ZELKLoadBalancerStrategy : std::uint8_t {
    RoundRobin = 0,
    WeightedRoundRobin = 1,
    LeastConnections = 2,
    Random = 3,
    IpHash = 4,
    LeastResponseTime = 5,
    ConsistentHash = 6,
};

struct ZELKBackendServer {
    ZELKBackendServer(std::string id_, std::string url_) : id(std::move(id_)), url(std::move(url_)) {}

    std::string id;
    std::string url;
    std::uint32_t weight = 1;
    std::uint64_t max_connections = 100;
    std::string health_check_path = "/health";
    bool is_healthy = true;
};

// One backend's counters.
struct ServerStats {
    std::atomic<std::uint64_t> active_connections{0};
    std::atomic<std::uint64_t> total_requests{0};
    std::atomic<std::uint64_t> failed_requests{0};
};

struct ZELKLoadBalancer {
    explicit ZELKLoadBalancer(ZELKLoadBalancerStrategy s)
        : next_index(std::make_shared<std::atomic<std::uint64_t>>(0)), strategy(s) {}

    RwLock<std::vector<ZELKBackendServer>> servers;
    RwLock<std::unordered_map<std::string, std::shared_ptr<ServerStats>>> server_stats;
    // The selection counter, shared with whatever selects.
    std::shared_ptr<std::atomic<std::uint64_t>> next_index;
    ZELKLoadBalancerStrategy strategy;
};

}  // namespace zelk
