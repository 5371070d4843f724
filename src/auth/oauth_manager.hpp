// The OAuth 2.0 authorization-code client: a registry of providers, the
// authorization URL, and the four exchanges with a provider's endpoints
// (code, refresh, user information, revocation).
//
// The registry is one map behind one readers-writer lock. An exchange holds
// the lock for reading across its whole request, so registering, enabling
// or disabling a provider waits for the exchanges in flight; the HTTP
// time-outs bound that wait. Nothing the manager sends or receives is
// stored, cached or logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oauth_records.hpp"
#include "core/error.hpp"

namespace zelk {

class ZELKCache;

// Limits of the exchanges' HTTP requests. The defaults are what every
// manager uses; tests shorten them.
struct OAuthHttpSettings {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds timeout{30'000};
    std::size_t max_body_bytes = std::size_t{1} << 20;
};

class ZELKOAuthManager {
public:
    // The redirect URI an authorization URL carries for a provider without one.
    static constexpr std::string_view kDefaultRedirectUri = "http://localhost:8080/auth/callback";

    // Keeps `cache` for the manager's lifetime; no operation uses it. Copies
    // of a manager share one registry.
    explicit ZELKOAuthManager(std::shared_ptr<ZELKCache> cache, OAuthHttpSettings settings = {});

    // Files the provider under its id, replacing any provider of that id whole.
    void register_provider(ZELKOAuthProvider provider);
    // A copy of the provider under exactly this id, enabled or not.
    std::optional<ZELKOAuthProvider> get_provider(std::string_view provider_id) const;
    // Copies of every provider, in the map's order.
    std::vector<ZELKOAuthProvider> list_providers() const;
    // False for an unknown id.
    bool enable_provider(std::string_view provider_id);
    bool disable_provider(std::string_view provider_id);

    // The authorization-code request URL for an enabled provider; none for an
    // unknown or disabled one.
    std::optional<std::string> get_auth_url(std::string_view provider_id, std::string_view state) const;

    // The exchanges. None (false) for an unknown or disabled provider, with
    // nothing sent, and for an answer outside 200-299; ExternalError when no
    // answer comes or a 2xx answer cannot be read.
    Result<std::optional<ZELKOAuthToken>> exchange_code_for_token(std::string_view provider_id, std::string_view code,
                                                                  std::string_view redirect_uri) const;
    Result<std::optional<ZELKOAuthToken>> refresh_token(std::string_view provider_id,
                                                        std::string_view refresh_token) const;
    Result<std::optional<ZELKOAuthUserInfo>> get_user_info(std::string_view provider_id,
                                                           std::string_view access_token) const;
    Result<bool> revoke_token(std::string_view provider_id, std::string_view access_token) const;

    const std::shared_ptr<ZELKCache>& cache() const noexcept;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zelk
