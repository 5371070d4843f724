/*
 * Names the metric types for the exposition and fills in the bucket and quantile lists a caller
 * leaves out.
 */
#include "observability/metric_config.hpp"

namespace zelk {

std::string_view metric_type_word(ZELKMetricType type) noexcept {
    switch (type) {
        case ZELKMetricType::Counter: return "counter";
        case ZELKMetricType::Gauge: return "gauge";
        case ZELKMetricType::Histogram: return "histogram";
        case ZELKMetricType::Summary: return "summary";
    }
    // Reached only by a value cast from outside the enumerators. With no default case, compilers
    // can warn when a new type lacks its word.
    return "untyped";
}

std::vector<double> ZELKMetricConfig::default_buckets() {
    return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0};
}

std::vector<double> ZELKMetricConfig::default_quantiles() { return {0.5, 0.9, 0.95, 0.99}; }

ZELKMetricConfig ZELKMetricConfig::make(std::string name, ZELKMetricType type, std::string help,
                                        std::optional<std::vector<double>> buckets,
                                        std::optional<std::vector<double>> quantiles) {
    ZELKMetricConfig c;
    c.name = std::move(name);
    c.metric_type = type;
    c.help = std::move(help);
    // Only an absent list takes the defaults: a list given empty stays empty.
    c.buckets = buckets ? std::move(*buckets) : default_buckets();
    c.quantiles = quantiles ? std::move(*quantiles) : default_quantiles();
    return c;
}

}  // namespace zelk
