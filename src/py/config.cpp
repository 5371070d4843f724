// Python classes of the config area (not built yet).
#include "py/tree.hpp"

namespace zelk::py {

bool bind_config(ClassRegistry&) { return true; }

}  // namespace zelk::py
