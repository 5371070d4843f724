// The database area's classes as Python objects, for the pool and
// repository binders that take or hand out configurations.
#pragma once

#include "database/database_config.hpp"
#include "database/database_pool.hpp"
#include "database/db_result.hpp"
#include "database/db_row.hpp"
#include "py/frame.hpp"

ZELK_PY_CLASS(zelk::ZELKDatabaseConfig);
ZELK_PY_CLASS(zelk::ZELKDBRow);
ZELK_PY_CLASS(zelk::ZELKDBResult);
ZELK_PY_CLASS(zelk::ZELKDatabasePool);
