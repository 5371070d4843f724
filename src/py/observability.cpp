// Python classes of the observability area (not built yet).
#include "py/tree.hpp"

namespace zelk::py {

bool bind_observability(ClassRegistry&) { return true; }

}  // namespace zelk::py
