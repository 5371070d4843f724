/*
 * Turns the yes-or-no answer of the WHATWG URL check into a rule result with code "URL".
 */
#include "validation/rules.hpp"
#include "validation/url_validity.hpp"

namespace zelk {

std::optional<ZELKValidationError> UrlRule::validate(std::string_view v) const {
    if (url::is_valid_absolute_url(v)) return std::nullopt;
    return rule_error("Invalid URL format", "URL");
}
std::string_view UrlRule::name() const noexcept { return "Url"; }

}  // namespace zelk
