// A private module with small classes that exercise every rule of the call
// frame (matching, conversions, borrows, properties, enumerations), so the
// frame is tested before and apart from the library's own classes.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "py/frame.hpp"

namespace probe {

// State behind the Python class Probe. count goes up by one on each put, overwrites included, and
// on each hold that completes; setting the label leaves it alone.
struct Probe {
    std::unordered_map<std::string, std::string> data;
    std::int64_t count = 0;
    std::string label;
};

struct Sealed {
    int x = 0;
};

enum class Color { Red = 0, Green = 1, Blue = 2 };

}  // namespace probe

ZELK_PY_CLASS(probe::Probe);
ZELK_PY_CLASS(probe::Sealed);

namespace probe {
namespace {

using zelk::Result;
using zelk::ZELKError;
namespace zp = zelk::py;

// Constructor body: a missing label becomes the text "none", and data starts with the entry a = 1
// while count stays 0.
Probe make(std::optional<std::string> label) {
    Probe p;
    p.label = label.value_or("none");
    p.data["a"] = "1";
    return p;
}

std::optional<std::string> get(const Probe& p, std::string_view key) {
    // The map is keyed by std::string without transparent lookup, so the view has to be copied
    // into a string first.
    auto it = p.data.find(std::string(key));
    if (it == p.data.end()) return std::nullopt;
    return it->second;
}
void put(Probe& p, std::string& key, std::string& value) {
    p.data[key] = value;
    ++p.count;
}
// Widening a before the addition makes the sum 64-bit: 2147483647 + 1 gives 2147483648 instead of
// overflowing int32.
std::int64_t add_i32(const Probe&, std::int32_t a, std::int32_t b) { return std::int64_t{a} + b; }
std::uint8_t echo_u8(const Probe&, std::uint8_t v) { return v; }
std::uint64_t echo_u64(const Probe&, std::uint64_t v) { return v; }
bool echo_bool(const Probe&, bool v) { return v; }
double echo_f64(const Probe&, double v) { return v; }
std::vector<std::string> echo_list(const Probe&, std::vector<std::string>& v) { return v; }
std::vector<std::uint8_t> echo_bytes(const Probe&, zp::Bytes& b) { return b.data; }
std::map<std::string, std::int64_t> echo_map(const Probe&, std::map<std::string, std::int64_t>& m) { return m; }
std::string join(const Probe&, std::string_view a, std::optional<std::string> b) {
    return std::string(a) + "|" + b.value_or("<none>");
}
// Needs two Probe objects at once, both const; the label comes from the argument, not from self.
std::string peer_label(const Probe&, const Probe& other) { return other.label; }

// Runs a Python callable while self is held as a mutable reference; call_shared does the same with
// a const one. Both pass on the call's result as it is: a new reference, or null with the Python
// error set.
PyObject* call_exclusive(Probe&, PyObject* fn) { return PyObject_CallNoArgs(fn); }
PyObject* call_shared(const Probe&, PyObject* fn) { return PyObject_CallNoArgs(fn); }

// Holds an exclusive borrow while waiting with the interpreter lock
// released; `on_hold` is called once the borrow is taken.
std::int64_t hold(Probe& p, double seconds, PyObject* on_hold) {
    if (PyObject* r = PyObject_CallNoArgs(on_hold)) {
        // Only the success of the callback matters, so its result is released at once.
        Py_DECREF(r);
    } else {
        // The callback's own Python exception is already set; this unwinds without replacing it,
        // before the wait and with count unchanged.
        throw zp::ErrorAlreadySet{};
    }
    // The sleeping lambda touches no Python object, which is what allows it to run without the
    // interpreter lock.
    zp::without_gil([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    return ++p.count;
}

// Reports failure as a returned error value, whereas boom throws a C++ exception, so the two ways
// a method can fail are both exercised.
Result<std::int64_t> fail(const Probe&, std::string& message) { return std::unexpected(ZELKError::other(message)); }
std::int64_t boom(const Probe&) { throw std::logic_error("invariant broken"); }
Color paint(const Probe&, Color c) { return c; }
std::string version() { return "probe-1"; }

std::string get_label(const Probe& p) { return p.label; }
void set_label(Probe& p, std::string& v) { p.label = v; }
std::int64_t get_count(const Probe& p) { return p.count; }

// The -1 says the module keeps its state in globals and does not support sub-interpreters. The
// method table is null because everything is exposed through the types added at init.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_zelk_frame_probe", nullptr, -1, nullptr, nullptr, nullptr, nullptr,
                     nullptr};

}  // namespace
}  // namespace probe

PyMODINIT_FUNC PyInit__zelk_frame_probe(void) {
    using namespace probe;
    // Each method entry names its parameters after self, in the order of the C++ function; a
    // trailing "=" marks the std::optional ones, label and b. The "--" line in a doc string is
    // CPython's marker that ends the text signature, which inspect.signature reads. label has a
    // getter and a setter, count only a getter.
    PyTypeObject* probe_t =
        zp::ClassBuilder<Probe>("Probe")
            .doc("Probe(label=None)\n--\n\nExercises the call frame.")
            .init<&make, "label=">()
            .method<"get", &get, "key">("get($self, key)\n--\n\n")
            .method<"put", &put, "key", "value">("put($self, key, value)\n--\n\n")
            .method<"add_i32", &add_i32, "a", "b">("add_i32($self, a, b)\n--\n\n")
            .method<"echo_u8", &echo_u8, "v">("echo_u8($self, v)\n--\n\n")
            .method<"echo_u64", &echo_u64, "v">("echo_u64($self, v)\n--\n\n")
            .method<"echo_bool", &echo_bool, "v">("echo_bool($self, v)\n--\n\n")
            .method<"echo_f64", &echo_f64, "v">("echo_f64($self, v)\n--\n\n")
            .method<"echo_list", &echo_list, "v">("echo_list($self, v)\n--\n\n")
            .method<"echo_bytes", &echo_bytes, "v">("echo_bytes($self, v)\n--\n\n")
            .method<"echo_map", &echo_map, "v">("echo_map($self, v)\n--\n\n")
            .method<"join", &join, "a", "b=">("join($self, a, b=None)\n--\n\n")
            .method<"peer_label", &peer_label, "other">("peer_label($self, other)\n--\n\n")
            .method<"call_exclusive", &call_exclusive, "fn">("call_exclusive($self, fn)\n--\n\n")
            .method<"call_shared", &call_shared, "fn">("call_shared($self, fn)\n--\n\n")
            .method<"hold", &hold, "seconds", "on_hold">("hold($self, seconds, on_hold)\n--\n\n")
            .method<"fail", &fail, "message">("fail($self, message)\n--\n\n")
            .method<"boom", &boom>("boom($self)\n--\n\n")
            .method<"paint", &paint, "c">("paint($self, c)\n--\n\n")
            .static_method<"version", &version>("version()\n--\n\n")
            .property<"label", &get_label, &set_label>()
            .property<"count", &get_count>()
            .create();
    if (!probe_t) return nullptr;
    // Built without an init entry, unlike Probe, to cover a class that Python code cannot
    // construct.
    PyTypeObject* sealed_t = zp::ClassBuilder<Sealed>("Sealed").doc("Has no constructor.").create();
    if (!sealed_t) return nullptr;
    zp::EnumBuilder<Color> color("Color", {{Color::Red, "Red"}, {Color::Green, "Green"}, {Color::Blue, "Blue"}});
    // The doc string is set on the underlying class builder, before create makes the type.
    color.cls().doc("A colour.");
    PyTypeObject* color_t = color.create();
    if (!color_t) return nullptr;

    PyObject* m = PyModule_Create(&g_def);
    if (!m) return nullptr;
    // PyModule_AddObjectRef takes its own reference instead of stealing the caller's, so when one
    // add fails only the module has to be released here. The || chain stops at the first failure,
    // leaving that call's exception set for the importer.
    if (PyModule_AddObjectRef(m, "Probe", reinterpret_cast<PyObject*>(probe_t)) < 0 ||
        PyModule_AddObjectRef(m, "Sealed", reinterpret_cast<PyObject*>(sealed_t)) < 0 ||
        PyModule_AddObjectRef(m, "Color", reinterpret_cast<PyObject*>(color_t)) < 0 ||
        PyModule_AddObjectRef(m, "fault_type", zp::fault_type()) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
