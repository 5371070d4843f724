// The ready-made field checks: fixed field names and rule lists.
#pragma once

#include <cstddef>
#include <string_view>

#include "validation/validation_result.hpp"

namespace zelk {

// Stateless entry points that each check one value and return a fresh result. The first five
// report under a fixed field name, while the last two take the name from the caller, and the
// length check also takes both bounds.
struct ZELKValidationModule {
    static ZELKValidationResult validate_email(std::string_view value);
    static ZELKValidationResult validate_username(std::string_view value);
    static ZELKValidationResult validate_password(std::string_view value);
    static ZELKValidationResult validate_url(std::string_view value);
    static ZELKValidationResult validate_ip(std::string_view value);
    static ZELKValidationResult validate_not_empty(std::string_view field_name, std::string_view value);
    static ZELKValidationResult validate_length(std::string_view field_name, std::string_view value,
                                                std::size_t min, std::size_t max);
};

}  // namespace zelk
