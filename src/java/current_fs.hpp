// The file-system helper the Java face makes wherever it needs one.
#pragma once

#include "fs/file_system.hpp"

namespace zelk::jni {

// Rooted at the current directory with its default data root. Never fails:
// when the directory cannot be read it is asked for once more (it may have
// come back), and the empty path is the last resort.
ZELKFileSystem current_file_system();

}  // namespace zelk::jni
