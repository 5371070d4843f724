// The compact JSON text of a value: no whitespace anywhere, strings with JSON
// escapes, floats in the library's one JSON float form (json_double_text), so
// 1.0 stays "1.0" and 1e-5 reads "0.00001". Object members come in the
// value's own key order (byte order for nlohmann::json's std::map). The JSON
// library's own dump writes other float texts ("1e-05", "1e+15"). The walk
// keeps its own stack, so any depth is safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelk {

std::string compact_json_text(const nlohmann::json& value);
void append_compact_json(std::string& out, const nlohmann::json& value);

// A JSON string literal: double quotes, \" \\ \b \f \n \r \t, other control
// characters as \u00XX; everything else as it is. Bytes that are not UTF-8
// become U+FFFD, so the text is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// A JSON array of the bytes in decimal: [0,255,...].
void append_json_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace zelk
