/*
 * Feeds each recorded value to a sliding window, a count and a sum, and reads them back. Each has
 * its own lock, released before the next is taken, so a reader may see a value counted before it
 * is in the sum. A poisoned lock ends a record early and gives readers a neutral value.
 */
#include "observability/metric.hpp"

namespace zelk {

ZELKMetric::ZELKMetric(ZELKMetricConfig config)
    : config_(std::move(config)), window_(ZELKSlidingWindow(unix_seconds_now())) {}

Result<void> ZELKMetric::record(double value) {
    // The window keeps plain values: a sample's timestamp and labels are
    // never read, and building one per value was most of a record's cost.
    {
        auto w = write_safe(window_, "sliding window");
        if (!w) return std::unexpected(w.error().to_error());
        (*w)->add(value, unix_seconds_now());
    }
    {
        auto c = write_safe(total_count_, "total count");
        if (!c) return std::unexpected(c.error().to_error());
        ++**c;
    }
    auto s = write_safe(total_sum_, "total sum");
    if (!s) return std::unexpected(s.error().to_error());
    **s += value;
    return {};
}

double ZELKMetric::get_value() const {
    auto c = read_safe(total_count_, "total count value");
    return c ? static_cast<double>(**c) : 0.0;
}

std::uint64_t ZELKMetric::get_total_count() const {
    auto c = read_safe(total_count_, "total count");
    return c ? **c : 0;
}

double ZELKMetric::get_total_sum() const {
    auto s = read_safe(total_sum_, "total sum");
    return s ? **s : 0.0;
}

ZELKWindowStats ZELKMetric::window_stats() const {
    WindowSnapshot snapshot;
    {
        // Only the copy is made under the lock; the statistics are worked out after its release,
        // so they don't hold up recording.
        auto w = read_safe(window_, "sliding window stats");
        if (!w) return {};
        snapshot = (*w)->snapshot();
    }
    return zelk::window_stats(std::move(snapshot));
}

}  // namespace zelk
