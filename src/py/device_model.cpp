// The device model for Python: the two enumerations, the device record, its
// capabilities and health metrics, and the three small settings records.
#include "py/device.hpp"
#include "py/tree.hpp"

// Makes the device record and its companion types usable from Python. Small free functions wrap
// the C++ methods and fields, and their addresses are passed as template arguments to ClassBuilder
// or EnumBuilder together with the Python name and docstring. A create function builds one Python
// class, and bind_device_model lists these functions in a table that it hands to add_classes.
// Device rules such as allocation and scoring stay in the C++ record and its helpers, so the
// wrappers mostly forward. Capabilities and metrics are plain data instead, read and written
// through templates that take a member pointer.
ZELK_PY_CLASS(zelk::ZELKDeviceConfig);
ZELK_PY_CLASS(zelk::ZELKNetworkDeviceInfo);

namespace zelk::py {

namespace {

using T = ZELKDeviceType;
using S = ZELKDeviceStatus;
using Caps = ZELKDeviceCapabilities;
using Metrics = ZELKDeviceHealthMetrics;

// Type
std::string_view type_str(const T& t) { return device_type_name(t); }
// T is this file's alias for ZELKDeviceType, not a template parameter, so V is a device type fixed
// at compile time. Each instantiation is a separate function without arguments, which lets its
// address serve as a static method: new_type<T::GPU>() returns T::GPU.
template <T V>
T new_type() {
    return V;
}

// Device
ZELKDevice new_device(std::string& name, T type) { return ZELKDevice::create(std::move(name), type); }
// The result is a view of text the device owns, so it must be turned into a Python string before
// the device changes or goes away. The same holds for name below.
std::string_view id(const ZELKDevice& d) { return d.id; }
std::string_view name(const ZELKDevice& d) { return d.name; }
T device_type(const ZELKDevice& d) { return d.device_type; }
S status(const ZELKDevice& d) { return d.status; }
// Returns a reference to the device's own field, while the Python method is documented as giving a
// copy. Editing that copy does not alter the device; with_capabilities is the way to get a device
// with other values.
const Caps& capabilities(const ZELKDevice& d) { return d.capabilities; }
const Metrics& health_metrics(const ZELKDevice& d) { return d.health_metrics; }
// Goes through the record's method instead of assigning the field, because the change is
// documented to refresh the last-seen time too. A direct assignment would lose that.
void set_status(ZELKDevice& d, S s) { d.set_status(s); }
void update_health_metrics(ZELKDevice& d, const Metrics& m) { d.update_health_metrics(m); }
void increment_error_count(ZELKDevice& d) { d.increment_error_count(); }
void update_throughput(ZELKDevice& d, std::uint64_t t) { d.update_throughput(t); }
// Takes the device as const and returns a new one, so the original keeps its old capabilities. The
// copy is documented to keep the id, so two device objects can carry the same id afterwards and an
// id alone does not tell them apart.
ZELKDevice with_capabilities(const ZELKDevice& d, const Caps& c) { return d.with_capabilities(c); }
void set_location(ZELKDevice& d, std::string& location) { d.set_location(std::move(location)); }
// Both strings are given up to the device with std::move. The caller must not rely on their
// contents after the call.
void add_metadata(ZELKDevice& d, std::string& key, std::string& value) { d.add_metadata(std::move(key), std::move(value)); }
void update_last_seen(ZELKDevice& d) { d.update_last_seen(); }
bool is_available(const ZELKDevice& d) { return d.is_available(); }
bool is_allocated(const ZELKDevice& d) { return d.is_allocated(); }
// The id string is passed on with std::move before the outcome is known, so it must not be reused
// even when the result is false. False is the documented answer for a device that is not Available
// or already has an allocation; it is an ordinary result, not an exception.
bool allocate(ZELKDevice& d, std::string& allocation_id) { return d.allocate(std::move(allocation_id)); }
void release(ZELKDevice& d) { d.release(); }
const std::optional<std::string>& group(const ZELKDevice& d) { return d.group; }
// Assigns the field directly, so nothing else on the device changes, the last-seen time included.
// An empty optional, which is None in Python, clears the group, whereas an empty string is stored
// as a group with an empty name.
void set_group(ZELKDevice& d, std::optional<std::string> g) { d.group = std::move(g); }
const std::vector<std::string>& tags(const ZELKDevice& d) { return d.tags; }
void add_tag(ZELKDevice& d, std::string& tag) { d.add_tag(std::move(tag)); }
// A view is enough here because the text is needed just for the comparison. add_tag takes a string
// instead, since the device has to keep it.
bool remove_tag(ZELKDevice& d, std::string_view tag) { return d.remove_tag(tag); }
bool has_tag(const ZELKDevice& d, std::string_view tag) { return d.has_tag(tag); }
const std::optional<std::string>& allocation_id(const ZELKDevice& d) { return d.allocation_id; }
// The wrapper's name differs from that of the free function it calls. A wrapper called
// health_score with the same parameter would compete with that function in this unqualified call.
std::uint8_t score(const ZELKDevice& d) { return health_score(d); }
// The documented comparison is strict and uses whole seconds: with a timeout of 30, a device last
// seen 29 seconds ago is responsive and one seen 30 seconds ago is not. A timeout of 0 therefore
// fails even for a device seen just now.
bool is_responsive(const ZELKDevice& d, std::int64_t timeout_secs) { return d.is_responsive(timeout_secs); }
// The score uses the metrics passed in, not those stored on the device. To score the stored
// values, a Python caller passes the result of health_metrics() back in.
std::uint8_t dynamic_score(const ZELKDevice& d, const Metrics& m) { return dynamic_health_score(d, m); }
// Combines responsiveness, the score and the status. By the docstring the score must be above 50,
// so exactly 50 is not healthy, and Error or Offline fails whatever the score. As in
// dynamic_score, the metrics are the caller's.
bool is_healthy(const ZELKDevice& d, const Metrics& m, std::int64_t timeout_secs) {
    return d.is_healthy(m, timeout_secs);
}
// The map is unordered, so callers must not depend on the order of the entries.
const std::unordered_map<std::string, std::string>& metadata(const ZELKDevice& d) { return d.metadata; }

// Capabilities: optional properties, builders and getters.
Caps new_caps() { return Caps(); }
// Field is a pointer to a data member. The auto return type drops the reference, so the caller
// receives a copy of the optional, and an empty one stands for None. The same instantiation serves
// both the property and the matching get_ method.
template <auto Field>
auto caps_get(const Caps& c) {
    return c.*Field;
}
// Takes an optional, so assigning None from Python clears the field, and a number sets it. This
// changes the object in place, unlike caps_with.
template <auto Field, class V>
void caps_set(Caps& c, std::optional<V> v) {
    c.*Field = v;
}
// Takes a plain value, so a builder can set a field but cannot clear it. Working on a copy leaves
// c untouched and carries the other fields over, so calls can be chained: with_memory_gb(16)
// followed by with_storage_gb(500) gives an object holding both, while the first object holds
// neither unless it did before.
template <auto Field, class V>
Caps caps_with(const Caps& c, V v) {
    Caps copy = c;
    copy.*Field = v;
    return copy;
}
const CapabilityMap& custom(const Caps& c) { return c.custom_capabilities; }
// Replaces the whole map and does not merge: if the old map held key a and the new one holds just
// b, a is gone. with_custom is the way to add a single entry.
void set_custom(Caps& c, CapabilityMap& m) { c.custom_capabilities = std::move(m); }
// insert_or_assign matters here: for a key that already exists it overwrites the value, whereas
// emplace would keep the old one. The copy keeps the source object's map unchanged.
Caps with_custom(const Caps& c, std::string& key, std::string& value) {
    Caps copy = c;
    copy.custom_capabilities.insert_or_assign(std::move(key), std::move(value));
    return copy;
}
// The order of the operands matters: c is what a device offers and requirements is what is asked
// for.
bool meets(const Caps& c, const Caps& requirements) { return c.meets_requirements(requirements); }

// Metrics: ten plain properties.
Metrics new_metrics() { return Metrics(); }
template <auto Field>
auto metric_get(const Metrics& m) {
    return m.*Field;
}
// The parameter is a plain value, not an optional, so a metric has no unset state. The value is
// stored as given; keeping percentages within 0-100 is up to the caller.
template <auto Field, class V>
void metric_set(Metrics& m, V v) {
    m.*Field = v;
}

// Settings
ZELKDeviceControlConfig new_control_config() { return ZELKDeviceControlConfig(); }
ZELKDeviceConfig new_device_config() { return ZELKDeviceConfig(); }
// The braces fill the record by position, and the three values are strings, so a swapped order
// would still compile and put text in the wrong field. The device_type here is free text, not a
// ZELKDeviceType.
ZELKNetworkDeviceInfo new_info(std::string& id, std::string& device_type, std::string& source) {
    return ZELKNetworkDeviceInfo{std::move(id), std::move(device_type), std::move(source)};
}

// The table pairs each C++ value with its Python name. A new device type needs an entry here and,
// to match the others, a new_ static method below.
PyTypeObject* create_type_class() {
    EnumBuilder<T> e("ZELKDeviceType", {{T::CPU, "CPU"},
                                        {T::GPU, "GPU"},
                                        {T::Memory, "Memory"},
                                        {T::Storage, "Storage"},
                                        {T::Network, "Network"},
                                        {T::Sensor, "Sensor"},
                                        {T::Actuator, "Actuator"},
                                        {T::Custom, "Custom"}});
    // The result of this chain is dropped: the calls take effect on the builder held by e. They
    // must therefore come before e.create().
    e.cls()
        .doc("Device type enumeration")
        .static_method<"new_cpu", &new_type<T::CPU>>("new_cpu()\n--\n\nThe CPU type.")
        .static_method<"new_gpu", &new_type<T::GPU>>("new_gpu()\n--\n\nThe GPU type.")
        .static_method<"new_memory", &new_type<T::Memory>>("new_memory()\n--\n\nThe Memory type.")
        .static_method<"new_storage", &new_type<T::Storage>>("new_storage()\n--\n\nThe Storage type.")
        .static_method<"new_network", &new_type<T::Network>>("new_network()\n--\n\nThe Network type.")
        .static_method<"new_sensor", &new_type<T::Sensor>>("new_sensor()\n--\n\nThe Sensor type.")
        .static_method<"new_actuator", &new_type<T::Actuator>>("new_actuator()\n--\n\nThe Actuator type.")
        .static_method<"new_custom", &new_type<T::Custom>>("new_custom()\n--\n\nThe Custom type.")
        .str<&type_str>();
    return e.create();
}

// Unlike the device type, this enumeration gets neither static constructors nor a text function of
// its own. A status added in C++ needs a row here to have a name in Python.
PyTypeObject* create_status_class() {
    EnumBuilder<S> e("ZELKDeviceStatus", {{S::Unknown, "Unknown"},
                                          {S::Available, "Available"},
                                          {S::Busy, "Busy"},
                                          {S::Error, "Error"},
                                          {S::Offline, "Offline"},
                                          {S::Maintenance, "Maintenance"},
                                          {S::Degraded, "Degraded"},
                                          {S::Allocated, "Allocated"}});
    e.cls().doc("Device status enumeration");
    return e.create();
}

// The strings after a function's address name its Python arguments in C++ parameter order, leaving
// out the device itself. In a docstring, the part before the "--" line is the signature that
// Python's inspection tools show, so it must be changed together with those names. Some Python
// names differ from the wrapper's: health_score is bound to score and get_allocation_id to
// allocation_id.
PyTypeObject* create_device_class() {
    return ClassBuilder<ZELKDevice>("ZELKDevice")
        .doc("ZELKDevice(name, device_type)\n--\n\nSmart device representation")
        .init<&new_device, "name", "device_type">()
        .static_method<"default_device", &new_device, "name", "device_type">(
            "default_device(name, device_type)\n--\n\nA new device, the same as the constructor.")
        .method<"id", &id>("id($self)\n--\n\nThe device's UUID.")
        .method<"name", &name>("name($self)\n--\n\nThe device's name.")
        .method<"device_type", &device_type>("device_type($self)\n--\n\nThe device type.")
        .method<"status", &status>("status($self)\n--\n\nThe device status.")
        .method<"capabilities", &capabilities>("capabilities($self)\n--\n\nA copy of the capabilities.")
        .method<"health_metrics", &health_metrics>("health_metrics($self)\n--\n\nA copy of the health metrics.")
        .method<"set_status", &set_status, "status">(
            "set_status($self, status)\n--\n\nSets the status and refreshes the last-seen time.")
        .method<"update_health_metrics", &update_health_metrics, "metrics">(
            "update_health_metrics($self, metrics)\n--\n\nReplaces the health metrics and refreshes the last-seen "
            "time.")
        .method<"increment_error_count", &increment_error_count>(
            "increment_error_count($self)\n--\n\nCounts one more error and refreshes the last-seen time.")
        .method<"update_throughput", &update_throughput, "throughput">(
            "update_throughput($self, throughput)\n--\n\nSets the throughput and refreshes the last-seen time.")
        .method<"with_capabilities", &with_capabilities, "capabilities">(
            "with_capabilities($self, capabilities)\n--\n\nA copy of this device (same id) with other "
            "capabilities.")
        .method<"set_location", &set_location, "location">("set_location($self, location)\n--\n\nSets the location.")
        .method<"add_metadata", &add_metadata, "key", "value">(
            "add_metadata($self, key, value)\n--\n\nAdds a metadata entry or replaces its value.")
        .method<"update_last_seen", &update_last_seen>(
            "update_last_seen($self)\n--\n\nSets the last-seen time to now.")
        .method<"is_available", &is_available>(
            "is_available($self)\n--\n\nWhether the device is Available and not allocated.")
        .method<"is_allocated", &is_allocated>("is_allocated($self)\n--\n\nWhether the device holds an allocation.")
        .method<"allocate", &allocate, "allocation_id">(
            "allocate($self, allocation_id)\n--\n\nAllocates an Available, unallocated device (it becomes Busy); "
            "False otherwise.")
        .method<"release", &release>(
            "release($self)\n--\n\nClears the allocation; a Busy device becomes Available.")
        .method<"group", &group>("group($self)\n--\n\nThe group, or None.")
        .method<"set_group", &set_group, "group">("set_group($self, group)\n--\n\nSets the group; None clears it.")
        .method<"tags", &tags>("tags($self)\n--\n\nA copy of the tags, in the order added.")
        .method<"add_tag", &add_tag, "tag">("add_tag($self, tag)\n--\n\nAppends the tag unless it is there.")
        .method<"remove_tag", &remove_tag, "tag">(
            "remove_tag($self, tag)\n--\n\nRemoves every equal tag; True when one was removed.")
        .method<"has_tag", &has_tag, "tag">("has_tag($self, tag)\n--\n\nWhether the tag is present.")
        .method<"get_allocation_id", &allocation_id>(
            "get_allocation_id($self)\n--\n\nThe allocation id, or None.")
        .method<"health_score", &score>("health_score($self)\n--\n\nThe base score of the status.")
        .method<"is_responsive", &is_responsive, "timeout_secs">(
            "is_responsive($self, timeout_secs)\n--\n\nWhether the whole seconds since the last sign of life are "
            "below the timeout.")
        .method<"dynamic_health_score", &dynamic_score, "health_metrics">(
            "dynamic_health_score($self, health_metrics)\n--\n\nThe 0-100 score of this device with the given "
            "metrics.")
        .method<"is_healthy", &is_healthy, "health_metrics", "timeout_secs">(
            "is_healthy($self, health_metrics, timeout_secs)\n--\n\nResponsive, scoring above 50 with the given "
            "metrics, and neither Error nor Offline.")
        .method<"metadata", &metadata>("metadata($self)\n--\n\nA copy of the metadata.")
        .create();
}

// A numeric capability is reachable in three ways: a property that reads, sets or clears it in
// place, a with_ method that returns a changed copy, and a get_ method. A new capability needs the
// three together to stay consistent.
PyTypeObject* create_caps_class() {
    return ClassBuilder<Caps>("ZELKDeviceCapabilities")
        .doc("ZELKDeviceCapabilities()\n--\n\nDevice capabilities structure")
        .init<&new_caps>()
        .static_method<"default_capabilities", &new_caps>(
            "default_capabilities()\n--\n\nEmpty capabilities, the same as the constructor.")
        .property<"compute_units", &caps_get<&Caps::compute_units>, &caps_set<&Caps::compute_units, std::uint64_t>>(
            "Number of compute units (e.g., CPU cores, GPU CUDA cores)")
        .property<"memory_gb", &caps_get<&Caps::memory_gb>, &caps_set<&Caps::memory_gb, double>>(
            "Memory capacity in gigabytes")
        .property<"storage_gb", &caps_get<&Caps::storage_gb>, &caps_set<&Caps::storage_gb, double>>(
            "Storage capacity in gigabytes")
        .property<"bandwidth_gbps", &caps_get<&Caps::bandwidth_gbps>, &caps_set<&Caps::bandwidth_gbps, double>>(
            "Bandwidth in gigabits per second")
        .property<"custom_capabilities", &custom, &set_custom>("Custom capabilities as key-value pairs")
        .method<"with_compute_units", &caps_with<&Caps::compute_units, std::uint64_t>, "units">(
            "with_compute_units($self, units)\n--\n\nA copy with the compute units set.")
        .method<"with_memory_gb", &caps_with<&Caps::memory_gb, double>, "memory">(
            "with_memory_gb($self, memory)\n--\n\nA copy with the memory set.")
        .method<"with_storage_gb", &caps_with<&Caps::storage_gb, double>, "storage">(
            "with_storage_gb($self, storage)\n--\n\nA copy with the storage set.")
        .method<"with_bandwidth_gbps", &caps_with<&Caps::bandwidth_gbps, double>, "bandwidth">(
            "with_bandwidth_gbps($self, bandwidth)\n--\n\nA copy with the bandwidth set.")
        .method<"with_custom_capability", &with_custom, "key", "value">(
            "with_custom_capability($self, key, value)\n--\n\nA copy with the custom entry added or replaced.")
        .method<"get_compute_units", &caps_get<&Caps::compute_units>>(
            "get_compute_units($self)\n--\n\nThe compute units, or None.")
        .method<"get_memory_gb", &caps_get<&Caps::memory_gb>>("get_memory_gb($self)\n--\n\nThe memory, or None.")
        .method<"get_storage_gb", &caps_get<&Caps::storage_gb>>(
            "get_storage_gb($self)\n--\n\nThe storage, or None.")
        .method<"get_bandwidth_gbps", &caps_get<&Caps::bandwidth_gbps>>(
            "get_bandwidth_gbps($self)\n--\n\nThe bandwidth, or None.")
        .method<"get_custom_capabilities", &custom>(
            "get_custom_capabilities($self)\n--\n\nA copy of the custom capabilities.")
        .method<"meets_requirements", &meets, "requirements">(
            "meets_requirements($self, requirements)\n--\n\nWhether these capabilities meet the requirements.")
        .create();
}

// Expands to two template arguments, getter and setter, separated by the comma.
// ZELK_METRIC(throughput, std::uint64_t) becomes &metric_get<&Metrics::throughput>,
// &metric_set<&Metrics::throughput, std::uint64_t>. The type should equal the field's type,
// because the setter assigns with an implicit conversion that could narrow silently.
#define ZELK_METRIC(field, type) &metric_get<&Metrics::field>, &metric_set<&Metrics::field, type>

// Since health_metrics() on a device is documented to return a copy, setting these properties on
// it does not update the device. A caller reads the metrics, sets for example error_count to 3,
// and passes the object to update_health_metrics.
PyTypeObject* create_metrics_class() {
    return ClassBuilder<Metrics>("ZELKDeviceHealthMetrics")
        .doc("ZELKDeviceHealthMetrics()\n--\n\nDevice health metrics structure")
        .init<&new_metrics>()
        .static_method<"default_metrics", &new_metrics>(
            "default_metrics()\n--\n\nAll-zero metrics, the same as the constructor.")
        .property<"cpu_usage_percent", ZELK_METRIC(cpu_usage_percent, double)>("CPU usage percentage (0-100)")
        .property<"memory_usage_percent", ZELK_METRIC(memory_usage_percent, double)>(
            "Memory usage percentage (0-100)")
        .property<"temperature_celsius", ZELK_METRIC(temperature_celsius, double)>("Device temperature in Celsius")
        .property<"error_count", ZELK_METRIC(error_count, std::uint32_t)>("Number of errors encountered")
        .property<"throughput", ZELK_METRIC(throughput, std::uint64_t)>("Throughput in operations per second")
        .property<"network_latency_ms", ZELK_METRIC(network_latency_ms, double)>(
            "Network latency in milliseconds (for network devices)")
        .property<"disk_iops", ZELK_METRIC(disk_iops, std::uint64_t)>(
            "Disk I/O operations per second (for storage devices)")
        .property<"battery_level_percent", ZELK_METRIC(battery_level_percent, double)>(
            "Battery level percentage (for battery-powered devices, 0-100)")
        .property<"response_time_ms", ZELK_METRIC(response_time_ms, double)>("Response time in milliseconds")
        .property<"uptime_seconds", ZELK_METRIC(uptime_seconds, std::uint64_t)>("Uptime in seconds")
        .create();
}

#undef ZELK_METRIC

// Registers a constructor and an equivalent static method but no properties, so Python can create
// and pass on this object without reading or changing its settings.
PyTypeObject* create_control_config_class() {
    return ClassBuilder<ZELKDeviceControlConfig>("ZELKDeviceControlConfig")
        .doc("ZELKDeviceControlConfig()\n--\n\nConfiguration for device control module")
        .init<&new_control_config>()
        .static_method<"default_config", &new_control_config>(
            "default_config()\n--\n\nThe default discovery settings.")
        .create();
}

PyTypeObject* create_device_config_class() {
    return ClassBuilder<ZELKDeviceConfig>("ZELKDeviceConfig")
        .doc("ZELKDeviceConfig()\n--\n\nConfiguration for device module")
        .init<&new_device_config>()
        .static_method<"default_config", &new_device_config>(
            "default_config()\n--\n\nThe default device-module settings.")
        .create();
}

// Despite its name, default_info needs the same three arguments as the constructor, because both
// use new_info. The fields are not exposed as attributes.
PyTypeObject* create_info_class() {
    return ClassBuilder<ZELKNetworkDeviceInfo>("ZELKNetworkDeviceInfo")
        .doc("ZELKNetworkDeviceInfo(id, device_type, source)\n--\n\nNetwork device information for remote device "
             "discovery")
        .init<&new_info, "id", "device_type", "source">()
        .static_method<"default_info", &new_info, "id", "device_type", "source">(
            "default_info(id, device_type, source)\n--\n\nThe same as the constructor.")
        .create();
}

}  // namespace

// The table keeps the two enumerations, the capabilities and the metrics ahead of ZELKDevice,
// whose methods take and return them. The result of add_classes is passed on unchanged, so success
// or failure is for the caller to check.
bool bind_device_model(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKDeviceType", &create_type_class},
        {"ZELKDeviceStatus", &create_status_class},
        {"ZELKDeviceCapabilities", &create_caps_class},
        {"ZELKDeviceHealthMetrics", &create_metrics_class},
        {"ZELKDevice", &create_device_class},
        {"ZELKDeviceControlConfig", &create_control_config_class},
        {"ZELKDeviceConfig", &create_device_config_class},
        {"ZELKNetworkDeviceInfo", &create_info_class},
    };
    // One slot per table row; taking the size from kMakers keeps the two in step when a row is
    // added. Being static, the array starts out null and keeps its contents after the function
    // returns.
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
