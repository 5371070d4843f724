// ZELKMetricType, ZELKMetricConfig, ZELKMetricSample, ZELKMetric and
// ZELKMetricsRegistry. A Python metric object holds a shared metric, and the
// registry files that same metric, so values recorded afterwards show there.
#include <memory>

#include "observability/metrics_registry.hpp"
#include "py/frame.hpp"
#include "py/observability.hpp"
#include "py/observability_parts.hpp"

namespace zelk::py {
// Binds metrics and their registry to Python. The Python metric class wraps a shared pointer, so a
// script's object and the registry can refer to one metric. The usual path is to build a config,
// make a metric from it, register it, and go on recording through the same Python object; the
// registry's queries and its Prometheus export then read that metric. The struct's namespace block
// is closed before the class marks, which stand at global scope and use full names, and is
// reopened for the functions.
struct PyMetric {
    std::shared_ptr<ZELKMetric> metric;
};
}  // namespace zelk::py

// The registry's mark is in observability.hpp, shared with other binders. ZELKMetricType needs
// none here, as it goes through EnumBuilder.
ZELK_PY_CLASS(zelk::ZELKMetricConfig);
ZELK_PY_CLASS(zelk::ZELKMetricSample);
ZELK_PY_CLASS(zelk::py::PyMetric);

namespace zelk::py {

namespace {

ZELKMetricConfig make_config(std::string& name, ZELKMetricType type, std::optional<std::string> help,
                             std::optional<std::vector<double>> buckets,
                             std::optional<std::vector<double>> quantiles) {
    // A help text left out becomes an empty string, while buckets and quantiles stay optional, so
    // make can tell an omitted list from an empty one.
    return ZELKMetricConfig::make(std::move(name), type, help.value_or(std::string()), std::move(buckets),
                                  std::move(quantiles));
}

// Each call allocates a new metric, so two Python metrics made from one config count separately.
PyMetric make_metric(const ZELKMetricConfig& config) { return PyMetric{std::make_shared<ZELKMetric>(config)}; }
// The const applies to the wrapper and not to the metric behind its pointer, which is why
// recording works through a const reference. A failed Result is handed on for the binding layer to
// report.
Result<void> record(const PyMetric& m, double value) { return m.metric->record(value); }
double get_value(const PyMetric& m) { return m.metric->get_value(); }
std::uint64_t get_total_count(const PyMetric& m) { return m.metric->get_total_count(); }

ZELKMetricsRegistry make_registry() { return ZELKMetricsRegistry(); }
Result<void> register_metric(const ZELKMetricsRegistry& r, const PyMetric& m) {
    // Passes the shared pointer itself and not a copy of the metric; with a copy, values recorded
    // later by the script would not show in the registry.
    return r.register_metric(m.metric);
}
// The optional keeps "no value for this name" apart from a real value of 0.0.
std::optional<double> get_metric_value(const ZELKMetricsRegistry& r, std::string& name) {
    return r.get_metric_value(name);
}
std::vector<std::string> get_all_metric_names(const ZELKMetricsRegistry& r) { return r.get_all_metric_names(); }
std::uint64_t get_metric_count(const ZELKMetricsRegistry& r) { return r.get_metric_count(); }
std::string export_prometheus(const ZELKMetricsRegistry& r) { return r.export_prometheus(); }

}  // namespace

bool bind_observability_metrics(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKMetricType",
         [] {
             return [] {
                 // Each pair ties a C++ enumerator to the name scripts see, so changing a string
                 // changes the Python interface.
                 EnumBuilder<ZELKMetricType> b("ZELKMetricType", {{ZELKMetricType::Counter, "Counter"},
                                                                  {ZELKMetricType::Gauge, "Gauge"},
                                                                  {ZELKMetricType::Histogram, "Histogram"},
                                                                  {ZELKMetricType::Summary, "Summary"}});
                 // The docstring has to be set on the inner class builder before create makes the
                 // type.
                 b.cls().doc("Metric type");
                 return b.create();
             }();
         }},
        {"ZELKMetricConfig",
         [] {
             // A trailing "=" in an argument name marks it as optional, matching the std::optional
             // parameters of make_config. The names must keep the order of that function's
             // parameters.
             return ClassBuilder<ZELKMetricConfig>("ZELKMetricConfig")
                 .doc(
                     "ZELKMetricConfig(name, metric_type, help='', buckets=None, quantiles=None)\n--\n\n"
                     "Metric configuration")
                 .init<&make_config, "name", "metric_type", "help=", "buckets=", "quantiles=">()
                 .create();
         }},
        {"ZELKMetricSample",
         [] { return ClassBuilder<ZELKMetricSample>("ZELKMetricSample").doc("A single metric sample").create(); }},
        {"ZELKMetric",
         [] {
             // The wrapper is bound but appears as ZELKMetric, so scripts do not see the shared
             // pointer.
             return ClassBuilder<PyMetric>("ZELKMetric")
                 .doc("ZELKMetric(config)\n--\n\nA single metric with sliding window aggregation")
                 .init<&make_metric, "config">()
                 .method<"record", &record, "value">("record($self, value)\n--\n\nRecord a value")
                 .method<"get_value", &get_value>(
                     "get_value($self)\n--\n\nThe number of values recorded so far, as a float")
                 .method<"get_total_count", &get_total_count>(
                     "get_total_count($self)\n--\n\nThe number of values recorded so far")
                 .create();
         }},
        {"ZELKMetricsRegistry",
         [] {
             // The Python method is called "register", which is a reserved word in C++, hence the
             // different function name behind it.
             return ClassBuilder<ZELKMetricsRegistry>("ZELKMetricsRegistry")
                 .doc("ZELKMetricsRegistry()\n--\n\nMetrics registry to manage multiple metrics")
                 .init<&make_registry>()
                 .method<"register", &register_metric, "metric">(
                     "register($self, metric)\n--\n\nRegister a metric from Python")
                 .method<"get_metric_value", &get_metric_value, "name">(
                     "get_metric_value($self, name)\n--\n\nGet a metric's current value by name from Python")
                 .method<"get_all_metric_names", &get_all_metric_names>(
                     "get_all_metric_names($self)\n--\n\nGet all metric names from Python")
                 .method<"get_metric_count", &get_metric_count>(
                     "get_metric_count($self)\n--\n\nGet metric count from Python")
                 .method<"export_prometheus", &export_prometheus>(
                     "export_prometheus($self)\n--\n\nExport metrics in Prometheus format from Python")
                 .create();
         }},
    };
    static PyTypeObject* made[std::size(kMakers)] = {};
    // A false result also ends bind_observability, which then skips the tracer and system binders.
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
