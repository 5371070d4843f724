// The frame every C entry point follows: no C++ exception crosses into the
// caller, a failure is a null result, a handle is a heap box holding exactly
// one library value, and every release accepts null.
#pragma once

#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zelk.h"

namespace zelk::c_face {

// Runs `body`; an escaping exception becomes the value-initialised result
// (null for pointers). Running out of memory ends the process: there is no
// sound way to report it through a null that also means "absent".
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        std::abort();
    } catch (...) {
        return {};
    }
}

// A new handle holding the value `make()` produces; `make` may return an
// optional, where none gives null.
template <class Handle, class Make>
Handle* create(Make&& make) noexcept {
    return guarded([&]() -> Handle* {
        auto value = make();
        if constexpr (requires { value.has_value(); *value; }) {
            if (!value) return nullptr;
            return new Handle{std::move(*value)};
        } else {
            return new Handle{std::move(value)};
        }
    });
}

template <class Handle>
void release(Handle* handle) noexcept {
    delete handle;
}

// A copy of `text` the caller releases with zelk_string_free; null when the
// text holds a NUL byte, which C could not see past.
char* new_string(std::string_view text) noexcept;

// The text of a NUL-terminated argument; none when null or not UTF-8.
std::optional<std::string_view> text_arg(const char* text) noexcept;

}  // namespace zelk::c_face

// The struct that gives an opaque handle type its library value (see handles.hpp).
#define ZELK_C_HANDLE(name, Type) \
    struct name {                 \
        Type value;               \
    }

#define ZELK_C_FREE_ENTRY(name) \
    extern "C" ZELK_API void name##_free(name* handle) noexcept { zelk::c_face::release(handle); }

// The `<name>_new` / `<name>_free` pair of a handle whose value is `expr`.
// Entries that only build a value are one line each:
//   ZELK_C_NEW_FREE_ENTRIES(zelk_hook_bus, zelk::ZELKHookBus{})
#define ZELK_C_NEW_FREE_ENTRIES(name, expr)                             \
    extern "C" ZELK_API name* name##_new(void) noexcept {               \
        return zelk::c_face::create<name>([] { return expr; });         \
    }                                                                   \
    ZELK_C_FREE_ENTRY(name)
