/*
 * Checks the sampling rate before storing it and renders the settings as one line of debug text,
 * which the module prefixes with its own label.
 */
#include "observability/observability_config.hpp"

#include <fmt/format.h>

#include "core/debug_quote.hpp"
#include "core/float_text.hpp"

namespace zelk {

Result<void> ZELKObservabilityConfig::set_tracing_sampling_rate(double rate) {
    // Both ends are accepted: 0.0 and 1.0 are stored, 1.01 is refused.
    if (rate < 0.0 || rate > 1.0) return std::unexpected(ZELKError::invalid_input(kSamplingRateRangeText));
    tracing_sampling_rate = rate;
    return {};
}

std::string ZELKObservabilityConfig::debug() const {
    // The doubled braces are fmt's escape for a literal one.
    return fmt::format(
        "ZELKObservabilityConfig {{ tracing_enabled: {}, metrics_enabled: {}, tracing_sampling_rate: {}, "
        "tracing_sampling_strategy: {}, metrics_window_size_secs: {}, metrics_bucket_size_secs: {} }}",
        tracing_enabled, metrics_enabled, debug_double_text(tracing_sampling_rate),
        debug_quoted(tracing_sampling_strategy), metrics_window_size_secs, metrics_bucket_size_secs);
}

std::string ZELKObservabilityModule::get_metrics() const {
    return "ObservabilityModule with config: " + config.debug();
}

}  // namespace zelk
