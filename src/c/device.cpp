#include "c/handles.hpp"

// Indices 0..6 name the first seven types; every other value is Custom.
extern "C" ZELK_API zelk_device* zelk_device_new(const char* name, uint32_t device_type) noexcept {
    return zelk::c_face::create<zelk_device>([&]() -> std::optional<zelk::ZELKDevice> {
        auto text = zelk::c_face::text_arg(name);
        if (!text) return std::nullopt;
        return zelk::ZELKDevice::create(std::string(*text), zelk::device_type_from_index(device_type));
    });
}

ZELK_C_FREE_ENTRY(zelk_device)
