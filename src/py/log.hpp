// Logging classes other binders hand out or take: the builder takes a log
// configuration; contexts and runtimes hand out copies of their logger.
#pragma once

#include "log/log_config.hpp"
#include "log/logger.hpp"
#include "py/frame.hpp"

ZELK_PY_CLASS(zelk::ZELKLogConfig);
ZELK_PY_CLASS(zelk::ZELKLogger);
