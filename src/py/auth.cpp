// The auth area for Python: configuration and module, JWT manager,
// revocation list, sessions, and permissions with their roles. Every call
// here works in memory and keeps the interpreter lock, except a module's
// construction that connects to Redis for its OAuth cache.
#include "auth/auth_config.hpp"
#include "auth/auth_module.hpp"
#include "auth/jwt_manager.hpp"
#include "auth/permissions.hpp"
#include "auth/revocation_list.hpp"
#include "auth/session.hpp"
#include "auth/auth_time.hpp"
#include "core/uuid.hpp"
#include "py/frame.hpp"
#include "py/tree.hpp"

// Each type named here has its own create function below and a row in kMakers at the end; a new
// Python class needs all three.
ZELK_PY_CLASS(zelk::ZELKAuthConfig);
ZELK_PY_CLASS(zelk::ZELKAuthModule);
ZELK_PY_CLASS(zelk::ZELKJWTManager);
ZELK_PY_CLASS(zelk::ZELKJWTClaims);
ZELK_PY_CLASS(zelk::ZELKJWTValidationOptions);
ZELK_PY_CLASS(zelk::ZELKRevokedTokenInfo);
ZELK_PY_CLASS(zelk::ZELKJWTRevocationList);
ZELK_PY_CLASS(zelk::ZELKSession);
ZELK_PY_CLASS(zelk::ZELKSessionManager);
ZELK_PY_CLASS(zelk::ZELKPermission);
ZELK_PY_CLASS(zelk::ZELKRole);
ZELK_PY_CLASS(zelk::ZELKPermissionManager);

namespace zelk::py {

namespace {

using StringMap = std::unordered_map<std::string, std::string>;
using StringSet = std::unordered_set<std::string>;

// --- Configuration ------------------------------------------------------------

ZELKAuthConfig new_auth_config(Omittable<bool> enabled, Omittable<std::string> jwt_secret,
                               Omittable<std::uint64_t> jwt_expiry_secs, Omittable<std::uint64_t> session_timeout_secs,
                               Omittable<std::vector<std::string>> oauth_providers, Omittable<bool> enable_api_keys,
                               Omittable<bool> enable_session_auth, std::optional<std::string_view> oauth_cache_backend_type,
                               Omittable<std::string> oauth_cache_redis_url) {
    // Starts from the struct's own member defaults, which stay in force for omitted arguments. The
    // defaults written in the class's doc text are only text, so a change to the struct's defaults
    // has to be copied there by hand.
    ZELKAuthConfig c;
    if (enabled.value) c.enabled = *enabled.value;
    // An empty secret (the default) loads one.
    c.jwt_secret = jwt_secret.value && !jwt_secret.value->empty() ? std::move(*jwt_secret.value)
                                                                   : load_jwt_secret_from_env();
    if (jwt_expiry_secs.value) c.jwt_expiry_secs = *jwt_expiry_secs.value;
    if (session_timeout_secs.value) c.session_timeout_secs = *session_timeout_secs.value;
    // The wrapper was received by value, so its vector belongs to this function and can be moved
    // out instead of copied.
    if (oauth_providers.value) c.oauth_providers = std::move(*oauth_providers.value);
    if (enable_api_keys.value) c.enable_api_keys = *enable_api_keys.value;
    if (enable_session_auth.value) c.enable_session_auth = *enable_session_auth.value;
    // Exactly "Redis" selects Redis; any other text, or None, the memory cache.
    c.oauth_cache_backend_type =
        oauth_cache_backend_type == std::optional<std::string_view>("Redis") ? OAuthCacheKind::Redis
                                                                            : OAuthCacheKind::Memory;
    // The URL is stored whichever backend was selected above; the backend type alone decides
    // whether new_auth_module takes its Redis path.
    if (oauth_cache_redis_url.value) c.oauth_cache_redis_url = std::move(*oauth_cache_redis_url.value);
    return c;
}

// Bound to both "default" and "from_env" below, so the two Python calls build their configuration
// in the same way.
ZELKAuthConfig default_auth_config() { return ZELKAuthConfig::default_config(); }

// The argument names pair with new_auth_config's parameters by position, so the two lists must
// keep the same order. The fields are registered read-only: a different setting means constructing
// another configuration. The two OAuth cache settings can be passed in but are not exposed as
// attributes.
PyTypeObject* create_auth_config_class() {
    using C = ZELKAuthConfig;
    return ClassBuilder<C>("ZELKAuthConfig")
        .doc("ZELKAuthConfig(enabled=True, jwt_secret='', jwt_expiry_secs=3600, session_timeout_secs=86400, "
             "oauth_providers=[], enable_api_keys=True, enable_session_auth=True, oauth_cache_backend_type=None, "
             "oauth_cache_redis_url='redis://127.0.0.1:6379')\n--\n\n"
             "Configuration for the authentication module.")
        .init<&new_auth_config, "enabled=", "jwt_secret=", "jwt_expiry_secs=", "session_timeout_secs=",
              "oauth_providers=", "enable_api_keys=", "enable_session_auth=", "oauth_cache_backend_type=",
              "oauth_cache_redis_url=">()
        .static_method<"default", &default_auth_config>(
            "default()\n--\n\nCreates a new authentication configuration with default values.")
        .static_method<"from_env", &default_auth_config>(
            "from_env()\n--\n\nCreates a new authentication configuration from environment variables.")
        .readonly_field<"enabled", &C::enabled>("Returns whether authentication is enabled.")
        .readonly_field<"jwt_secret", &C::jwt_secret>("Returns the JWT secret key.")
        .readonly_field<"jwt_expiry_secs", &C::jwt_expiry_secs>("Returns the JWT token expiry time in seconds.")
        .readonly_field<"session_timeout_secs", &C::session_timeout_secs>("Returns the session timeout in seconds.")
        .readonly_field<"oauth_providers", &C::oauth_providers>("Returns the list of OAuth providers.")
        .readonly_field<"enable_api_keys", &C::enable_api_keys>("Returns whether API key authentication is enabled.")
        .readonly_field<"enable_session_auth", &C::enable_session_auth>(
            "Returns whether session authentication is enabled.")
        .create();
}

// --- Module -------------------------------------------------------------------

Result<ZELKAuthModule> new_auth_module(const ZELKAuthConfig& config) {
    // The configuration belongs to a Python object, while create consumes its argument, so a copy
    // is made. It is taken while the interpreter lock is still held; the lambda below then works
    // on this local alone and touches no Python-owned data after the lock is released.
    ZELKAuthConfig copy = config;
    // Without Redis there is no connection to wait for, so the module is built directly and the
    // interpreter lock is kept.
    if (copy.oauth_cache_backend_type != OAuthCacheKind::Redis) return ZELKAuthModule::create(std::move(copy));
    // Connecting waits on the network (and on the connection policy's retries).
    return without_gil([&] { return ZELKAuthModule::create(std::move(copy)); });
}
// Returns by value, so Python receives a configuration object of its own rather than a view into
// the module.
ZELKAuthConfig module_config(const ZELKAuthModule& m) { return m.config(); }
bool module_enabled(const ZELKAuthModule& m) { return m.config().enabled; }
// Asks the module's JWT manager, not the configuration as the neighbouring getters do, so the
// figure is the one the manager itself holds.
std::uint64_t module_jwt_expiry(const ZELKAuthModule& m) { return m.jwt_manager().get_token_expiry(); }
std::vector<std::string> module_providers(const ZELKAuthModule& m) { return m.config().oauth_providers; }
bool module_api_keys(const ZELKAuthModule& m) { return m.config().enable_api_keys; }
bool module_session_auth(const ZELKAuthModule& m) { return m.config().enable_session_auth; }
std::uint64_t module_session_timeout(const ZELKAuthModule& m) { return m.config().session_timeout_secs; }
// Reduces the check to yes or no. A caller that needs the claims, or the reason for a failure,
// uses validate_token on a ZELKJWTManager, which returns a Result.
bool validate_jwt_token(const ZELKAuthModule& m, std::string_view token) { return m.validate_jwt_token(token); }
// Passes the module's Result on untouched, so a failure to produce the token is not turned into an
// empty string here.
Result<std::string> generate_test_token(const ZELKAuthModule& m, std::string_view subject,
                                        const std::vector<std::string>& roles,
                                        const std::vector<std::string>& permissions) {
    return m.generate_test_token(subject, roles, permissions);
}

// The settings are bound as properties with a getter and no setter, each computed from the module
// when read. Only the two token operations are methods that take arguments.
PyTypeObject* create_auth_module_class() {
    return ClassBuilder<ZELKAuthModule>("ZELKAuthModule")
        .doc("ZELKAuthModule(config)\n--\n\nMain authentication module for ZELK.")
        .init<&new_auth_module, "config">()
        .property<"config", &module_config>()
        .property<"is_enabled", &module_enabled>()
        .property<"jwt_expiry_secs", &module_jwt_expiry>()
        .property<"oauth_providers", &module_providers>()
        .property<"is_api_keys_enabled", &module_api_keys>()
        .property<"is_session_auth_enabled", &module_session_auth>()
        .property<"session_timeout_secs", &module_session_timeout>()
        .method<"validate_jwt_token", &validate_jwt_token, "token">("validate_jwt_token($self, token)\n--\n\n")
        .method<"generate_test_token", &generate_test_token, "subject", "roles", "permissions">(
            "generate_test_token($self, subject, roles, permissions)\n--\n\n")
        .create();
}

// --- JWT --------------------------------------------------------------------------

ZELKJWTManager new_jwt_manager(std::string& secret, std::uint64_t expiry_secs) {
    // The parameter is a non-const reference so that the secret can be moved instead of copied.
    // The caller's string is left in an unspecified state and must not be used again.
    return ZELKJWTManager::create(std::move(secret), expiry_secs);
}
// roles and permissions have the same type, so swapping them would still compile; their order must
// match the names given in the class registration below.
Result<std::string> generate_token(const ZELKJWTManager& m, std::string_view user_id,
                                   const std::vector<std::string>& roles, const std::vector<std::string>& permissions) {
    return m.generate_token(user_id, roles, permissions);
}
// Success yields a ZELKJWTClaims object, which is how Python comes to hold one. The manager is
// used const, so validation goes straight to it without a copied handle.
Result<ZELKJWTClaims> validate_token(const ZELKJWTManager& m, std::string_view token) {
    return m.validate_token(token);
}
std::uint64_t token_expiry(const ZELKJWTManager& m) { return m.get_token_expiry(); }

ZELKJWTValidationOptions new_validation_options(bool validate_exp, bool validate_iat,
                                                std::vector<std::string>& required_roles,
                                                std::vector<std::string>& required_permissions) {
    // The braces fill the record by position. Two flags and then two string lists stand side by
    // side, so reordering the struct's members would swap their meaning without a compile error.
    return ZELKJWTValidationOptions{validate_exp, validate_iat, std::move(required_roles),
                                    std::move(required_permissions)};
}

// Each operation is registered twice, under its plain name and under the same name with a py_
// prefix. Both names point to one function, so a change to a wrapper shows under both, and a new
// operation needs two entries to keep the pattern.
PyTypeObject* create_jwt_manager_class() {
    return ClassBuilder<ZELKJWTManager>("ZELKJWTManager")
        .doc("ZELKJWTManager(secret, expiry_secs)\n--\n\n"
             "Issues and validates HS256 JSON Web Tokens under one secret.")
        .init<&new_jwt_manager, "secret", "expiry_secs">()
        .method<"generate_token", &generate_token, "user_id", "roles", "permissions">(
            "generate_token($self, user_id, roles, permissions)\n--\n\n")
        .method<"py_generate_token", &generate_token, "user_id", "roles", "permissions">(
            "py_generate_token($self, user_id, roles, permissions)\n--\n\n")
        .method<"validate_token", &validate_token, "token">("validate_token($self, token)\n--\n\n")
        .method<"py_validate_token", &validate_token, "token">("py_validate_token($self, token)\n--\n\n")
        .method<"get_token_expiry", &token_expiry>("get_token_expiry($self)\n--\n\n")
        .method<"py_get_token_expiry", &token_expiry>("py_get_token_expiry($self)\n--\n\n")
        .create();
}

// The claims stay opaque to Python: a validated token's object only.
PyTypeObject* create_jwt_claims_class() {
    // No constructor, field or method is registered; instances reach Python as the result of
    // validate_token.
    return ClassBuilder<ZELKJWTClaims>("ZELKJWTClaims").doc("The claims of a validated token.").create();
}

// Only a constructor is registered, so Python can build the record but gets no attributes for
// reading it back. validate_token takes just the token and has no parameter for these options.
PyTypeObject* create_validation_options_class() {
    return ClassBuilder<ZELKJWTValidationOptions>("ZELKJWTValidationOptions")
        .doc("ZELKJWTValidationOptions(validate_exp, validate_iat, required_roles, required_permissions)\n--\n\n"
             "Token validation options (a record; validation does not read it).")
        .init<&new_validation_options, "validate_exp", "validate_iat", "required_roles", "required_permissions">()
        .create();
}

// --- Revocation list ---------------------------------------------------------

ZELKRevokedTokenInfo new_revoked_info(std::string& token_id, std::string& user_id, std::uint64_t revoked_at,
                                      std::uint64_t expires_at, std::optional<std::string> reason) {
    // Filled by position: two strings, then two timestamps, then the reason. Neighbours of equal
    // type make a changed member order compile silently with swapped values. A reason of None
    // stays an empty optional.
    return ZELKRevokedTokenInfo{std::move(token_id), std::move(user_id), revoked_at, expires_at, std::move(reason)};
}

// Gives each Python object a newly built list; the wrappers below then work on the list they are
// handed.
ZELKJWTRevocationList new_revocation_list() { return ZELKJWTRevocationList(); }

// The list arrives as const, so the changing call goes through a local copy used as a handle. This
// relies on copies sharing one underlying store: were the type changed so that copies are
// independent, the revocation would vanish with handle at the end of the call. The same rule holds
// for every wrapper below that copies its object first.
void revoke_token(const ZELKJWTRevocationList& l, std::string_view token, std::string_view user_id,
                  std::optional<std::string> reason, std::uint64_t ttl_secs) {
    ZELKJWTRevocationList handle = l;
    handle.revoke_token(token, user_id, std::move(reason), ttl_secs);
}
// A pure query, so it uses the const reference directly, with no handle.
bool is_revoked(const ZELKJWTRevocationList& l, std::string_view token) { return l.is_revoked(token); }
// Changes the list, so it works through a copied handle under the rule given at revoke_token. The
// list's own bool is passed on unchanged.
bool revoke_by_user(const ZELKJWTRevocationList& l, std::string_view user_id) {
    ZELKJWTRevocationList handle = l;
    return handle.revoke_by_user(user_id);
}
// Also runs on a copied handle, because dropping entries changes the shared store. The number that
// the list returns goes to Python as it is.
std::uint64_t cleanup(const ZELKJWTRevocationList& l) {
    ZELKJWTRevocationList handle = l;
    return handle.cleanup();
}
std::uint64_t revoked_count(const ZELKJWTRevocationList& l) { return l.get_revoked_count(); }

// None of the revocation list's bound methods takes or returns this record, so a Python object of
// this class is one that Python built itself. Its attributes are registered with field, not
// readonly_field as in the configuration class.
PyTypeObject* create_revoked_info_class() {
    using I = ZELKRevokedTokenInfo;
    return ClassBuilder<I>("ZELKRevokedTokenInfo")
        .doc("ZELKRevokedTokenInfo(token_id, user_id, revoked_at, expires_at, reason)\n--\n\n"
             "The record of one token revocation.")
        .init<&new_revoked_info, "token_id", "user_id", "revoked_at", "expires_at", "reason">()
        .field<"token_id", &I::token_id>("Identifier of the revocation record (a UUID)")
        .field<"user_id", &I::user_id>("User the token belonged to")
        .field<"revoked_at", &I::revoked_at>("Revocation time as Unix timestamp")
        .field<"expires_at", &I::expires_at>("Time from which the revocation is dropped, as Unix timestamp")
        .field<"reason", &I::reason>("Reason given for the revocation")
        .create();
}

// The names after each function pair with its parameters by position, leaving out the list itself.
// token and user_id are both text, so exchanging their names here would compile and silently swap
// the arguments.
PyTypeObject* create_revocation_list_class() {
    return ClassBuilder<ZELKJWTRevocationList>("ZELKJWTRevocationList")
        .doc("ZELKJWTRevocationList()\n--\n\nRevoked JWT tokens, each kept until its revocation expires.")
        .init<&new_revocation_list>()
        .method<"revoke_token", &revoke_token, "token", "user_id", "reason", "ttl_secs">(
            "revoke_token($self, token, user_id, reason, ttl_secs)\n--\n\n")
        .method<"is_revoked", &is_revoked, "token">("is_revoked($self, token)\n--\n\n")
        .method<"revoke_by_user", &revoke_by_user, "user_id">("revoke_by_user($self, user_id)\n--\n\n")
        .method<"cleanup", &cleanup>("cleanup($self)\n--\n\n")
        .method<"get_revoked_count", &revoked_count>("get_revoked_count($self)\n--\n\n")
        .create();
}

// --- Sessions ------------------------------------------------------------------

// The defaults of a session made in Python do not depend on any manager:
// expiry eight hours from now.
constexpr std::uint64_t kPythonSessionLifetime = 28800;

// Builds a standalone session; nothing here enters it in a session manager. Arguments given as
// None get defaults, while given values are stored without checking them against each other, so an
// expiry before the creation time is accepted.
ZELKSession new_session(std::optional<std::string> id, std::string& user_id, std::optional<std::uint64_t> created_at,
                        std::optional<std::uint64_t> last_accessed, std::optional<std::uint64_t> expires_at,
                        std::optional<StringMap> data, std::optional<std::string> ip_address,
                        std::optional<std::string> user_agent) {
    // The clock is read once so that the defaulted times agree. With now = 1000 and all three left
    // as None, created_at and last_accessed are both 1000 and expires_at is 29800.
    std::uint64_t now = auth_time::now_or_zero();
    ZELKSession s;
    // Only None draws a fresh UUID; an empty string counts as a given id and is kept.
    s.id = id ? std::move(*id) : uuid_v4();
    s.user_id = std::move(user_id);
    s.created_at = created_at.value_or(now);
    s.last_accessed = last_accessed.value_or(now);
    // The default expiry counts from now, even when created_at was supplied: created_at = 500 at
    // now = 1000 still expires at 29800, not at 29300.
    s.expires_at = expires_at ? *expires_at : auth_time::add_secs(now, kPythonSessionLifetime);
    if (data) s.data = std::move(*data);
    s.ip_address = std::move(ip_address);
    s.user_agent = std::move(user_agent);
    return s;
}

// The timeout belongs to this manager and has no link to kPythonSessionLifetime, which serves
// sessions constructed directly in Python.
ZELKSessionManager new_session_manager(std::uint64_t timeout_secs) { return ZELKSessionManager(timeout_secs); }

// Stores a session through a copied handle, so copies of the manager must share their sessions or
// the new one would be lost on return. The result is a string; the ZELKSession object itself is
// fetched with get_session.
std::string create_session(const ZELKSessionManager& m, std::string_view user_id, std::optional<std::string> ip_address,
                           std::optional<std::string> user_agent) {
    ZELKSessionManager handle = m;
    return handle.create_session(user_id, std::move(ip_address), std::move(user_agent));
}
// Although it reads like a plain lookup, it goes through a handle as the changing calls do, so
// treat it as an operation that may alter the stored session. The session comes back by value:
// editing its attributes in Python leaves the manager's entry as it was, and update_session is the
// way to change stored data.
std::optional<ZELKSession> get_session(const ZELKSessionManager& m, std::string_view session_id) {
    ZELKSessionManager handle = m;
    return handle.get_session(session_id);
}
// Takes no duration, so how far the expiry moves is up to the manager.
bool extend_session(const ZELKSessionManager& m, std::string_view session_id) {
    ZELKSessionManager handle = m;
    return handle.extend_session(session_id);
}
// The data is a map from string to string, the same shape as the data of a session built by
// new_session. The manager reads it through a const reference, so the caller's map is not altered.
bool update_session(const ZELKSessionManager& m, std::string_view session_id, const StringMap& data) {
    ZELKSessionManager handle = m;
    return handle.update_session(session_id, data);
}
// Removes through a handle, so the effect on the caller's manager again depends on copies sharing
// their sessions.
bool destroy_session(const ZELKSessionManager& m, std::string_view session_id) {
    ZELKSessionManager handle = m;
    return handle.destroy_session(session_id);
}
// Sweeps the whole manager rather than one session, and hands back the number the manager returns.
std::uint64_t cleanup_expired(const ZELKSessionManager& m) {
    ZELKSessionManager handle = m;
    return handle.cleanup_expired();
}
std::uint64_t get_timeout(const ZELKSessionManager& m) { return m.get_timeout(); }

// None of the names carries the = mark that the configuration's arguments have, and the doc text
// shows no defaults. A caller therefore writes None for each value that new_session should fill
// in. The names follow new_session's parameter order.
PyTypeObject* create_session_class() {
    using S = ZELKSession;
    return ClassBuilder<S>("ZELKSession")
        .doc("ZELKSession(id, user_id, created_at, last_accessed, expires_at, data, ip_address, user_agent)\n--\n\n"
             "Session structure for tracking user sessions.")
        .init<&new_session, "id", "user_id", "created_at", "last_accessed", "expires_at", "data", "ip_address",
              "user_agent">()
        .field<"id", &S::id>("Unique session identifier generated using UUID v4")
        .field<"user_id", &S::user_id>("User ID associated with this session")
        .field<"created_at", &S::created_at>("Session creation time as Unix timestamp")
        .field<"last_accessed", &S::last_accessed>("Last access time as Unix timestamp (updated on each access)")
        .field<"expires_at", &S::expires_at>("Session expiration time as Unix timestamp")
        .field<"data", &S::data>("Custom key-value data associated with the session")
        .field<"ip_address", &S::ip_address>("Client IP address from which the session was created")
        .field<"user_agent", &S::user_agent>("Client user agent string from which the session was created")
        .create();
}

// Each method names its session by id text rather than by a ZELKSession object, so a session
// constructed in Python cannot be handed to the manager through these calls.
PyTypeObject* create_session_manager_class() {
    return ClassBuilder<ZELKSessionManager>("ZELKSessionManager")
        .doc("ZELKSessionManager(timeout_secs)\n--\n\nSession manager for handling user sessions.")
        .init<&new_session_manager, "timeout_secs">()
        .method<"create_session", &create_session, "user_id", "ip_address", "user_agent">(
            "create_session($self, user_id, ip_address, user_agent)\n--\n\n")
        .method<"get_session", &get_session, "session_id">("get_session($self, session_id)\n--\n\n")
        .method<"extend_session", &extend_session, "session_id">("extend_session($self, session_id)\n--\n\n")
        .method<"update_session", &update_session, "session_id", "data">(
            "update_session($self, session_id, data)\n--\n\n")
        .method<"destroy_session", &destroy_session, "session_id">("destroy_session($self, session_id)\n--\n\n")
        .method<"cleanup_expired", &cleanup_expired>("cleanup_expired($self)\n--\n\n")
        .method<"get_timeout", &get_timeout>("get_timeout($self)\n--\n\n")
        .create();
}

// --- Permissions ---------------------------------------------------------------

ZELKPermission new_permission(std::optional<std::string> id, std::string& name, std::string& description,
                              std::string& resource, std::string& action) {
    // The default id is derived from resource and action, so it has to be computed before the
    // return statement moves both strings away. Only None asks for it; an empty id is kept as
    // given.
    std::string pid = id ? std::move(*id) : ZELKPermission::default_id(resource, action);
    // Five strings fill the struct by position, so their order must follow the member
    // declarations; the compiler would not notice two of them changing places.
    return ZELKPermission{std::move(pid), std::move(name), std::move(description), std::move(resource),
                          std::move(action)};
}

ZELKRole new_role(std::optional<std::string> id, std::string& name, std::string& description,
                  std::vector<std::string>& permissions, bool is_system) {
    // Computed before name is moved in the next statement; in the other order the default id would
    // be derived from a moved-from string.
    std::string rid = id ? std::move(*id) : ZELKRole::default_id(name);
    // The list becomes a set by moving its strings, so duplicates collapse and the order is lost:
    // the ids a, b, a give a role with two permissions. The caller's vector is left holding
    // moved-from strings.
    return ZELKRole{std::move(rid), std::move(name), std::move(description),
                    StringSet(std::make_move_iterator(permissions.begin()), std::make_move_iterator(permissions.end())),
                    is_system};
}

ZELKPermissionManager new_permission_manager() { return ZELKPermissionManager(); }

// The role comes back by value, so changing its attributes in Python does not touch the manager's
// entry.
std::optional<ZELKRole> get_role(const ZELKPermissionManager& m, std::string_view role_id) {
    return m.get_role(role_id);
}
// Returns a separate list of role values; adding to it or editing it in Python registers nothing
// with the manager.
std::vector<ZELKRole> list_roles(const ZELKPermissionManager& m) { return m.list_roles(); }
// Works through a copied handle, so the manager's copies must share their roles for the new one to
// outlast this call. The role is taken by const reference and the Python object stays usable.
void create_role(const ZELKPermissionManager& m, const ZELKRole& role) {
    ZELKPermissionManager handle = m;
    handle.create_role(role);
}
// The wrapper does not look at is_system; the refusal to delete a system role that the field's doc
// text describes is left to the manager.
bool delete_role(const ZELKPermissionManager& m, std::string_view role_id) {
    ZELKPermissionManager handle = m;
    return handle.delete_role(role_id);
}
std::optional<ZELKPermission> get_permission(const ZELKPermissionManager& m, std::string_view permission_id) {
    return m.get_permission(permission_id);
}
std::vector<ZELKPermission> list_permissions(const ZELKPermissionManager& m) { return m.list_permissions(); }
// Uses a handle as create_role does. The id stored is the one settled when the ZELKPermission was
// built, possibly the default derived from resource and action.
void create_permission(const ZELKPermissionManager& m, const ZELKPermission& permission) {
    ZELKPermissionManager handle = m;
    handle.create_permission(permission);
}
bool delete_permission(const ZELKPermissionManager& m, std::string_view permission_id) {
    ZELKPermissionManager handle = m;
    return handle.delete_permission(permission_id);
}
// Both ids are string views, so passing them in the wrong order would compile. The user comes
// first here, in remove_role_from_user and in the names registered below.
bool assign_role_to_user(const ZELKPermissionManager& m, std::string_view user_id, std::string_view role_id) {
    ZELKPermissionManager handle = m;
    return handle.assign_role_to_user(user_id, role_id);
}
bool remove_role_from_user(const ZELKPermissionManager& m, std::string_view user_id, std::string_view role_id) {
    ZELKPermissionManager handle = m;
    return handle.remove_role_from_user(user_id, role_id);
}
std::vector<ZELKRole> get_user_roles(const ZELKPermissionManager& m, std::string_view user_id) {
    return m.get_user_roles(user_id);
}
// Yields permission ids as text, whereas get_user_roles yields whole role objects; get_permission
// turns an id into its record.
std::vector<std::string> get_user_permissions(const ZELKPermissionManager& m, std::string_view user_id) {
    return m.get_user_permissions(user_id);
}
bool has_permission(const ZELKPermissionManager& m, std::string_view user_id, std::string_view permission_id) {
    return m.has_permission(user_id, permission_id);
}
// The list is handed over as it stands, with no special case for an empty one, so the manager
// decides that answer both here and in has_all_permissions.
bool has_any_permission(const ZELKPermissionManager& m, std::string_view user_id,
                        const std::vector<std::string>& permissions) {
    return m.has_any_permission(user_id, permissions);
}
bool has_all_permissions(const ZELKPermissionManager& m, std::string_view user_id,
                         const std::vector<std::string>& permissions) {
    return m.has_all_permissions(user_id, permissions);
}

// Only the constructor is registered, unlike ZELKRole, whose members are all exposed as fields.
// Python can create a permission and hand it to create_permission, but this registration gives it
// no attributes to read.
PyTypeObject* create_permission_class() {
    return ClassBuilder<ZELKPermission>("ZELKPermission")
        .doc("ZELKPermission(id, name, description, resource, action)\n--\n\n"
             "Permission definition for fine-grained access control.")
        .init<&new_permission, "id", "name", "description", "resource", "action">()
        .create();
}

// The permissions argument is a list, but the attribute is the set that new_role built from it, so
// Python should not expect its original order or any duplicates back.
PyTypeObject* create_role_class() {
    using R = ZELKRole;
    return ClassBuilder<R>("ZELKRole")
        .doc("ZELKRole(id, name, description, permissions, is_system)\n--\n\n"
             "Role definition for grouping permissions.")
        .init<&new_role, "id", "name", "description", "permissions", "is_system">()
        .field<"id", &R::id>("Unique role identifier")
        .field<"name", &R::name>("Human-readable name for the role")
        .field<"description", &R::description>("Detailed description explaining the role's purpose and access level")
        .field<"permissions", &R::permissions>("Set of permission IDs assigned to this role")
        .field<"is_system", &R::is_system>("Whether this is a system role that cannot be deleted")
        .create();
}

// Users appear only as id text; no user object has to exist before a role is assigned. Roles and
// permissions go in as objects through the two create calls and are referred to by id everywhere
// else.
PyTypeObject* create_permission_manager_class() {
    return ClassBuilder<ZELKPermissionManager>("ZELKPermissionManager")
        .doc("ZELKPermissionManager()\n--\n\n"
             "Permission manager for handling permissions, roles, and user assignments.")
        .init<&new_permission_manager>()
        .method<"get_role", &get_role, "role_id">("get_role($self, role_id)\n--\n\n")
        .method<"list_roles", &list_roles>("list_roles($self)\n--\n\n")
        .method<"create_role", &create_role, "role">("create_role($self, role)\n--\n\n")
        .method<"delete_role", &delete_role, "role_id">("delete_role($self, role_id)\n--\n\n")
        .method<"get_permission", &get_permission, "permission_id">("get_permission($self, permission_id)\n--\n\n")
        .method<"list_permissions", &list_permissions>("list_permissions($self)\n--\n\n")
        .method<"create_permission", &create_permission, "permission">(
            "create_permission($self, permission)\n--\n\n")
        .method<"delete_permission", &delete_permission, "permission_id">(
            "delete_permission($self, permission_id)\n--\n\n")
        .method<"assign_role_to_user", &assign_role_to_user, "user_id", "role_id">(
            "assign_role_to_user($self, user_id, role_id)\n--\n\n")
        .method<"remove_role_from_user", &remove_role_from_user, "user_id", "role_id">(
            "remove_role_from_user($self, user_id, role_id)\n--\n\n")
        .method<"get_user_roles", &get_user_roles, "user_id">("get_user_roles($self, user_id)\n--\n\n")
        .method<"get_user_permissions", &get_user_permissions, "user_id">(
            "get_user_permissions($self, user_id)\n--\n\n")
        .method<"has_permission", &has_permission, "user_id", "permission_id">(
            "has_permission($self, user_id, permission_id)\n--\n\n")
        .method<"has_any_permission", &has_any_permission, "user_id", "permissions">(
            "has_any_permission($self, user_id, permissions)\n--\n\n")
        .method<"has_all_permissions", &has_all_permissions, "user_id", "permissions">(
            "has_all_permissions($self, user_id, permissions)\n--\n\n")
        .create();
}

}  // namespace

// The one entry point out of this unit: it hands the table of class names and create functions to
// add_classes and returns that call's verdict. Each name in the table repeats the one given to the
// matching ClassBuilder, so a renamed class must be changed in both places.
bool bind_auth(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKAuthModule", &create_auth_module_class},
        {"ZELKAuthConfig", &create_auth_config_class},
        {"ZELKJWTManager", &create_jwt_manager_class},
        {"ZELKJWTClaims", &create_jwt_claims_class},
        {"ZELKJWTValidationOptions", &create_validation_options_class},
        {"ZELKSessionManager", &create_session_manager_class},
        {"ZELKSession", &create_session_class},
        {"ZELKPermissionManager", &create_permission_manager_class},
        {"ZELKPermission", &create_permission_class},
        {"ZELKRole", &create_role_class},
        {"ZELKJWTRevocationList", &create_revocation_list_class},
        {"ZELKRevokedTokenInfo", &create_revoked_info_class},
    };
    // One slot per row, sized from the table so that a new row gets its slot without further
    // edits. The array is static, so it starts out as null pointers and keeps its contents after
    // this function returns.
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
