// The health model for Python: status, check settings, result, report.
#include "runtime/health.hpp"
#include "py/frame.hpp"
#include "py/tree.hpp"

// Exposes the C++ health types to Python as four classes: an enum and three value types. Small
// free functions adapt each C++ type to plain argument and return types, and the *_class functions
// pass their addresses as template arguments to a builder, along with the Python names and
// docstrings. bind_health is the way in from outside: it gives the registry a table of those
// makers. The rules for merging, counting and formatting stay in the runtime types, and the
// adapters only forward to them. The macros here cover the three structs, while the status enum
// goes through EnumBuilder instead.
ZELK_PY_CLASS(zelk::ZELKHealthCheckConfig);
ZELK_PY_CLASS(zelk::ZELKHealthCheckResult);
ZELK_PY_CLASS(zelk::ZELKHealthReport);

namespace zelk::py {

namespace {

using S = ZELKHealthStatus;

// Status
std::string_view status_str(const S& s) { return health_text(s); }
// Puts the C++ scope in front of the text that str() gives, so the two differ only by the prefix.
std::string status_repr(const S& s) { return "ZELKHealthStatus::" + std::string(health_text(s)); }
S merge(std::vector<S>& statuses) { return merge_statuses(statuses); }

// Check settings
ZELKHealthCheckConfig new_config(std::uint64_t check_interval, std::uint64_t timeout, std::uint32_t failure_threshold,
                                 std::uint32_t success_threshold, bool enabled) {
    // Aggregate initialization goes by position. The two durations share a type and so do the two
    // thresholds, so a swapped pair would still compile. Values are stored as given, and 0 becomes
    // a zero duration.
    return ZELKHealthCheckConfig{std::chrono::seconds(check_interval), std::chrono::seconds(timeout),
                                 failure_threshold, success_threshold, enabled};
}
// The docstring in config_class repeats these defaults as text, so a change to the values must be
// made there too.
ZELKHealthCheckConfig default_config() { return ZELKHealthCheckConfig::default_config(); }
// The chrono count is signed, hence the cast back to the unsigned type that the constructor and
// setter take. An interval set as 30 is held as 30 s and reads back as 30.
std::uint64_t get_interval(const ZELKHealthCheckConfig& c) { return static_cast<std::uint64_t>(c.check_interval.count()); }
void set_interval(ZELKHealthCheckConfig& c, std::uint64_t v) { c.check_interval = std::chrono::seconds(v); }
std::uint64_t get_timeout(const ZELKHealthCheckConfig& c) { return static_cast<std::uint64_t>(c.timeout.count()); }
void set_timeout(ZELKHealthCheckConfig& c, std::uint64_t v) { c.timeout = std::chrono::seconds(v); }
// The thresholds and the enabled flag have getters only: Python sets them through the constructor,
// while the two durations can also be assigned later.
std::uint32_t get_failure(const ZELKHealthCheckConfig& c) { return c.failure_threshold; }
std::uint32_t get_success(const ZELKHealthCheckConfig& c) { return c.success_threshold; }
bool get_enabled(const ZELKHealthCheckConfig& c) { return c.enabled; }
std::string config_repr(const ZELKHealthCheckConfig& c) { return c.debug(); }

// Result
ZELKHealthCheckResult new_result(std::string& name, S status, std::optional<std::string> message) {
    // Moves out of the caller's name, which must not be read afterwards. An absent message stays
    // an empty optional, distinct from an empty string.
    return ZELKHealthCheckResult{std::move(name), status, std::move(message)};
}
// The status is a template parameter, so each instantiation is a function with its own address and
// no status argument, as static_method needs. create_with<S::Degraded> backs create_degraded(name,
// message).
template <S Status>
ZELKHealthCheckResult create_with(std::string& name, std::optional<std::string> message) {
    return ZELKHealthCheckResult{std::move(name), Status, std::move(message)};
}
std::string result_name(const ZELKHealthCheckResult& r) { return r.name; }
S result_status(const ZELKHealthCheckResult& r) { return r.status; }
std::optional<std::string> result_message(const ZELKHealthCheckResult& r) { return r.message; }
std::string result_str(const ZELKHealthCheckResult& r) { return r.display(); }
std::string result_repr(const ZELKHealthCheckResult& r) { return r.debug(); }

// Report
ZELKHealthReport new_report() { return ZELKHealthReport(); }
// By the docstring in report_class, counts and overall status can differ: "db" Unhealthy followed
// by "db" Healthy counts as two results, but only the later one enters the merge.
ZELKHealthReport from_results(std::vector<ZELKHealthCheckResult>& results) {
    return ZELKHealthReport::from_results(results);
}
// The report getters read stored fields and recompute nothing. None has a setter, so Python cannot
// put the counts out of step with the overall status.
S overall(const ZELKHealthReport& r) { return r.overall_status; }
std::uint64_t total(const ZELKHealthReport& r) { return r.total_components; }
std::uint64_t healthy(const ZELKHealthReport& r) { return r.healthy_count; }
std::uint64_t degraded(const ZELKHealthReport& r) { return r.degraded_count; }
std::uint64_t unhealthy(const ZELKHealthReport& r) { return r.unhealthy_count; }
std::uint64_t unknown(const ZELKHealthReport& r) { return r.unknown_count; }
std::string report_str(const ZELKHealthReport& r) { return r.display(); }
std::string report_repr(const ZELKHealthReport& r) { return r.debug(); }

// The member names are spelled here separately from health_text, which str() and repr() use, so a
// new status needs an entry here as well. Methods are added through cls() before create() makes
// the type.
PyTypeObject* status_class() {
    EnumBuilder<S> status("ZELKHealthStatus", {{S::Healthy, "Healthy"},
                                               {S::Degraded, "Degraded"},
                                               {S::Unhealthy, "Unhealthy"},
                                               {S::Unknown, "Unknown"}});
    status.cls()
        .doc("The health of a component: Healthy, Degraded, Unhealthy or Unknown.")
        .static_method<"merge_statuses", &merge, "statuses">(
            "merge_statuses(statuses)\n--\n\nThe worst of the statuses: Unhealthy over Degraded over Unknown "
            "over Healthy; Unknown for none.")
        .str<&status_str>()
        .repr<&status_repr>();
    return status.create();
}

PyTypeObject* config_class() {
    // The names given to init follow the parameter order of new_config. The "name(args)\n--\n\n"
    // opening of a docstring is the form CPython reads as a text signature, so it has to be kept
    // in step with them.
    return ClassBuilder<ZELKHealthCheckConfig>("ZELKHealthCheckConfig")
                   .doc("ZELKHealthCheckConfig(check_interval, timeout, failure_threshold, success_threshold, "
                        "enabled)\n--\n\nSettings of a periodic health check; durations in whole seconds.")
                   .init<&new_config, "check_interval", "timeout", "failure_threshold", "success_threshold",
                         "enabled">()
                   .static_method<"default_config", &default_config>(
                       "default_config()\n--\n\n30 s interval, 5 s timeout, thresholds 3 and 2, enabled.")
                   .property<"check_interval", &get_interval, &set_interval>()
                   .property<"timeout", &get_timeout, &set_timeout>()
                   .property<"failure_threshold", &get_failure>()
                   .property<"success_threshold", &get_success>()
                   .property<"enabled", &get_enabled>()
                   .repr<&config_repr>()
                   .create();
}

PyTypeObject* result_class() {
    return ClassBuilder<ZELKHealthCheckResult>("ZELKHealthCheckResult")
            .doc("ZELKHealthCheckResult(name, status, message)\n--\n\nThe result of one health check.")
            .init<&new_result, "name", "status", "message">()
            .static_method<"create_healthy", &create_with<S::Healthy>, "name", "message">(
                "create_healthy(name, message)\n--\n\n")
            .static_method<"create_degraded", &create_with<S::Degraded>, "name", "message">(
                "create_degraded(name, message)\n--\n\n")
            .static_method<"create_unhealthy", &create_with<S::Unhealthy>, "name", "message">(
                "create_unhealthy(name, message)\n--\n\n")
            .static_method<"create_unknown", &create_with<S::Unknown>, "name", "message">(
                "create_unknown(name, message)\n--\n\n")
            .property<"name", &result_name>()
            .property<"status", &result_status>()
            .property<"message", &result_message>()
            .str<&result_str>()
            .repr<&result_repr>()
            .create();
}

// The constructor and create() share new_report, so both give the same empty report; from_results
// is the one that takes results.
PyTypeObject* report_class() {
    return ClassBuilder<ZELKHealthReport>("ZELKHealthReport")
                   .doc("ZELKHealthReport()\n--\n\nA summary of many health check results.")
                   .init<&new_report>()
                   .static_method<"create", &new_report>("create()\n--\n\nA new, empty report.")
                   .static_method<"from_results", &from_results, "results">(
                       "from_results(results)\n--\n\nCounts every result; the overall status merges the last "
                       "result of each name.")
                   .property<"overall_status", &overall>()
                   .property<"total_components", &total>()
                   .property<"healthy_count", &healthy>()
                   .property<"degraded_count", &degraded>()
                   .property<"unhealthy_count", &unhealthy>()
                   .property<"unknown_count", &unknown>()
                   .str<&report_str>()
                   .repr<&report_repr>()
                   .create();
}

}  // namespace

// Rows run from used to user: the status comes before the result that returns it, and the result
// before the report built from it. Each name repeats the one its maker gives the builder.
bool bind_health(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKHealthStatus", &status_class},
        {"ZELKHealthCheckConfig", &config_class},
        {"ZELKHealthCheckResult", &result_class},
        {"ZELKHealthReport", &report_class},
    };
    // One slot per maker, sized from the table so that a new row gets its own. The array starts
    // out null and, being static, outlives the call.
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
