/*
 * Lets Java create a configuration, look up text values by key and free it. The configuration
 * manager has no object behind it: its new0 returns 0 and its free0 does nothing.
 */
#include "com_pelnor_zelk_ZELKConfig.h"
#include "com_pelnor_zelk_config_ZELKConfigManager.h"
#include "config/config.hpp"
#include "jni_frame.hpp"

using zelk::ZELKConfig;
namespace jni = zelk::jni;

ZELK_JNI_NEW_FREE(com_pelnor_zelk_ZELKConfig, ZELKConfig, ZELKConfig{})

extern "C" JNIEXPORT jstring JNICALL Java_com_pelnor_zelk_ZELKConfig_get(JNIEnv* env, jclass, jlong handle, jstring key) {
    if (!jni::check_handle(env, handle, "ZELKConfig")) return nullptr;
    auto k = jni::read_string(env, key, "Failed to get key");
    if (!k) return nullptr;
    return jni::guarded<jstring>(env, [&]() -> jstring {
        auto value = jni::borrow<ZELKConfig>(handle).get_str(*k);
        // A key without a value gives a Java null and no exception, whereas a failed handle check,
        // key read or string creation gives null with one pending.
        return value ? jni::new_string(env, *value) : nullptr;
    });
}

// Java has no way to load a configuration manager, so none is ever made here.
extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_config_ZELKConfigManager_new0(JNIEnv*, jclass) { return 0; }

ZELK_JNI_FREE_IGNORED(com_pelnor_zelk_config_ZELKConfigManager)
