// The fourteen validation rules. Each has a fixed name, message and code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "validation/validation_rule.hpp"

namespace zelk {

// Declares a rule without parameters. Both overrides are only declared, so each type named below
// needs its validate and name defined in a source file. The semicolon after the class comes from
// the place of use.
#define ZELK_PLAIN_RULE(Type)                                                              \
    class Type final : public ZELKValidationRule {                                         \
    public:                                                                                \
        std::optional<ZELKValidationError> validate(std::string_view value) const override; \
        std::string_view name() const noexcept override;                                   \
    }

ZELK_PLAIN_RULE(UrlRule);
ZELK_PLAIN_RULE(UuidRule);
ZELK_PLAIN_RULE(EmailRule);
ZELK_PLAIN_RULE(Base64Rule);
ZELK_PLAIN_RULE(NumericRule);
// A value made only of whitespace counts as empty, since the test runs on the trimmed text.
ZELK_PLAIN_RULE(NotEmptyRule);
ZELK_PLAIN_RULE(IpAddressRule);
ZELK_PLAIN_RULE(AlphanumericRule);

#undef ZELK_PLAIN_RULE

// Both bounds are inclusive: with 1 and 10, "10" passes, "11" fails and "abc" passes because it is
// no integer. The constructor does not compare the bounds; a min above max rejects each integer.
class RangeRule final : public ZELKValidationRule {
public:
    RangeRule(std::int64_t min, std::int64_t max) : min_(min), max_(max) {}
    std::optional<ZELKValidationError> validate(std::string_view value) const override;
    std::string_view name() const noexcept override { return "Range"; }

private:
    std::int64_t min_, max_;
};

// The bound itself is allowed. Text that is not an integer passes, so a caller who needs a number
// must combine this with a rule on the format.
class MaxValueRule final : public ZELKValidationRule {
public:
    explicit MaxValueRule(std::int64_t max) : max_(max) {}
    std::optional<ZELKValidationError> validate(std::string_view value) const override;
    std::string_view name() const noexcept override { return "MaxValue"; }

private:
    std::int64_t max_;
};

// The mirror of MaxValueRule: the bound itself is allowed, and text that is not an integer passes.
class MinValueRule final : public ZELKValidationRule {
public:
    explicit MinValueRule(std::int64_t min) : min_(min) {}
    std::optional<ZELKValidationError> validate(std::string_view value) const override;
    std::string_view name() const noexcept override { return "MinValue"; }

private:
    std::int64_t min_;
};

// Owns its copy of the substring, so the caller's string need not outlive the rule. The search
// compares bytes and so is case-sensitive.
class ContainsRule final : public ZELKValidationRule {
public:
    explicit ContainsRule(std::string substring) : substring_(std::move(substring)) {}
    std::optional<ZELKValidationError> validate(std::string_view value) const override;
    std::string_view name() const noexcept override { return "Contains"; }

private:
    std::string substring_;
};

// The limit is inclusive and is compared with text::code_points, not with the byte size of the
// value.
class MaxLengthRule final : public ZELKValidationRule {
public:
    explicit MaxLengthRule(std::size_t max) : max_(max) {}
    std::optional<ZELKValidationError> validate(std::string_view value) const override;
    std::string_view name() const noexcept override { return "MaxLength"; }

private:
    std::size_t max_;
};

// The limit is inclusive and uses the same count as MaxLengthRule; a min of 0 accepts any value.
class MinLengthRule final : public ZELKValidationRule {
public:
    explicit MinLengthRule(std::size_t min) : min_(min) {}
    std::optional<ZELKValidationError> validate(std::string_view value) const override;
    std::string_view name() const noexcept override { return "MinLength"; }

private:
    std::size_t min_;
};

}  // namespace zelk
