/*
 * Makes logging configurations in three ways: fixed defaults, explicit arguments, or a ZELKConfig
 * read key by key. The last starts from the defaults and replaces a field only when its key holds
 * a usable value, so an incomplete configuration still gives a complete result. Numbers are
 * trimmed and strictly parsed first.
 */
#include "log/log_config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "config/config.hpp"
#include "core/number_parse.hpp"
#include "core/text.hpp"

namespace zelk {

namespace {

// A 32-bit float read directly from the text (not through a double, which
// could round twice). The syntax check is the shared strict parser's.
std::optional<float> parse_f32(std::string_view s) {
    auto wide = parse_f64(s);
    if (!wide) return std::nullopt;
    std::string_view digits = s;
    // std::from_chars accepts no leading plus sign, so "+0.5" must be passed as "0.5".
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    float v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && end == digits.data() + digits.size()) return v;
    // Reached when the direct read fails on text the strict parser accepted, such as a value
    // outside the float range: 1e-60 is too small for a float and becomes 0.
    return static_cast<float>(*wide);
}

}  // namespace

ZELKLogConfig ZELKLogConfig::default_config() {
    // Designated initialisers must follow the declaration order of the fields, so a new field goes
    // in at its declared place.
    return ZELKLogConfig{
        .level = ZELKLogLevel::Info,
        .console_enabled = true,
        .file_enabled = true,
        .sampling_default = 1.0f,
        .file_name = "zel.log",
        .json_format = false,
        .rotate_when = "size",
        .max_bytes = kDefaultMaxBytes,
        .color_blocks = true,
    };
}

ZELKLogConfig ZELKLogConfig::create(std::string_view level, bool console_enabled, bool file_enabled,
                                    std::string file_name, bool json_format, std::uint64_t max_bytes,
                                    bool color_blocks) {
    // Arguments are stored without range checks: a max_bytes of 0 is kept here, while from_config
    // treats 0 as not set.
    return ZELKLogConfig{
        .level = parse_level_name(level),
        .console_enabled = console_enabled,
        .file_enabled = file_enabled,
        .sampling_default = 1.0f,
        .file_name = std::move(file_name),
        .json_format = json_format,
        .rotate_when = "size",
        .max_bytes = max_bytes,
        .color_blocks = color_blocks,
    };
}

ZELKLogConfig ZELKLogConfig::from_config(const ZELKConfig& config) {
    ZELKLogConfig c = default_config();
    if (auto v = config.get_str("log.level")) c.level = parse_level_name_ascii(*v);
    if (auto v = config.get_str("log.sampling_default")) {
        // Limits the rate to 0 through 1, so 1.7 becomes 1 and -0.2 becomes 0. NaN bypasses the
        // clamp and is stored as it is; unparsable text keeps the default 1.
        if (auto f = parse_f32(text::trim(*v))) c.sampling_default = std::isnan(*f) ? *f : std::clamp(*f, 0.0f, 1.0f);
    }
    if (auto v = config.get_str("log.file_name"); v && !v->empty()) c.file_name = std::string(*v);
    // Can only switch JSON on: "JSON" matches in any case, and other text leaves the default
    // false.
    if (auto v = config.get_str("log.file_format"); v && text::ascii_iequals(*v, "json")) c.json_format = true;
    if (auto v = config.get_str("log.rotate_when"); v && !v->empty()) c.rotate_when = std::string(*v);
    if (auto v = config.get_str("log.max_bytes")) {
        if (auto n = parse_u64(text::trim(*v)); n && *n != 0) c.max_bytes = *n;
    }
    // The test is on whether a value exists, not on the value, so an explicit false overrides the
    // default true.
    if (auto b = config.get_bool("log.console_enabled")) c.console_enabled = *b;
    if (auto b = config.get_bool("log.file_enabled")) c.file_enabled = *b;
    if (auto b = config.get_bool("log.color_blocks")) c.color_blocks = *b;
    return c;
}

}  // namespace zelk
