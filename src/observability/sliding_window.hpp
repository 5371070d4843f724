// The recent samples of one metric, in 10-second buckets. Rotation happens
// only when a value is recorded; reading never evicts anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "observability/metric_config.hpp"

namespace zelk {

struct ZELKSlidingWindow {
    std::deque<std::vector<ZELKMetricSample>> buckets;  // completed, oldest first
    std::vector<ZELKMetricSample> current_bucket;
    std::chrono::seconds window_size{300};
    std::chrono::seconds bucket_size{10};
    std::uint64_t last_rotation = 0;  // whole seconds since the epoch

    // A window whose last rotation is `now_secs`.
    explicit ZELKSlidingWindow(std::uint64_t now_secs = 0);

    // Completed buckets kept: window over bucket length, rounded up (30).
    std::size_t max_buckets() const noexcept;
    // One rotation per whole bucket length elapsed since the last rotation,
    // then the sample joins the current bucket.
    void add(ZELKMetricSample sample, std::uint64_t now_secs);
    // Every value, oldest bucket first, the current bucket last.
    std::vector<double> values() const;
};

// Whole seconds since the epoch on the library clock; 0 before the epoch.
std::uint64_t unix_seconds_now() noexcept;

}  // namespace zelk
