// Rules on the characters of the value: presence, length and a substring.
#include "validation/rules.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace zelk {

// Trimming comes first, so a value of spaces alone fails although its size is not zero.
std::optional<ZELKValidationError> NotEmptyRule::validate(std::string_view v) const {
    if (!text::trim(v).empty()) return std::nullopt;
    return rule_error("Value cannot be empty", "NOT_EMPTY");
}
std::string_view NotEmptyRule::name() const noexcept { return "NotEmpty"; }

// With a max of 3, "abc" passes and "abcd" fails. The count is in code points, so a character of
// several bytes does not use up several places.
std::optional<ZELKValidationError> MaxLengthRule::validate(std::string_view v) const {
    if (text::code_points(v) <= max_) return std::nullopt;
    return rule_error(fmt::format("Value must be at most {} characters", max_), "MAX_LENGTH");
}

// With a min of 3, "abc" passes and "ab" fails; spaces count, as nothing is trimmed here.
std::optional<ZELKValidationError> MinLengthRule::validate(std::string_view v) const {
    if (text::code_points(v) >= min_) return std::nullopt;
    return rule_error(fmt::format("Value must be at least {} characters", min_), "MIN_LENGTH");
}

// An empty substring is found at position 0 of any value, so such a rule passes them all.
std::optional<ZELKValidationError> ContainsRule::validate(std::string_view v) const {
    if (v.find(substring_) != std::string_view::npos) return std::nullopt;
    return rule_error("Value must contain '" + substring_ + "'", "CONTAINS");
}

}  // namespace zelk
