/*
 * Keeps the registry of providers and carries out the requests made to them. The four exchanges go
 * through Impl::send, which looks the provider up, lets a small callback build the request from
 * its record, applies the limits and performs it. The caller then sorts the outcome into none, an
 * error or a parsed record; the code exchange and the refresh share token_result for that.
 * Building an authorization URL only reads the registry and sends nothing.
 */
#include "auth/oauth_manager.hpp"

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "auth/oauth_answers.hpp"
#include "core/fair_shared_mutex.hpp"
#include "net/curl_request.hpp"
#include "net/url_encoding.hpp"

namespace zelk {

namespace {

// With std::equal_to<> as the map's comparison, is_transparent lets find() take a string_view
// directly, with no temporary std::string for each lookup. Both halves are needed: without either
// one, find() accepts only the key type.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using ProviderMap = std::unordered_map<std::string, ZELKOAuthProvider, TextHash, std::equal_to<>>;

// Both ends count, so 200 and 299 succeed while 199, 302 and 400 do not.
bool is_success(long status) { return status >= 200 && status <= 299; }

constexpr const char* kFormContentType = "Content-Type: application/x-www-form-urlencoded";

}  // namespace

// `mu` guards `providers` alone. The cache pointer and the settings are written in the manager's
// constructor and not changed afterwards, which is why cache() can return its reference without
// locking.
struct ZELKOAuthManager::Impl {
    std::shared_ptr<ZELKCache> cache;
    OAuthHttpSettings settings;
    // Writers queue ahead of later readers, so a stream of exchanges cannot
    // hold a registration back for ever.
    mutable FairSharedMutex mu;
    ProviderMap providers;

    // One request to an enabled provider, under the read lock. None: the id
    // is unknown or the provider disabled, and nothing was sent.
    using Build = std::function<net::CurlRequest(const ZELKOAuthProvider&)>;
    // The result has three layers: an empty optional when nothing was sent, an error when the
    // transfer failed, and otherwise a response of whatever status, which the caller must still
    // judge. `build` runs with the lock held, so the provider reference it gets stays valid; it
    // must not call anything that takes the lock again, such as registering a provider.
    std::optional<Result<net::CurlResponse>> send(std::string_view provider_id, const Build& build) const {
        std::shared_lock lock(mu);
        auto it = providers.find(provider_id);
        if (it == providers.end() || !it->second.enabled) return std::nullopt;
        net::CurlRequest request = build(it->second);
        // Set after `build`, so the configured limits hold for every exchange and replace whatever
        // the callback may have put there.
        request.connect_timeout = settings.connect_timeout;
        request.timeout = settings.timeout;
        request.max_body_bytes = settings.max_body_bytes;
        auto response = net::perform(request);
        if (!response) return Result<net::CurlResponse>(std::unexpected(ZELKError::external(response.error().text)));
        return Result<net::CurlResponse>(std::move(*response));
    }

    // The return value tells whether the id was found, not whether the flag changed: enabling an
    // already enabled provider also gives true.
    bool set_enabled(std::string_view provider_id, bool enabled) {
        std::unique_lock lock(mu);
        auto it = providers.find(provider_id);
        if (it == providers.end()) return false;
        it->second.enabled = enabled;
        return true;
    }
};

namespace {

// Shared by the code exchange, the refresh and the revocation. `body` must already be
// form-encoded, since it is moved into the request as it stands; `read` decides whether the
// answer's body is wanted.
net::CurlRequest form_post(std::string url, std::string body, net::BodyRead read) {
    net::CurlRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back(kFormContentType);
    r.body = std::move(body);
    r.read_body = read;
    return r;
}

// The token answer of a code exchange or a refresh.
Result<std::optional<ZELKOAuthToken>> token_result(std::optional<Result<net::CurlResponse>> sent) {
    // The order of the tests matters: the optional must hold a value before the Result inside is
    // examined, and the Result must hold a response before its status is read.
    if (!sent) return std::nullopt;
    if (!*sent) return std::unexpected(sent->error());
    // An HTTP refusal, such as 400 for an expired code, comes back as none rather than as an
    // error, so callers can tell it from a failed transfer or an unreadable answer.
    if (!is_success((*sent)->status)) return std::nullopt;
    auto token = oauth::token_from_answer((*sent)->body);
    if (!token) return std::unexpected(token.error());
    return std::optional<ZELKOAuthToken>(std::move(*token));
}

}  // namespace

ZELKOAuthManager::ZELKOAuthManager(std::shared_ptr<ZELKCache> cache, OAuthHttpSettings settings)
    : impl_(std::make_shared<Impl>()) {
    impl_->cache = std::move(cache);
    impl_->settings = settings;
}

const std::shared_ptr<ZELKCache>& ZELKOAuthManager::cache() const noexcept { return impl_->cache; }

void ZELKOAuthManager::register_provider(ZELKOAuthProvider provider) {
    std::unique_lock lock(impl_->mu);
    // The id is copied out first because the whole record, its id included, is moved into the map
    // in the same call.
    std::string id = provider.id;
    impl_->providers.insert_or_assign(std::move(id), std::move(provider));
}

std::optional<ZELKOAuthProvider> ZELKOAuthManager::get_provider(std::string_view provider_id) const {
    std::shared_lock lock(impl_->mu);
    auto it = impl_->providers.find(provider_id);
    if (it == impl_->providers.end()) return std::nullopt;
    // The copy is made before the lock is released, so the caller gets no reference into the map
    // that a later registration could overwrite.
    return it->second;
}

std::vector<ZELKOAuthProvider> ZELKOAuthManager::list_providers() const {
    std::shared_lock lock(impl_->mu);
    std::vector<ZELKOAuthProvider> out;
    out.reserve(impl_->providers.size());
    for (const auto& [id, p] : impl_->providers) out.push_back(p);
    return out;
}

bool ZELKOAuthManager::enable_provider(std::string_view provider_id) { return impl_->set_enabled(provider_id, true); }
bool ZELKOAuthManager::disable_provider(std::string_view provider_id) {
    return impl_->set_enabled(provider_id, false);
}

std::optional<std::string> ZELKOAuthManager::get_auth_url(std::string_view provider_id, std::string_view state) const {
    std::shared_lock lock(impl_->mu);
    auto it = impl_->providers.find(provider_id);
    if (it == impl_->providers.end() || !it->second.enabled) return std::nullopt;
    const ZELKOAuthProvider& p = it->second;

    std::string scope;
    // Scopes are joined by single spaces into one value: "openid" and "email" become "openid
    // email", and the space is encoded with the rest further down. With no scopes the parameter is
    // still sent, but empty.
    for (std::size_t i = 0; i < p.scopes.size(); ++i) {
        if (i) scope.push_back(' ');
        scope += p.scopes[i];
    }
    // A view into the provider record or the constant, without a copy; it stays valid because the
    // lock is held until the URL is complete.
    std::string_view redirect = p.redirect_uri ? std::string_view(*p.redirect_uri) : kDefaultRedirectUri;

    // Every value is encoded: a state or scope holding "&", "=" or "#"
    // must not add or override query parameters.
    std::string url = p.auth_url;
    // The "?" is added unconditionally, so auth_url has to be registered without a query string of
    // its own.
    url += "?client_id=";
    net::append_percent_encoded(url, p.client_id);
    url += "&redirect_uri=";
    net::append_percent_encoded(url, redirect);
    url += "&response_type=code&scope=";
    net::append_percent_encoded(url, scope);
    url += "&state=";
    net::append_percent_encoded(url, state);
    return url;
}

// `redirect_uri` comes from the caller, not from the provider's record. OAuth expects it to match
// the one in the authorization request, so for a provider without its own the caller passes
// kDefaultRedirectUri. The callback captures by reference, which is sound because send runs it
// before returning.
Result<std::optional<ZELKOAuthToken>> ZELKOAuthManager::exchange_code_for_token(std::string_view provider_id,
                                                                                 std::string_view code,
                                                                                 std::string_view redirect_uri) const {
    return token_result(impl_->send(provider_id, [&](const ZELKOAuthProvider& p) {
        return form_post(p.token_url,
                         net::form_body({{"grant_type", "authorization_code"},
                                          {"code", code},
                                          {"redirect_uri", redirect_uri},
                                          {"client_id", p.client_id},
                                          {"client_secret", p.client_secret}}),
                         net::BodyRead::OnSuccess);
    }));
}

// Differs from the code exchange only in its form fields. A provider may answer without a new
// refresh token; the record's refresh_token is then empty, and it is up to the caller to keep
// using the old one.
Result<std::optional<ZELKOAuthToken>> ZELKOAuthManager::refresh_token(std::string_view provider_id,
                                                                       std::string_view refresh_token) const {
    return token_result(impl_->send(provider_id, [&](const ZELKOAuthProvider& p) {
        return form_post(p.token_url,
                         net::form_body({{"grant_type", "refresh_token"},
                                          {"refresh_token", refresh_token},
                                          {"client_id", p.client_id},
                                          {"client_secret", p.client_secret}}),
                         net::BodyRead::OnSuccess);
    }));
}

// The access token travels in the Authorization header, and the client's id and secret are not
// sent. The outcome is sorted in the same order as in token_result, but into a user record.
Result<std::optional<ZELKOAuthUserInfo>> ZELKOAuthManager::get_user_info(std::string_view provider_id,
                                                                          std::string_view access_token) const {
    auto sent = impl_->send(provider_id, [&](const ZELKOAuthProvider& p) {
        net::CurlRequest r;
        r.method = "GET";
        r.url = p.user_info_url;
        std::string auth = "Authorization: Bearer ";
        auth += access_token;
        r.headers.push_back(std::move(auth));
        r.read_body = net::BodyRead::OnSuccess;
        return r;
    });
    if (!sent) return std::nullopt;
    if (!*sent) return std::unexpected(sent->error());
    if (!is_success((*sent)->status)) return std::nullopt;
    auto info = oauth::user_info_from_answer((*sent)->body, provider_id);
    if (!info) return std::unexpected(info.error());
    return std::optional<ZELKOAuthUserInfo>(std::move(*info));
}

// The status alone decides the result, so the answer's body is not read. The endpoint is derived
// from the token URL: a path of "/oauth/token" becomes "/oauth/token/revoke".
Result<bool> ZELKOAuthManager::revoke_token(std::string_view provider_id, std::string_view access_token) const {
    auto sent = impl_->send(provider_id, [&](const ZELKOAuthProvider& p) {
        // Appended as it is: no slash added or removed, nothing parsed.
        return form_post(p.token_url + "/revoke",
                         net::form_body({{"token", access_token},
                                          {"client_id", p.client_id},
                                          {"client_secret", p.client_secret}}),
                         net::BodyRead::Never);
    });
    if (!sent) return false;
    if (!*sent) return std::unexpected(sent->error());
    return is_success((*sent)->status);
}

}  // namespace zelk
