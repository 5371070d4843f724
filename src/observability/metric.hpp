// One metric: lifetime totals and a sliding window of recent samples, each
// behind its own lock so `record` never holds two at once.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/rwlock.hpp"
#include "observability/metric_config.hpp"
#include "observability/sliding_window.hpp"
#include "observability/window_stats.hpp"

namespace zelk {

class ZELKMetric {
public:
    // Empty window whose last rotation is now, zero totals.
    explicit ZELKMetric(ZELKMetricConfig config);
    ZELKMetric(const ZELKMetric&) = delete;
    ZELKMetric& operator=(const ZELKMetric&) = delete;

    const ZELKMetricConfig& config() const noexcept { return config_; }

    // Steps already done stay done when a later lock is found poisoned.
    Result<void> record(double value);

    // The number of values recorded, as a float (0.0 on a poisoned lock).
    double get_value() const;
    // 0 on a poisoned lock.
    std::uint64_t get_total_count() const;
    // 0.0 on a poisoned lock.
    double get_total_sum() const;
    // Statistics of the window as it stands; all zero on a poisoned lock.
    ZELKWindowStats window_stats() const;

    // The locks themselves, for callers that must see a poisoned one.
    RwLock<ZELKSlidingWindow>& sliding_window() noexcept { return window_; }
    RwLock<std::uint64_t>& total_count() noexcept { return total_count_; }
    RwLock<double>& total_sum() noexcept { return total_sum_; }

private:
    const ZELKMetricConfig config_;
    RwLock<ZELKSlidingWindow> window_;
    RwLock<std::uint64_t> total_count_;
    RwLock<double> total_sum_;
};

}  // namespace zelk
