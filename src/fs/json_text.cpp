#include "fs/json_text.hpp"

#include "core/json_depth.hpp"
#include "core/json_error.hpp"

namespace zelk::json_text {

Result<nlohmann::json> parse(std::string_view text) {
    // Refused before parsing: writing the document out, comparing or copying
    // it recurses once per level.
    if (auto deep = json_depth::too_deep(text)) return std::unexpected(ZELKError::other(std::move(*deep)));
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(ZELKError::other(json_error_text(e)));
    }
}

Result<std::string> pretty(const nlohmann::json& value) {
    try {
        return value.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(ZELKError::other("json serialize failed: " + json_error_text(e)));
    }
}

}  // namespace zelk::json_text
