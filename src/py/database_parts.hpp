// The database area's classes, bound in several files; database.cpp calls
// these in registration order.
#pragma once

#include "py/tree.hpp"

namespace zelk::py {

bool bind_database_pool(ClassRegistry& registry);
bool bind_database_repository(ClassRegistry& registry);
bool bind_database_orm(ClassRegistry& registry);

}  // namespace zelk::py
