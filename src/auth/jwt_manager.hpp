// ZELKJWTManager: issues and checks HS256 JSON Web Tokens (compact JWS)
// under one secret. Immutable after creation and without per-token state:
// it neither remembers what it issued nor consults the revocation list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zelk {

struct ZELKJWTClaims {
    std::string sub;
    std::uint64_t exp = 0;
    std::uint64_t iat = 0;
    std::vector<std::string> roles;
    std::vector<std::string> permissions;
};

// A data record; nothing reads it.
struct ZELKJWTValidationOptions {
    bool validate_exp = false;
    bool validate_iat = false;
    std::vector<std::string> required_roles;
    std::vector<std::string> required_permissions;
};

class ZELKJWTManager {
public:
    // Seconds a token stays valid past its "exp" (and before its "nbf").
    static constexpr std::uint64_t kLeewaySecs = 60;

    // Any secret, the empty one included; the HMAC key is made once here.
    static ZELKJWTManager create(std::string secret, std::uint64_t expiry_secs);

    // A token for `subject` issued now, expiring `expiry_secs` later (at
    // 2^64 - 1 at most). Fails with Other "System time error: ..." while the
    // clock reads before the epoch, "JWT encoding failed: ..." for text that
    // is not UTF-8.
    Result<std::string> generate_token(std::string_view subject, const std::vector<std::string>& roles,
                                       const std::vector<std::string>& permissions) const;

    // The claims of a token this secret signed, still within its time.
    // Every failure is Other "JWT decoding failed: <reason>"; the first
    // failing check decides: InvalidToken (not three parts, or a header part
    // over 8 KiB or of more than 64 members), the header's "Base64 error: ..."
    // or "JSON error: ...", InvalidAlgorithm, InvalidSignature, the claims'
    // "Base64 error: ..." or "JSON error: ...", ExpiredSignature,
    // ImmatureSignature, InvalidAudience.
    Result<ZELKJWTClaims> validate_token(std::string_view token) const;

    std::uint64_t get_token_expiry() const noexcept;
    const std::string& secret() const noexcept;

private:
    struct Keys;
    explicit ZELKJWTManager(std::shared_ptr<const Keys> keys) : keys_(std::move(keys)) {}
    std::shared_ptr<const Keys> keys_;
};

}  // namespace zelk
