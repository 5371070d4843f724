// The OAuth client for Python: the provider, token and user-information
// records and the manager.
//
// Every manager method releases the interpreter lock before it takes the
// registry lock and takes it back only after the registry lock is released:
// an exchange holds the registry lock across its network wait, and a call
// that waited for the registry lock with the interpreter lock held would
// stop every other Python thread for that long, or deadlock against a
// handler that needs the interpreter to answer the exchange.
#include "auth/oauth_manager.hpp"
#include "cache/backends/memory_backend.hpp"
#include "py/frame.hpp"
#include "py/tree.hpp"

// Wraps the OAuth manager and its three records for Python. The new_ functions build records from
// constructor arguments; the manager functions take a borrowed manager, prepare what they need
// under the interpreter lock and run the manager call inside without_gil, handing back plain C++
// values, so no Python object is made while the lock is away. Calls that change the registry go
// through a copied handle that shares it; lookups and token calls go straight to the borrowed
// manager. bind_oauth enters the four types in the class registry while the module is built.
ZELK_PY_CLASS(zelk::ZELKOAuthProvider);
ZELK_PY_CLASS(zelk::ZELKOAuthToken);
ZELK_PY_CLASS(zelk::ZELKOAuthUserInfo);
ZELK_PY_CLASS(zelk::ZELKOAuthManager);

namespace zelk::py {

namespace {

// --- Records ---------------------------------------------------------------

ZELKOAuthProvider new_provider(std::string& id, std::string& name, std::string& client_id, std::string& client_secret,
                               std::string& auth_url, std::string& token_url, std::string& user_info_url,
                               std::vector<std::string>& scopes, bool enabled,
                               std::optional<std::string> redirect_uri) {
    // Values are matched to the record by position. The first seven are all strings, so two of
    // them swapped would still compile and, say, send the token URL where the authorization URL
    // belongs. The strings and scopes are moved out of the caller's arguments, which are spent
    // afterwards.
    return ZELKOAuthProvider{std::move(id),        std::move(name),          std::move(client_id),
                             std::move(client_secret), std::move(auth_url), std::move(token_url),
                             std::move(user_info_url), std::move(scopes),   enabled,
                             std::move(redirect_uri)};
}

ZELKOAuthToken new_token(std::string& access_token, std::string& token_type, std::optional<std::string> refresh_token,
                         std::optional<std::string> scope, std::optional<std::int64_t> expires_in) {
    // Nothing is checked or filled in here: an absent refresh token, scope or lifetime stays an
    // empty optional, and token_type is taken as given, even when empty.
    return ZELKOAuthToken{std::move(access_token), std::move(token_type), std::move(refresh_token), std::move(scope),
                          expires_in};
}

ZELKOAuthUserInfo new_user_info(std::string& id, std::string& email, std::optional<std::string> name,
                                std::optional<std::string> avatar_url, std::string& provider) {
    // Name and avatar_url are the optional values; id, email and provider must be given, though an
    // empty string passes unchecked.
    return ZELKOAuthUserInfo{std::move(id), std::move(email), std::move(name), std::move(avatar_url),
                             std::move(provider)};
}

PyTypeObject* create_provider_class() {
    using P = ZELKOAuthProvider;
    // The names given to init must stand in the parameter order of new_provider, since nothing
    // else ties a name to its parameter. A new record member needs a change in three places:
    // new_provider, this list with its docstring, and a field entry.
    return ClassBuilder<P>("ZELKOAuthProvider")
        .doc("ZELKOAuthProvider(id, name, client_id, client_secret, auth_url, token_url, user_info_url, scopes, "
             "enabled, redirect_uri)\n--\n\nOAuth provider configuration.")
        .init<&new_provider, "id", "name", "client_id", "client_secret", "auth_url", "token_url", "user_info_url",
              "scopes", "enabled", "redirect_uri">()
        .field<"id", &P::id>("Unique identifier for the OAuth provider")
        .field<"name", &P::name>("Human-readable name of the provider (e.g. \"Google\", \"GitHub\")")
        .field<"client_id", &P::client_id>("OAuth client ID issued by the provider")
        .field<"client_secret", &P::client_secret>("OAuth client secret issued by the provider")
        .field<"auth_url", &P::auth_url>("Authorization endpoint URL for initiating OAuth flow")
        .field<"token_url", &P::token_url>("Token endpoint URL for exchanging authorization codes")
        .field<"user_info_url", &P::user_info_url>("User information endpoint URL for retrieving user details")
        .field<"scopes", &P::scopes>("OAuth scopes to request (e.g. \"openid\", \"email\", \"profile\")")
        .field<"enabled", &P::enabled>("Whether the provider is enabled for authentication")
        .field<"redirect_uri", &P::redirect_uri>(
            "Redirect URI for the OAuth callback; the default redirect URI is used when it is not set")
        .create();
}

PyTypeObject* create_token_class() {
    using T = ZELKOAuthToken;
    // The members are bound with readonly_field, unlike those of the other two records, so a token
    // is filled in through its constructor and not altered from Python afterwards.
    return ClassBuilder<T>("ZELKOAuthToken")
        .doc("ZELKOAuthToken(access_token, token_type, refresh_token, scope, expires_in)\n--\n\n"
             "OAuth token response.")
        .init<&new_token, "access_token", "token_type", "refresh_token", "scope", "expires_in">()
        .readonly_field<"access_token", &T::access_token>("The access token")
        .readonly_field<"token_type", &T::token_type>("The token type (\"Bearer\" when the provider named none)")
        .readonly_field<"refresh_token", &T::refresh_token>("The refresh token, when the provider sent one")
        .readonly_field<"scope", &T::scope>("The granted scope, as the provider wrote it")
        .readonly_field<"expires_in", &T::expires_in>("The token's lifetime in seconds, as the provider stated it")
        .create();
}

PyTypeObject* create_user_info_class() {
    using U = ZELKOAuthUserInfo;
    return ClassBuilder<U>("ZELKOAuthUserInfo")
        .doc("ZELKOAuthUserInfo(id, email, name, avatar_url, provider)\n--\n\nOAuth user information.")
        .init<&new_user_info, "id", "email", "name", "avatar_url", "provider">()
        .field<"id", &U::id>("Unique user identifier from the OAuth provider")
        .field<"email", &U::email>("User's email address from the provider")
        .field<"name", &U::name>("User's full name from the provider")
        .field<"avatar_url", &U::avatar_url>("URL to user's avatar profile image")
        .field<"provider", &U::provider>("Name of the OAuth provider that authenticated the user")
        .create();
}

// --- Manager ---------------------------------------------------------------

// A manager made from Python keeps a new memory cache, and uses none of it.
ZELKOAuthManager new_manager() { return ZELKOAuthManager(ZELKMemoryCache::create()); }

// The methods work on a handle that shares the borrowed manager's registry,
// so the borrow stays shared while the registry changes underneath.
bool register_provider(const ZELKOAuthManager& m, const ZELKOAuthProvider& provider) {
    // Copied while the interpreter lock is held, because `provider` refers to a record whose
    // fields Python code can set. The registry call then works on a private copy and can move from
    // it without emptying the caller's object.
    ZELKOAuthProvider copy = provider;
    // The borrowed manager is const; the copy gives a non-const object to call on. It changes the
    // same registry, so the provider is still there once this handle is gone.
    ZELKOAuthManager handle = m;
    without_gil([&] { handle.register_provider(std::move(copy)); });
    // True whenever the call returns normally. The lambda passes no result on, so the caller
    // learns nothing more about what the registration did.
    return true;
}

// The view is read while other Python threads run, so the text behind it must stay alive and
// unchanged until the call returns. The same holds for the views passed to the functions below.
std::optional<ZELKOAuthProvider> get_provider(const ZELKOAuthManager& m, std::string_view provider_id) {
    return without_gil([&] { return m.get_provider(provider_id); });
}

// The list holds records of its own, not references into the registry. Setting `enabled` on a
// returned record leaves the registered provider as it was; enable_provider and disable_provider
// are the calls that reach it.
std::vector<ZELKOAuthProvider> list_providers(const ZELKOAuthManager& m) {
    return without_gil([&] { return m.list_providers(); });
}

bool enable_provider(const ZELKOAuthManager& m, std::string_view provider_id) {
    // As in register_provider, the handle is copied before the interpreter lock is let go, and the
    // change lands in the shared registry.
    ZELKOAuthManager handle = m;
    return without_gil([&] { return handle.enable_provider(provider_id); });
}

bool disable_provider(const ZELKOAuthManager& m, std::string_view provider_id) {
    ZELKOAuthManager handle = m;
    // The manager's own answer is passed through, unlike the fixed true of register_provider.
    return without_gil([&] { return handle.disable_provider(provider_id); });
}

std::optional<std::string> get_auth_url(const ZELKOAuthManager& m, std::string_view provider_id,
                                        std::string_view state) {
    // Returns a bare optional with no Result around it, so an empty value is the one way this
    // call's return type can say that there is no URL.
    return without_gil([&] { return m.get_auth_url(provider_id, state); });
}

// The nested type keeps three outcomes apart: an error in the Result, a success without a token,
// and a success with one. Folding the empty case into the error would take that difference from
// the caller.
Result<std::optional<ZELKOAuthToken>> exchange_code_for_token(const ZELKOAuthManager& m, std::string_view provider_id,
                                                              std::string_view code, std::string_view redirect_uri) {
    return without_gil([&] { return m.exchange_code_for_token(provider_id, code, redirect_uri); });
}

Result<std::optional<ZELKOAuthToken>> refresh_token(const ZELKOAuthManager& m, std::string_view provider_id,
                                                    std::string_view refresh_token) {
    // The parameter hides the function of the same name inside this body; the call still reaches
    // the manager's method because it is qualified with `m.`.
    return without_gil([&] { return m.refresh_token(provider_id, refresh_token); });
}

Result<std::optional<ZELKOAuthUserInfo>> get_user_info(const ZELKOAuthManager& m, std::string_view provider_id,
                                                       std::string_view access_token) {
    // The lambda captures by reference, which is sound because without_gil runs it before this
    // function returns; the views and the manager must last through the whole wait.
    return without_gil([&] { return m.get_user_info(provider_id, access_token); });
}

// False and an error are different answers here: the bool is the manager's reply, while a failed
// call comes back as the error of the Result.
Result<bool> revoke_token(const ZELKOAuthManager& m, std::string_view provider_id, std::string_view access_token) {
    return without_gil([&] { return m.revoke_token(provider_id, access_token); });
}

PyTypeObject* create_manager_class() {
    // Each docstring opens with a signature closed by a line of two dashes and a blank line, the
    // form from which CPython takes __text_signature__. Without that exact ending,
    // inspect.signature finds no signature and the line shows up as help text. The argument names
    // follow the C++ parameters after the manager, in the same order.
    return ClassBuilder<ZELKOAuthManager>("ZELKOAuthManager")
        .doc("ZELKOAuthManager()\n--\n\nOAuth manager for handling multiple identity providers.")
        .init<&new_manager>()
        .method<"register_provider", &register_provider, "provider">("register_provider($self, provider)\n--\n\n")
        .method<"get_provider", &get_provider, "provider_id">("get_provider($self, provider_id)\n--\n\n")
        .method<"list_providers", &list_providers>("list_providers($self)\n--\n\n")
        .method<"enable_provider", &enable_provider, "provider_id">("enable_provider($self, provider_id)\n--\n\n")
        .method<"disable_provider", &disable_provider, "provider_id">("disable_provider($self, provider_id)\n--\n\n")
        .method<"get_auth_url", &get_auth_url, "provider_id", "state">(
            "get_auth_url($self, provider_id, state)\n--\n\n")
        .method<"exchange_code_for_token", &exchange_code_for_token, "provider_id", "code", "redirect_uri">(
            "exchange_code_for_token($self, provider_id, code, redirect_uri)\n--\n\n")
        .method<"refresh_token", &refresh_token, "provider_id", "refresh_token">(
            "refresh_token($self, provider_id, refresh_token)\n--\n\n")
        .method<"get_user_info", &get_user_info, "provider_id", "access_token">(
            "get_user_info($self, provider_id, access_token)\n--\n\n")
        .method<"revoke_token", &revoke_token, "provider_id", "access_token">(
            "revoke_token($self, provider_id, access_token)\n--\n\n")
        .create();
}

}  // namespace

bool bind_oauth(ClassRegistry& registry) {
    // These names are the keys under which module.cpp looks classes up. A name missing from its
    // lists is made but placed in no module, a listed name missing here is skipped without an
    // error, and a name registered twice fails the import.
    static const ClassMaker kMakers[] = {
        {"ZELKOAuthProvider", &create_provider_class},
        {"ZELKOAuthToken", &create_token_class},
        {"ZELKOAuthUserInfo", &create_user_info_class},
        {"ZELKOAuthManager", &create_manager_class},
    };
    // Sized from kMakers because add_classes pairs the two arrays by index: slot 3, for example,
    // belongs to the manager. Reordering the makers is harmless, as the slots are filled anew in
    // each process.
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
