// The observability area's Python classes: settings, the data record and the
// module here; metrics, tracer and host snapshot in their own files.
#include "observability/observability_config.hpp"
#include "py/frame.hpp"
#include "py/observability.hpp"
#include "py/observability_parts.hpp"

// Exposes the observability settings, a data record and the module to Python, and drives the
// binding of the whole area. Small free functions adapt the C++ types to signatures the class
// builder can call, and a table pairs each class name with a captureless lambda that builds its
// type object. bind_observability hands that table to add_classes, then runs the metrics, tracer
// and system binders in turn. The settings type is marked in observability.hpp and not here,
// because other binders use it too.
ZELK_PY_CLASS(zelk::ZELKObservabilityData);
ZELK_PY_CLASS(zelk::ZELKObservabilityModule);

namespace zelk::py {

namespace {

using Config = ZELKObservabilityConfig;

Config make_config() { return Config(); }
// The accessor names double as the Python method names: ZELK_GETTER and ZELK_SETTER make both from
// one token, so renaming a function here renames the method scripts call.
bool get_tracing_enabled(const Config& c) { return c.tracing_enabled; }
bool get_metrics_enabled(const Config& c) { return c.metrics_enabled; }
double get_tracing_sampling_rate(const Config& c) { return c.tracing_sampling_rate; }
std::string get_tracing_sampling_strategy(const Config& c) { return c.tracing_sampling_strategy; }
std::uint64_t get_metrics_window_size_secs(const Config& c) { return c.metrics_window_size_secs; }
std::uint64_t get_metrics_bucket_size_secs(const Config& c) { return c.metrics_bucket_size_secs; }
void set_tracing_enabled(Config& c, bool v) { c.tracing_enabled = v; }
void set_metrics_enabled(Config& c, bool v) { c.metrics_enabled = v; }
void set_tracing_sampling_rate(Config& c, double v) {
    // The range check sits in the config's own setter, which answers false for a rate it refuses;
    // that answer becomes a ValueError. The other setters here write their field directly.
    if (!c.set_tracing_sampling_rate(v)) throw_py(PyExc_ValueError, kSamplingRateRangeText);
}
// The non-const reference lets the text be moved into the settings, so the argument must not be
// read after this call.
void set_tracing_sampling_strategy(Config& c, std::string& v) { c.tracing_sampling_strategy = std::move(v); }
void set_metrics_window_size_secs(Config& c, std::uint64_t v) { c.metrics_window_size_secs = v; }
void set_metrics_bucket_size_secs(Config& c, std::uint64_t v) { c.metrics_bucket_size_secs = v; }

ZELKObservabilityData make_data(std::string& metrics, std::uint64_t active_traces, std::uint64_t active_spans) {
    // Both counters have the same type, so swapping them would still compile. The order must match
    // the struct's members and the argument names given to init below.
    return ZELKObservabilityData{std::move(metrics), active_traces, active_spans};
}
std::string data_metrics(const ZELKObservabilityData& d) { return d.metrics; }
std::uint64_t data_traces(const ZELKObservabilityData& d) { return d.active_traces; }
std::uint64_t data_spans(const ZELKObservabilityData& d) { return d.active_spans; }

std::string module_metrics(const ZELKObservabilityModule& m) { return m.get_metrics(); }

// ZELK_GETTER(get_metrics_enabled, "...") becomes .method<"get_metrics_enabled",
// &get_metrics_enabled>(...). The text before the "--" line is the form CPython reads as the
// signature, and the rest is the docstring.
#define ZELK_GETTER(name, doc) .method<#name, &name>(#name "($self)\n--\n\n" doc)
// The field argument only names the Python parameter, in both the keyword and the signature text;
// which member is written is decided in the setter function itself.
#define ZELK_SETTER(name, field, doc) .method<#name, &name, #field>(#name "($self, " #field ")\n--\n\n" doc)

}  // namespace

bool bind_observability(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKObservabilityConfig",
         [] {
             return ClassBuilder<Config>("ZELKObservabilityConfig")
                 .doc("ZELKObservabilityConfig()\n--\n\nTracing and metrics settings")
                 .init<&make_config>()
                 // clang-format off
                 ZELK_GETTER(get_tracing_enabled, "Whether tracing is enabled")
                 ZELK_GETTER(get_metrics_enabled, "Whether metrics are enabled")
                 ZELK_GETTER(get_tracing_sampling_rate, "The tracing sampling rate")
                 ZELK_GETTER(get_tracing_sampling_strategy, "The tracing sampling strategy")
                 ZELK_GETTER(get_metrics_window_size_secs, "The metrics window size in seconds")
                 ZELK_GETTER(get_metrics_bucket_size_secs, "The metrics bucket size in seconds")
                 ZELK_SETTER(set_tracing_enabled, tracing_enabled, "Enable or disable tracing")
                 ZELK_SETTER(set_metrics_enabled, metrics_enabled, "Enable or disable metrics")
                 ZELK_SETTER(set_tracing_sampling_rate, tracing_sampling_rate,
                             "Set the tracing sampling rate (0.0 to 1.0)")
                 ZELK_SETTER(set_tracing_sampling_strategy, tracing_sampling_strategy,
                             "Set the tracing sampling strategy")
                 ZELK_SETTER(set_metrics_window_size_secs, metrics_window_size_secs,
                             "Set the metrics window size in seconds")
                 ZELK_SETTER(set_metrics_bucket_size_secs, metrics_bucket_size_secs,
                             "Set the metrics bucket size in seconds")
                 // clang-format on
                 .create();
         }},
        {"ZELKObservabilityData",
         [] {
             return ClassBuilder<ZELKObservabilityData>("ZELKObservabilityData")
                 .doc(
                     "ZELKObservabilityData(metrics, active_traces, active_spans)\n--\n\nExported observability "
                     "figures")
                 .init<&make_data, "metrics", "active_traces", "active_spans">()
                 .method<"get_metrics", &data_metrics>("get_metrics($self)\n--\n\nThe metrics text")
                 .method<"get_active_traces", &data_traces>("get_active_traces($self)\n--\n\nThe active trace count")
                 .method<"get_active_spans", &data_spans>("get_active_spans($self)\n--\n\nThe active span count")
                 .create();
         }},
        {"ZELKObservabilityModule",
         [] {
             // No init is given, so scripts cannot construct this class; an instance has to come
             // from C++ code.
             return ClassBuilder<ZELKObservabilityModule>("ZELKObservabilityModule")
                 .doc("Observability settings with optional shared tracer and metrics registry")
                 .method<"get_metrics", &module_metrics>(
                     "get_metrics($self)\n--\n\nA description of the module and its configuration")
                 .create();
         }},
    };
    // One slot per table entry, all null at first. Sizing it from kMakers keeps the two in step
    // when a class is added.
    static PyTypeObject* made[std::size(kMakers)] = {};
    // The && chain fixes the registration order and stops at the first binder that returns false,
    // so later classes are not added after a failure.
    return add_classes(registry, kMakers, made) && bind_observability_metrics(registry) &&
           bind_observability_tracer(registry) && bind_observability_system(registry);
}

}  // namespace zelk::py
