#include "validation/fixed_patterns.hpp"

#include <re2/re2.h>

namespace zelk::fixed_pattern {

namespace {

// Function-local statics give each expression its own one-time
// initialisation; concurrent first users wait for the one that builds it.
#define ZELK_FIXED_PATTERN(fn, expr)                                             \
    bool fn(std::string_view s) {                                                \
        static const RE2 re(expr, RE2::Quiet);                                   \
        return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);         \
    }

}  // namespace

ZELK_FIXED_PATTERN(ip_address, R"((?:\p{Nd}{1,3}\.){3}\p{Nd}{1,3})")
ZELK_FIXED_PATTERN(uuid, R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})")
ZELK_FIXED_PATTERN(alphanumeric, R"([a-zA-Z0-9]+)")
ZELK_FIXED_PATTERN(base64, R"([A-Za-z0-9+/]*={0,2})")
ZELK_FIXED_PATTERN(email, R"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})")
ZELK_FIXED_PATTERN(numeric, R"(-?\p{Nd}+(?:\.\p{Nd}+)?)")

#undef ZELK_FIXED_PATTERN

}  // namespace zelk::fixed_pattern
