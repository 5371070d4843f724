/*
 * Sorts findings by severity into errors and warnings and renders the outcome as text. Validity is
 * a stored flag rather than a test of the error list, so a result can be invalid with no errors.
 * Code that adds an error must therefore clear the flag too.
 */
#include "validation/validation_result.hpp"

#include <utility>

namespace zelk {

ZELKValidationResult ZELKValidationResult::invalid(std::vector<ZELKValidationError> entries) {
    ZELKValidationResult r;
    for (auto& e : entries) {
        if (e.severity == ZELKValidationSeverity::Error) {
            r.errors_.push_back(std::move(e));
        } else if (e.severity == ZELKValidationSeverity::Warning) {
            r.warnings_.push_back(std::move(e));
        }
    }
    // One Warning and one Info give a valid result holding one warning.
    r.is_valid_ = r.errors_.empty();
    return r;
}

ZELKValidationResult ZELKValidationResult::marked_invalid() {
    ZELKValidationResult r;
    r.is_valid_ = false;
    return r;
}

void ZELKValidationResult::add_error(ZELKValidationError error) {
    if (error.severity == ZELKValidationSeverity::Error) {
        errors_.push_back(std::move(error));
        is_valid_ = false;
    } else {
        warnings_.push_back(std::move(error));
    }
}

std::string ZELKValidationResult::text() const {
    if (is_valid_) return "Validation passed";
    // A result from marked_invalid reads "Validation failed with 0 error(s): ".
    std::string out = "Validation failed with " + std::to_string(errors_.size()) + " error(s): ";
    bool first = true;
    for (const auto& e : errors_) {
        if (!first) out += ", ";
        first = false;
        out += e.field;
        out += ": ";
        out += e.message;
    }
    return out;
}

}  // namespace zelk
