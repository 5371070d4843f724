/*
 * Keeps metrics in a map by name behind one lock and writes them out as Prometheus text.
 * Registration takes the lock for writing, lookups and the export for reading. A lookup hands out
 * shared ownership, so a metric is read after the map's lock is released, while the export reads
 * the metrics with that lock still held. The text is built by appending to one string, with names
 * and help text escaped on the way.
 */
#include "observability/metrics_registry.hpp"

#include <string_view>

#include "core/float_text.hpp"

namespace zelk {

namespace {

// A line break in a name would start a forged exposition line.
void append_name(std::string& out, std::string_view name) {
    // One character replaces one, so "a\nb" becomes "a_b"; nothing else in the name is checked or
    // changed.
    for (char c : name) out.push_back(c == '\n' || c == '\r' ? '_' : c);
}

// The exposition format's escapes for HELP text.
void append_help(std::string& out, std::string_view help) {
    for (char c : help) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
}

void append_line(std::string& out, std::string_view name, std::string_view suffix, std::string_view value) {
    append_name(out, name);
    out += suffix;
    out.push_back(' ');
    out += value;
    out.push_back('\n');
}

}  // namespace

ZELKMetricsRegistry::ZELKMetricsRegistry() : metrics_(std::make_shared<RwLock<Map>>()) {}

Result<void> ZELKMetricsRegistry::register_metric(std::shared_ptr<ZELKMetric> metric) const {
    // Copied before the metric is moved into the map, as the configuration lives inside the
    // metric. The pointer must not be null: it is dereferenced here without a check.
    std::string name = metric->config().name;
    auto g = write_safe(*metrics_, "metrics registry");
    if (!g) return std::unexpected(ZELKError::other(g.error().display()));
    (**g).insert_or_assign(std::move(name), std::move(metric));
    return {};
}

std::shared_ptr<ZELKMetric> ZELKMetricsRegistry::find(const std::string& name) const {
    auto g = read_safe(*metrics_, "metrics registry");
    // A poisoned lock and an unknown name both give null, so a caller can't tell them apart here.
    if (!g) return nullptr;
    auto it = (*g)->find(name);
    // The returned pointer shares ownership, so the metric stays alive even if another one
    // replaces it under this name meanwhile.
    return it == (*g)->end() ? nullptr : it->second;
}

std::optional<double> ZELKMetricsRegistry::get_metric_value(const std::string& name) const {
    auto metric = find(name);
    if (!metric) return std::nullopt;
    return metric->get_value();
}

std::vector<std::string> ZELKMetricsRegistry::get_all_metric_names() const {
    std::vector<std::string> names;
    auto g = read_safe(*metrics_, "metrics registry for names");
    if (!g) return names;
    names.reserve((*g)->size());
    // The order is the hash map's and may change as metrics are added.
    for (const auto& [name, _] : **g) names.push_back(name);
    return names;
}

std::size_t ZELKMetricsRegistry::get_metric_count() const {
    auto g = read_safe(*metrics_, "metrics registry for count");
    return g ? (*g)->size() : 0;
}

void append_prometheus_metric(std::string& out, const std::string& name, const ZELKMetric& metric) {
    const ZELKMetricConfig& config = metric.config();
    out += "# HELP ";
    append_name(out, name);
    out.push_back(' ');
    append_help(out, config.help);
    out += "\n# TYPE ";
    append_name(out, name);
    out.push_back(' ');
    out += metric_type_word(config.metric_type);
    out.push_back('\n');

    // The figure is the number of values recorded, not their sum: recording 5.0 once shows 1.
    if (config.metric_type == ZELKMetricType::Counter) {
        // A counter shows its lifetime total; its window would not be written.
        append_line(out, name, "", std::to_string(metric.get_total_count()));
        out.push_back('\n');
        return;
    }
    // Taken once, so that all the lines of a histogram describe the same moment of the window.
    const ZELKWindowStats s = metric.window_stats();
    switch (config.metric_type) {
        // Already handled above; listed so that the switch names every type.
        case ZELKMetricType::Counter:
            break;
        case ZELKMetricType::Gauge:
        case ZELKMetricType::Summary:
            append_line(out, name, "", plain_double_text(s.mean));
            break;
        case ZELKMetricType::Histogram:
            append_line(out, name, "_count", std::to_string(s.count));
            append_line(out, name, "_sum", plain_double_text(s.sum));
            append_line(out, name, "_min", plain_double_text(s.min));
            append_line(out, name, "_max", plain_double_text(s.max));
            append_line(out, name, "_avg", plain_double_text(s.mean));
            append_line(out, name, "_p50", plain_double_text(s.p50));
            append_line(out, name, "_p90", plain_double_text(s.p90));
            append_line(out, name, "_p95", plain_double_text(s.p95));
            append_line(out, name, "_p99", plain_double_text(s.p99));
            break;
    }
    out.push_back('\n');
}

std::string ZELKMetricsRegistry::export_prometheus() const {
    auto g = read_safe(*metrics_, "metrics registry for export");
    if (!g) return "# Error: Failed to acquire metrics registry lock";
    std::string out;
    // Each metric's own locks are taken while the registry's read lock is held. Code that holds a
    // metric's lock must therefore not wait for the registry's, or the two could block each other.
    for (const auto& [name, metric] : **g) append_prometheus_metric(out, name, *metric);
    return out;
}

}  // namespace zelk
