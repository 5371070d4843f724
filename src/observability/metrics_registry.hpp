// Metrics by name, shared by every copy of the handle, and their exposition
// in the Prometheus text format.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/rwlock.hpp"
#include "observability/metric.hpp"

namespace zelk {

class ZELKMetricsRegistry {
public:
    using Map = std::unordered_map<std::string, std::shared_ptr<ZELKMetric>>;

    ZELKMetricsRegistry();

    // Files the metric itself under its configured name, replacing any other
    // metric of that name, so what is recorded into it afterwards shows in
    // lookups and the export. The error text is the lock error's own.
    Result<void> register_metric(std::shared_ptr<ZELKMetric> metric) const;

    // Lookups return neutral values on a poisoned lock.
    std::optional<double> get_metric_value(const std::string& name) const;
    std::vector<std::string> get_all_metric_names() const;
    std::size_t get_metric_count() const;
    std::shared_ptr<ZELKMetric> find(const std::string& name) const;

    // The whole page; "# Error: Failed to acquire metrics registry lock"
    // instead when the registry's lock is poisoned.
    std::string export_prometheus() const;

    RwLock<Map>& metrics() const noexcept { return *metrics_; }

private:
    std::shared_ptr<RwLock<Map>> metrics_;
};

// Appends one metric's HELP, TYPE and value lines and the closing blank line.
void append_prometheus_metric(std::string& out, const std::string& name, const ZELKMetric& metric);

}  // namespace zelk
