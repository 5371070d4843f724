/*
 * Builds the file-system helper for the current directory, both for Java to hold by handle and for
 * the logger's new0 to use.
 */
#include "com_pelnor_zelk_fs_ZELKFileSystem.h"
#include "current_fs.hpp"
#include "jni_frame.hpp"

namespace zelk::jni {

ZELKFileSystem current_file_system() {
    if (auto fs = ZELKFileSystem::new_auto_root()) return std::move(*fs);
    auto root = ZELKFileSystem::detect_project_root();
    return ZELKFileSystem(root ? std::move(*root) : std::filesystem::path());
}

}  // namespace zelk::jni

ZELK_JNI_NEW_FREE(com_pelnor_zelk_fs_ZELKFileSystem, zelk::ZELKFileSystem, zelk::jni::current_file_system())
