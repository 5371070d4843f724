// One finding of a validation run.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "validation/validation_severity.hpp"

namespace zelk {

struct ZELKValidationError {
    std::string field;
    std::string message;
    std::string code;
    std::optional<nlohmann::json> value;
    ZELKValidationSeverity severity = ZELKValidationSeverity::Error;

    // An error of severity Error without a value.
    static ZELKValidationError make(std::string field, std::string message, std::string code) {
        return ZELKValidationError{std::move(field), std::move(message), std::move(code), std::nullopt,
                                   ZELKValidationSeverity::Error};
    }
};

}  // namespace zelk
