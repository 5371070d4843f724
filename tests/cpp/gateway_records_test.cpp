/*
 * Pins the values that gateway settings, breaker, balancer and the gateway itself hold right after
 * construction, before any request or route. Nothing is driven through them: each test builds
 * objects and reads their fields, taking shared state out through read() guards and atomics.
 */
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "gateway/gateway.hpp"
#include "gateway/load_balancer.hpp"

namespace zelk {
namespace {

TEST(GatewayRecordsTest, DefaultsOfTheSettingsRecords) {
    ZELKRateLimitConfig rl;
    EXPECT_EQ(rl.requests_per_second, 10u);
    EXPECT_EQ(rl.burst_size, 20u);
    EXPECT_EQ(rl.window_seconds, 60u);
    ZELKCircuitBreakerConfig cb;
    EXPECT_EQ(cb.failure_threshold, 5u);
    EXPECT_EQ(cb.success_threshold, 3u);
    EXPECT_EQ(cb.timeout_seconds, 60u);
    EXPECT_EQ(cb.monitoring_period_seconds, 30u);
    ZELKBackendServer s("a", "http://a");
    EXPECT_EQ(s.weight, 1u);
    EXPECT_EQ(s.max_connections, 100u);
    EXPECT_EQ(s.health_check_path, "/health");
    EXPECT_TRUE(s.is_healthy);
}

TEST(GatewayRecordsTest, BreakerAndBalancerStartEmpty) {
    clock::FakeClock fake;
    // Four different numbers show the order of the aggregate's fields: the fourth, 4, must arrive
    // in monitoring_period_seconds.
    ZELKCircuitBreaker b(ZELKCircuitBreakerConfig{1, 2, 3, 4});
    EXPECT_EQ(b.config.monitoring_period_seconds, 4u);
    EXPECT_EQ(*b.stats->state.read(), ZELKCircuitBreakerState::Closed);
    EXPECT_EQ(b.stats->failure_count + b.stats->success_count + b.stats->consecutive_failures +
                  b.stats->consecutive_successes,
              0u);
    EXPECT_FALSE(b.stats->last_failure_time.read()->has_value());
    // Equality needs a clock that stands still between the constructor and this line, hence the
    // FakeClock declared before the breaker.
    EXPECT_EQ(*b.stats->last_state_change.read(), clock::steady_now());

    ZELKLoadBalancer lb(ZELKLoadBalancerStrategy::ConsistentHash);
    // The number itself is pinned, so putting an enumerator ahead of ConsistentHash fails here.
    EXPECT_EQ(static_cast<int>(lb.strategy), 6);
    EXPECT_TRUE(lb.servers.read()->empty());
    EXPECT_TRUE(lb.server_stats.read()->empty());
    EXPECT_EQ(lb.next_index->load(), 0u);
}

TEST(GatewayRecordsTest, GatewayOfTheDefaultConfiguration) {
    ZELKGateway g;
    auto c = g.config.read();
    EXPECT_EQ(c->listen_address, "0.0.0.0");
    EXPECT_EQ(c->listen_port, 8080);
    EXPECT_EQ(c->cors_origins, std::vector<std::string>{"*"});
    EXPECT_EQ(c->log_level, "info");
    // ASSERT rather than EXPECT, because the lines below dereference the pointer.
    ASSERT_TRUE(g.rate_limiter);
    EXPECT_EQ(g.rate_limiter->config.burst_size, 20u);
    EXPECT_TRUE(g.rate_limiter->buckets.read()->empty());
    ASSERT_TRUE(g.circuit_breaker);
    EXPECT_EQ(g.circuit_breaker->config.failure_threshold, 5u);
    EXPECT_EQ(g.router->get_route_count(), 0u);
    EXPECT_TRUE(g.middleware_chain->middlewares.empty());
}

}  // namespace
}  // namespace zelk
