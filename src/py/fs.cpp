// Python classes of the fs area (not built yet).
#include "py/tree.hpp"

namespace zelk::py {

bool bind_fs(ClassRegistry&) { return true; }

}  // namespace zelk::py
