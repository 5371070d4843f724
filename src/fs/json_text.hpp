// The JSON text forms of the file-system helper: one document per text, and
// the pretty form (two-space indent, ": ", no trailing newline).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zelk::json_text {

// Exactly one document, whitespace around it allowed, nested at most
// json_depth::kDefaultLimit levels. The error is Other with the reader's
// description alone; callers add their own prefix.
Result<nlohmann::json> parse(std::string_view text);

// Failure: Other with "json serialize failed: " and the description.
Result<std::string> pretty(const nlohmann::json& value);

}  // namespace zelk::json_text
