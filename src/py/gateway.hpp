// The gateway's record classes as Python objects, for binders that take
// them as arguments (the service mesh's configuration takes a breaker
// configuration and a balancer strategy).
#pragma once

#include "gateway/circuit_breaker.hpp"
#include "gateway/gateway_config.hpp"
#include "gateway/load_balancer.hpp"
#include "gateway/rate_limiter.hpp"
#include "py/frame.hpp"

ZELK_PY_CLASS(zelk::ZELKGatewayConfig);
ZELK_PY_CLASS(zelk::ZELKRateLimitConfig);
ZELK_PY_CLASS(zelk::ZELKRateLimitStats);
ZELK_PY_CLASS(zelk::ZELKCircuitBreakerConfig);
ZELK_PY_CLASS(zelk::ZELKCircuitBreakerMetrics);
ZELK_PY_CLASS(zelk::ZELKBackendServer);
