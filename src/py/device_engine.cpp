// The fingerprint engine for Python. Scan results and statistics are classes
// of their own that the module tree does not list: the engine's static
// `scan_result` makes the one, `get_discovery_stats` returns the other.
#include "device/discovery_engine.hpp"
#include "py/device.hpp"
#include "py/tree.hpp"

// Lets Python build scan results, pass a sequence of them to the engine and read back devices and
// statistics. scan_result wraps the raw data in an object; discover_devices then has its argument
// converted by the Arg specialization below, which collects pointers to the wrapped values instead
// of copying them. The engine records the scans in its history, from which get_discovery_stats
// computes its figures, so scans come before useful statistics.
ZELK_PY_CLASS(zelk::ZELKDeviceDiscoveryEngine);
ZELK_PY_CLASS(zelk::DeviceScanResult);
ZELK_PY_CLASS(zelk::DiscoveryStats);

namespace zelk::py {

namespace {

using Engine = ZELKDeviceDiscoveryEngine;

Engine new_engine() { return Engine(); }

// The parameters are non-const references so that the converted strings and map can be moved into
// the result instead of copied.
DeviceScanResult scan_result(std::string& device_id, std::string& device_name, DeviceInfoMap& device_info) {
    return DeviceScanResult{std::move(device_id), std::move(device_name), std::move(device_info)};
}

// The scan results are read in place: only a sequence of DeviceScanResult
// objects (never a str) is accepted, and each is borrowed for the call.
struct ScanResults {
    // Holds the list or tuple whose items are read. Members are destroyed in reverse order, so the
    // borrows end before this reference is dropped.
    Ref fast;
    std::vector<Borrow> borrows;
    std::vector<const DeviceScanResult*> items;
};

}  // namespace

// A specialization has to sit in a namespace that encloses its template, which an unnamed one does
// not, so the unnamed namespace is closed around it. It also has to come before
// create_engine_class, where binding discover needs the conversion.
template <>
struct Arg<ScanResults> {
    using Store = ScanResults;
    static bool convert(PyObject* o, Store& out) {
        if (!sequence_items(o, out.fast)) return false;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(out.fast.get());
        PyObject** items = PySequence_Fast_ITEMS(out.fast.get());
        // Sized up front so that each borrow is acquired in the slot where it stays. An empty
        // sequence gives no slots and converts to an empty scan list.
        out.borrows = std::vector<Borrow>(static_cast<std::size_t>(n));
        out.items.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // The type is checked before box_of looks inside the object. One wrong item rejects
            // the whole sequence, and the engine is not called.
            if (!is_instance<DeviceScanResult>(items[i])) {
                type_error_for(items[i], "DeviceScanResult");
                return false;
            }
            auto* b = box_of<DeviceScanResult>(items[i]);
            // Shared mode is enough, as the engine receives const pointers. The pointer stored
            // next leads into the Python object itself, so it must not be kept beyond the call.
            if (!out.borrows[static_cast<std::size_t>(i)].acquire(b, Mode::Shared)) return false;
            out.items.push_back(&b->value);
        }
        return true;
    }
    static const ScanResults& pass(Store& s) { return s; }
};

namespace {

std::vector<ZELKDevice> discover(Engine& e, const ScanResults& scans) { return e.discover_devices(scans.items); }
double threshold(const Engine& e) { return e.confidence_threshold(); }
void set_threshold(Engine& e, double t) { e.set_confidence_threshold(t); }
// Returned by value, so the figures are a snapshot: call again after another discover_devices to
// see its effect.
DiscoveryStats stats(const Engine& e) { return e.discovery_stats(); }

std::uint64_t attempts(const DiscoveryStats& s) { return s.total_attempts; }
std::uint64_t identified(const DiscoveryStats& s) { return s.successful_identifications; }
double rate(const DiscoveryStats& s) { return s.success_rate; }
double confidence(const DiscoveryStats& s) { return s.average_confidence; }

PyTypeObject* create_scan_class() {
    return ClassBuilder<DeviceScanResult>("DeviceScanResult").doc("One raw scan result for the fingerprint engine.").create();
}

PyTypeObject* create_stats_class() {
    return ClassBuilder<DiscoveryStats>("DiscoveryStats")
        .doc("Statistics of the fingerprint engine's history.")
        .property<"total_attempts", &attempts>("Records in the history.")
        .property<"successful_identifications", &identified>("Records that identified a device type.")
        .property<"success_rate", &rate>("Identified records per record; 0.0 for an empty history.")
        .property<"average_confidence", &confidence>("Mean confidence of the records; 0.0 for an empty history.")
        .create();
}

PyTypeObject* create_engine_class() {
    return ClassBuilder<Engine>("ZELKDeviceDiscoveryEngine")
        .doc("ZELKDeviceDiscoveryEngine()\n--\n\nAdvanced device discovery algorithm using machine learning and "
             "heuristics")
        .init<&new_engine>()
        .static_method<"scan_result", &scan_result, "device_id", "device_name", "device_info">(
            "scan_result(device_id, device_name, device_info)\n--\n\nA scan result to pass to discover_devices.")
        .method<"discover_devices", &discover, "scan_results">(
            "discover_devices($self, scan_results)\n--\n\nThe devices identified from the scan results, in scan "
            "order; every scan result is recorded in the history.")
        .method<"get_confidence_threshold", &threshold>(
            "get_confidence_threshold($self)\n--\n\nThe score a fingerprint must exceed.")
        .method<"set_confidence_threshold", &set_threshold, "threshold">(
            "set_confidence_threshold($self, threshold)\n--\n\nSets the threshold as given.")
        .method<"get_discovery_stats", &stats>(
            "get_discovery_stats($self)\n--\n\nStatistics computed from the history.")
        .create();
}

}  // namespace

bool bind_device_engine(ClassRegistry& registry) {
    // A null name stands for a class that is made but not listed in the module tree. Its type is
    // still needed, because scan_result and get_discovery_stats return objects of it.
    static const ClassMaker kMakers[] = {
        {nullptr, &create_scan_class},
        {nullptr, &create_stats_class},
        {"ZELKDeviceDiscoveryEngine", &create_engine_class},
    };
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
