// ZELKFileSystem as a Python object, for binders that hand one out.
#pragma once

#include "fs/file_system.hpp"
#include "py/frame.hpp"

ZELK_PY_CLASS(zelk::ZELKFileSystem);
