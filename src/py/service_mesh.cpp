// The service_mesh submodule: the mesh with its configuration and records,
// the discovery records, the health checker with its result and summary,
// and the traffic manager with its route records. Every method runs on the
// calling thread with the interpreter lock held: all of it is in-memory
// work (a probe starts on the checker's own runtime and returns at once).
#include <algorithm>
#include <memory>

#include "py/gateway.hpp"
#include "py/released.hpp"
#include "py/tree.hpp"
#include "service_mesh/service_mesh.hpp"

namespace zelk::py {

// Releasing a checker or a mesh joins its runtime's threads, which never
// call into Python; that wait goes without the interpreter lock. Their
// records (results, endpoints, settings) are read and changed in any process,
// a forked child included; starting and stopping probes needs their threads.
using PyHealthChecker = Released<ZELKHealthChecker>;
using PyServiceMesh = Released<ZELKServiceMesh>;

// A discovery object is never made from Python; the class carries the name.
struct PyServiceDiscovery {};

}  // namespace zelk::py

// These lines stand at global scope with fully qualified names, ahead of the first function that
// uses the types. Mesh and checker are listed by their Released wrapper, since that wrapper is
// what the functions below receive as self. PyServiceDiscovery, of which no object is made, has no
// line.
ZELK_PY_CLASS(zelk::ZELKServiceMeshConfig);
ZELK_PY_CLASS(zelk::py::PyServiceMesh);
ZELK_PY_CLASS(zelk::ZELKServiceEndpoint);
ZELK_PY_CLASS(zelk::ZELKServiceMeshStats);
ZELK_PY_CLASS(zelk::ZELKServiceInstance);
ZELK_PY_CLASS(zelk::py::PyHealthChecker);
ZELK_PY_CLASS(zelk::health_check::ZELKHealthCheckResult);
ZELK_PY_CLASS(zelk::ZELKHealthSummary);
ZELK_PY_CLASS(zelk::ZELKTrafficManager);
ZELK_PY_CLASS(zelk::ZELKTrafficRoute);
ZELK_PY_CLASS(zelk::ZELKMatchCriteria);
ZELK_PY_CLASS(zelk::ZELKWeightedDestination);
ZELK_PY_CLASS(zelk::ZELKRouteAction);
// This settings type and the next are spelled with traffic_management, and the code below reaches
// them through tm::. The circuit_breaker_config parameter of new_mesh_config is spelled without
// tm::, so the qualifier has to stay wherever the traffic manager's settings are meant.
ZELK_PY_CLASS(zelk::traffic_management::ZELKRateLimitConfig);
ZELK_PY_CLASS(zelk::traffic_management::ZELKCircuitBreakerConfig);

namespace zelk::py {

namespace {

// Turns a member pointer into a ready getter: F<&EP::weight>::get can be given to .property or
// .method as a template argument, so a plain field needs no function of its own. Fields that must
// be converted first, such as durations and the overall status, have small functions instead
// (result_millis, summary_millis, overall_status).
template <auto M>
using F = MemberOf<M>;
namespace tm = traffic_management;

// The value, or RuntimeError "<prefix><display text>".
template <class T>
T or_raise(Result<T> r, std::string_view prefix) {
    // raise_error records the Python exception, and the throw then leaves the C++ frames without a
    // return value. A function that calls or_raise must therefore be run by something that catches
    // ErrorAlreadySet; the error text is already set by then and needs no second report.
    if (!r) {
        raise_error(r.error(), prefix);
        throw ErrorAlreadySet{};
    }
    // For Result<void> this branch is dropped at compile time, so the same helper serves calls
    // that return nothing. Otherwise the value is moved out of r, which is this function's own
    // by-value parameter, so a returned list of endpoints or routes is not copied again here.
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Whole seconds from Python, capped where the clock's duration ends.
std::chrono::nanoseconds seconds_arg(std::uint64_t s) {
    // The largest nanosecond count in 64 signed bits is 9223372036854775807, which gives a cap of
    // 9223372036 seconds. A request for 10000000000 seconds thus becomes 9223372036, about 292
    // years.
    constexpr std::uint64_t cap = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
    // The minimum is taken before the cast, so the value always fits the signed type. Returning it
    // converts seconds to nanoseconds by multiplying by 1000000000; without the cap that product
    // would overflow, which is undefined for signed integers.
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(s, cap)));
}

// Mesh configuration
Result<ZELKServiceMeshConfig> new_mesh_config(std::optional<std::uint64_t> health_check_interval,
                                              std::optional<std::uint64_t> health_check_timeout,
                                              std::optional<ZELKCircuitBreakerConfig> circuit_breaker_config,
                                              std::optional<std::uint32_t> max_retries,
                                              std::optional<bool> enable_service_discovery,
                                              std::optional<bool> enable_health_check,
                                              std::optional<bool> enable_traffic_management,
                                              std::optional<ZELKLoadBalancerStrategy> load_balancer_strategy) {
    // Starts from the struct's own defaults and overwrites only what was passed, so a default is
    // changed in the struct and not here. The docstring in mesh_config_class spells the defaults
    // out and has to be changed with them.
    ZELKServiceMeshConfig c;
    if (health_check_interval) {
        // Zero is tested only when an interval was given, because None means that the default
        // stays. The failure goes back as a Result and not through or_raise, as in the other
        // constructors here that can fail.
        if (*health_check_interval == 0)
            return std::unexpected(ZELKError::invalid_input("check interval must be greater than zero"));
        c.health_check_interval = seconds_arg(*health_check_interval);
    }
    // This test and those below ask whether an argument is present, not whether it is true or
    // non-zero. So max_retries=0 sets 0 and enable_health_check=False switches the checks off,
    // while None leaves both at their defaults.
    if (health_check_timeout) c.health_check_timeout = seconds_arg(*health_check_timeout);
    if (circuit_breaker_config) c.circuit_breaker_config = *circuit_breaker_config;
    if (max_retries) c.max_retries = *max_retries;
    if (enable_service_discovery) c.enable_service_discovery = *enable_service_discovery;
    if (enable_health_check) c.enable_health_check = *enable_health_check;
    if (enable_traffic_management) c.enable_traffic_management = *enable_traffic_management;
    if (load_balancer_strategy) c.load_balancer_strategy = *load_balancer_strategy;
    return c;
}

// Mesh
Result<PyServiceMesh> new_mesh(const ZELKServiceMeshConfig& config) {
    // create yields the mesh by value inside a Result. On success it is moved to the heap, because
    // the Released wrapper is built from a unique_ptr; on failure only the error is passed on and
    // no wrapper is made.
    auto m = ZELKServiceMesh::create(config);
    if (!m) return std::unexpected(m.error());
    return PyServiceMesh(std::make_unique<ZELKServiceMesh>(std::move(*m)));
}
void register_service(PyServiceMesh& m, std::string_view service_name, std::string_view endpoint,
                      std::uint32_t weight) {
    // Reached through -> and not kept(), because registering can also start a probe and so needs
    // the mesh's threads. The calls below that only touch records use kept(), which is how they
    // stay usable in a forked child. Keep this split when adding a method.
    or_raise(m->register_service(service_name, endpoint, weight), "Failed to register service: ");
}
std::vector<ZELKServiceEndpoint> discover_service(const PyServiceMesh& m, std::string_view service_name) {
    // A failed lookup becomes a RuntimeError with this prefix. On success the caller gets a vector
    // of its own, so the Python list made from it does not follow later changes in the mesh.
    return or_raise(m.kept().discover_service(service_name), "Failed to discover service: ");
}
void update_service_health(PyServiceMesh& m, std::string_view service_name, std::string_view endpoint,
                           bool is_healthy) {
    // No Result is unwrapped here, so this function turns nothing into a Python error, unlike
    // register_service and discover_service.
    m.kept().update_service_health(service_name, endpoint, is_healthy);
}
// Returned by value, so the Python object holds settings of its own and the running mesh is not
// affected by what happens to it.
ZELKServiceMeshConfig get_config(const PyServiceMesh& m) { return m.kept().config(); }

// Endpoint and statistics records
ZELKServiceEndpoint new_endpoint(std::string& service_name, std::string& endpoint, std::uint32_t weight) {
    // The strings come in by non-const reference so that they can be moved out instead of copied.
    // Whoever calls this must not read them afterwards; the same holds for the other constructors
    // here that take std::string&.
    return ZELKServiceEndpoint(std::move(service_name), std::move(endpoint), weight);
}
// The empty braces value-initialise the record, so its counters do not depend on the struct giving
// each member an initialiser.
ZELKServiceMeshStats new_stats() { return ZELKServiceMeshStats{}; }

// Discovery records
ZELKServiceInstance new_instance(std::string& id, std::string& service_name, std::string& host, std::uint16_t port) {
    return ZELKServiceInstance(std::move(id), std::move(service_name), std::move(host), port);
}

// Health checker
Result<PyHealthChecker> new_checker(std::uint64_t check_interval) {
    // The interval goes through the same cap as the mesh settings. Zero is not tested here but
    // handed to create, and an error from there is returned unchanged.
    auto c = ZELKHealthChecker::create(seconds_arg(check_interval));
    if (!c) return std::unexpected(c.error());
    return PyHealthChecker(std::make_unique<ZELKHealthChecker>(std::move(*c)));
}
void start_check(const PyHealthChecker& c, std::string& service_name, std::string& endpoint) {
    // Starting a probe needs the checker's threads, hence -> and not kept(). The strings are
    // handed over by move. Nothing is reported back from here: the outcome of a probe is read
    // later through health_status or summary.
    c->start_health_check(std::move(service_name), std::move(endpoint));
}
void stop_check(const PyHealthChecker& c, std::string_view service_name, std::string_view endpoint) {
    // Stopping acts on running probe tasks, so like start_check it uses -> and not kept().
    c->stop_health_check(service_name, endpoint);
}
std::vector<health_check::ZELKHealthCheckResult> health_status(const PyHealthChecker& c,
                                                               std::string_view service_name) {
    // Reads stored results only, so kept() is enough and the call also works in a forked child,
    // where the probe threads do not exist.
    return c.kept().get_health_status(service_name);
}
ZELKHealthSummary summary(const PyHealthChecker& c, std::string_view service_name) {
    // Like health_status, this works on stored results alone and starts no probe. Its duration and
    // status reach Python through summary_millis and overall_status.
    return c.kept().get_service_health_summary(service_name);
}

using HR = health_check::ZELKHealthCheckResult;
// Python gets an integer number of milliseconds, not a duration object, so the unit is part of the
// method name get_response_time_ms. summary_millis does the same for the mean.
std::uint64_t result_millis(const HR& r) { return whole_millis(r.response_time); }
std::uint64_t summary_millis(const ZELKHealthSummary& s) { return whole_millis(s.average_response_time); }
// Gives Python the status as text, not as an enumeration member, so callers compare it with
// strings such as "Degraded".
std::string_view overall_status(const ZELKHealthSummary& s) { return health_name(s.overall_status); }

// Traffic manager
ZELKTrafficManager new_traffic_manager(bool enabled) { return ZELKTrafficManager(enabled); }
void add_route(ZELKTrafficManager& t, const ZELKTrafficRoute& route) {
    // The route is passed on as a const reference, so the Python route object keeps its contents
    // and can be used again after the call.
    or_raise(t.add_traffic_route(route), "Failed to add traffic route: ");
}
std::vector<ZELKTrafficRoute> get_routes(const ZELKTrafficManager& t, std::string_view service_name) {
    // The Result is unwrapped into a vector of routes owned by the caller; a failure raises with
    // this prefix instead of giving an empty list.
    return or_raise(t.get_traffic_routes(service_name), "Failed to get traffic routes: ");
}
void remove_route(ZELKTrafficManager& t, std::string_view source_service, std::string_view route_name) {
    // Argument order matters: the source service comes first and the route name second. Both are
    // string views, so swapping them would compile and ask for the wrong route.
    or_raise(t.remove_traffic_route(source_service, route_name), "Failed to remove traffic route: ");
}
void set_rate_limit(ZELKTrafficManager& t, std::string& service, const tm::ZELKRateLimitConfig& config) {
    // The service name is moved in, while the settings are only read, so one Python settings
    // object can be given to several services in turn. set_breaker works the same way.
    or_raise(t.set_rate_limit_config(std::move(service), config), "Failed to set rate limit config: ");
}
void set_breaker(ZELKTrafficManager& t, std::string& service, const tm::ZELKCircuitBreakerConfig& config) {
    or_raise(t.set_circuit_breaker_config(std::move(service), config), "Failed to set circuit breaker config: ");
}

ZELKTrafficRoute new_route(std::string& name, std::string& source_service, std::string& destination_service) {
    return ZELKTrafficRoute(std::move(name), std::move(source_service), std::move(destination_service));
}
ZELKMatchCriteria new_criteria() { return ZELKMatchCriteria{}; }
ZELKWeightedDestination new_destination(std::string& service, std::uint32_t weight) {
    // The third member starts empty, since the Python constructor has no argument for it. The
    // initialisation goes by position, so a change to the order of the struct's members must be
    // matched here.
    return ZELKWeightedDestination{std::move(service), weight, std::nullopt};
}
tm::ZELKCircuitBreakerConfig new_outlier(std::uint32_t consecutive_errors, double max_ejection_percent) {
    // Default construction comes first so that the settings not offered to Python, the interval
    // and the base ejection time, keep the struct's values. Both arguments are stored as given,
    // with no range check at this point.
    tm::ZELKCircuitBreakerConfig c;
    c.consecutive_errors = consecutive_errors;
    c.max_ejection_percent = max_ejection_percent;
    return c;
}
tm::ZELKRateLimitConfig new_traffic_rate_limit(std::uint32_t requests_per_second, std::uint32_t burst_size) {
    // Filled by position from two integers of the same type: the rate first, the burst second.
    // Swapping them would compile without complaint, so new_traffic_rate_limit(100, 20) must
    // remain 100 requests per second with a burst of 20.
    return tm::ZELKRateLimitConfig{requests_per_second, burst_size};
}

// Route actions: one class per variant.
PyObject* construct_action(PyTypeObject* type, int index, PyObject* const* args) {
    // The index is the variant's position in the specs list of action_class: 0 is Route, 1 is
    // Redirect and the last branch takes DirectResponse. Reordering that list or adding to it
    // means changing these branches too. args holds as many values as the variant has field names
    // there, so args[1] is read only for DirectResponse.
    return guarded([&]() -> PyObject* {
        ZELKRouteAction a;
        if (index == 0) {
            std::vector<ZELKWeightedDestination> d;
            typename Arg<std::vector<ZELKWeightedDestination>>::Store s;
            // A failed conversion ends the construction with nullptr before a box exists, so no
            // half-filled action reaches Python. The name passed along is the field name from
            // specs.
            if (!convert_param<std::vector<ZELKWeightedDestination>>(args[0], s, "_0")) return nullptr;
            a.value = ZELKRouteAction::Route{std::move(s)};
        } else if (index == 1) {
            std::string target;
            if (!convert_param<std::string>(args[0], target, "_0")) return nullptr;
            a.value = ZELKRouteAction::Redirect{std::move(target)};
        } else {
            std::uint16_t status = 0;
            std::string body;
            // The || stops at the first failure, so the body is not converted once the status has
            // failed. For DirectResponse(503, "busy") args[0] gives status 503 and args[1] gives
            // the body "busy"; both then go into the one alternative.
            if (!convert_param<std::uint16_t>(args[0], status, "_0") || !convert_param<std::string>(args[1], body, "_1"))
                return nullptr;
            a.value = ZELKRouteAction::DirectResponse{status, std::move(body)};
        }
        // The box is made in the type that was passed in, so the object is an instance of the
        // variant's class and not of the bare ZELKRouteAction. The C++ type inside is the same for
        // the three variants; only the alternative held in value differs.
        return make_box_in<ZELKRouteAction>(type, std::move(a));
    });
}

PyObject* action_field(PyObject* self, int field) {
    // box_of can be used on an instance of any variant class because they share the box layout
    // that action_class hands to make_variant_classes.
    const ZELKRouteAction& a = box_of<ZELKRouteAction>(self)->value;
    return guarded([&]() -> PyObject* {
        // The stored alternative picks the branch, not the Python class. Route and Redirect have a
        // single field, so the field number is not looked at for them.
        if (auto* r = std::get_if<ZELKRouteAction::Route>(&a.value)) return to_py(r->destinations);
        if (auto* r = std::get_if<ZELKRouteAction::Redirect>(&a.value)) return to_py(r->target);
        // Reached when the value is neither Route nor Redirect. std::get throws if yet another
        // alternative is held, so a new variant needs its own test above this line.
        const auto& d = std::get<ZELKRouteAction::DirectResponse>(a.value);
        // Field 0 is the status and the other one the body, in the order "_0", "_1" of the specs
        // entry.
        return field == 0 ? to_py(d.status) : to_py(d.body);
    });
}

// Filled by action_class with one class per variant. The elements are plain pointers, so the
// vector itself takes and drops no Python references.
std::vector<PyTypeObject*> g_action_variants;

// Enumerations
PyTypeObject* service_status_class() {
    using S = ZELKServiceStatus;
    // Each pair ties a C++ enumerator to its Python name. A value added to the C++ enumeration
    // gets no name in Python until a pair is added here; the two enumerations below work the same
    // way.
    EnumBuilder<S> e("ZELKServiceStatus", {{S::Starting, "Starting"},
                                           {S::Running, "Running"},
                                           {S::Stopping, "Stopping"},
                                           {S::Stopped, "Stopped"},
                                           {S::Unhealthy, "Unhealthy"}});
    // The text is set through the underlying class builder and has to come before create, which
    // hands back the finished class.
    e.cls().doc("The status of a service instance.");
    return e.create();
}

PyTypeObject* endpoint_health_class() {
    using S = ZELKServiceHealthStatus;
    EnumBuilder<S> e("ZELKServiceHealthStatus",
                     {{S::Healthy, "Healthy"}, {S::Unhealthy, "Unhealthy"}, {S::Unknown, "Unknown"}});
    e.cls().doc("The health state of a registered endpoint.");
    return e.create();
}

PyTypeObject* check_type_class() {
    using S = ZELKHealthCheckType;
    EnumBuilder<S> e("ZELKHealthCheckType",
                     {{S::Http, "Http"}, {S::Tcp, "Tcp"}, {S::Grpc, "Grpc"}, {S::Custom, "Custom"}});
    e.cls().doc("The kind of a health probe.");
    return e.create();
}

PyTypeObject* mesh_config_class() {
    // Python splits such a docstring at the "--" line: what stands before it becomes the signature
    // shown by help and inspect, the rest the documentation. For a class the text must begin with
    // the class's own name and a parenthesis, or no signature is found. The names given to .init
    // follow the parameter order of new_mesh_config, and the ones ending in "=" are its optional
    // parameters; swapping two of the bool names would compile and set the wrong switch.
    return ClassBuilder<ZELKServiceMeshConfig>("ZELKServiceMeshConfig")
        .doc("ZELKServiceMeshConfig(health_check_interval=None, health_check_timeout=None, "
             "circuit_breaker_config=None, max_retries=None, enable_service_discovery=None, "
             "enable_health_check=None, enable_traffic_management=None, load_balancer_strategy=None)\n--\n\n"
             "Service-mesh settings; None keeps a default: checks every 30 s with a 5 s time-out, the default "
             "circuit-breaker settings, 3 retries, discovery, health checks and traffic management on, round "
             "robin. Intervals are whole seconds.")
        .init<&new_mesh_config, "health_check_interval=", "health_check_timeout=", "circuit_breaker_config=",
              "max_retries=", "enable_service_discovery=", "enable_health_check=", "enable_traffic_management=",
              "load_balancer_strategy=">()
        .create();
}

PyTypeObject* mesh_class() {
    // Each .method ties a Python name to a free function whose first parameter is the object; the
    // names that follow cover the remaining parameters in order. get_config takes only the object,
    // so it lists none.
    return ClassBuilder<PyServiceMesh>("ZELKServiceMesh")
        .doc("ZELKServiceMesh(config)\n--\n\nA registry of service endpoints with a 30 s discovery cache.")
        .init<&new_mesh, "config">()
        .method<"register_service", &register_service, "service_name", "endpoint", "weight">(
            "register_service($self, service_name, endpoint, weight)\n--\n\nRegisters an endpoint (Unknown until "
            "marked) and, with health checks on, starts its probe.")
        .method<"discover_service", &discover_service, "service_name">(
            "discover_service($self, service_name)\n--\n\nThe service's healthy endpoints, in registration order.")
        .method<"update_service_health", &update_service_health, "service_name", "endpoint", "is_healthy">(
            "update_service_health($self, service_name, endpoint, is_healthy)\n--\n\nMarks the first endpoint "
            "with this text healthy or unhealthy.")
        .method<"get_config", &get_config>("get_config($self)\n--\n\nA copy of the mesh's configuration.")
        .create();
}

using EP = ZELKServiceEndpoint;
PyTypeObject* endpoint_class() {
    // The fields are bound with .property, so Python reads ep.weight without a call. Health
    // results, summaries and routes use .method getters instead, as in r.get_status_code(). The
    // two styles are part of the Python interface and cannot be swapped without breaking callers.
    // No setter is bound, so health is changed through the mesh.
    return ClassBuilder<EP>("ZELKServiceEndpoint")
        .doc("ZELKServiceEndpoint(service_name, endpoint, weight)\n--\n\nA registered endpoint of a service.")
        .init<&new_endpoint, "service_name", "endpoint", "weight">()
        .property<"service_name", &F<&EP::service_name>::get>()
        .property<"endpoint", &F<&EP::endpoint>::get>()
        .property<"weight", &F<&EP::weight>::get>()
        .property<"health_status", &F<&EP::health_status>::get>()
        .create();
}

using MS = ZELKServiceMeshStats;
PyTypeObject* stats_class() {
    return ClassBuilder<MS>("ZELKServiceMeshStats")
        .doc("ZELKServiceMeshStats()\n--\n\nService-mesh counters, all zero.")
        .init<&new_stats>()
        .property<"total_services", &F<&MS::total_services>::get>()
        .property<"total_endpoints", &F<&MS::total_endpoints>::get>()
        .property<"healthy_endpoints", &F<&MS::healthy_endpoints>::get>()
        .property<"unhealthy_endpoints", &F<&MS::unhealthy_endpoints>::get>()
        .create();
}

PyTypeObject* discovery_class() {
    // With no .init and no methods, the class gives Python a name and a docstring and nothing
    // else.
    return ClassBuilder<PyServiceDiscovery>("ZELKServiceDiscovery")
        .doc("Service discovery by instance, held by the service mesh.")
        .create();
}

using SI = ZELKServiceInstance;
PyTypeObject* instance_class() {
    return ClassBuilder<SI>("ZELKServiceInstance")
        .doc("ZELKServiceInstance(id, service_name, host, port)\n--\n\nAn instance of a service, Starting.")
        .init<&new_instance, "id", "service_name", "host", "port">()
        .property<"id", &F<&SI::id>::get>()
        .property<"service_name", &F<&SI::service_name>::get>()
        .property<"host", &F<&SI::host>::get>()
        .property<"port", &F<&SI::port>::get>()
        .property<"status", &F<&SI::status>::get>()
        .create();
}

PyTypeObject* checker_class() {
    // Unlike the mesh settings, check_interval is a required argument here, so the name has no "="
    // and there is no default to fall back on.
    return ClassBuilder<PyHealthChecker>("ZELKHealthChecker")
        .doc("ZELKHealthChecker(check_interval)\n--\n\nProbes endpoints every check_interval seconds over HTTP, "
             "TCP or the address of a gRPC server, and keeps each service's newest 100 results.")
        .init<&new_checker, "check_interval">()
        .method<"start_health_check", &start_check, "service_name", "endpoint">(
            "start_health_check($self, service_name, endpoint)\n--\n\nStarts one more probe task for the endpoint.")
        .method<"stop_health_check", &stop_check, "service_name", "endpoint">(
            "stop_health_check($self, service_name, endpoint)\n--\n\nRemoves the service's history and stops the "
            "probe tasks of this endpoint.")
        .method<"get_health_status", &health_status, "service_name">(
            "get_health_status($self, service_name)\n--\n\nThe service's results, oldest first.")
        .method<"get_service_health_summary", &summary, "service_name">(
            "get_service_health_summary($self, service_name)\n--\n\nCounts, success rate, mean response time and "
            "overall status of the service's results.")
        .create();
}

PyTypeObject* check_result_class() {
    // No .init is bound, since results come from probes and reach Python through
    // get_health_status. The empty text after "--" leaves the getters with a signature but no
    // documentation.
    return ClassBuilder<HR>("ZELKHealthCheckResult")
        .doc("The outcome of one health probe.")
        .method<"get_service_name", &F<&HR::service_name>::get>("get_service_name($self)\n--\n\n")
        .method<"get_endpoint", &F<&HR::endpoint>::get>("get_endpoint($self)\n--\n\n")
        .method<"get_is_healthy", &F<&HR::is_healthy>::get>("get_is_healthy($self)\n--\n\n")
        .method<"get_status_code", &F<&HR::status_code>::get>("get_status_code($self)\n--\n\n")
        .method<"get_response_time_ms", &result_millis>("get_response_time_ms($self)\n--\n\n")
        .method<"get_error_message", &F<&HR::error_message>::get>("get_error_message($self)\n--\n\n")
        .create();
}

using HS = ZELKHealthSummary;
PyTypeObject* summary_class() {
    // Also without .init: a summary is obtained from get_service_health_summary. Two getters go
    // through functions of their own, because the stored duration and status are not handed out in
    // their C++ form.
    return ClassBuilder<HS>("ZELKHealthSummary")
        .doc("The summary of one service's health results.")
        .method<"get_service_name", &F<&HS::service_name>::get>("get_service_name($self)\n--\n\n")
        .method<"get_total_checks", &F<&HS::total_checks>::get>("get_total_checks($self)\n--\n\n")
        .method<"get_healthy_checks", &F<&HS::healthy_checks>::get>("get_healthy_checks($self)\n--\n\n")
        .method<"get_unhealthy_checks", &F<&HS::unhealthy_checks>::get>("get_unhealthy_checks($self)\n--\n\n")
        .method<"get_success_rate", &F<&HS::success_rate>::get>("get_success_rate($self)\n--\n\n")
        .method<"get_average_response_time_ms", &summary_millis>("get_average_response_time_ms($self)\n--\n\n")
        .method<"get_overall_status", &overall_status>(
            "get_overall_status($self)\n--\n\n\"Healthy\", \"Degraded\", \"Unhealthy\" or \"Unknown\".")
        .create();
}

using OC = tm::ZELKCircuitBreakerConfig;
PyTypeObject* outlier_class() {
    return ClassBuilder<OC>("ZELKCircuitBreakerConfig")
        .doc("ZELKCircuitBreakerConfig(consecutive_errors, max_ejection_percent)\n--\n\nA service's outlier "
             "ejection settings; interval 10 s, base ejection time 30 s.")
        .init<&new_outlier, "consecutive_errors", "max_ejection_percent">()
        .method<"get_consecutive_errors", &F<&OC::consecutive_errors>::get>("get_consecutive_errors($self)\n--\n\n")
        .method<"get_max_ejection_percent", &F<&OC::max_ejection_percent>::get>(
            "get_max_ejection_percent($self)\n--\n\n")
        .create();
}

using TR = tm::ZELKRateLimitConfig;
PyTypeObject* traffic_rate_limit_class() {
    return ClassBuilder<TR>("ZELKRateLimitConfig")
        .doc("ZELKRateLimitConfig(requests_per_second, burst_size)\n--\n\n")
        .init<&new_traffic_rate_limit, "requests_per_second", "burst_size">()
        .method<"get_requests_per_second", &F<&TR::requests_per_second>::get>(
            "get_requests_per_second($self)\n--\n\n")
        .method<"get_burst_size", &F<&TR::burst_size>::get>("get_burst_size($self)\n--\n\n")
        .create();
}

// Made after its two settings classes, which it carries as attributes.
PyTypeObject* traffic_manager_class() {
    // Both slots are read before the manager's class is built, so outlier_class and
    // traffic_rate_limit_class must have run by then. Their early places in kMakers provide for
    // that.
    PyTypeObject* outlier = TypeSlot<OC>::type;
    PyTypeObject* rate_limit = TypeSlot<TR>::type;
    PyTypeObject* t =
        ClassBuilder<ZELKTrafficManager>("ZELKTrafficManager")
            .doc("ZELKTrafficManager(enabled)\n--\n\nA store of traffic routes per source service and of "
                 "per-service rate-limit and outlier settings. Its two settings classes are the class "
                 "attributes RateLimitConfig and CircuitBreakerConfig.")
            .init<&new_traffic_manager, "enabled">()
            .method<"add_traffic_route", &add_route, "route">(
                "add_traffic_route($self, route)\n--\n\nAdd traffic route from Python")
            .method<"get_traffic_routes", &get_routes, "service_name">(
                "get_traffic_routes($self, service_name)\n--\n\nGet traffic routes from Python")
            .method<"remove_traffic_route", &remove_route, "source_service", "route_name">(
                "remove_traffic_route($self, source_service, route_name)\n--\n\nRemove traffic route from Python")
            .method<"set_rate_limit_config", &set_rate_limit, "service", "config">(
                "set_rate_limit_config($self, service, config)\n--\n\nSet rate limit config from Python")
            .method<"set_circuit_breaker_config", &set_breaker, "service", "config">(
                "set_circuit_breaker_config($self, service, config)\n--\n\nSet circuit breaker config from Python")
            .create();
    // The test of t comes first so that no attribute is set on a null class. Failing to attach
    // either settings class counts as failing to make the manager, because Python finds them as
    // ZELKTrafficManager.CircuitBreakerConfig and ZELKTrafficManager.RateLimitConfig.
    if (!t || !set_class_attr(t, "CircuitBreakerConfig", reinterpret_cast<PyObject*>(outlier)) ||
        !set_class_attr(t, "RateLimitConfig", reinterpret_cast<PyObject*>(rate_limit)))
        return nullptr;
    return t;
}

using RT = ZELKTrafficRoute;
PyTypeObject* traffic_route_class() {
    // Only the three constructor strings have getters; this binding offers nothing to read or set
    // other parts of a route.
    return ClassBuilder<RT>("ZELKTrafficRoute")
        .doc("ZELKTrafficRoute(name, source_service, destination_service)\n--\n\nA named traffic rule from a "
             "source service to a destination service.")
        .init<&new_route, "name", "source_service", "destination_service">()
        .method<"get_name", &F<&RT::name>::get>("get_name($self)\n--\n\n")
        .method<"get_source_service", &F<&RT::source_service>::get>("get_source_service($self)\n--\n\n")
        .method<"get_destination_service", &F<&RT::destination_service>::get>(
            "get_destination_service($self)\n--\n\n")
        .create();
}

using MC = ZELKMatchCriteria;
PyTypeObject* criteria_class() {
    return ClassBuilder<MC>("ZELKMatchCriteria")
        .doc("ZELKMatchCriteria()\n--\n\nEmpty match criteria of a traffic route.")
        .init<&new_criteria>()
        .method<"get_method", &F<&MC::method>::get>("get_method($self)\n--\n\n")
        .method<"get_path_prefix", &F<&MC::path_prefix>::get>("get_path_prefix($self)\n--\n\n")
        .create();
}

using WD = ZELKWeightedDestination;
PyTypeObject* destination_class() {
    return ClassBuilder<WD>("ZELKWeightedDestination")
        .doc("ZELKWeightedDestination(service, weight)\n--\n\nA destination service with its weight.")
        .init<&new_destination, "service", "weight">()
        .method<"get_service", &F<&WD::service>::get>("get_service($self)\n--\n\n")
        .method<"get_weight", &F<&WD::weight>::get>("get_weight($self)\n--\n\n")
        .create();
}

PyTypeObject* action_class() {
    // The base has to allow subclassing, since Python refuses to derive a class from a type
    // without that flag and the three variants derive from it. It has no .init of its own: actions
    // are made through the variant classes.
    PyTypeObject* base = ClassBuilder<ZELKRouteAction>("ZELKRouteAction")
                             .doc("What a traffic route does: Route, Redirect or DirectResponse.")
                             .subclassable()
                             .create();
    if (!base) return nullptr;
    // The order here is the index that construct_action receives, and each list of field names
    // fixes how many arguments it may read and which number action_field gets.
    std::vector<VariantSpec> specs = {
        {"Route", {"_0"}, true, "ZELKRouteAction_Route(_0)\n--\n\nRoute to weighted destinations."},
        {"Redirect", {"_0"}, true, "ZELKRouteAction_Redirect(_0)\n--\n\nRedirect to a target."},
        {"DirectResponse", {"_0", "_1"}, true,
         "ZELKRouteAction_DirectResponse(_0, _1)\n--\n\nAnswer directly with a status and a body."},
    };
    // The variants take the base's box size and deallocator, so whichever class an action has, the
    // same C++ object is destroyed in the same way. The hooks route construction and field access
    // to the two functions above.
    g_action_variants = make_variant_classes(base, sizeof(Box<ZELKRouteAction>), &dealloc_box<ZELKRouteAction>,
                                             specs, VariantHooks{&construct_action, &action_field});
    // Fewer classes than specs means that a variant could not be made. The whole group is then
    // reported as failed, instead of offering Python a base with some of its variants absent.
    return g_action_variants.size() == specs.size() ? base : nullptr;
}

// The order of the rows matters: the two settings classes must stand before ZELKTrafficManager,
// whose maker reads their type slots. The first three rows carry nullptr instead of a name; the
// two settings classes among them are reached as attributes of the manager class.
const ClassMaker kMakers[] = {
    {nullptr, &check_result_class},
    {nullptr, &outlier_class},
    {nullptr, &traffic_rate_limit_class},
    {"ZELKServiceMesh", &mesh_class},
    {"ZELKServiceMeshConfig", &mesh_config_class},
    {"ZELKServiceDiscovery", &discovery_class},
    {"ZELKServiceInstance", &instance_class},
    {"ZELKServiceStatus", &service_status_class},
    {"ZELKServiceMeshStats", &stats_class},
    {"ZELKServiceEndpoint", &endpoint_class},
    {"ZELKServiceHealthStatus", &endpoint_health_class},
    {"ZELKHealthChecker", &checker_class},
    {"ZELKHealthSummary", &summary_class},
    {"ZELKHealthCheckType", &check_type_class},
    {"ZELKTrafficManager", &traffic_manager_class},
    {"ZELKTrafficRoute", &traffic_route_class},
    {"ZELKMatchCriteria", &criteria_class},
    {"ZELKRouteAction", &action_class},
    {"ZELKWeightedDestination", &destination_class},
};

}  // namespace

bool bind_service_mesh(ClassRegistry& registry) {
    // One slot per row, sized from the table so that a new row needs no change here. Being static,
    // the array starts out all null and outlives the call.
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
