// The observability area's classes, bound in three files; observability.cpp
// calls these in registration order.
#pragma once

#include "py/tree.hpp"

namespace zelk::py {

bool bind_observability_metrics(ClassRegistry& registry);
bool bind_observability_tracer(ClassRegistry& registry);
bool bind_observability_system(ClassRegistry& registry);

}  // namespace zelk::py
