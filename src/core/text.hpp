// Unicode text helpers shared by every area. Texts are UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::text {

// Removes Unicode White_Space characters at both ends.
std::string_view trim(std::string_view s) noexcept;

// The pieces between runs of Unicode White_Space characters (none empty).
std::vector<std::string_view> split_white_space(std::string_view s);

// Number of Unicode code points; each byte of an invalid sequence counts as one
// (as U+FFFD would after lossy decoding).
std::size_t code_points(std::string_view s) noexcept;

// Whether `s` is well-formed UTF-8.
bool is_utf8(std::string_view s) noexcept;

// Well-formed UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Full Unicode case mapping (ICU, root locale): "ß" upper-cases to "SS".
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// ASCII-only case folding (A-Z / a-z); other bytes unchanged.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace zelk::text
