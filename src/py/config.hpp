// The configuration classes as Python objects, for binders that hand out a
// manager (a service context's `config` shares its manager's map this way).
#pragma once

#include "config/config.hpp"
#include "config/config_manager.hpp"
#include "py/frame.hpp"

ZELK_PY_CLASS(zelk::ZELKConfig);
ZELK_PY_CLASS(zelk::ZELKConfigManager);
