// PyInit_zelk: one module object per process, with the classes of every area
// at the top level and in 14 submodules.
#include <exception>
#include <new>

#include "py/frame.hpp"
#include "py/tree.hpp"

namespace zelk::py {

bool ClassRegistry::add(const char* name, PyTypeObject* type) {
    if (!type) return false;
    if (!classes_.emplace(name, type).second) {
        PyErr_Format(PyExc_RuntimeError, "class %s registered twice", name);
        return false;
    }
    return true;
}

PyTypeObject* ClassRegistry::find(std::string_view name) const {
    auto it = classes_.find(name);
    return it == classes_.end() ? nullptr : it->second;
}

bool add_classes(ClassRegistry& registry, std::span<const ClassMaker> makers, PyTypeObject** made) {
    for (std::size_t i = 0; i < makers.size(); ++i) {
        if (!made[i]) made[i] = makers[i].make();
        if (!made[i]) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "zelk: class %s could not be created", makers[i].name);
            return false;
        }
        if (makers[i].name && !registry.add(makers[i].name, made[i])) return false;
    }
    return true;
}

namespace {

constexpr Binder kBinders[] = {
    &bind_error,
    &bind_lock,
    &bind_config,
    &bind_fs,
    &bind_validation,
    &bind_log,
    &bind_observability,
    &bind_runtime,
    &bind_health,
    &bind_ws,
    &bind_grpc,
    &bind_protocol,
    &bind_gateway,
    &bind_service_mesh,
    &bind_device_model,
    &bind_device_engine,
    &bind_device_controller,
    &bind_device_records,
    &bind_device_pools,
    &bind_database,
    &bind_cache,
    &bind_auth,
    &bind_oauth,
    &bind_queue,
};

// Appends `name` to the module's __all__ and sets the attribute.
bool place(PyObject* module, PyObject* all, const char* name, PyObject* value) {
    Ref text(PyUnicode_InternFromString(name));
    if (!text || PyList_Append(all, text.get()) < 0) return false;
    return PyObject_SetAttr(module, text.get(), value) == 0;
}

bool place_classes(PyObject* module, PyObject* all, const std::vector<const char*>& names,
                   const ClassRegistry& registry) {
    for (const char* name : names) {
        if (PyTypeObject* t = registry.find(name)) {
            if (!place(module, all, name, reinterpret_cast<PyObject*>(t))) return false;
        }
    }
    return true;
}

PyObject* build_module(PyModuleDef* def) {
    ClassRegistry registry;
    for (Binder bind : kBinders) {
        if (!bind(registry)) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "zelk: a class could not be created");
            return nullptr;
        }
    }

    Ref module(PyModule_Create(def));
    if (!module) return nullptr;
    Ref all(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
    if (!place_classes(module.get(), all.get(), top_level_names(), registry)) return nullptr;

    for (const SubmoduleSpec& spec : submodule_specs()) {
        // Not entered in sys.modules: reached only as an attribute of zelk.
        Ref sub(PyModule_New(spec.name));
        if (!sub) return nullptr;
        Ref sub_all(PyList_New(0));
        if (!sub_all || PyModule_AddObjectRef(sub.get(), "__all__", sub_all.get()) < 0) return nullptr;
        if (!place_classes(sub.get(), sub_all.get(), spec.classes, registry)) return nullptr;
        Ref sub_name(PyModule_GetNameObject(sub.get()));
        if (!sub_name) return nullptr;
        if (PyList_Append(all.get(), sub_name.get()) < 0 ||
            PyObject_SetAttr(module.get(), sub_name.get(), sub.get()) < 0)
            return nullptr;
    }
    return module.release();
}

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "zelk",
    "Initialize the Python module",
    0,  // no per-interpreter state; a repeated import calls PyInit_zelk again
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;
std::int64_t g_interpreter = -1;

PyObject* init_module() {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    if (g_interpreter == -1) {
        g_interpreter = id;
    } else if (g_interpreter != id) {
        PyErr_SetString(PyExc_ImportError, "zelk does not support sub-interpreters: it is already loaded by another interpreter of this process");
        return nullptr;
    }
    if (g_module) return Py_NewRef(g_module);
    // The exit rule: library threads that call into Python are halted
    // before the interpreter finalizes.
    if (!interpreter_exit::install()) return nullptr;
    PyObject* m = build_module(&g_def);
    if (!m) return nullptr;
    g_module = m;
    return Py_NewRef(g_module);
}

}  // namespace

}  // namespace zelk::py

// A failure fails the import with its exception (MemoryError when memory
// runs out); what was made so far is kept, and a later import goes on from
// there.
PyMODINIT_FUNC PyInit_zelk(void) {
    try {
        return zelk::py::init_module();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_ImportError, "zelk: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "zelk: unknown C++ exception");
    }
    return nullptr;
}
