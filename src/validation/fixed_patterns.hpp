// The rules' fixed expressions, each compiled once on first use and shared.
// They are written in RE2's syntax with \p{Nd} where a Unicode decimal digit
// is meant (RE2's \d is ASCII only).
#pragma once

#include <string_view>

namespace zelk::fixed_pattern {

// Whole-value matches.
bool ip_address(std::string_view s);
bool uuid(std::string_view s);
bool alphanumeric(std::string_view s);
bool base64(std::string_view s);
bool email(std::string_view s);
bool numeric(std::string_view s);

}  // namespace zelk::fixed_pattern
