/*
 * Applies one field's rule list to a value and gathers the findings into a result, with the
 * nullable and optional flags consulted only when the value is absent.
 */
#include "validation/validation_runner.hpp"

#include <vector>

namespace zelk {

ZELKValidationResult ZELKValidationRunner::validate_value(std::optional<std::string_view> value) const {
    // An empty string is a value and goes to the rules.
    if (!value) {
        if (nullable_ || optional_) return ZELKValidationResult::success();
        return ZELKValidationResult::invalid({ZELKValidationError::make(field_name_, "Value is required", "REQUIRED")});
    }
    std::vector<ZELKValidationError> found;
    for (const auto& rule : rules_) {
        if (auto e = rule->validate(*value)) {
            e->field = field_name_;
            found.push_back(std::move(*e));
        }
    }
    if (found.empty()) return ZELKValidationResult::success();
    return ZELKValidationResult::invalid(std::move(found));
}

}  // namespace zelk
