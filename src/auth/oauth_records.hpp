// The OAuth 2.0 client's records: a provider's configuration, a token answer
// and a user's profile. Plain values; nothing here is validated or parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

struct ZELKOAuthProvider {
    std::string id;
    std::string name;
    std::string client_id;
    std::string client_secret;
    std::string auth_url;
    std::string token_url;
    std::string user_info_url;
    std::vector<std::string> scopes;
    bool enabled = false;
    // None: the authorization URL carries the default redirect URI.
    std::optional<std::string> redirect_uri;
};

struct ZELKOAuthToken {
    std::string access_token;
    std::string token_type;
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;
    std::optional<std::int64_t> expires_in;
};

struct ZELKOAuthUserInfo {
    std::string id;
    std::string email;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;
    // The id of the provider that was asked, whatever its answer said.
    std::string provider;
};

}  // namespace zelk
