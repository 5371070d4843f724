/*
 * Four text styles for doubles, three of them built on one digit generator. NaN and the infinities
 * leave first, then zero; what remains goes through shortest(), which splits the magnitude into
 * digits and a decimal exponent, and plain() or exponent() lays these out. The fixed style parts
 * from that path after the special values and has std::to_chars round directly.
 */
#include "core/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zelk {

namespace {

// The shortest round-trip digits of |v| (v finite, non-zero) and the decimal
// exponent of the first digit: |v| = d1.d2d3... x 10^exp.
struct Shortest {
    std::string digits;
    int exp;
};

Shortest shortest(double v) {
    char buf[64];
    // With no precision given, to_chars writes the fewest digits that read back exactly. 1500
    // becomes "1.5e+03", so digits ends as "15" and exp as 3.
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));  // "d.ddde+XX"
    auto e = s.find('e');
    Shortest out;
    for (char c : s.substr(0, e))
        if (c != '.') out.digits += c;
    out.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    return out;
}

// Plain notation of digits x 10^exp; `min_fraction` forces ".0" on integers.
std::string plain(const Shortest& d, bool negative, bool min_fraction) {
    std::string out;
    if (negative) out += '-';
    const int n = static_cast<int>(d.digits.size());
    // 0.025 has digits "25" and exp -2, so one zero goes between the point and the digits.
    if (d.exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exp - 1), '0');
        out += d.digits;
        return out;
    }
    // No digit lies right of the point: "15" with exp 3 gets two zeros, giving "1500" or "1500.0".
    // Past this branch the point falls inside the digits, so "125" with exp 1 gives "12.5".
    if (n <= d.exp + 1) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.exp + 1 - n), '0');
        if (min_fraction) out += ".0";
        return out;
    }
    out.append(d.digits, 0, static_cast<std::size_t>(d.exp + 1));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.exp + 1));
    return out;
}

std::string exponent(const Shortest& d, bool negative, bool plus_sign) {
    std::string out;
    if (negative) out += '-';
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += 'e';
    if (d.exp < 0) {
        out += '-';
    } else if (plus_sign) {
        out += '+';
    }
    out += std::to_string(std::abs(d.exp));
    return out;
}

bool special(double v, std::string& out) {
    if (std::isnan(v)) {
        out = "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out = v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

}  // namespace

std::string json_double_text(double v) {
    std::string out;
    if (special(v, out)) return out;
    // Negative zero needs signbit: v < 0 is false for it, so the sign would be lost below.
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    Shortest d = shortest(v);
    if (d.exp >= -5 && d.exp <= 15) return plain(d, v < 0, true);
    return exponent(d, v < 0, true);
}

std::string plain_double_text(double v) {
    std::string out;
    if (special(v, out)) return out;
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    return plain(shortest(v), v < 0, false);
}

std::string debug_double_text(double v) {
    std::string out;
    if (special(v, out)) return out;
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    double a = std::fabs(v);
    Shortest d = shortest(v);
    // 0.00001 takes the exponent here but stays plain in the JSON form, whose lower bound is one
    // decade further down.
    if (a < 1e-4 || a >= 1e16) return exponent(d, v < 0, false);
    return plain(d, v < 0, true);
}

std::string fixed_double_text(double v, int digits) {
    std::string out;
    if (special(v, out)) return out;
    // 309 integer digits at most for a finite double, then the point and fraction.
    out.resize(330 + static_cast<std::size_t>(digits < 0 ? 0 : digits));
    auto r = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, digits < 0 ? 0 : digits);
    out.resize(static_cast<std::size_t>(r.ptr - out.data()));
    return out;
}

}  // namespace zelk
