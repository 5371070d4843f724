// Rules decided by a fixed expression (and, for IP addresses, the octet range).
#include "validation/fixed_patterns.hpp"
#include "validation/rules.hpp"

#include <algorithm>

namespace zelk {

namespace {

std::optional<ZELKValidationError> check(bool ok, const char* message, const char* code) {
    if (ok) return std::nullopt;
    return rule_error(message, code);
}

// True for an empty view, which is why the octet loop tests for emptiness separately.
bool all_ascii_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Hex digits of either case in groups of 8-4-4-4-12. The version digit is not examined, and
// surrounding braces fail.
std::optional<ZELKValidationError> UuidRule::validate(std::string_view v) const {
    return check(fixed_pattern::uuid(v), "Invalid UUID format", "UUID");
}
std::string_view UuidRule::name() const noexcept { return "Uuid"; }

std::optional<ZELKValidationError> EmailRule::validate(std::string_view v) const {
    return check(fixed_pattern::email(v), "Invalid email format", "EMAIL");
}
std::string_view EmailRule::name() const noexcept { return "Email"; }

// The expression can match nothing at all, so an empty value passes. "-" and "_" are outside its
// alphabet.
std::optional<ZELKValidationError> Base64Rule::validate(std::string_view v) const {
    return check(fixed_pattern::base64(v), "Invalid Base64 format", "BASE64");
}
std::string_view Base64Rule::name() const noexcept { return "Base64"; }

// "-12.5" passes; "+1", ".5", "1." and "1e3" fail, because a sign can only be a minus and digits
// must stand on both sides of the point.
std::optional<ZELKValidationError> NumericRule::validate(std::string_view v) const {
    return check(fixed_pattern::numeric(v), "Value must be a valid number", "NUMERIC");
}
std::string_view NumericRule::name() const noexcept { return "Numeric"; }

// At least one character is needed, so an empty value fails, as does an accented letter.
std::optional<ZELKValidationError> AlphanumericRule::validate(std::string_view v) const {
    return check(fixed_pattern::alphanumeric(v), "Value must contain only alphanumeric characters", "ALPHANUMERIC");
}
std::string_view AlphanumericRule::name() const noexcept { return "Alphanumeric"; }

std::optional<ZELKValidationError> IpAddressRule::validate(std::string_view v) const {
    if (!fixed_pattern::ip_address(v)) return rule_error("Invalid IP address format", "IP_ADDRESS");
    // The expression admits any Unicode digit; only parts written in ASCII
    // digits can be read as octets, the others are left alone.
    std::size_t start = 0;
    while (start <= v.size()) {
        std::size_t dot = v.find('.', start);
        std::string_view part = v.substr(start, dot == std::string_view::npos ? v.size() - start : dot - start);
        if (!part.empty() && all_ascii_digits(part)) {
            unsigned n = 0;
            // The expression allows at most three digits a part, so n stays at or below 999 and
            // cannot overflow. Leading zeros are read as decimal: "010" is 10.
            for (char c : part) n = n * 10 + static_cast<unsigned>(c - '0');
            if (n >= 256) return rule_error("IP address octet out of range", "IP_ADDRESS_RANGE");
        }
        // The last part has no dot after it, so the loop ends here.
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return std::nullopt;
}
std::string_view IpAddressRule::name() const noexcept { return "IpAddress"; }

}  // namespace zelk
