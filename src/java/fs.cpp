#include "com_pelnor_zelk_fs_ZELKFileSystem.h"
#include "fs/file_system.hpp"
#include "jni_frame.hpp"

using zelk::ZELKFileSystem;

namespace {

// Never fails: when the current directory cannot be read it is asked for once
// more (it may have come back), and the empty path is the last resort.
ZELKFileSystem file_system_anyway() {
    if (auto fs = ZELKFileSystem::new_auto_root()) return std::move(*fs);
    auto root = ZELKFileSystem::detect_project_root();
    return ZELKFileSystem(root ? std::move(*root) : std::filesystem::path());
}

}  // namespace

ZELK_JNI_NEW_FREE(com_pelnor_zelk_fs_ZELKFileSystem, ZELKFileSystem, file_system_anyway())
