// Observability classes other binders hand out: the settings (the builder
// takes them) and the metrics registry (a service context shares its own).
#pragma once

#include "observability/metrics_registry.hpp"
#include "observability/observability_config.hpp"
#include "py/frame.hpp"

ZELK_PY_CLASS(zelk::ZELKObservabilityConfig);
ZELK_PY_CLASS(zelk::ZELKMetricsRegistry);
