// Service discovery by instance: the instance record and status, and the
// discovery object with its registry. The mesh builds one discovery object
// and holds it; nothing registers, looks up or removes instances yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/rwlock.hpp"

namespace zelk {

enum class ZELKServiceStatus : std::uint8_t { Starting = 0, Running = 1, Stopping = 2, Stopped = 3, Unhealthy = 4 };

struct ZELKServiceInstance {
    // Starting, no metadata, registered and last seen now.
    ZELKServiceInstance(std::string id, std::string service_name, std::string host, std::uint16_t port);

    std::string id;
    std::string service_name;
    std::string host;
    std::uint16_t port;
    ZELKServiceStatus status = ZELKServiceStatus::Starting;
    std::map<std::string, std::string> metadata;
    clock::SystemTime registered_at;
    clock::SystemTime last_heartbeat;
};

// Client settings of a key-value store the registry could live in.
struct ZELKEtcdConfig {
    std::vector<std::string> endpoints;
    std::string key_prefix;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

struct ZELKServiceRegistry {
    std::string key_prefix = "/zel/services";
    std::shared_ptr<RwLock<std::unordered_map<std::string, std::vector<ZELKServiceInstance>>>> service_instances =
        std::make_shared<RwLock<std::unordered_map<std::string, std::vector<ZELKServiceInstance>>>>();
    std::shared_ptr<RwLock<std::unordered_map<std::string, ZELKServiceInstance>>> instances =
        std::make_shared<RwLock<std::unordered_map<std::string, ZELKServiceInstance>>>();
};

// A handle on a background task of the discovery object.
struct DiscoveryTask {};

struct ZELKServiceDiscovery {
    explicit ZELKServiceDiscovery(bool enabled_) : enabled(enabled_) {}

    bool enabled;
    std::shared_ptr<ZELKServiceRegistry> registry = std::make_shared<ZELKServiceRegistry>();
    std::shared_ptr<RwLock<std::vector<DiscoveryTask>>> background_tasks =
        std::make_shared<RwLock<std::vector<DiscoveryTask>>>();
    std::optional<ZELKEtcdConfig> etcd_config;
    std::chrono::seconds refresh_interval{60};
};

}  // namespace zelk
