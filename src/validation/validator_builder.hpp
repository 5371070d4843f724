// Describes a field: its name, rules in the order added, and two flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "validation/validation_runner.hpp"

namespace zelk {

class ZELKValidatorBuilder {
public:
    explicit ZELKValidatorBuilder(std::string field_name) : field_name_(std::move(field_name)) {}

    // Chaining forms.
    ZELKValidatorBuilder& is_email();
    ZELKValidatorBuilder& not_empty();
    ZELKValidatorBuilder& alphanumeric();
    ZELKValidatorBuilder& min_length(std::size_t min);
    ZELKValidatorBuilder& max_length(std::size_t max);

    // In-place forms.
    void add_email();
    void add_url();
    void add_ip();
    void add_uuid();
    void add_base64();
    void add_numeric();
    void add_alphanumeric();
    void add_not_empty();
    void add_min_length(std::size_t min);
    void add_max_length(std::size_t max);
    void add_min_value(std::int64_t min);
    void add_max_value(std::int64_t max);
    // min > max is accepted; such a range refuses every integer.
    void add_range(std::int64_t min, std::int64_t max);
    void add_contains(std::string substring);
    void add_rule(ZELKRuleHandle rule) { rules_.push_back(std::move(rule)); }
    void set_nullable(bool nullable) { nullable_ = nullable; }
    void set_optional(bool optional) { optional_ = optional; }

    // Moves the four fields into a runner; the builder is left empty.
    ZELKValidationRunner build() &&;

    const std::string& field_name() const noexcept { return field_name_; }
    const ZELKRuleList& rules() const noexcept { return rules_; }
    bool nullable() const noexcept { return nullable_; }
    bool optional() const noexcept { return optional_; }

private:
    std::string field_name_;
    ZELKRuleList rules_;
    bool nullable_ = false;
    bool optional_ = false;
};

}  // namespace zelk
