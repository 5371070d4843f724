// Circuit-breaker settings, metrics and the breaker record. A breaker is
// built Closed with zero counts and stays so: no operation records an
// outcome or changes its state yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/rwlock.hpp"

namespace zelk {

struct ZELKCircuitBreakerConfig {
    std::uint32_t failure_threshold = 5;
    std::uint32_t success_threshold = 3;
    std::uint64_t timeout_seconds = 60;
    std::uint64_t monitoring_period_seconds = 30;
};

enum class ZELKCircuitBreakerState : std::uint8_t { Closed = 0, Open = 1, HalfOpen = 2 };

// A reading of a breaker's counts; `state` is free text.
struct ZELKCircuitBreakerMetrics {
    std::string state;
    std::uint64_t failure_count;
    std::uint64_t success_count;
    std::uint64_t consecutive_failures;
    std::uint64_t consecutive_successes;
};

// The breaker's shared state: the state and time points under locks, the
// four counts of ZELKCircuitBreakerMetrics outside them.
struct CircuitBreakerStats {
    CircuitBreakerStats() : last_state_change(clock::steady_now()) {}

    RwLock<ZELKCircuitBreakerState> state{ZELKCircuitBreakerState::Closed};
    std::atomic<std::uint64_t> failure_count{0};
    std::atomic<std::uint64_t> success_count{0};
    RwLock<std::optional<clock::SteadyTime>> last_failure_time;
    RwLock<clock::SteadyTime> last_state_change;
    std::atomic<std::uint64_t> consecutive_failures{0};
    std::atomic<std::uint64_t> consecutive_successes{0};
};

struct ZELKCircuitBreaker {
    explicit ZELKCircuitBreaker(ZELKCircuitBreakerConfig c)
        : config(c), stats(std::make_shared<CircuitBreakerStats>()) {}

    ZELKCircuitBreakerConfig config;
    std::shared_ptr<CircuitBreakerStats> stats;
};

}  // namespace zelk
