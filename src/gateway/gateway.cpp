#include "gateway/gateway.hpp"

#include <utility>

namespace zelk {

ZELKGateway::ZELKGateway() : ZELKGateway(ZELKGatewayConfig{}) {}

// The parts are made in the order the flags are read; the settings of the
// limiter and breaker are their records' defaults, not the configuration's.
ZELKGateway::ZELKGateway(ZELKGatewayConfig c)
    : router(std::make_shared<ZELKRouter>()),
      middleware_chain(std::make_shared<ZELKMiddlewareChain>()),
      rate_limiter(c.enable_rate_limiting ? std::make_shared<ZELKRateLimiter>(ZELKRateLimitConfig{}) : nullptr),
      circuit_breaker(c.enable_circuit_breaker ? std::make_shared<ZELKCircuitBreaker>(ZELKCircuitBreakerConfig{})
                                               : nullptr) {
    *config.write() = std::move(c);
}

}  // namespace zelk
