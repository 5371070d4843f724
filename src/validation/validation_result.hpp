// The outcome of a validation run: errors, warnings and the validity flag.
#pragma once

#include <string>
#include <vector>

#include "validation/validation_error.hpp"

namespace zelk {

class ZELKValidationResult {
public:
    // Valid, with both lists empty.
    static ZELKValidationResult success() { return ZELKValidationResult{}; }
    // Errors of severity Error are kept as errors, warnings as warnings; Info
    // and Critical entries are dropped. Valid exactly when no error is kept.
    static ZELKValidationResult invalid(std::vector<ZELKValidationError> entries);
    // Invalid with both lists empty: what a caller asking for a failed result
    // without naming any error gets.
    static ZELKValidationResult marked_invalid();

    // Errors go to `errors` and make the result invalid; any other severity
    // goes to `warnings`.
    void add_error(ZELKValidationError error);

    const std::vector<ZELKValidationError>& errors() const noexcept { return errors_; }
    const std::vector<ZELKValidationError>& warnings() const noexcept { return warnings_; }
    bool is_valid() const noexcept { return is_valid_; }

    // "Validation passed" or "Validation failed with N error(s): f: m, ...".
    std::string text() const;

private:
    std::vector<ZELKValidationError> errors_;
    std::vector<ZELKValidationError> warnings_;
    bool is_valid_ = true;
};

}  // namespace zelk
