// Lexical path rules of the file-system helper. They work on the native bytes
// of a path and follow the component model the helper's callers rely on,
// which differs from std::filesystem in a few places: the parent of "/" is
// absent (not "/"), trailing separators and "." components are not names
// ("a/b/" has the parent "a" and the name "b"), and a bare name has the empty
// parent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::fs_path {

// The path without its final component; absent for "", "/" and other paths
// that end in the root. A bare name gives "", "./x" gives ".".
std::optional<std::string_view> parent(std::string_view path) noexcept;

// The final component when it is a plain name; absent for "", "/", "." and
// a path ending in "..".
std::optional<std::string_view> file_name(std::string_view path) noexcept;

// `base` joined with `tail`: an absolute tail replaces the base, otherwise a
// separator goes between them unless the base is empty or already ends in
// one. Joining "" adds a trailing separator.
std::string join(std::string_view base, std::string_view tail);

}  // namespace zelk::fs_path
