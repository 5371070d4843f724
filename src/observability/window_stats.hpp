// Statistics over a metric's window: count, sum, extremes, mean and the four
// interpolated percentiles the export writes.
#pragma once

#include <cstdint>
#include <vector>

#include "observability/sliding_window.hpp"

namespace zelk {

struct ZELKWindowStats {
    std::uint64_t count = 0;
    double sum = 0.0;
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
    double p50 = 0.0;
    double p90 = 0.0;
    double p95 = 0.0;
    double p99 = 0.0;
};

// Ascending, stable, and a NaN compares equal to any value, so it stays
// where it was among its neighbours instead of failing the sort.
void stable_sort_nan_equal(std::vector<double>& values);

// Sorts `values` (as above) and derives the statistics; all zero when empty.
ZELKWindowStats window_stats(std::vector<double> values);

// The statistics of a window snapshot: exactly the above while no bucket was
// sampled. Otherwise count, sum, min, max and mean are the exact figures of
// every recorded value, and the percentiles come from the kept values, each
// standing for its bucket's count over the values it kept.
ZELKWindowStats window_stats(WindowSnapshot snapshot);

// Linear interpolation between the two neighbours of (n - 1) * q in sorted values.
double percentile_of_sorted(const std::vector<double>& sorted, double q);

}  // namespace zelk
