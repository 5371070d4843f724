/*
 * Makes and frees validation result handles; the one constructor yields a successful result.
 */
#include "c/handles.hpp"

extern "C" ZELK_API zelk_validation_result* zelk_validation_result_valid(void) noexcept {
    return zelk::c_face::create<zelk_validation_result>([] { return zelk::ZELKValidationResult::success(); });
}

ZELK_C_FREE_ENTRY(zelk_validation_result)
