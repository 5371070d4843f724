// The gateway submodule: configuration and gateway, router and routes, the
// rate-limit, circuit-breaker and load-balancer records, and five classes
// that carry documentation only.
#include "py/gateway.hpp"

#include <memory>

#include "gateway/gateway.hpp"
#include "gateway/router.hpp"
#include "py/tree.hpp"

namespace zelk::py {

// A gateway and a router hold their locks inline, so Python owns them
// through a pointer.
struct PyGateway {
    // Moving a PyGateway moves only this pointer, so the gateway and the locks inside it stay at
    // one address for their whole life.
    std::unique_ptr<ZELKGateway> gateway;
};
struct PyRouter {
    // Constness stops at the pointer: through a const PyRouter the router itself is still mutable,
    // which is why add_fixed, add_custom and clear_routes can take a const reference and yet
    // change the table.
    std::unique_ptr<ZELKRouter> router;
};

// Classes with documentation and nothing else; no instance is ever made.
template <int N>
struct DocOnly {};

}  // namespace zelk::py

// These macro calls name fully qualified types at global scope, so zelk::py is closed before them
// and reopened after. They stand ahead of the ClassBuilder code that uses the types.
ZELK_PY_CLASS(zelk::py::PyGateway);
ZELK_PY_CLASS(zelk::py::PyRouter);
ZELK_PY_CLASS(zelk::ZELKRoute);

namespace zelk::py {

namespace {

// Turns a pointer to a data member into a pair of functions, get and set, that can be bound
// directly. F<&RL::burst_size>::get reads that field, so the plain fields below need no
// handwritten accessors.
template <auto M>
using F = MemberOf<M>;

// Gateway configuration
using GC = ZELKGatewayConfig;
GC new_gateway_config() { return GC{}; }
// Starts from a default configuration and replaces two fields, so the others keep whatever
// defaults the struct gives them. The port parameter is 16 bits wide, which limits it to 0 to
// 65535.
GC gateway_config_with_address(std::string& listen_address, std::uint16_t listen_port) {
    GC c;
    c.listen_address = std::move(listen_address);
    c.listen_port = listen_port;
    return c;
}

PyGateway new_gateway() { return PyGateway{std::make_unique<ZELKGateway>()}; }

// Router
PyRouter new_router() { return PyRouter{std::make_unique<ZELKRouter>()}; }
// The HTTP method is fixed at compile time, so Python passes the path alone. add_fixed<"GET">
// called with "/a" registers the same route as add_custom called with "GET" and "/a".
template <Name Method>
void add_fixed(const PyRouter& r, std::string& path) {
    r.router->add_route(ZELKRoute(Method.c_str(), std::move(path)));
}
// No change of case happens here: "get" and "GET" are passed on as two different method texts.
void add_custom(const PyRouter& r, std::string& method, std::string& path) {
    r.router->add_route(ZELKRoute(std::move(method), std::move(path)));
}
std::uint64_t route_count(const PyRouter& r) { return r.router->get_route_count(); }
void clear_routes(const PyRouter& r) { r.router->clear_all_routes(); }

// None, or (pattern, {name: value}).
PyObject* match_route(const PyRouter& r, std::string_view method, std::string_view path) {
    // Returns a new reference on success, or nullptr with a Python error pending when an object
    // could not be made. No match is not an error and gives None.
    std::optional<ZELKRouteMatch> m = r.router->match(method, path);
    if (!m) Py_RETURN_NONE;
    // The Refs own the new objects, so each early return below releases whatever has been built so
    // far.
    Ref pattern(str_to_py(m->route->path));
    Ref params(PyDict_New());
    // Both results are checked together: if one is null, the other is still released by its Ref.
    if (!pattern || !params) return nullptr;
    for (auto& [name, value] : m->params) {
        // Values stay text. A parameter id matched by 7 becomes {"id": "7"}, and turning it into a
        // number is the caller's job.
        Ref k(str_to_py(name));
        Ref v(str_to_py(value));
        // The null checks come first because PyDict_SetItem needs real objects. It takes its own
        // references, so k and v can be dropped at the end of each round. Should a name occur
        // twice, the later value replaces the earlier one.
        if (!k || !v || PyDict_SetItem(params.get(), k.get(), v.get()) < 0) return nullptr;
    }
    // PyTuple_Pack adds its own references to both objects, so the two Refs may release theirs on
    // return. If it fails it gives null with the error set, which is already what the caller
    // expects.
    return PyTuple_Pack(2, pattern.get(), params.get());
}

// Both strings are moved out of the converted arguments, so neither may be used after the route is
// built.
ZELKRoute new_route(std::string& method, std::string& path) { return ZELKRoute(std::move(method), std::move(path)); }

// Rate limiting
ZELKRateLimitConfig new_rate_limit_config() { return ZELKRateLimitConfig{}; }
// The values go into the record by position, so their order here must follow the record's own. The
// first two are both 32-bit numbers, and swapping them would still compile. Calling it with 10, 20
// and 60 gives the settings that the class docstring names as the defaults.
ZELKRateLimitConfig rate_limit_with_values(std::uint32_t requests_per_second, std::uint32_t burst_size,
                                           std::uint64_t window_seconds) {
    return ZELKRateLimitConfig{requests_per_second, burst_size, window_seconds};
}
// Builds a record from the two numbers given; it is not connected to a running limiter, so it does
// not change by itself.
ZELKRateLimitStats new_rate_limit_stats(std::uint64_t current_tokens, std::uint64_t total_requests) {
    return ZELKRateLimitStats{current_tokens, total_requests};
}

// Circuit breaking
ZELKCircuitBreakerConfig new_breaker_config() { return ZELKCircuitBreakerConfig{}; }
// Again filled by position, with two 32-bit thresholds followed by two 64-bit times in seconds.
// Arguments 5, 3, 60 and 30 give the documented defaults. Values are passed on without a range
// check, zero included.
ZELKCircuitBreakerConfig breaker_with_values(std::uint32_t failure_threshold, std::uint32_t success_threshold,
                                             std::uint64_t timeout_seconds, std::uint64_t monitoring_period_seconds) {
    return ZELKCircuitBreakerConfig{failure_threshold, success_threshold, timeout_seconds, monitoring_period_seconds};
}
// The state is a string here, not a ZELKCircuitBreakerState, so text outside the three enum names
// is accepted too. The four counters are all 64-bit, and only their order tells them apart.
ZELKCircuitBreakerMetrics new_metrics(std::string& state, std::uint64_t failure_count, std::uint64_t success_count,
                                      std::uint64_t consecutive_failures, std::uint64_t consecutive_successes) {
    return ZELKCircuitBreakerMetrics{std::move(state), failure_count, success_count, consecutive_failures,
                                     consecutive_successes};
}

// Load balancing
ZELKBackendServer new_backend(std::string& id, std::string& url) {
    // Only the identity is set here. The weight, the connection limit and the health check path
    // start from the record's defaults and can be changed through the setters that
    // backend_server_class registers.
    return ZELKBackendServer(std::move(id), std::move(url));
}

// Each property pairs a Python attribute name with the get and set of one member. The name is a
// separate string, so renaming the C++ field does not rename the attribute Python code relies on.
PyTypeObject* gateway_config_class() {
    return ClassBuilder<GC>("ZELKGatewayConfig")
        .doc("ZELKGatewayConfig()\n--\n\nSettings of an HTTP gateway, at their defaults.")
        .init<&new_gateway_config>()
        .static_method<"py_new_with_address", &gateway_config_with_address, "listen_address", "listen_port">(
            "py_new_with_address(listen_address, listen_port)\n--\n\nThe defaults with the listen address and port "
            "replaced.")
        .property<"listen_address", &F<&GC::listen_address>::get, &F<&GC::listen_address>::set>(
            "Address to listen on")
        .property<"listen_port", &F<&GC::listen_port>::get, &F<&GC::listen_port>::set>("Port to listen on")
        .property<"max_connections", &F<&GC::max_connections>::get, &F<&GC::max_connections>::set>(
            "Maximum number of concurrent connections")
        .property<"request_timeout_seconds", &F<&GC::request_timeout_seconds>::get,
                  &F<&GC::request_timeout_seconds>::set>("Request timeout in seconds")
        .property<"enable_rate_limiting", &F<&GC::enable_rate_limiting>::get, &F<&GC::enable_rate_limiting>::set>(
            "Whether to enable rate limiting")
        .property<"enable_circuit_breaker", &F<&GC::enable_circuit_breaker>::get,
                  &F<&GC::enable_circuit_breaker>::set>("Whether to enable circuit breaker")
        .property<"enable_load_balancing", &F<&GC::enable_load_balancing>::get,
                  &F<&GC::enable_load_balancing>::set>("Whether to enable load balancing")
        .property<"cors_enabled", &F<&GC::cors_enabled>::get, &F<&GC::cors_enabled>::set>("Whether to enable CORS")
        .property<"cors_origins", &F<&GC::cors_origins>::get, &F<&GC::cors_origins>::set>("Allowed CORS origins")
        .property<"cors_methods", &F<&GC::cors_methods>::get, &F<&GC::cors_methods>::set>("Allowed CORS methods")
        .property<"cors_headers", &F<&GC::cors_headers>::get, &F<&GC::cors_headers>::set>("Allowed CORS headers")
        .property<"enable_logging", &F<&GC::enable_logging>::get, &F<&GC::enable_logging>::set>(
            "Whether to enable logging")
        .property<"log_level", &F<&GC::log_level>::get, &F<&GC::log_level>::set>("Log level for gateway operations")
        .create();
}

// Registers a constructor and nothing more, so Python can create and hold a gateway but reaches no
// operation on it through this class.
PyTypeObject* gateway_class() {
    return ClassBuilder<PyGateway>("ZELKGateway")
        .doc("ZELKGateway()\n--\n\nA gateway over the default configuration, with its router, an empty middleware "
             "chain, a rate limiter and a circuit breaker.")
        .init<&new_gateway>()
        .create();
}

// No accessor is registered for the method or the path. Route patterns reach Python through
// match_route, which returns text and not a ZELKRoute.
PyTypeObject* route_class() {
    return ClassBuilder<ZELKRoute>("ZELKRoute")
        .doc("ZELKRoute(method, path)\n--\n\nA route with the default handler and no middlewares.")
        .init<&new_route, "method", "path">()
        .create();
}

// Joins adjacent string literals, so both arguments must be literals and not variables. With
// "add_get_route" and "GET" the text starts "add_get_route($self, path)" and goes on to say that
// it registers a GET route. The name has to agree with the method it documents, because the
// signature is read from this text.
#define ZELK_ADD_ROUTE_DOC(name, method) \
    name "($self, path)\n--\n\nRegisters a " method " route for the path with the default handler."

// The six fixed methods are instantiations of add_fixed; any other HTTP method goes through
// add_custom_route. All of them add to the one router that this Python object owns.
PyTypeObject* router_class() {
    return ClassBuilder<PyRouter>("ZELKRouter")
        .doc("ZELKRouter()\n--\n\nA route table: one radix tree per method, a route list and a lookup cache.")
        .init<&new_router>()
        .method<"add_get_route", &add_fixed<"GET">, "path">(ZELK_ADD_ROUTE_DOC("add_get_route", "GET"))
        .method<"add_post_route", &add_fixed<"POST">, "path">(ZELK_ADD_ROUTE_DOC("add_post_route", "POST"))
        .method<"add_put_route", &add_fixed<"PUT">, "path">(ZELK_ADD_ROUTE_DOC("add_put_route", "PUT"))
        .method<"add_delete_route", &add_fixed<"DELETE">, "path">(ZELK_ADD_ROUTE_DOC("add_delete_route", "DELETE"))
        .method<"add_patch_route", &add_fixed<"PATCH">, "path">(ZELK_ADD_ROUTE_DOC("add_patch_route", "PATCH"))
        .method<"add_options_route", &add_fixed<"OPTIONS">, "path">(
            ZELK_ADD_ROUTE_DOC("add_options_route", "OPTIONS"))
        .method<"add_custom_route", &add_custom, "method", "path">(
            "add_custom_route($self, method, path)\n--\n\nRegisters a route under the method text exactly as given.")
        .method<"get_route_count", &route_count>(
            "get_route_count($self)\n--\n\nThe number of registered routes, duplicates included.")
        .method<"clear_all_routes", &clear_routes>(
            "clear_all_routes($self)\n--\n\nEmpties every tree, the route list and the cache.")
        .method<"match_route", &match_route, "method", "path">(
            "match_route($self, method, path)\n--\n\nNone, or a tuple of the matched route's pattern and a dict of "
            "its parameter values. Static segments win over parameters, parameters over wildcards; a wildcard "
            "takes the rest of the path.")
        .create();
}

#undef ZELK_ADD_ROUTE_DOC

using RL = ZELKRateLimitConfig;
// The fields are offered as get_ and set_ methods instead of properties, but they bind the same F
// accessors. Docstrings that end right after "--" supply a signature and no description.
PyTypeObject* rate_limit_config_class() {
    return ClassBuilder<RL>("ZELKRateLimitConfig")
        .doc("ZELKRateLimitConfig()\n--\n\nRate-limit settings: 10 requests per second, burst 20, window 60 s.")
        .init<&new_rate_limit_config>()
        .static_method<"py_new_with_values", &rate_limit_with_values, "requests_per_second", "burst_size",
                       "window_seconds">(
            "py_new_with_values(requests_per_second, burst_size, window_seconds)\n--\n\n")
        .method<"get_requests_per_second", &F<&RL::requests_per_second>::get>("get_requests_per_second($self)\n--\n\n")
        .method<"get_burst_size", &F<&RL::burst_size>::get>("get_burst_size($self)\n--\n\n")
        .method<"get_window_seconds", &F<&RL::window_seconds>::get>("get_window_seconds($self)\n--\n\n")
        .method<"set_requests_per_second", &F<&RL::requests_per_second>::set, "value">(
            "set_requests_per_second($self, value)\n--\n\n")
        .method<"set_burst_size", &F<&RL::burst_size>::set, "value">("set_burst_size($self, value)\n--\n\n")
        .method<"set_window_seconds", &F<&RL::window_seconds>::set, "value">(
            "set_window_seconds($self, value)\n--\n\n")
        .create();
}

using RS = ZELKRateLimitStats;
// Each field can be reached in two ways, as a property and through a get_ method. Both read the
// same member, so a value assigned to current_tokens is what get_current_tokens returns next.
PyTypeObject* rate_limit_stats_class() {
    return ClassBuilder<RS>("ZELKRateLimitStats")
        .doc("ZELKRateLimitStats(current_tokens, total_requests)\n--\n\nA token bucket's statistics.")
        .init<&new_rate_limit_stats, "current_tokens", "total_requests">()
        .property<"current_tokens", &F<&RS::current_tokens>::get, &F<&RS::current_tokens>::set>(
            "Current number of available tokens in the bucket")
        .property<"total_requests", &F<&RS::total_requests>::get, &F<&RS::total_requests>::set>(
            "Total number of requests processed by the bucket")
        .method<"get_current_tokens", &F<&RS::current_tokens>::get>("get_current_tokens($self)\n--\n\n")
        .method<"get_total_requests", &F<&RS::total_requests>::get>("get_total_requests($self)\n--\n\n")
        .create();
}

using CB = ZELKCircuitBreakerConfig;
// Follows the pattern of rate_limit_config_class: a constructor for the defaults, a static method
// that takes all the values, and a getter and setter for each field. The string "value" is the
// name of the setters' argument.
PyTypeObject* breaker_config_class() {
    return ClassBuilder<CB>("ZELKCircuitBreakerConfig")
        .doc("ZELKCircuitBreakerConfig()\n--\n\nCircuit-breaker settings: failure threshold 5, success threshold 3, "
             "timeout 60 s, monitoring period 30 s.")
        .init<&new_breaker_config>()
        .static_method<"py_new_with_values", &breaker_with_values, "failure_threshold", "success_threshold",
                       "timeout_seconds", "monitoring_period_seconds">(
            "py_new_with_values(failure_threshold, success_threshold, timeout_seconds, "
            "monitoring_period_seconds)\n--\n\n")
        .method<"get_failure_threshold", &F<&CB::failure_threshold>::get>("get_failure_threshold($self)\n--\n\n")
        .method<"get_success_threshold", &F<&CB::success_threshold>::get>("get_success_threshold($self)\n--\n\n")
        .method<"get_timeout_seconds", &F<&CB::timeout_seconds>::get>("get_timeout_seconds($self)\n--\n\n")
        .method<"get_monitoring_period_seconds", &F<&CB::monitoring_period_seconds>::get>(
            "get_monitoring_period_seconds($self)\n--\n\n")
        .method<"set_failure_threshold", &F<&CB::failure_threshold>::set, "value">(
            "set_failure_threshold($self, value)\n--\n\n")
        .method<"set_success_threshold", &F<&CB::success_threshold>::set, "value">(
            "set_success_threshold($self, value)\n--\n\n")
        .method<"set_timeout_seconds", &F<&CB::timeout_seconds>::set, "value">(
            "set_timeout_seconds($self, value)\n--\n\n")
        .method<"set_monitoring_period_seconds", &F<&CB::monitoring_period_seconds>::set, "value">(
            "set_monitoring_period_seconds($self, value)\n--\n\n")
        .create();
}

using CM = ZELKCircuitBreakerMetrics;
// Only getters are registered, so a reading cannot be changed from Python once it has been
// constructed.
PyTypeObject* breaker_metrics_class() {
    return ClassBuilder<CM>("ZELKCircuitBreakerMetrics")
        .doc("ZELKCircuitBreakerMetrics(state, failure_count, success_count, consecutive_failures, "
             "consecutive_successes)\n--\n\nA reading of a circuit breaker; the state is free text.")
        .init<&new_metrics, "state", "failure_count", "success_count", "consecutive_failures",
              "consecutive_successes">()
        .method<"get_state", &F<&CM::state>::get>("get_state($self)\n--\n\n")
        .method<"get_failure_count", &F<&CM::failure_count>::get>("get_failure_count($self)\n--\n\n")
        .method<"get_success_count", &F<&CM::success_count>::get>("get_success_count($self)\n--\n\n")
        .method<"get_consecutive_failures", &F<&CM::consecutive_failures>::get>(
            "get_consecutive_failures($self)\n--\n\n")
        .method<"get_consecutive_successes", &F<&CM::consecutive_successes>::get>(
            "get_consecutive_successes($self)\n--\n\n")
        .create();
}

using BS = ZELKBackendServer;
// The reverse of the metrics class: three setters and no getter. The id and the url are fixed at
// construction, and Python code that needs any of these values later has to keep its own copy.
PyTypeObject* backend_server_class() {
    return ClassBuilder<BS>("ZELKBackendServer")
        .doc("ZELKBackendServer(id, url)\n--\n\nA backend server: weight 1, 100 connections, health check path "
             "\"/health\", healthy.")
        .init<&new_backend, "id", "url">()
        .method<"set_weight", &F<&BS::weight>::set, "weight">("set_weight($self, weight)\n--\n\n")
        .method<"set_max_connections", &F<&BS::max_connections>::set, "max_connections">(
            "set_max_connections($self, max_connections)\n--\n\n")
        .method<"set_health_check_path", &F<&BS::health_check_path>::set, "path">(
            "set_health_check_path($self, path)\n--\n\n")
        .create();
}

PyTypeObject* breaker_state_class() {
    using S = ZELKCircuitBreakerState;
    // Each pair ties a C++ enumerator to the name Python sees. A new enumerator needs a pair of
    // its own here to get a Python name.
    EnumBuilder<S> e("ZELKCircuitBreakerState", {{S::Closed, "Closed"}, {S::Open, "Open"}, {S::HalfOpen, "HalfOpen"}});
    // The docstring is set through the underlying class builder, before create() makes the type.
    e.cls().doc("The state of a circuit breaker: Closed, Open or HalfOpen.");
    return e.create();
}

PyTypeObject* strategy_class() {
    using S = ZELKLoadBalancerStrategy;
    // The Python names repeat the enumerators letter for letter. They are separate strings, so a
    // rename on the C++ side leaves Python code that uses the old name working.
    EnumBuilder<S> e("ZELKLoadBalancerStrategy", {{S::RoundRobin, "RoundRobin"},
                                                  {S::WeightedRoundRobin, "WeightedRoundRobin"},
                                                  {S::LeastConnections, "LeastConnections"},
                                                  {S::Random, "Random"},
                                                  {S::IpHash, "IpHash"},
                                                  {S::LeastResponseTime, "LeastResponseTime"},
                                                  {S::ConsistentHash, "ConsistentHash"}});
    e.cls().doc("How a load balancer picks a backend server.");
    return e.create();
}

// N makes DocOnly<N> a distinct C++ type, and ClassBuilder is instantiated on that type. Each
// documentation class therefore needs a number of its own; 0 to 4 are taken below, so the next one
// would use 5.
template <int N>
PyTypeObject* doc_only_class(const char* name, const char* doc) {
    return ClassBuilder<DocOnly<N>>(name).doc(doc).create();
}

// Pairs each Python class name with a function that creates its type. Makers take no arguments, so
// the doc_only_class calls are wrapped in lambdas without captures, which convert to plain
// function pointers. For those classes the name is written twice, in the entry and in the call,
// and the two must be kept the same.
const ClassMaker kMakers[] = {
    {"ZELKGateway", &gateway_class},
    {"ZELKGatewayConfig", &gateway_config_class},
    {"ZELKRoute", &route_class},
    {"ZELKRouter", &router_class},
    {"ZELKRateLimiter",
     [] { return doc_only_class<0>("ZELKRateLimiter", "Token bucket based rate limiter implementation."); }},
    {"ZELKRateLimitConfig", &rate_limit_config_class},
    {"ZELKRateLimitStats", &rate_limit_stats_class},
    {"ZELKSlidingWindowRateLimiter",
     [] {
         return doc_only_class<1>("ZELKSlidingWindowRateLimiter",
                                  "Sliding window rate limiter for fine-grained control.");
     }},
    {"ZELKCircuitBreaker",
     [] { return doc_only_class<2>("ZELKCircuitBreaker", "Basic circuit breaker implementation."); }},
    {"ZELKCircuitBreakerConfig", &breaker_config_class},
    {"ZELKCircuitBreakerState", &breaker_state_class},
    {"ZELKCircuitBreakerMetrics", &breaker_metrics_class},
    {"ZELKBackendServer", &backend_server_class},
    {"ZELKLoadBalancerServerStats",
     [] {
         return doc_only_class<3>("ZELKLoadBalancerServerStats",
                                  "Load balancer server statistics for monitoring and reporting.");
     }},
    {"ZELKLoadBalancer", [] { return doc_only_class<4>("ZELKLoadBalancer", "Main load balancer implementation."); }},
    {"ZELKLoadBalancerStrategy", &strategy_class},
};

}  // namespace

bool bind_gateway(ClassRegistry& registry) {
    // One slot for each of the sixteen makers, sized from the table so that a new entry gets its
    // slot without another change. The slots are null until they are filled and last as long as
    // the process.
    static PyTypeObject* made[std::size(kMakers)] = {};
    // The result of add_classes is passed straight on, so the caller of bind_gateway learns
    // whether registration succeeded.
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
