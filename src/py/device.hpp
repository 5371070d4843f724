// Device classes shared by the device binders (objects of them cross between
// the model, the engine, the controller and the records).
#pragma once

#include "device/device.hpp"
#include "device/discovery_result.hpp"
#include "py/frame.hpp"
#include "py/tree.hpp"

#include <span>

ZELK_PY_CLASS(zelk::ZELKDevice);
ZELK_PY_CLASS(zelk::ZELKDeviceCapabilities);
ZELK_PY_CLASS(zelk::ZELKDeviceHealthMetrics);
ZELK_PY_CLASS(zelk::ZELKDeviceControlConfig);
ZELK_PY_CLASS(zelk::ZELKDiscoveryResult);

namespace zelk::py {

struct ClassMaker {
    const char* name;
    PyTypeObject* (*make)();
};

// Creates each class once per process (`made` keeps them, one slot per
// maker) and files it under its name.
bool add_classes(ClassRegistry& registry, std::span<const ClassMaker> makers, PyTypeObject** made);

}  // namespace zelk::py
