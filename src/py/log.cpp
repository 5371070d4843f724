// Python classes of the log area (not built yet).
#include "py/tree.hpp"

namespace zelk::py {

bool bind_log(ClassRegistry&) { return true; }

}  // namespace zelk::py
