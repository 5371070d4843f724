#include "c/handles.hpp"

// The error text has no way into C: an unreadable current directory gives null.
extern "C" ZELK_API zelk_fs* zelk_fs_new_auto(void) noexcept {
    return zelk::c_face::create<zelk_fs>([] { return zelk::ZELKFileSystem::new_auto_root(); });
}

ZELK_C_FREE_ENTRY(zelk_fs)
