// The Python module tree: binders create their area's classes and file them
// by name; module.cpp places them at the top level and in the submodules in
// the fixed order of tree_tables.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelk::py {

class ClassRegistry {
public:
    // Files a class under its Python name; false with an exception set when
    // `type` is null or the name is taken.
    bool add(const char* name, PyTypeObject* type);
    PyTypeObject* find(std::string_view name) const;

private:
    std::unordered_map<std::string_view, PyTypeObject*> classes_;
};

// One per area (src/py/<area>.cpp). Returns false with an exception set.
using Binder = bool (*)(ClassRegistry&);

// One class of an area: its Python name (nullptr for a class that other
// classes need but no module shows) and how to make its class object
// (nullptr with an exception set on failure).
struct ClassMaker {
    const char* name;
    PyTypeObject* (*make)();
};

// Makes an area's classes in order and files them. Each class object is
// made once per process: `made` (the area's own, one slot per maker) keeps
// every one already made, so an import retried after a failure makes only
// the missing ones.
bool add_classes(ClassRegistry& registry, std::span<const ClassMaker> makers, PyTypeObject** made);

struct SubmoduleSpec {
    const char* name;
    std::vector<const char*> classes;
};

const std::vector<const char*>& top_level_names();
const std::vector<SubmoduleSpec>& submodule_specs();

// The binders, in the order they run (src/py/<area>.cpp).
bool bind_error(ClassRegistry&);
bool bind_lock(ClassRegistry&);
bool bind_config(ClassRegistry&);
bool bind_fs(ClassRegistry&);
bool bind_validation(ClassRegistry&);
bool bind_log(ClassRegistry&);
bool bind_observability(ClassRegistry&);
bool bind_runtime(ClassRegistry&);
bool bind_health(ClassRegistry&);
bool bind_ws(ClassRegistry&);
bool bind_grpc(ClassRegistry&);
bool bind_protocol(ClassRegistry&);
bool bind_gateway(ClassRegistry&);
bool bind_service_mesh(ClassRegistry&);
bool bind_device_model(ClassRegistry&);
bool bind_device_engine(ClassRegistry&);
bool bind_device_controller(ClassRegistry&);
bool bind_device_records(ClassRegistry&);
bool bind_device_pools(ClassRegistry&);
bool bind_database(ClassRegistry&);
bool bind_cache(ClassRegistry&);
bool bind_auth(ClassRegistry&);
bool bind_oauth(ClassRegistry&);
bool bind_queue(ClassRegistry&);

}  // namespace zelk::py
