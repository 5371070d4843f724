// What a metric is: its type, its configuration and one recorded sample.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk {

enum class ZELKMetricType : std::uint8_t { Counter = 0, Gauge = 1, Histogram = 2, Summary = 3 };

// The word on the metric's TYPE line of the exposition.
std::string_view metric_type_word(ZELKMetricType type) noexcept;

// Plain value; a metric takes its own copy. `buckets`, `quantiles`,
// `max_age` and `age_buckets` are kept for callers that read them: neither
// recording nor the export uses them.
struct ZELKMetricConfig {
    std::string name;
    ZELKMetricType metric_type = ZELKMetricType::Counter;
    std::string help;
    std::vector<double> buckets;
    std::vector<double> quantiles;
    std::chrono::seconds max_age{600};
    std::uint32_t age_buckets = 5;

    // Absent lists take the defaults; given lists are kept as they are.
    static ZELKMetricConfig make(std::string name, ZELKMetricType type, std::string help = {},
                                 std::optional<std::vector<double>> buckets = std::nullopt,
                                 std::optional<std::vector<double>> quantiles = std::nullopt);
    static std::vector<double> default_buckets();
    static std::vector<double> default_quantiles();
};

struct ZELKMetricSample {
    double value = 0.0;
    std::uint64_t timestamp = 0;  // whole seconds since the Unix epoch
    std::vector<std::pair<std::string, std::string>> labels;
};

}  // namespace zelk
