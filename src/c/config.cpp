/*
 * Makes and frees the config handle and reads string settings from it.
 */
#include "c/handles.hpp"

ZELK_C_NEW_FREE_ENTRIES(zelk_config, zelk::ZELKConfig{})

extern "C" ZELK_API char* zelk_config_get_string(const zelk_config* config, const char* key) noexcept {
    // A null config, a bad key and an absent value all give null alike.
    if (config == nullptr) return nullptr;
    auto k = zelk::c_face::text_arg(key);
    if (!k) return nullptr;
    return zelk::c_face::guarded([&]() -> char* {
        auto value = config->value.get_str(*k);
        return value ? zelk::c_face::new_string(*value) : nullptr;
    });
}
