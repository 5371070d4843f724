// Token validation on outside text: the input as a whole token, and as the
// payload of a token signed with the right key, so the claims readers (the
// direct one for the library's own layout and the general one) see it too.
// Every outcome is claims or a "JWT decoding failed: " error; nothing may
// crash, hang or leak.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/jwt_manager.hpp"
#include "fuzz_check.hpp"

namespace {

std::string b64url(std::string_view s) {
    std::string out((s.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

void check_outcome(const zelk::Result<zelk::ZELKJWTClaims>& r) {
    if (!r) FUZZ_CHECK(r.error().display().starts_with("JWT decoding failed: "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto manager = zelk::ZELKJWTManager::create("fuzz-key", 3600);
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_outcome(manager.validate_token(text));

    std::string message = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9." + b64url(text);
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), "fuzz-key", 8, reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
         &len);
    std::string token = message + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), len));
    auto claims = manager.validate_token(token);
    check_outcome(claims);
    if (claims) {
        // What was read back writes out as a token that reads the same.
        auto again = manager.generate_token(claims->sub, claims->roles, claims->permissions);
        FUZZ_CHECK(again.has_value());
        auto back = manager.validate_token(*again);
        FUZZ_CHECK(back.has_value() && back->sub == claims->sub && back->roles == claims->roles &&
                   back->permissions == claims->permissions);
    }
    return 0;
}
