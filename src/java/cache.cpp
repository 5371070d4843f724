/*
 * Lets Java create a cache configuration, change it field by field and free it. Each setter checks
 * the handle, then writes straight into the heap object that the handle addresses, so the handle
 * stays the same and remains Java's to release. A 0 handle throws NullPointerException and changes
 * nothing.
 */
#include "cache/cache_config.hpp"
#include "com_pelnor_zelk_cache_ZELKCacheConfig.h"
#include "jni_frame.hpp"

using zelk::ZELKCacheBackendType;
using zelk::ZELKCacheConfig;
namespace jni = zelk::jni;

namespace {
constexpr std::string_view kConfig = "ZELKCacheConfig";
}

ZELK_JNI_NEW_FREE(com_pelnor_zelk_cache_ZELKCacheConfig, ZELKCacheConfig, ZELKCacheConfig{})

extern "C" JNIEXPORT void JNICALL Java_com_pelnor_zelk_cache_ZELKCacheConfig_setBackendType(JNIEnv* env, jclass,
                                                                                           jlong handle, jint type) {
    if (!jni::check_handle(env, handle, kConfig)) return;
    // Any number other than 1 and 2 selects Memory, so 0, -1 and 7 all do, without an exception.
    jni::borrow<ZELKCacheConfig>(handle).backend_type = type == 1   ? ZELKCacheBackendType::Redis
                                                        : type == 2 ? ZELKCacheBackendType::Hybrid
                                                                    : ZELKCacheBackendType::Memory;
}

extern "C" JNIEXPORT void JNICALL Java_com_pelnor_zelk_cache_ZELKCacheConfig_setDefaultTtlSecs(JNIEnv* env, jclass,
                                                                                              jlong handle,
                                                                                              jlong seconds) {
    if (!jni::check_handle(env, handle, kConfig)) return;
    // The cast wraps modulo 2^64 and the sign is not checked: 60 is stored as 60, -1 as
    // 18446744073709551615.
    jni::borrow<ZELKCacheConfig>(handle).default_ttl_secs = static_cast<std::uint64_t>(seconds);
}

extern "C" JNIEXPORT void JNICALL Java_com_pelnor_zelk_cache_ZELKCacheConfig_setEnabled(JNIEnv* env, jclass,
                                                                                       jlong handle, jboolean flag) {
    if (!jni::check_handle(env, handle, kConfig)) return;
    jni::borrow<ZELKCacheConfig>(handle).enabled = flag != JNI_FALSE;
}

extern "C" JNIEXPORT void JNICALL Java_com_pelnor_zelk_cache_ZELKCacheConfig_setRedisUrl(JNIEnv* env, jclass,
                                                                                        jlong handle, jstring url) {
    if (!jni::check_handle(env, handle, kConfig)) return;
    auto text = jni::read_string(env, url, "Failed to get redis url");
    // The text is converted in full before the configuration is touched, so a null or malformed
    // string leaves the old URL in place.
    if (!text) return;
    jni::guarded<void>(env, [&] { jni::borrow<ZELKCacheConfig>(handle).redis_url = std::move(*text); });
}
