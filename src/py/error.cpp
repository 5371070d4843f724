// ZELKError as data: a base class without constructor, factories and
// predicates, and one final class per variant reached as ZELKError.<Variant>.
#include "core/error.hpp"

#include "py/frame.hpp"
#include "py/tree.hpp"

namespace zelk::py {

namespace {

using Kind = ZELKError::Kind;

// Holds the variant classes so that the number of a Kind is also its index. create_error_classes
// fills it once the base class exists; until then, or if making the variants fails, it is empty.
std::vector<PyTypeObject*> g_variants;  // by tag

}  // namespace

// Picks the Python class from the value's kind, so one C++ type maps to many classes: an Io error
// becomes a ZELKError.Io object. An explicit specialization has to be declared before the first
// use that would instantiate the template, hence its place this early.
template <>
struct ClassFor<ZELKError> {
    static PyTypeObject* of(const ZELKError& e) noexcept {
        auto i = static_cast<std::size_t>(e.kind());
        // The bounds check covers the time before g_variants is filled: with an empty vector even
        // kind 0 falls back to the base class.
        return i < g_variants.size() ? g_variants[i] : TypeSlot<ZELKError>::type;
    }
};

}  // namespace zelk::py

ZELK_PY_CLASS(zelk::ZELKError);

namespace zelk::py {

namespace {

// The kind is fixed at compile time, so each predicate is a separate function that can be bound as
// a method. An error has one kind, so predicates for different kinds cannot both be true.
template <Kind K>
bool is_kind(const ZELKError& e) {
    return e.kind() == K;
}

// Gives str() the same text that raise_error puts into a RuntimeError, while repr() uses debug
// below.
std::string display(const ZELKError& e) { return e.display(); }
std::string debug(const ZELKError& e) { return e.debug(); }

// Text without a more specific kind becomes Other. This and the four factories below move the
// message out of the converted argument, and ClassFor then gives the result its variant's class.
ZELKError from_str(std::string& message) { return ZELKError::other(std::move(message)); }
ZELKError io(std::string& message) { return ZELKError::io(std::move(message)); }
ZELKError serde(std::string& message) { return ZELKError::serde(std::move(message)); }
ZELKError config(std::string& message) { return ZELKError::config(std::move(message)); }
ZELKError hook(std::string& message) { return ZELKError::hook(std::move(message)); }

// Called by variant_new after match_tuple has put the arguments in field order and refused missing
// ones, so args holds one object for each field. The index is the variant's place in specs, which
// equals its Kind. A failed conversion returns null with the Python exception set.
PyObject* construct_variant(PyTypeObject* type, int index, PyObject* const* args) {
    auto kind = static_cast<Kind>(index);
    const auto& info = ZELKError::info(kind);
    return guarded([&]() -> PyObject* {
        // The list shape has one argument, a sequence of strings, and is finished here; the code
        // below handles text fields.
        if (info.shape == ZELKError::Shape::List) {
            std::vector<std::string> modules;
            if (!convert_param<std::vector<std::string>>(args[0], modules, "modules")) return nullptr;
            return make_box_in<ZELKError>(type, ZELKError::circular_dependency(std::move(modules)));
        }
        std::string first, second;
        // The field name goes on as a C string, so the view behind data() has to end in a null
        // character.
        if (!convert_param<std::string>(args[0], first, info.fields[0].data())) return nullptr;
        // The shape is tested first because args[1] is a field just for two-field variants. For a
        // one-field variant variant_new's array has two slots, and the second is its spare null
        // one.
        if (info.shape == ZELKError::Shape::TwoFields &&
            !convert_param<std::string>(args[1], second, info.fields[1].data()))
            return nullptr;
        if (info.shape == ZELKError::Shape::Text) return make_box_in<ZELKError>(type, ZELKError::text(kind, first));
        // Here second is still empty unless the shape is TwoFields.
        return make_box_in<ZELKError>(type, ZELKError::fields(kind, std::move(first), std::move(second)));
    });
}

// Serves attribute reads and, for tuple-like variants, indexing. The index is in range by then:
// attributes carry a fixed one and variant_getitem checks its own. CircularDependency ignores it,
// since its one field is the module list.
PyObject* variant_field(PyObject* self, int field) {
    const ZELKError& e = box_of<ZELKError>(self)->value;
    if (e.kind() == Kind::CircularDependency) return to_py(e.modules());
    return to_py(e.field(field));
}

constexpr const char* kClassDoc =
    "The library's error as data. Failures reach Python as RuntimeError with the\n"
    "error's text; these objects are built and inspected by Python code only.\n"
    "Each variant is a class reached as an attribute of ZELKError (ZELKError.Io).";

// Expands to one link of the builder chain, which is why it starts with a dot and ends without a
// semicolon. ZELK_PREDICATE(is_io, Io, "an I/O error") binds is_io to is_kind<Kind::Io> and joins
// the pieces into one docstring.
#define ZELK_PREDICATE(name, kind, text) \
    .method<#name, &is_kind<Kind::kind>>(#name "($self)\n--\n\nTrue when the error is " text ".")

// The base must exist first, because each variant derives from it and is then stored on it as an
// attribute. It has to be subclassable, or CPython would refuse it as a base.
PyTypeObject* create_error_classes() {
    PyTypeObject* base =
        ClassBuilder<ZELKError>("ZELKError")
            .doc(kClassDoc)
            .subclassable()
            .static_method<"from_str", &from_str, "message">(
                "from_str(message)\n--\n\nA new Other error with the given text.")
            .static_method<"io", &io, "message">("io(message)\n--\n\nA new Io error with the given text.")
            .static_method<"serde", &serde, "message">(
                "serde(message)\n--\n\nA new Serde error with the given text.")
            .static_method<"config", &config, "message">(
                "config(message)\n--\n\nA new Config error with the given text.")
            .static_method<"hook", &hook, "message">("hook(message)\n--\n\nA new Hook error with the given text.")
            // clang-format off
            ZELK_PREDICATE(is_io, Io, "an I/O error")
            ZELK_PREDICATE(is_serde, Serde, "a serialization error")
            ZELK_PREDICATE(is_config, Config, "a configuration error")
            ZELK_PREDICATE(is_hook, Hook, "a hook error")
            ZELK_PREDICATE(is_prometheus, Prometheus, "a Prometheus error")
            ZELK_PREDICATE(is_service_mesh, ServiceMesh, "a service mesh error")
            ZELK_PREDICATE(is_invalid_state, InvalidState, "an invalid state")
            ZELK_PREDICATE(is_invalid_input, InvalidInput, "an invalid input")
            ZELK_PREDICATE(is_security_violation, SecurityViolation, "a security violation")
            ZELK_PREDICATE(is_device_not_found, DeviceNotFound, "a missing device")
            ZELK_PREDICATE(is_device_allocation_failed, DeviceAllocationFailed, "a failed device allocation")
            ZELK_PREDICATE(is_allocation_not_found, AllocationNotFound, "a missing allocation")
            ZELK_PREDICATE(is_module_not_found, ModuleNotFound, "a missing module")
            ZELK_PREDICATE(is_module_init_failed, ModuleInitFailed, "a failed module initialization")
            ZELK_PREDICATE(is_module_start_failed, ModuleStartFailed, "a failed module start")
            ZELK_PREDICATE(is_module_shutdown_failed, ModuleShutdownFailed, "a failed module shutdown")
            ZELK_PREDICATE(is_circular_dependency, CircularDependency, "a circular dependency")
            ZELK_PREDICATE(is_missing_dependency, MissingDependency, "a missing dependency")
            ZELK_PREDICATE(is_other, Other, "an Other error")
            ZELK_PREDICATE(is_external_error, ExternalError, "an external error")
            ZELK_PREDICATE(is_pool_error, PoolError, "a pool error")
            ZELK_PREDICATE(is_device_error, DeviceError, "a device error")
            ZELK_PREDICATE(is_redis_error, RedisError, "a Redis error")
            ZELK_PREDICATE(is_http_client_error, HttpClientError, "an HTTP client error")
            ZELK_PREDICATE(is_toml_error, TomlError, "a TOML error")
            ZELK_PREDICATE(is_yaml_error, YamlError, "a YAML error")
            ZELK_PREDICATE(is_queue, Queue, "a queue error")
            // clang-format on
            .str<&display>()
            .repr<&debug>()
            .create();
    if (!base) return nullptr;

    std::vector<VariantSpec> specs;
    // Runs in tag order, and that order carries through: specs[i] becomes variant index i and
    // g_variants[i]. Kind values must therefore run from 0 to kKindCount - 1 without gaps.
    for (int i = 0; i < ZELKError::kKindCount; ++i) {
        const auto& info = ZELKError::info(static_cast<Kind>(i));
        VariantSpec s;
        s.name = info.name.data();
        s.fields.push_back(info.fields[0].data());
        if (info.shape == ZELKError::Shape::TwoFields) s.fields.push_back(info.fields[1].data());
        // Text variants also get len() and indexing: ZELKError.Io("x")[0] gives "x".
        s.tuple_like = info.shape == ZELKError::Shape::Text;
        // Starts with the same name that make_variant_classes gives the class, which CPython needs
        // in order to read this line as the signature.
        s.doc = "ZELKError_" + std::string(info.name) + "(" + std::string(info.fields[0]);
        if (info.shape == ZELKError::Shape::TwoFields) s.doc += ", " + std::string(info.fields[1]);
        s.doc += ")\n--\n\n";
        specs.push_back(std::move(s));
    }
    // Variants use the base's box size and deallocator because they hold the same C++ value and
    // add no storage.
    g_variants = make_variant_classes(base, sizeof(Box<ZELKError>), &dealloc_box<ZELKError>, specs,
                                      VariantHooks{&construct_variant, &variant_field});
    // make_variant_classes returns an empty list on failure, so a size mismatch means that an
    // exception is pending.
    if (g_variants.size() != specs.size()) return nullptr;
    return base;
}

}  // namespace

// Registers the base alone, since the variants are reached through it.
bool bind_error(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKError", &create_error_classes},
    };
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
