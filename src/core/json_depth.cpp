/*
 * Scans the raw bytes once, counting open brackets outside strings, and stops at the first one
 * that exceeds the limit.
 */
#include "core/json_depth.hpp"

#include <fmt/format.h>

namespace zelk::json_depth {

std::optional<std::string> too_deep(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so \" does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                std::size_t line = 1;
                std::size_t line_start = 0;
                for (std::size_t j = 0; j < i; ++j) {
                    if (text[j] == '\n') {
                        ++line;
                        line_start = j + 1;
                    }
                }
                return fmt::format("recursion limit exceeded at line {} column {}", line, i + 1 - line_start);
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test keeps a stray closer from wrapping the unsigned count.
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace zelk::json_depth
