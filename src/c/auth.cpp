/*
 * Builds and frees the C handles for permission, session and JWT managers and for the auth config;
 * each constructor goes through `create`, so a failure arrives as a null handle.
 */
#include "c/handles.hpp"

ZELK_C_NEW_FREE_ENTRIES(zelk_permission_manager, zelk::ZELKPermissionManager{})

extern "C" ZELK_API zelk_session_manager* zelk_session_manager_new(uint64_t timeout_secs) noexcept {
    return zelk::c_face::create<zelk_session_manager>([&] { return zelk::ZELKSessionManager(timeout_secs); });
}

ZELK_C_FREE_ENTRY(zelk_session_manager)

extern "C" ZELK_API zelk_jwt_manager* zelk_jwt_manager_new(const char* secret, uint64_t expiry_secs) noexcept {
    return zelk::c_face::create<zelk_jwt_manager>([&]() -> std::optional<zelk::ZELKJWTManager> {
        auto text = zelk::c_face::text_arg(secret);
        if (!text) return std::nullopt;
        // The secret is copied, so the caller's buffer need only last for this call.
        return zelk::ZELKJWTManager::create(std::string(*text), expiry_secs);
    });
}

ZELK_C_FREE_ENTRY(zelk_jwt_manager)

ZELK_C_NEW_FREE_ENTRIES(zelk_auth_config, zelk::ZELKAuthConfig::default_config())
