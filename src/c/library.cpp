// Library-wide entries: nothing needs setting up or tearing down, so handles
// may be made before zelk_init and used after zelk_cleanup.
#include "c/c_face.hpp"

extern "C" ZELK_API int zelk_init(void) noexcept { return 0; }

extern "C" ZELK_API void zelk_cleanup(void) noexcept {}

extern "C" ZELK_API char* zelk_version(void) noexcept { return zelk::c_face::new_string(ZELK_VERSION_TEXT); }

extern "C" ZELK_API void zelk_string_free(char* s) noexcept { delete[] s; }
