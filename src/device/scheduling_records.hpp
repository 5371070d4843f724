// Scheduling records: the policy and recommendation enumerations, the
// resource scheduler's (empty) allocation collections and the device
// scheduler's shared state. Nothing in the library schedules with them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/pool_records.hpp"
#include "device/resource_records.hpp"

namespace zelk {

enum class ZELKSchedulingPolicy : std::uint8_t {
    FirstFit = 0,
    BestFit = 1,
    WorstFit = 2,
    RoundRobin = 3,
    PriorityBased = 4,
    LoadBalanced = 5,
};

enum class ZELKSchedulingRecommendationType : std::uint8_t {
    UseDefaultPolicy = 0,
    ContinueCurrentPolicy = 1,
    ConsiderPolicyChange = 2,
    OptimizeForLongRunning = 3,
    OptimizeForShortRunning = 4,
    LoadBalance = 5,
    Prioritize = 6,
};

// A value with its own readers-writer lock, shared by every holder.
template <class T>
struct SharedGuarded {
    mutable std::shared_mutex mutex;
    T value;
};

struct ZELKResourceScheduler {
    std::shared_ptr<SharedGuarded<std::unordered_map<std::string, ZELKResourceAllocation>>> allocation_map =
        std::make_shared<SharedGuarded<std::unordered_map<std::string, ZELKResourceAllocation>>>();
    std::shared_ptr<SharedGuarded<std::vector<ZELKResourceAllocation>>> allocation_list =
        std::make_shared<SharedGuarded<std::vector<ZELKResourceAllocation>>>();
};

// The documented scheduling records: types without content.
struct ZELKAllocationRequest {};
struct ZELKAllocationRecord {};
struct ZELKAllocationStatistics {};
struct ZELKDeviceTypeStatistics {};
struct ZELKSchedulingRecommendation {};

// Its state only: no code creates a device scheduler.
struct ZELKDeviceScheduler {
    template <class T>
    struct Locked {
        std::mutex mutex;
        T value;
    };
    std::unordered_map<ZELKDeviceType, ZELKSchedulingPolicy> policies;
    std::shared_ptr<Locked<std::vector<ZELKAllocationRecord>>> allocation_history;
    std::shared_ptr<Locked<ZELKResourcePoolManager>> pool_manager;
    std::shared_ptr<Locked<std::unordered_map<ZELKDeviceType, std::uint64_t>>> allocation_counts;
};

}  // namespace zelk
