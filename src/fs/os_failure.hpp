// What went wrong in one call to the operating system, kept as the error
// number until a caller needs the text (so callers can test for ENOENT).
#pragma once

#include <cerrno>
#include <expected>
#include <string>

#include "core/error.hpp"

namespace zelk::fs_io {

struct OsFailure {
    int err = 0;
    // A fixed description for failures found before the system was asked
    // (a NUL byte in a path); null means the system's text for `err`.
    const char* fixed = nullptr;

    std::string text() const { return fixed ? std::string(fixed) : os_error_text(err); }
    // The helper's error: variant Other, `prefix` followed by the description.
    ZELKError error(std::string_view prefix) const { return ZELKError::other(std::string(prefix) + text()); }
};

template <class T>
using OsResult = std::expected<T, OsFailure>;

inline std::unexpected<OsFailure> os_fail(int err) { return std::unexpected(OsFailure{err}); }

}  // namespace zelk::fs_io
