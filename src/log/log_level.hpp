// Severity of a record and threshold of a logger.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelk {

enum class ZELKLogLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_text(ZELKLogLevel level) noexcept;

// The level text padded on the right to five characters ("INFO ").
std::string_view padded_level_text(ZELKLogLevel level) noexcept;

// A level name after full Unicode upper-casing, nothing trimmed: "DEBUG",
// "INFO", "WARN" or "WARNING", "ERROR"; anything else is Info.
ZELKLogLevel parse_level_name(std::string_view name);

// The same table with ASCII-only case folding (configuration values).
ZELKLogLevel parse_level_name_ascii(std::string_view name) noexcept;

}  // namespace zelk
