/*
 * Maps severities to text and names back to severities. Both directions fall back to Info, so an
 * unknown name raises no error.
 */
#include "log/log_level.hpp"

#include <string>

#include "core/text.hpp"

namespace zelk {

std::string_view level_text(ZELKLogLevel level) noexcept {
    switch (level) {
        case ZELKLogLevel::Debug: return "DEBUG";
        case ZELKLogLevel::Info: return "INFO";
        case ZELKLogLevel::Warn: return "WARN";
        case ZELKLogLevel::Error: return "ERROR";
    }
    return "INFO";
}

std::string_view padded_level_text(ZELKLogLevel level) noexcept {
    switch (level) {
        case ZELKLogLevel::Debug: return "DEBUG";
        case ZELKLogLevel::Info: return "INFO ";
        case ZELKLogLevel::Warn: return "WARN ";
        case ZELKLogLevel::Error: return "ERROR";
    }
    return "INFO ";
}

// Folds the name once, then compares exactly: "Warning" becomes "WARNING" and gives Warn, while "
// warn" keeps its space and gives Info.
ZELKLogLevel parse_level_name(std::string_view name) {
    std::string upper = text::to_upper(name);
    if (upper == "DEBUG") return ZELKLogLevel::Debug;
    if (upper == "WARN" || upper == "WARNING") return ZELKLogLevel::Warn;
    if (upper == "ERROR") return ZELKLogLevel::Error;
    return ZELKLogLevel::Info;
}

// Folds within each comparison instead of building an upper-cased string. "INFO" needs no test of
// its own, being the fallback.
ZELKLogLevel parse_level_name_ascii(std::string_view name) noexcept {
    if (text::ascii_iequals(name, "DEBUG")) return ZELKLogLevel::Debug;
    if (text::ascii_iequals(name, "WARN") || text::ascii_iequals(name, "WARNING")) return ZELKLogLevel::Warn;
    if (text::ascii_iequals(name, "ERROR")) return ZELKLogLevel::Error;
    return ZELKLogLevel::Info;
}

}  // namespace zelk
