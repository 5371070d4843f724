// The observability settings an application may be given, a record of
// exported figures, and the module that holds settings and shared handles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "observability/metrics_registry.hpp"
#include "observability/tracer.hpp"

namespace zelk {

// Nothing in the library acts on these values yet; they are held for hosts.
struct ZELKObservabilityConfig {
    bool tracing_enabled = true;
    bool metrics_enabled = true;
    double tracing_sampling_rate = 0.1;
    std::string tracing_sampling_strategy = "rate";
    std::uint64_t metrics_window_size_secs = 300;
    std::uint64_t metrics_bucket_size_secs = 10;

    // InvalidInput outside 0.0..1.0 (NaN passes); the field stays unchanged.
    Result<void> set_tracing_sampling_rate(double rate);
    // ZELKObservabilityConfig { tracing_enabled: true, ... }
    std::string debug() const;
};

inline constexpr const char* kSamplingRateRangeText = "Tracing sampling rate must be between 0.0 and 1.0";

struct ZELKObservabilityData {
    std::string metrics;
    std::uint64_t active_traces = 0;
    std::uint64_t active_spans = 0;
};

struct ZELKObservabilityModule {
    ZELKObservabilityConfig config;
    std::shared_ptr<ZELKTracer> tracer;
    std::optional<ZELKMetricsRegistry> metrics_registry;

    // "ObservabilityModule with config: " and the configuration's debug text.
    std::string get_metrics() const;
};

}  // namespace zelk
