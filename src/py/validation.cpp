// Python classes of the validation area (not built yet).
#include "py/tree.hpp"

namespace zelk::py {

bool bind_validation(ClassRegistry&) { return true; }

}  // namespace zelk::py
