// The text forms of a double used by stored formats and exports. Each writes
// the shortest digit string that reads back as the same double.
#pragma once

#include <string>

namespace zelk {

// JSON text: plain notation with at least one digit after the point when the
// decimal exponent e of the first digit is in -5..15 ("1.0", "0.25",
// "0.00001"), otherwise "1e+16", "2.5e-7", "1e-6". Non-finite values (which
// JSON cannot hold) come out as "NaN", "inf", "-inf".
std::string json_double_text(double v);

// Plain text, never an exponent, no point when integral: "1", "0.5",
// "100000000000000000000", "0.0000001"; "inf", "-inf", "NaN", "-0".
std::string plain_double_text(double v);

// Debug text: "0.1", "1.0", "-0.0"; exponent form when the value is not 0 and
// its magnitude is below 1e-4 or at least 1e16 ("1e-5", "1.5e16");
// "NaN", "inf", "-inf".
std::string debug_double_text(double v);

// Fixed notation with exactly `digits` digits after the point, rounded
// ("0.76" for 0.756 at 2 digits, "0.00" for 0); "NaN", "inf", "-inf".
std::string fixed_double_text(double v, int digits);

}  // namespace zelk
