// The device controller for Python. Each method that the library drives
// asynchronously wraps its error in a message of its own ("Device allocation
// failed: {}"); the operations run directly on the calling thread, so no
// runtime is made and none can fail to be made.
#include "device/device_controller.hpp"
#include "py/device.hpp"
#include "py/tree.hpp"

// Wraps a device controller as a Python class whose methods forward to the library and convert the
// outcome. Calls that return a Result pass through unwrap, which gives back the value or sets a
// Python error and throws; the plain queries, release_all_devices and start_health_checks return
// directly. Devices and health metrics come back by value, so Python holds copies that do not
// follow later changes in the controller. A new controller is empty, so discovery comes before
// finding, allocating and releasing.
ZELK_PY_CLASS(zelk::ZELKDeviceController);

namespace zelk::py {

namespace {

using C = ZELKDeviceController;

// The value of `r`, or RuntimeError "<prefix><display text>".
template <class V>
V unwrap(Result<V>&& r, std::string_view prefix) {
    // The Python error has to be set before the throw, as ErrorAlreadySet is given no text. With
    // the prefix "Device release failed: " and the display text "not found", Python sees "Device
    // release failed: not found".
    if (!r) {
        raise_error(r.error(), prefix);
        throw ErrorAlreadySet{};
    }
    // For void there is no value to move, so this statement is dropped at compile time. Otherwise
    // the value is moved out of r, which is a temporary at the calls below.
    if constexpr (!std::is_void_v<V>) return std::move(*r);
}

// Serves both the constructor and default_controller(), so each call to either makes a separate
// controller; despite its name, the static method hands out no shared instance.
C new_controller() { return C(); }
ZELKDiscoveryResult discover_devices(C& c) { return unwrap(c.discover_devices(), "Device discovery failed: "); }
void discover_system_devices(C& c, const ZELKDeviceControlConfig& config) {
    unwrap(c.discover_system_devices(config), "System device discovery failed: ");
}
// An empty optional counts as success: it passes through unwrap and reaches Python as None. An
// exception is kept for a search that failed.
std::optional<ZELKDevice> find_suitable_device(const C& c, ZELKDeviceType type,
                                               const ZELKDeviceCapabilities& requirements) {
    return unwrap(c.find_suitable_device(type, requirements), "Failed to find suitable device: ");
}
void allocate_device(C& c, const std::string& device_id, const std::string& allocation_id) {
    unwrap(c.allocate_device(device_id, allocation_id), "Device allocation failed: ");
}
void release_device_by_allocation(C& c, const std::string& allocation_id) {
    unwrap(c.release_device_by_allocation(allocation_id), "Device release failed: ");
}
ZELKDeviceHealthMetrics get_device_health(const C& c, const std::string& device_id) {
    return unwrap(c.get_device_health(device_id), "Failed to get device health: ");
}
// The map is unordered, so callers cannot rely on the order of the device ids.
std::unordered_map<std::string, ZELKDeviceHealthMetrics> get_all_device_health(const C& c) {
    return unwrap(c.get_all_device_health(), "Failed to get all device health: ");
}
Ref perform_health_checks(C& c) {
    auto results = unwrap(c.perform_health_checks(), "Health checks failed: ");
    Ref list(PyList_New(static_cast<Py_ssize_t>(results.size())));
    // A null list means Python has already set the error, so throwing without a message is enough;
    // the same holds for a failed tuple below.
    if (!list) throw ErrorAlreadySet{};
    for (std::size_t i = 0; i < results.size(); ++i) {
        // In the format, s# reads a pointer and a Py_ssize_t length, and i reads an int. Variadic
        // arguments are not converted to suit the format, so the casts are needed. The explicit
        // length keeps an id with an embedded zero byte whole. The id is decoded as UTF-8, and
        // invalid bytes make the call fail.
        PyObject* t = Py_BuildValue("(s#i)", results[i].first.data(), static_cast<Py_ssize_t>(results[i].first.size()),
                                    static_cast<int>(results[i].second));
        if (!t) throw ErrorAlreadySet{};
        // The list takes over the tuple's reference. If a later tuple fails, destroying the list
        // frees those already stored and skips the empty slots.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list;
}
// These calls return plain values instead of a Result, so there is no library error to unwrap or
// prefix.
std::vector<ZELKDevice> get_all_devices(const C& c) { return c.get_all_devices(); }
std::vector<ZELKDevice> get_devices_by_type(const C& c, ZELKDeviceType type) { return c.get_devices_by_type(type); }
void release_all_devices(C& c) { c.release_all_devices(); }
std::uint64_t device_count(const C& c) { return c.device_count(); }
std::string start_health_checks(const C& c, std::uint64_t interval_secs) {
    return c.start_health_checks(interval_secs);
}

// The strings after a function pointer name its parameters after the controller, in order.
// Swapping "device_id" and "allocation_id" would still compile, as both parameters are strings,
// but would attach each name to the wrong one.
PyTypeObject* create_controller_class() {
    return ClassBuilder<C>("ZELKDeviceController")
        .doc("ZELKDeviceController()\n--\n\nDevice controller - manages device lifecycle and state")
        .init<&new_controller>()
        .static_method<"default_controller", &new_controller>(
            "default_controller()\n--\n\nA new, empty controller.")
        .method<"discover_devices", &discover_devices>(
            "discover_devices($self)\n--\n\nRefreshes statuses, adopts new devices and removes stale ones; up to "
            "three attempts.")
        .method<"discover_system_devices", &discover_system_devices, "config">(
            "discover_system_devices($self, config)\n--\n\nDoes nothing.")
        .method<"find_suitable_device", &find_suitable_device, "device_type", "requirements">(
            "find_suitable_device($self, device_type, requirements)\n--\n\nA copy of the best Available, "
            "unallocated device of the type that meets the requirements, or None.")
        .method<"allocate_device", &allocate_device, "device_id", "allocation_id">(
            "allocate_device($self, device_id, allocation_id)\n--\n\nAllocates the device under the allocation id.")
        .method<"release_device_by_allocation", &release_device_by_allocation, "allocation_id">(
            "release_device_by_allocation($self, allocation_id)\n--\n\nReleases the device held by the "
            "allocation id.")
        .method<"get_device_health", &get_device_health, "device_id">(
            "get_device_health($self, device_id)\n--\n\nA copy of the device's health metrics.")
        .method<"get_all_device_health", &get_all_device_health>(
            "get_all_device_health($self)\n--\n\nEvery device's health metrics by device id.")
        .method<"perform_health_checks", &perform_health_checks>(
            "perform_health_checks($self)\n--\n\nSimulates a health reading of every device; (device id, "
            "score) pairs.")
        .method<"get_all_devices", &get_all_devices>("get_all_devices($self)\n--\n\nCopies of the devices.")
        .method<"get_devices_by_type", &get_devices_by_type, "device_type">(
            "get_devices_by_type($self, device_type)\n--\n\nCopies of the devices of one type.")
        .method<"release_all_devices", &release_all_devices>(
            "release_all_devices($self)\n--\n\nReleases every allocation.")
        .method<"device_count", &device_count>("device_count($self)\n--\n\nThe number of devices.")
        .method<"start_health_checks", &start_health_checks, "interval_secs">(
            "start_health_checks($self, interval_secs)\n--\n\nReports the interval; starts nothing.")
        .create();
}

}  // namespace

bool bind_device_controller(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKDeviceController", &create_controller_class},
    };
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
