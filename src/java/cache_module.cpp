/*
 * Exports the cache module and its statistics to Java. A module is created from a configuration
 * handle and lives on the heap until free0. The key and value calls only validate their arguments,
 * and getStats hands out a separate statistics object with its own handle. Java therefore has two
 * kinds of object to release, each through the free0 of its own class.
 */
#include "cache/cache_config.hpp"
#include "cache/cache_module.hpp"
#include "com_pelnor_zelk_cache_ZELKCacheModule.h"
#include "com_pelnor_zelk_cache_ZELKCacheStats.h"
#include "jni_frame.hpp"

using zelk::ZELKCacheConfig;
using zelk::ZELKCacheModule;
using zelk::ZELKCacheStats;
namespace jni = zelk::jni;

namespace {
// Used in the exception text, so a 0 handle reports "ZELKCacheModule pointer is null".
constexpr std::string_view kModule = "ZELKCacheModule";
}

extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_cache_ZELKCacheModule_new0(JNIEnv* env, jclass,
                                                                                  jlong config) {
    if (!jni::check_handle(env, config, "ZELKCacheConfig")) return 0;
    return jni::guarded<jlong>(env, [&] {
        // The configuration is only borrowed while create runs; its handle stays with Java, which
        // must still free it.
        return jni::to_handle(ZELKCacheModule::create(jni::borrow<ZELKCacheConfig>(config)));
    });
}

// get, exists, set and delete check their handle and read their texts, and
// do nothing else: a manager over a Redis backend would decode stored values
// twice (see cache_manager.cpp), so Java is not wired to it.
extern "C" JNIEXPORT jstring JNICALL Java_com_pelnor_zelk_cache_ZELKCacheModule_get(JNIEnv* env, jclass,
                                                                                   jlong handle, jstring key) {
    if (!jni::check_handle(env, handle, kModule)) return nullptr;
    (void)jni::read_string(env, key, "Failed to get key");
    // Null comes back for a good key as well as a bad one. Only a pending exception tells them
    // apart: NullPointerException for a null key, IllegalArgumentException for an unpaired
    // surrogate.
    return nullptr;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_pelnor_zelk_cache_ZELKCacheModule_exists(JNIEnv* env, jclass,
                                                                                       jlong handle, jstring key) {
    if (!jni::check_handle(env, handle, kModule)) return JNI_FALSE;
    (void)jni::read_string(env, key, "Failed to get key");
    return JNI_FALSE;
}

extern "C" JNIEXPORT void JNICALL Java_com_pelnor_zelk_cache_ZELKCacheModule_set(JNIEnv* env, jclass, jlong handle,
                                                                               jstring key, jstring value) {
    if (!jni::check_handle(env, handle, kModule)) return;
    // A bad key has to end the call here: its exception is pending, and reading the value would
    // make further JNI calls, and perhaps a second throw, on top of it.
    if (!jni::read_string(env, key, "Failed to get key")) return;
    (void)jni::read_string(env, value, "Failed to get value");
}

extern "C" JNIEXPORT void JNICALL Java_com_pelnor_zelk_cache_ZELKCacheModule_delete(JNIEnv* env, jclass,
                                                                                  jlong handle, jstring key) {
    if (!jni::check_handle(env, handle, kModule)) return;
    (void)jni::read_string(env, key, "Failed to get key");
}

extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_cache_ZELKCacheModule_getStats(JNIEnv* env, jclass,
                                                                                      jlong handle) {
    if (!jni::check_handle(env, handle, kModule)) return 0;
    // Each call allocates a new value-initialised object that is not connected to the module, so
    // repeated calls need one free0 each.
    return jni::guarded<jlong>(env, [] { return jni::to_handle(ZELKCacheStats{}); });
}

ZELK_JNI_FREE(com_pelnor_zelk_cache_ZELKCacheModule, ZELKCacheModule)

extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_cache_ZELKCacheStats_getHits(JNIEnv* env, jclass,
                                                                                    jlong handle) {
    // The 0 returned here is told from a real count of zero by the pending NullPointerException.
    if (!jni::check_handle(env, handle, "ZELKCacheStats")) return 0;
    return static_cast<jlong>(jni::borrow<ZELKCacheStats>(handle).hits);
}

extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_cache_ZELKCacheStats_getMisses(JNIEnv* env, jclass,
                                                                                      jlong handle) {
    if (!jni::check_handle(env, handle, "ZELKCacheStats")) return 0;
    return static_cast<jlong>(jni::borrow<ZELKCacheStats>(handle).misses);
}

ZELK_JNI_FREE(com_pelnor_zelk_cache_ZELKCacheStats, ZELKCacheStats)
