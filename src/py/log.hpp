// The log classes as Python objects, for binders that hand out a logger or
// a log configuration (a service context's `logger`).
#pragma once

#include "log/log_config.hpp"
#include "log/logger.hpp"
#include "py/frame.hpp"

ZELK_PY_CLASS(zelk::ZELKLogConfig);
ZELK_PY_CLASS(zelk::ZELKLogger);

namespace zelk::py {

// The last handle of a logger joins its writer thread; that wait happens
// with the interpreter lock released (see log.cpp).
template <>
void dealloc_box<ZELKLogger>(PyObject* o);

}  // namespace zelk::py
