/*
 * Parsers that accept a text only as a whole and return nothing on failure instead of throwing.
 * The numeric ones check the sign and digits themselves, because std::from_chars differs from the
 * wanted grammar, then leave the conversion to it and require that it used every character. Only
 * floats outside the double range take a second route, through strtod.
 */
#include "core/number_parse.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

#include "core/text.hpp"

namespace zelk {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Strictly C-locale strtod, for the out-of-range cases from_chars refuses.
double c_strtod(const std::string& s) {
    // Created on the first call and kept, so the host's locale cannot change which decimal point
    // is read.
    static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    return strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> parse_f64(std::string_view s) noexcept {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        // The sign is taken off here, since from_chars refuses "+", and put back on the result. A
        // second sign then fails the digit count.
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (text::ascii_iequals(s, "inf") || text::ascii_iequals(s, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (text::ascii_iequals(s, "nan")) {
        double nan = std::numeric_limits<double>::quiet_NaN();
        return negative ? -nan : nan;
    }
    // digits [. digits] [e [sign] digits], with a digit before or after the point
    std::size_t i = 0, mantissa_digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++mantissa_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && digit(s[i])) ++i, ++mantissa_digits;
    }
    // Rejects the empty text, a lone "." and "e5", while "5." and ".5" pass.
    if (mantissa_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && digit(s[i])) ++i, ++exp_digits;
        // from_chars would read "1e" as 1 and stop before the "e".
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // This error does not tell too large from too small, and v is left unset. strtod settles it:
    // "1e400" gives infinity, and the sign is applied afterwards.
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow gives infinity, underflow rounds towards zero.
        v = c_strtod(std::string(s));
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || !digit(s[0])) return std::nullopt;
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // Overflow shows in ec, trailing characters in ptr: "12a" stops at the "a".
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) noexcept {
    // A separate view for the check, so "-" stays in s for from_chars; the lowest value has no
    // positive counterpart to negate. The digit test refuses "+-5", which would otherwise lose its
    // "+" and read as -5.
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    if (body.empty() || !digit(body[0])) return std::nullopt;
    // from_chars takes "-" but not "+".
    if (s[0] == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<bool> parse_bool_word(std::string_view s) noexcept {
    // Whole words only: "ON" is true, but "on " with a space and "2" give nothing.
    for (std::string_view w : {"1", "on", "yes", "true"})
        if (text::ascii_iequals(s, w)) return true;
    for (std::string_view w : {"0", "no", "off", "false"})
        if (text::ascii_iequals(s, w)) return false;
    return std::nullopt;
}

}  // namespace zelk
