// Device classes shared by the device binders (objects of them cross between
// the model, the engine, the controller and the records).
#pragma once

#include "device/device.hpp"
#include "device/discovery_result.hpp"
#include "py/frame.hpp"
#include "py/tree.hpp"

ZELK_PY_CLASS(zelk::ZELKDevice);
ZELK_PY_CLASS(zelk::ZELKDeviceCapabilities);
ZELK_PY_CLASS(zelk::ZELKDeviceHealthMetrics);
ZELK_PY_CLASS(zelk::ZELKDeviceControlConfig);
ZELK_PY_CLASS(zelk::ZELKDiscoveryResult);
