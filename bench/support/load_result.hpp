// What the load clients of bench/ report for one run: round trips per
// second, the 99th-percentile latency and the errors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zelk::bench {

struct LoadResult {
    double per_second = 0;
    double p99_us = 0;
    std::size_t errors = 0;
};

// From the latencies of the round trips done in `seconds` (reordered).
inline LoadResult load_result(std::vector<double>& latencies_us, std::size_t errors, double seconds) {
    LoadResult r;
    r.per_second = static_cast<double>(latencies_us.size()) / std::max(seconds, 1e-9);
    r.errors = errors;
    if (!latencies_us.empty()) {
        auto k = static_cast<std::size_t>(static_cast<double>(latencies_us.size() - 1) * 0.99);
        std::nth_element(latencies_us.begin(), latencies_us.begin() + static_cast<std::ptrdiff_t>(k),
                         latencies_us.end());
        r.p99_us = latencies_us[k];
    }
    return r;
}

}  // namespace zelk::bench
