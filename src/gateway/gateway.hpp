// ZELKGateway: a configuration with the router, middleware chain, rate
// limiter and circuit breaker it owns. It is assembled and held; it opens no
// listener and handles no request.
#pragma once

#include <memory>

#include "core/rwlock.hpp"
#include "gateway/circuit_breaker.hpp"
#include "gateway/gateway_config.hpp"
#include "gateway/middleware.hpp"
#include "gateway/rate_limiter.hpp"
#include "gateway/router.hpp"

namespace zelk {

class ZELKGateway {
public:
    // The gateway of the default configuration: an empty router and chain,
    // and the limiter (10/20/60) and breaker (5/3/60/30) its two protection
    // flags ask for. The load-balancing flag is not read: a gateway has no
    // balancer.
    ZELKGateway();
    ZELKGateway(const ZELKGateway&) = delete;
    ZELKGateway& operator=(const ZELKGateway&) = delete;

    RwLock<ZELKGatewayConfig> config;
    std::shared_ptr<ZELKRouter> router;
    std::shared_ptr<ZELKMiddlewareChain> middleware_chain;
    std::shared_ptr<ZELKRateLimiter> rate_limiter;
    std::shared_ptr<ZELKCircuitBreaker> circuit_breaker;

private:
    explicit ZELKGateway(ZELKGatewayConfig c);
};

}  // namespace zelk
