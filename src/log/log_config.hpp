// The logger's settings: a plain value copied into each logger built from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "log/log_level.hpp"

namespace zelk {

class ZELKConfig;

struct ZELKLogConfig {
    ZELKLogLevel level;
    bool console_enabled;
    bool file_enabled;
    // Probability of keeping a record whose target has no rule of its own;
    // stored as given (1 or more keeps all, 0 or less and NaN keep none).
    float sampling_default;
    std::string file_name;
    bool json_format;
    // Only "size" (any ASCII case) rotates.
    std::string rotate_when;
    std::uint64_t max_bytes;
    bool color_blocks;

    static constexpr std::uint64_t kDefaultMaxBytes = 10ull * 1024 * 1024;

    // The built-in default: the C and Java faces and the application's
    // starting point. Note its file name differs from `create`'s.
    static ZELKLogConfig default_config();

    // The Python defaults set; `level` is a level name (Unicode upper-cased,
    // unknown names give Info); sampling 1.0, rotation "size".
    static ZELKLogConfig create(std::string_view level, bool console_enabled, bool file_enabled,
                                std::string file_name, bool json_format, std::uint64_t max_bytes,
                                bool color_blocks);

    // The built-in default overlaid with the "log." keys of `config`; a value
    // that does not parse leaves its field at the default. Never fails.
    static ZELKLogConfig from_config(const ZELKConfig& config);
};

}  // namespace zelk
