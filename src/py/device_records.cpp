// Resource requests, allocations, pool status, discovery results and the
// device module's records for Python. Readers are methods; every value
// crosses as a copy.
#include "device/resource_records.hpp"
#include "py/device.hpp"
#include "py/tree.hpp"

// Builds the Python classes for the resource, discovery and device module records and hands them
// to a registry. Small free functions adapt each C++ record: the new_ functions turn converted
// Python arguments into a record, the readers return a field, and the setters write one field of
// the held record. The create_ functions bind those adapters to Python names, and
// bind_device_records runs them through a table. The adapters share no state; a record's data
// lives in its Python object. Weights and requests can be changed from Python after construction,
// while allocations, pool status and discovery results have readers but no setters.
ZELK_PY_CLASS(zelk::ZELKResourceWeights);
ZELK_PY_CLASS(zelk::ZELKAffinityRules);
ZELK_PY_CLASS(zelk::ZELKResourceRequest);
ZELK_PY_CLASS(zelk::ZELKResourceAllocation);
ZELK_PY_CLASS(zelk::ZELKResourcePoolStatus);
ZELK_PY_CLASS(zelk::ZELKDeviceSchedulingConfig);
ZELK_PY_CLASS(zelk::ZELKDeviceControlModule);

namespace zelk::py {

namespace {

using Sla = ZELKRequestSlaClass;
using Weights = ZELKResourceWeights;
using Rules = ZELKAffinityRules;
using Request = ZELKResourceRequest;
using Allocation = ZELKResourceAllocation;
using PoolStatus = ZELKResourcePoolStatus;
using Result_ = ZELKDiscoveryResult;

// The returned view owns nothing, so the text behind sla_class_name has to outlive this call.
std::string_view sla_str(const Sla& s) { return sla_class_name(s); }

// Weights
Weights new_weights(Omittable<double> compute, Omittable<double> memory, Omittable<double> storage,
                    Omittable<double> bandwidth) {
    // Each omitted weight falls back to 1.0 on its own: memory_weight=2.5 alone gives 1.0, 2.5,
    // 1.0, 1.0. The braces fill members by position, so this order has to stay the declaration
    // order of the struct; as all four are doubles, the compiler would not notice a swap.
    return Weights{compute.value_or(1.0), memory.value_or(1.0), storage.value_or(1.0), bandwidth.value_or(1.0)};
}
// Takes its values from the struct itself and not from the literals in new_weights. A changed
// default therefore has to be made in the struct, in new_weights and in the docstrings.
Weights default_weights() { return Weights{}; }
// The member pointer is a template argument, so each field gets its own plain function whose
// address can be bound as a method. The type double Weights::* lets the compiler reject a member
// of another type.
template <double Weights::*F>
double weight(const Weights& w) {
    return w.*F;
}
// Writes into the record inside the Python object, so a later read through weight or str() sees
// the new value.
template <double Weights::*F>
void set_weight(Weights& w, double v) {
    w.*F = v;
}
std::string weights_str(const Weights& w) { return w.display(); }

// Affinity rules
Rules new_rules() { return Rules{}; }
// One reader for the three label maps. It returns a reference into the record, which spares a copy
// of the map here but is valid only while the record lives and is not changed.
template <LabelMap Rules::*F>
const LabelMap& labels(const Rules& r) {
    return r.*F;
}
std::string rules_str(const Rules& r) { return r.display(); }

// Request
Request new_request(std::string& request_id, ZELKDeviceType device_type, const ZELKDeviceCapabilities& caps,
                    Omittable<std::uint8_t> priority, Omittable<std::uint64_t> timeout_secs) {
    // The constructor covers five fields. sla_class, resource_weights, affinity and anti_affinity
    // stay as a default Request has them until a setter from create_request_class changes them.
    Request r;
    // The parameter is a non-const reference so that the text can be moved into the record; the
    // caller's string must not be read afterwards.
    r.request_id = std::move(request_id);
    r.device_type = device_type;
    r.required_capabilities = caps;
    // The defaults 5 and 60 are repeated in the class docstring, which does not take part in the
    // call, so both places must change together. With priority=9 and no timeout the request holds
    // 9 and 60. An explicit 0 is kept, since value_or replaces just an omitted argument.
    r.priority = priority.value_or(5);
    r.timeout_secs = timeout_secs.value_or(60);
    return r;
}
// The plain auto return type drops references, so each call yields a copy of the field, including
// strings and capabilities. Changing a returned object does not change the request; the new value
// has to go back through a setter.
template <auto F>
auto request_get(const Request& r) {
    return r.*F;
}
// V is spelled out at each binding because it decides what the Python argument is converted to.
// The value is taken by copy and moved in. When V is a std::optional, None arrives as an empty
// optional and assigning that clears the field.
template <auto F, class V>
void request_set(Request& r, V v) {
    r.*F = std::move(v);
}
std::string request_str(const Request& r) { return r.display(); }

// Allocation
Allocation new_allocation(std::string& allocation_id, std::string& device_id, std::string& device_name,
                          const Request& request) {
    // The three strings are moved into the call and are spent even when it fails; the request is
    // passed as const and stays usable by the caller.
    auto a = Allocation::create(std::move(allocation_id), std::move(device_id), std::move(device_name), request);
    // throw_py sets the Python exception and throws, so it does not return and the dereference
    // below is reached with a value present.
    if (!a) throw_py(PyExc_OverflowError, "allocation expiry is out of range");
    // Moves the allocation out of its wrapper. Returning *a alone would copy it, because *a is not
    // itself a local variable.
    return std::move(*a);
}
const std::string& allocation_id(const Allocation& a) { return a.allocation_id(); }
const std::string& device_id(const Allocation& a) { return a.device_id(); }
const std::string& device_name(const Allocation& a) { return a.device_name(); }
// Times cross as text, not as datetime objects, so Python code has to parse them before doing
// arithmetic; remaining_time gives a number directly.
std::string allocated_at(const Allocation& a) { return a.allocated_at().rfc3339(); }
std::string expires_at(const Allocation& a) { return a.expires_at().rfc3339(); }
// The reference ends at the binding, where Python receives a copy: calling set_priority on the
// returned request leaves the allocation's own request as it was.
const Request& allocation_request(const Allocation& a) { return a.request(); }
// The answer belongs to the moment of the call, so False here does not promise that a later step
// still finds the allocation unexpired.
bool is_expired(const Allocation& a) { return a.is_expired(); }
// The type is signed because the count goes on below zero after the expiry; callers must not treat
// it as an unsigned duration.
std::int64_t remaining_time(const Allocation& a) { return a.remaining_time(); }
std::string allocation_str(const Allocation& a) { return a.display(); }

// Pool status
PoolStatus new_pool_status(Omittable<std::uint64_t> total, Omittable<std::uint64_t> available,
                           Omittable<std::uint64_t> allocated, Omittable<std::uint64_t> pending,
                           Omittable<double> rate) {
    // Nothing is derived from the other arguments: total_capacity=10 with allocated_capacity=4
    // leaves available_capacity at 0 and utilization_rate at 0.0. The order must match the
    // struct's members, as the first four share one type and could be swapped unnoticed.
    return PoolStatus{total.value_or(0), available.value_or(0), allocated.value_or(0), pending.value_or(0),
                      rate.value_or(0.0)};
}
// The empty braces leave the values to the struct, while new_pool_status writes its zeros itself;
// the two have to agree for default_status() to equal a call without arguments.
PoolStatus default_pool_status() { return PoolStatus{}; }
// Returns by value, which costs nothing for these plain numbers.
template <auto F>
auto pool_get(const PoolStatus& s) {
    return s.*F;
}
std::string pool_str(const PoolStatus& s) { return s.display(); }

// Discovery result
Result_ new_result() { return Result_{}; }
// This reader and the next two return references to the lists inside the result, so the result
// must stay alive and unchanged until they have been converted.
const std::vector<ZELKDevice>& discovered(const Result_& r) { return r.discovered_devices; }
const std::vector<ZELKDevice>& updated(const Result_& r) { return r.updated_devices; }
// Removed devices are given as strings, unlike the two lists above, which hold whole device
// records.
const std::vector<std::string>& removed(const Result_& r) { return r.removed_devices; }
// Reads a stored field; it is not computed from the lengths of the three lists.
std::uint64_t total(const Result_& r) { return r.total_devices; }
std::string result_str(const Result_& r) { return r.display(); }

// Serves both the constructor and default_config(), so the two cannot drift apart.
ZELKDeviceSchedulingConfig new_scheduling_config() { return ZELKDeviceSchedulingConfig{}; }
std::string module_config(const ZELKDeviceControlModule& m) { return m.get_config(); }

PyTypeObject* create_sla_class() {
    // This table gives the members their Python names, while str() gets its text from
    // sla_class_name. A new SLA class needs an entry in both.
    EnumBuilder<Sla> e("ZELKRequestSlaClass",
                       {{Sla::Critical, "Critical"}, {Sla::High, "High"}, {Sla::Medium, "Medium"}, {Sla::Low, "Low"}});
    e.cls().doc("SLA class for a resource request.").str<&sla_str>();
    // Must come last, after the docstring and str handler have been added, because it builds the
    // type from what was collected.
    return e.create();
}

// The names after init stand in the order of new_weights' parameters, and a trailing "=" goes with
// each Omittable one. CPython takes the docstring text before the "--" line as the signature that
// help() shows; it supplies no defaults to the call.
PyTypeObject* create_weights_class() {
    return ClassBuilder<Weights>("ZELKResourceWeights")
        .doc("ZELKResourceWeights(compute_weight=1.0, memory_weight=1.0, storage_weight=1.0, "
             "bandwidth_weight=1.0)\n--\n\nMulti-dimensional resource weights for scheduling.")
        .init<&new_weights, "compute_weight=", "memory_weight=", "storage_weight=", "bandwidth_weight=">()
        .static_method<"default_weights", &default_weights>("default_weights()\n--\n\nEvery weight 1.0.")
        .method<"compute_weight", &weight<&Weights::compute_weight>>("compute_weight($self)\n--\n\n")
        .method<"memory_weight", &weight<&Weights::memory_weight>>("memory_weight($self)\n--\n\n")
        .method<"storage_weight", &weight<&Weights::storage_weight>>("storage_weight($self)\n--\n\n")
        .method<"bandwidth_weight", &weight<&Weights::bandwidth_weight>>("bandwidth_weight($self)\n--\n\n")
        .method<"set_compute_weight", &set_weight<&Weights::compute_weight>, "weight">(
            "set_compute_weight($self, weight)\n--\n\n")
        .method<"set_memory_weight", &set_weight<&Weights::memory_weight>, "weight">(
            "set_memory_weight($self, weight)\n--\n\n")
        .method<"set_storage_weight", &set_weight<&Weights::storage_weight>, "weight">(
            "set_storage_weight($self, weight)\n--\n\n")
        .method<"set_bandwidth_weight", &set_weight<&Weights::bandwidth_weight>, "weight">(
            "set_bandwidth_weight($self, weight)\n--\n\n")
        .str<&weights_str>()
        .create();
}

// The constructor and default_rules share new_rules, so both give the same empty rules. The class
// offers readers but no way to add labels from Python.
PyTypeObject* create_rules_class() {
    return ClassBuilder<Rules>("ZELKAffinityRules")
        .doc("ZELKAffinityRules()\n--\n\nAffinity and anti-affinity rules for device selection.")
        .init<&new_rules>()
        .static_method<"default_rules", &new_rules>("default_rules()\n--\n\nEmpty rules.")
        .method<"required_labels", &labels<&Rules::required_labels>>("required_labels($self)\n--\n\n")
        .method<"preferred_labels", &labels<&Rules::preferred_labels>>("preferred_labels($self)\n--\n\n")
        .method<"forbidden_labels", &labels<&Rules::forbidden_labels>>("forbidden_labels($self)\n--\n\n")
        .str<&rules_str>()
        .create();
}

// Required parameters come before those marked "=", in the order of new_request. The setters name
// their value type explicitly: the std::optional ones accept None, whereas set_priority and
// set_timeout_secs need a number.
PyTypeObject* create_request_class() {
    return ClassBuilder<Request>("ZELKResourceRequest")
        .doc("ZELKResourceRequest(request_id, device_type, required_capabilities, priority=5, "
             "timeout_secs=60)\n--\n\nRequest structure for resource allocation.")
        .init<&new_request, "request_id", "device_type", "required_capabilities", "priority=", "timeout_secs=">()
        .method<"request_id", &request_get<&Request::request_id>>("request_id($self)\n--\n\n")
        .method<"device_type", &request_get<&Request::device_type>>("device_type($self)\n--\n\n")
        .method<"required_capabilities", &request_get<&Request::required_capabilities>>(
            "required_capabilities($self)\n--\n\n")
        .method<"priority", &request_get<&Request::priority>>("priority($self)\n--\n\n")
        .method<"timeout_secs", &request_get<&Request::timeout_secs>>("timeout_secs($self)\n--\n\n")
        .method<"sla_class", &request_get<&Request::sla_class>>("sla_class($self)\n--\n\n")
        .method<"resource_weights", &request_get<&Request::resource_weights>>("resource_weights($self)\n--\n\n")
        .method<"affinity", &request_get<&Request::affinity>>("affinity($self)\n--\n\n")
        .method<"anti_affinity", &request_get<&Request::anti_affinity>>("anti_affinity($self)\n--\n\n")
        .method<"set_priority", &request_set<&Request::priority, std::uint8_t>, "priority">(
            "set_priority($self, priority)\n--\n\n")
        .method<"set_timeout_secs", &request_set<&Request::timeout_secs, std::uint64_t>, "timeout_secs">(
            "set_timeout_secs($self, timeout_secs)\n--\n\n")
        .method<"set_sla_class", &request_set<&Request::sla_class, std::optional<Sla>>, "sla_class">(
            "set_sla_class($self, sla_class)\n--\n\nNone clears it.")
        .method<"set_resource_weights", &request_set<&Request::resource_weights, std::optional<Weights>>,
                "resource_weights">("set_resource_weights($self, resource_weights)\n--\n\nNone clears them.")
        .method<"set_affinity", &request_set<&Request::affinity, std::optional<Rules>>, "affinity">(
            "set_affinity($self, affinity)\n--\n\nNone clears them.")
        .method<"set_anti_affinity", &request_set<&Request::anti_affinity, std::optional<Rules>>, "anti_affinity">(
            "set_anti_affinity($self, anti_affinity)\n--\n\nNone clears them.")
        .str<&request_str>()
        .create();
}

// All four constructor arguments are required. The allocation and expiry times are not among them:
// they come from Allocation::create, and Python can read but not set them.
PyTypeObject* create_allocation_class() {
    return ClassBuilder<Allocation>("ZELKResourceAllocation")
        .doc("ZELKResourceAllocation(allocation_id, device_id, device_name, request)\n--\n\nResult structure for "
             "resource allocation.")
        .init<&new_allocation, "allocation_id", "device_id", "device_name", "request">()
        .method<"allocation_id", &allocation_id>("allocation_id($self)\n--\n\n")
        .method<"device_id", &device_id>("device_id($self)\n--\n\n")
        .method<"device_name", &device_name>("device_name($self)\n--\n\n")
        .method<"allocated_at", &allocated_at>("allocated_at($self)\n--\n\nRFC 3339 text in UTC.")
        .method<"expires_at", &expires_at>("expires_at($self)\n--\n\nRFC 3339 text in UTC.")
        .method<"request", &allocation_request>("request($self)\n--\n\nA copy of the request.")
        .method<"is_expired", &is_expired>("is_expired($self)\n--\n\nWhether now is past the expiry.")
        .method<"remaining_time", &remaining_time>(
            "remaining_time($self)\n--\n\nWhole seconds until the expiry; negative after it.")
        .str<&allocation_str>()
        .create();
}

// Each parameter is marked optional, matching the five Omittable parameters of new_pool_status.
PyTypeObject* create_pool_status_class() {
    return ClassBuilder<PoolStatus>("ZELKResourcePoolStatus")
        .doc("ZELKResourcePoolStatus(total_capacity=0, available_capacity=0, allocated_capacity=0, "
             "pending_requests=0, utilization_rate=0.0)\n--\n\nStatus structure for resource pools.")
        .init<&new_pool_status, "total_capacity=", "available_capacity=", "allocated_capacity=",
              "pending_requests=", "utilization_rate=">()
        .static_method<"default_status", &default_pool_status>("default_status()\n--\n\nEvery value zero.")
        .method<"total_capacity", &pool_get<&PoolStatus::total_capacity>>(
            "total_capacity($self)\n--\n\nTotal capacity of the resource pool")
        .method<"available_capacity", &pool_get<&PoolStatus::available_capacity>>(
            "available_capacity($self)\n--\n\nAvailable capacity in the resource pool")
        .method<"allocated_capacity", &pool_get<&PoolStatus::allocated_capacity>>(
            "allocated_capacity($self)\n--\n\nAllocated capacity in the resource pool")
        .method<"pending_requests", &pool_get<&PoolStatus::pending_requests>>(
            "pending_requests($self)\n--\n\nNumber of pending resource requests")
        .method<"utilization_rate", &pool_get<&PoolStatus::utilization_rate>>(
            "utilization_rate($self)\n--\n\nResource utilization rate (0.0 to 1.0)")
        .str<&pool_str>()
        .create();
}

// The Python names end in _impl while the C++ readers do not; callers depend on the exact strings,
// so renaming a reader here is harmless but renaming a string is not.
PyTypeObject* create_result_class() {
    return ClassBuilder<Result_>("ZELKDiscoveryResult")
        .doc("ZELKDiscoveryResult()\n--\n\nResult structure for device discovery operations.")
        .init<&new_result>()
        .static_method<"default_result", &new_result>("default_result()\n--\n\nAn empty result.")
        .method<"discovered_devices_impl", &discovered>("discovered_devices_impl($self)\n--\n\n")
        .method<"updated_devices_impl", &updated>("updated_devices_impl($self)\n--\n\n")
        .method<"removed_devices_impl", &removed>("removed_devices_impl($self)\n--\n\n")
        .method<"total_devices_impl", &total>("total_devices_impl($self)\n--\n\n")
        .str<&result_str>()
        .create();
}

PyTypeObject* create_scheduling_config_class() {
    return ClassBuilder<ZELKDeviceSchedulingConfig>("ZELKDeviceSchedulingConfig")
        .doc("ZELKDeviceSchedulingConfig()\n--\n\nScheduling configuration for device control module")
        .init<&new_scheduling_config>()
        .static_method<"default_config", &new_scheduling_config>("default_config()\n--\n\nThe fixed settings.")
        .create();
}

// No init is given, so the class gets refuse_new from frame.cpp and calling it in Python raises
// TypeError. Instances have to come from C++ code.
PyTypeObject* create_module_class() {
    return ClassBuilder<ZELKDeviceControlModule>("ZELKDeviceControlModule")
        .doc("Main device control module for ZELK.")
        .method<"get_config", &module_config>("get_config($self)\n--\n\nThe configuration's debug text.")
        .create();
}

}  // namespace

bool bind_device_records(ClassRegistry& registry) {
    // Each row pairs a class name with its maker; the name should equal the one the maker passes
    // to its builder. A new class is added to the module by adding a row.
    static const ClassMaker kMakers[] = {
        {"ZELKRequestSlaClass", &create_sla_class},
        {"ZELKResourceWeights", &create_weights_class},
        {"ZELKAffinityRules", &create_rules_class},
        {"ZELKResourceRequest", &create_request_class},
        {"ZELKResourceAllocation", &create_allocation_class},
        {"ZELKResourcePoolStatus", &create_pool_status_class},
        {"ZELKDiscoveryResult", &create_result_class},
        {"ZELKDeviceSchedulingConfig", &create_scheduling_config_class},
        {"ZELKDeviceControlModule", &create_module_class},
    };
    // Has one slot for each row of kMakers through std::size, so it grows with the table. It
    // starts out null and, being static, outlasts this call.
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
