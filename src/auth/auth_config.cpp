/*
 * Fills in the default settings' signing secret from the environment, or else with a random one
 * that differs from call to call, so tokens signed under one fallback fail under the next.
 */
#include "auth/auth_config.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "core/uuid.hpp"

namespace zelk {

std::string load_jwt_secret_from_env() {
    if (const char* v = std::getenv("ZELK_JWT_SECRET")) {
        std::string_view value(v);
        if (!value.empty() && text::is_utf8(value)) return std::string(value);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string bytes = random_bytes(64);
    std::string out;
    out.reserve(128);
    for (unsigned char b : bytes) {
        // High nibble first: byte 0x3f becomes "3f".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

ZELKAuthConfig ZELKAuthConfig::default_config() {
    ZELKAuthConfig c;
    c.jwt_secret = load_jwt_secret_from_env();
    return c;
}

}  // namespace zelk
