// Python classes of the lock area (not built yet).
#include "py/tree.hpp"

namespace zelk::py {

bool bind_lock(ClassRegistry&) { return true; }

}  // namespace zelk::py
