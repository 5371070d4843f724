// Runs one field's rules over a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "validation/validation_result.hpp"
#include "validation/validation_rule.hpp"

namespace zelk {

class ZELKValidationRunner {
public:
    explicit ZELKValidationRunner(std::string field_name, ZELKRuleList rules = {}, bool nullable = false,
                                  bool optional = false)
        : field_name_(std::move(field_name)), rules_(std::move(rules)), nullable_(nullable), optional_(optional) {}

    // No value: valid when the field is nullable or optional, else one
    // "REQUIRED" error. A value: every rule runs, in order, never stopping
    // early; the errors carry the field name.
    ZELKValidationResult validate_value(std::optional<std::string_view> value) const;

    const std::string& field_name() const noexcept { return field_name_; }
    const ZELKRuleList& rules() const noexcept { return rules_; }
    bool nullable() const noexcept { return nullable_; }
    bool optional() const noexcept { return optional_; }

private:
    std::string field_name_;
    ZELKRuleList rules_;
    bool nullable_;
    bool optional_;
};

}  // namespace zelk
