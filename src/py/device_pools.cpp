// Resource-pool and scheduling records for Python: read-write attributes on
// the pool settings and statistics, two enumerations, a constructible
// resource scheduler, and classes that exist only as documented types.
#include "device/scheduling_records.hpp"
#include "py/device.hpp"
#include "py/tree.hpp"

// Gives Python the records used for pooling and scheduling devices. Settings and statistics become
// classes whose properties read and write one C++ field each, through a getter and setter pair
// generated by a macro. Other types get just a name and a docstring, or a constructor as well.
// bind_device_pools gathers the functions that build the classes in one table and passes it to
// add_classes. The types given to ClassBuilder in this file have a ZELK_PY_CLASS line here,
// outside the namespaces; the two enumerations go through EnumBuilder and have none.
ZELK_PY_CLASS(zelk::ZELKResourcePoolConfig);
ZELK_PY_CLASS(zelk::ZELKResourcePool);
ZELK_PY_CLASS(zelk::ZELKResourcePoolManager);
ZELK_PY_CLASS(zelk::ZELKConnectionPoolStatistics);
ZELK_PY_CLASS(zelk::ZELKResourcePoolStatistics);
ZELK_PY_CLASS(zelk::ZELKResourceScheduler);
ZELK_PY_CLASS(zelk::ZELKDeviceScheduler);
ZELK_PY_CLASS(zelk::ZELKAllocationRequest);
ZELK_PY_CLASS(zelk::ZELKAllocationRecord);
ZELK_PY_CLASS(zelk::ZELKAllocationStatistics);
ZELK_PY_CLASS(zelk::ZELKDeviceTypeStatistics);
ZELK_PY_CLASS(zelk::ZELKSchedulingRecommendation);

namespace zelk::py {

namespace {

using PoolConfig = ZELKResourcePoolConfig;
using Conn = ZELKConnectionPoolStatistics;
using Stats = ZELKResourcePoolStatistics;
using Policy = ZELKSchedulingPolicy;
using Rec = ZELKSchedulingRecommendationType;

// A read-write attribute over one field; the value converts as the field's type.
template <class T, auto F>
auto field_get(const T& r) {
    // The auto return type yields a copy of the field. For a compound field such as
    // status_distribution or connection_pool_stats, a change to the returned value does not reach
    // the record until the property is assigned again.
    return r.*F;
}
// V is taken by value and then moved, so a string or a map goes into the field without a second
// copy; for numbers the move is a plain copy. Nothing is checked here, neither ranges nor
// agreement with the record's other fields.
template <class T, auto F, class V>
void field_set(T& r, V v) {
    r.*F = std::move(v);
}

PoolConfig new_pool_config() { return PoolConfig{}; }
// Sets two fields on a default-constructed configuration. The allocation limit, the timeout and
// the health-check interval keep the record's defaults and can be changed afterwards through the
// properties. The name is moved out of the argument, so the caller must not read it again.
PoolConfig new_with_name(std::string& name, ZELKDeviceType device_type) {
    PoolConfig c;
    c.name = std::move(name);
    c.device_type = device_type;
    return c;
}
// Builds a fresh manager on each call, so two managers constructed in Python are separate objects
// and do not stand for one shared instance.
ZELKResourcePoolManager new_manager() { return ZELKResourcePoolManager(); }
Stats new_stats() { return Stats(); }
ZELKResourceScheduler new_scheduler() { return ZELKResourceScheduler{}; }

// Produces the getter and the setter as two template arguments. ZELK_FIELD(Stats,
// utilization_rate, double) becomes &field_get<Stats, &Stats::utilization_rate>, &field_set<Stats,
// &Stats::utilization_rate, double>. The preprocessor splits macro arguments at commas even inside
// angle brackets, so a field type with two template parameters has to be passed under an alias;
// std::optional<Conn> has no comma and fits as it is.
#define ZELK_FIELD(T, f, V) \
    &field_get<T, &T::f>, &field_set<T, &T::f, V>

// Builds a class with a docstring and nothing else: no constructor, properties or methods are
// registered. T appears in no parameter, so the compiler cannot deduce it and the caller has to
// name it, as in documented<ZELKResourcePool>(...).
template <class T>
PyTypeObject* documented(const char* name, const char* doc) {
    return ClassBuilder<T>(name).doc(doc).create();
}

// The constructor takes no arguments, and py_new_with_name covers the case where name and device
// type are known at the start. In ZELK_FIELD the third argument is the type the setter accepts; it
// should stay equal to the field's type, or assignments from Python would pass through an extra
// conversion.
PyTypeObject* create_pool_config_class() {
    return ClassBuilder<PoolConfig>("ZELKResourcePoolConfig")
        .doc("ZELKResourcePoolConfig()\n--\n\nConfiguration for a resource pool\n\n"
             "This struct defines the configuration options for creating a resource pool, including\n"
             "name, device type, and various operational parameters.")
        .init<&new_pool_config>()
        .static_method<"py_new_with_name", &new_with_name, "name", "device_type">(
            "py_new_with_name(name, device_type)\n--\n\nA configuration with the given name and device type.")
        .property<"name", ZELK_FIELD(PoolConfig, name, std::string)>("Name of the resource pool")
        .property<"device_type", ZELK_FIELD(PoolConfig, device_type, ZELKDeviceType)>(
            "Type of devices that will be in the pool")
        .property<"max_concurrent_allocations", ZELK_FIELD(PoolConfig, max_concurrent_allocations, std::uint64_t)>(
            "Maximum number of concurrent allocations allowed")
        .property<"allocation_timeout_secs", ZELK_FIELD(PoolConfig, allocation_timeout_secs, std::uint64_t)>(
            "Timeout for device allocation in seconds")
        .property<"health_check_interval_secs", ZELK_FIELD(PoolConfig, health_check_interval_secs, std::uint64_t)>(
            "Interval for health checks in seconds")
        .create();
}

// No constructor is registered, which is why the docstring carries no call signature. Python code
// can meet such an object through the connection_pool_stats property of the pool statistics. The
// counters are independent fields: writing active_connections adjusts neither idle_connections nor
// total_connections.
PyTypeObject* create_connection_stats_class() {
    return ClassBuilder<Conn>("ZELKConnectionPoolStatistics")
        .doc("Connection pool statistics")
        .property<"total_connections", ZELK_FIELD(Conn, total_connections, std::uint64_t)>(
            "Total number of connections")
        .property<"active_connections", ZELK_FIELD(Conn, active_connections, std::uint64_t)>(
            "Number of active connections")
        .property<"idle_connections", ZELK_FIELD(Conn, idle_connections, std::uint64_t)>(
            "Number of idle connections")
        .property<"unhealthy_connections", ZELK_FIELD(Conn, unhealthy_connections, std::uint64_t)>(
            "Number of unhealthy connections")
        .property<"available_slots", ZELK_FIELD(Conn, available_slots, std::uint64_t)>(
            "Number of available connection slots")
        .property<"total_successful_operations", ZELK_FIELD(Conn, total_successful_operations, std::uint64_t)>(
            "Total successful operations across all connections")
        .property<"total_failed_operations", ZELK_FIELD(Conn, total_failed_operations, std::uint64_t)>(
            "Total failed operations across all connections")
        .property<"average_response_time_ms", ZELK_FIELD(Conn, average_response_time_ms, double)>(
            "Average response time across all connections")
        .property<"health_check_interval_secs", ZELK_FIELD(Conn, health_check_interval_secs, std::uint64_t)>(
            "Health check interval in seconds")
        .property<"last_health_check_secs", ZELK_FIELD(Conn, last_health_check_secs, std::uint64_t)>(
            "Last health check timestamp (seconds since Unix epoch)")
        .create();
}

PyTypeObject* create_stats_class() {
    return ClassBuilder<Stats>("ZELKResourcePoolStatistics")
        .doc("ZELKResourcePoolStatistics()\n--\n\nResource pool statistics structure\n\n"
             "This struct contains comprehensive statistics for a resource pool, including device counts,\n"
             "utilization, total resources, and detailed health metrics.")
        .init<&new_stats>()
        .property<"total_devices", ZELK_FIELD(Stats, total_devices, std::uint64_t)>(
            "Total number of devices in the pool")
        .property<"available_devices", ZELK_FIELD(Stats, available_devices, std::uint64_t)>(
            "Number of available devices in the pool")
        .property<"allocated_devices", ZELK_FIELD(Stats, allocated_devices, std::uint64_t)>(
            "Number of allocated devices in the pool")
        .property<"utilization_rate", ZELK_FIELD(Stats, utilization_rate, double)>(
            "Utilization rate of the pool (0.0 - 1.0)")
        .property<"total_compute_units", ZELK_FIELD(Stats, total_compute_units, std::uint64_t)>(
            "Total compute units across all devices")
        .property<"total_memory_gb", ZELK_FIELD(Stats, total_memory_gb, double)>(
            "Total memory in gigabytes across all devices")
        .property<"total_storage_gb", ZELK_FIELD(Stats, total_storage_gb, double)>(
            "Total storage in gigabytes across all devices")
        .property<"total_bandwidth_gbps", ZELK_FIELD(Stats, total_bandwidth_gbps, double)>(
            "Total bandwidth in gigabits per second across all devices")
        .property<"average_health_score", ZELK_FIELD(Stats, average_health_score, double)>(
            "Average health score across all devices")
        .property<"device_type", ZELK_FIELD(Stats, device_type, ZELKDeviceType)>("Type of devices in the pool")
        .property<"connection_pool_stats", ZELK_FIELD(Stats, connection_pool_stats, std::optional<Conn>)>(
            "Connection pool statistics")
        .property<"status_distribution", ZELK_FIELD(Stats, status_distribution, StatusDistribution)>(
            "Device status distribution")
        .property<"average_response_time_ms", ZELK_FIELD(Stats, average_response_time_ms, double)>(
            "Average response time in milliseconds")
        .property<"average_network_latency_ms", ZELK_FIELD(Stats, average_network_latency_ms, double)>(
            "Average network latency in milliseconds (for network devices)")
        .property<"average_disk_iops", ZELK_FIELD(Stats, average_disk_iops, double)>(
            "Average disk IOPS (for storage devices)")
        .property<"average_battery_level_percent", ZELK_FIELD(Stats, average_battery_level_percent, double)>(
            "Average battery level percentage (for battery-powered devices)")
        .property<"average_cpu_usage_percent", ZELK_FIELD(Stats, average_cpu_usage_percent, double)>(
            "Average CPU usage percentage")
        .property<"average_memory_usage_percent", ZELK_FIELD(Stats, average_memory_usage_percent, double)>(
            "Average memory usage percentage")
        .property<"average_temperature_celsius", ZELK_FIELD(Stats, average_temperature_celsius, double)>(
            "Average temperature in Celsius")
        .property<"total_error_count", ZELK_FIELD(Stats, total_error_count, std::uint32_t)>(
            "Total error count across all devices")
        .property<"average_throughput", ZELK_FIELD(Stats, average_throughput, double)>(
            "Average throughput across all devices")
        .property<"average_uptime_seconds", ZELK_FIELD(Stats, average_uptime_seconds, double)>(
            "Average uptime in seconds")
        .create();
}

#undef ZELK_FIELD

// The Python names are written out by hand, so renaming a C++ enumerator does not rename it for
// Python, and a new policy needs a row here. The text in kDeviceSchedulerDoc lists the same six
// policies and has to follow any change.
PyTypeObject* create_policy_class() {
    EnumBuilder<Policy> e("ZELKSchedulingPolicy", {{Policy::FirstFit, "FirstFit"},
                                                   {Policy::BestFit, "BestFit"},
                                                   {Policy::WorstFit, "WorstFit"},
                                                   {Policy::RoundRobin, "RoundRobin"},
                                                   {Policy::PriorityBased, "PriorityBased"},
                                                   {Policy::LoadBalanced, "LoadBalanced"}});
    // Sets the docstring on the builder that e holds, so it has to come before e.create().
    e.cls().doc(
        "Scheduling policy enum - defines different algorithms for device selection\n\n"
        "This enum defines the available scheduling policies that can be applied to different\n"
        "device types. Each policy implements a different algorithm for selecting devices.");
    return e.create();
}

// This is the category of a recommendation. It is easily confused with
// ZELKSchedulingRecommendation, the record registered separately in the table below, whose name
// lacks the Type suffix.
PyTypeObject* create_recommendation_class() {
    EnumBuilder<Rec> e("ZELKSchedulingRecommendationType",
                       {{Rec::UseDefaultPolicy, "UseDefaultPolicy"},
                        {Rec::ContinueCurrentPolicy, "ContinueCurrentPolicy"},
                        {Rec::ConsiderPolicyChange, "ConsiderPolicyChange"},
                        {Rec::OptimizeForLongRunning, "OptimizeForLongRunning"},
                        {Rec::OptimizeForShortRunning, "OptimizeForShortRunning"},
                        {Rec::LoadBalance, "LoadBalance"},
                        {Rec::Prioritize, "Prioritize"}});
    e.cls().doc(
        "Scheduling recommendation types - categories of scheduling recommendations\n\n"
        "This enum defines the different types of scheduling recommendations that can be generated.");
    return e.create();
}

// Adjacent literals are joined into one string, so a line break in the docstring exists only where
// \n is written; a literal without it runs on into the next. There is no signature line at the
// top, because the class has no registered constructor. The example is notation for the intended
// use, not runnable Python: the class built with this text gets no methods. The literal lives for
// the whole program, so passing the bare pointer around is fine.
constexpr const char* kDeviceSchedulerDoc =
    "A device scheduler hands out the devices of a resource pool manager to allocation\n"
    "requests. Its duties:\n"
    "- manage device resource allocation and scheduling;\n"
    "- offer several scheduling algorithms;\n"
    "- record allocation history and statistics;\n"
    "- give scheduling recommendations drawn from that history.\n"
    "\n"
    "Design:\n"
    "- the six policies of ZELKSchedulingPolicy (first fit, best fit, worst fit, round robin,\n"
    "  priority based, load balanced), chosen per device type;\n"
    "- a history of allocations, with statistics and recommendations computed from it;\n"
    "- devices come from the resource pool manager it works with;\n"
    "- its shared parts sit behind shared handles and mutual-exclusion locks, so it is safe\n"
    "  to use from several threads;\n"
    "- it is meant to scale to many devices and many allocations.\n"
    "\n"
    "Example (the intended use):\n"
    "    manager = shared ZELKResourcePoolManager\n"
    "    scheduler = ZELKDeviceScheduler over manager\n"
    "    scheduler: policy PriorityBased for GPU devices\n"
    "    request = ZELKAllocationRequest(GPU, memory 16.0 GB, 512 compute units,\n"
    "                                    priority 5, timeout 30 s)\n"
    "    allocation = scheduler.allocate(request)\n"
    "    scheduler.record_release(allocation)\n"
    "    scheduler.statistics().total_allocations\n"
    "\n"
    "Device scheduler - manages device resource allocation and scheduling\n\n"
    "This struct implements a comprehensive device scheduling system that manages\n"
    "resource allocation using various scheduling algorithms. It works closely with\n"
    "the resource pool manager to access available devices and implements multiple\n"
    "scheduling policies per device type.";

}  // namespace

// A table row holds the class name and a function without arguments that builds the class. The
// longer builders are named functions above, and the short ones are lambdas written in place.
// These lambdas capture nothing, which is what allows them to convert to plain function pointers;
// adding a capture would stop the conversion.
bool bind_device_pools(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKResourcePoolConfig", &create_pool_config_class},
        {"ZELKResourcePool",
         [] {
             // documented needs a name and a text, while the builders in this table take no
             // arguments, so the lambda supplies both. The class name therefore appears twice, in
             // the row and in the call, and the two must be kept the same.
             return documented<ZELKResourcePool>(
                 "ZELKResourcePool",
                 "Resource pool for managing multiple similar devices\n\n"
                 "This struct manages a pool of devices of the same type, tracking their availability,\n"
                 "allocation status, and capacity. It provides methods for adding/removing devices,\n"
                 "allocating/releasing devices, and collecting statistics.");
         }},
        {"ZELKResourcePoolManager",
         [] {
             // Written with ClassBuilder instead of documented because Python may construct a
             // manager. The constructor is all that is added: the pool operations named in the
             // docstring are not registered as methods here.
             return ClassBuilder<ZELKResourcePoolManager>("ZELKResourcePoolManager")
                 .doc("ZELKResourcePoolManager()\n--\n\nResource pool manager for managing multiple resource pools\n\n"
                      "This struct manages multiple resource pools, providing methods for creating, retrieving,\n"
                      "and removing pools, as well as getting overall statistics.")
                 .init<&new_manager>()
                 .create();
         }},
        {"ZELKConnectionPoolStatistics", &create_connection_stats_class},
        {"ZELKResourcePoolStatistics", &create_stats_class},
        {"ZELKSchedulingPolicy", &create_policy_class},
        {"ZELKSchedulingRecommendationType", &create_recommendation_class},
        {"ZELKResourceScheduler",
         [] {
             // Constructible without arguments, in contrast to ZELKDeviceScheduler in the next
             // row, which gets a docstring alone. The two are separate C++ types, so an instance
             // of one cannot stand in for the other.
             return ClassBuilder<ZELKResourceScheduler>("ZELKResourceScheduler")
                 .doc("ZELKResourceScheduler()\n--\n\nResource scheduler for device management")
                 .init<&new_scheduler>()
                 .create();
         }},
        {"ZELKDeviceScheduler",
         [] { return documented<ZELKDeviceScheduler>("ZELKDeviceScheduler", kDeviceSchedulerDoc); }},
        {"ZELKAllocationRequest",
         [] {
             // The fields the text mentions, such as priority and timeout, are not registered as
             // attributes, so this class tells Python what a request is without giving a way to
             // fill one in.
             return documented<ZELKAllocationRequest>(
                 "ZELKAllocationRequest",
                 "Allocation request - request for device resources\n\n"
                 "This struct represents a request for device resources, including the device type,\n"
                 "required capabilities, priority, timeout, and additional scheduling hints such as\n"
                 "SLA class, resource weights, and affinity rules. These extra fields are optional\n"
                 "and are used only by advanced scheduling logic.");
         }},
        {"ZELKAllocationRecord",
         [] {
             return documented<ZELKAllocationRecord>(
                 "ZELKAllocationRecord",
                 "Allocation record - details of a device allocation\n\n"
                 "This struct records detailed information about each device allocation, including\n"
                 "the device used, capabilities required, allocation and release times, and success status.");
         }},
        {"ZELKAllocationStatistics",
         [] {
             // Concerns allocations over time, including success rates and durations. It is a
             // different record from ZELKResourcePoolStatistics, which describes the devices of a
             // pool and does have readable properties.
             return documented<ZELKAllocationStatistics>(
                 "ZELKAllocationStatistics",
                 "Allocation statistics - comprehensive metrics about device allocations\n\n"
                 "This struct contains detailed statistics about device allocations, including success rates,\n"
                 "durations, and breakdowns by device type.");
         }},
        {"ZELKDeviceTypeStatistics",
         [] {
             return documented<ZELKDeviceTypeStatistics>(
                 "ZELKDeviceTypeStatistics",
                 "Device type statistics - metrics for a specific device type\n\n"
                 "This struct contains allocation statistics for a specific device type.");
         }},
        {"ZELKSchedulingRecommendation",
         [] {
             // The recommendation type mentioned in the text is the enumeration built by
             // create_recommendation_class, but no property here links the two. Code that needs to
             // read it from Python would require a builder chain with properties in place of
             // documented.
             return documented<ZELKSchedulingRecommendation>(
                 "ZELKSchedulingRecommendation",
                 "Scheduling recommendation - suggestion for optimizing scheduling\n\n"
                 "This struct represents a recommendation for optimizing scheduling, including the recommendation "
                 "type,\n"
                 "description, priority, and confidence level.");
         }},
    };
    // Holds one class pointer per row. It is static, so it begins as nulls and stays valid after
    // the call, and its length follows the table without a separate count to maintain.
    static PyTypeObject* made[std::size(kMakers)] = {};
    // The result is returned as it is, so the caller learns from this bool whether the classes
    // were added and must not ignore it.
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
