// The rule interface and the shared rule list.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "validation/validation_error.hpp"

namespace zelk {

class ZELKValidationRule {
public:
    virtual ~ZELKValidationRule() = default;
    // Nothing when the value passes; otherwise one error whose field is the
    // placeholder "value" (the runner puts the field name in).
    virtual std::optional<ZELKValidationError> validate(std::string_view value) const = 0;
    virtual std::string_view name() const noexcept = 0;
};

// Rules are immutable, so lists share them instead of copying.
using ZELKRuleHandle = std::shared_ptr<const ZELKValidationRule>;
using ZELKRuleList = std::vector<ZELKRuleHandle>;

// The field placeholder every rule writes.
inline constexpr std::string_view kRuleFieldPlaceholder = "value";

inline ZELKValidationError rule_error(std::string message, std::string code) {
    return ZELKValidationError::make(std::string(kRuleFieldPlaceholder), std::move(message), std::move(code));
}

}  // namespace zelk
