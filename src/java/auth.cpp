/*
 * Exports the authentication entry points for Java. Only the configuration has an object behind
 * its handle, made from default_config() and deleted by free0. The token and module calls return
 * null, false or 0 whatever the handle, and a 0 handle also leaves a NullPointerException pending.
 */
#include "auth/auth_config.hpp"
#include "com_pelnor_zelk_auth_ZELKAuthConfig.h"
#include "com_pelnor_zelk_auth_ZELKAuthModule.h"
#include "com_pelnor_zelk_auth_ZELKJWTManager.h"
#include "jni_frame.hpp"

namespace jni = zelk::jni;

// Handle checks only: Java reaches no JWT manager.
extern "C" JNIEXPORT jstring JNICALL Java_com_pelnor_zelk_auth_ZELKJWTManager_generateToken(JNIEnv* env, jclass,
                                                                                         jlong handle) {
    jni::check_handle(env, handle, "ZELKJWTManager");
    return nullptr;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_pelnor_zelk_auth_ZELKJWTManager_validateToken(JNIEnv* env, jclass,
                                                                                          jlong handle) {
    jni::check_handle(env, handle, "ZELKJWTManager");
    return JNI_FALSE;
}

ZELK_JNI_NEW_FREE(com_pelnor_zelk_auth_ZELKAuthConfig, zelk::ZELKAuthConfig, zelk::ZELKAuthConfig::default_config())

// No module is made through Java: the configuration handle is only checked.
extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_auth_ZELKAuthModule_new0(JNIEnv* env, jclass, jlong config) {
    // The configuration is not consumed, so Java still has to release it through the free0 of
    // ZELKAuthConfig.
    jni::check_handle(env, config, "ZELKAuthConfig");
    return 0;
}

ZELK_JNI_FREE_IGNORED(com_pelnor_zelk_auth_ZELKAuthModule)
