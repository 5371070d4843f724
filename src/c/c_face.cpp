/*
 * Carries text across the C boundary, copying it on the way out and borrowing it on the way in.
 */
#include "c/c_face.hpp"

#include <cstring>

#include "core/text.hpp"

namespace zelk::c_face {

char* new_string(std::string_view text) noexcept {
    if (text.find('\0') != std::string_view::npos) return nullptr;
    return guarded([&]() -> char* {
        // One byte extra for the terminator: "abc" takes 4. Array `new` matches the `delete[]` in
        // zelk_string_free.
        auto* out = new char[text.size() + 1];
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
        return out;
    });
}

std::optional<std::string_view> text_arg(const char* text) noexcept {
    if (text == nullptr) return std::nullopt;
    // Borrows the caller's buffer, so the view must not outlive it.
    std::string_view view(text);
    if (!text::is_utf8(view)) return std::nullopt;
    return view;
}

}  // namespace zelk::c_face
