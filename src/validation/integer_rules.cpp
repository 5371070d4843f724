// Rules on the value read as a signed 64-bit decimal integer. A value that is
// not such an integer passes them: they only bound numbers.
#include "validation/rules.hpp"

#include <fmt/format.h>

#include "core/number_parse.hpp"

namespace zelk {

std::optional<ZELKValidationError> RangeRule::validate(std::string_view v) const {
    auto n = parse_i64(v);
    if (!n || (*n >= min_ && *n <= max_)) return std::nullopt;
    return rule_error(fmt::format("Value must be between {} and {}", min_, max_), "RANGE");
}

std::optional<ZELKValidationError> MaxValueRule::validate(std::string_view v) const {
    auto n = parse_i64(v);
    if (!n || *n <= max_) return std::nullopt;
    return rule_error(fmt::format("Value must be at most {}", max_), "MAX_VALUE");
}

std::optional<ZELKValidationError> MinValueRule::validate(std::string_view v) const {
    auto n = parse_i64(v);
    if (!n || *n >= min_) return std::nullopt;
    return rule_error(fmt::format("Value must be at least {}", min_), "MIN_VALUE");
}

}  // namespace zelk
