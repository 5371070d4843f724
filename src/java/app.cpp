/*
 * Lets Java hold an application builder and a runtime as addresses in a jlong. A builder starts in
 * new0, passes through withConfig, which returns it under a new handle, and ends in build, which
 * uses it up and yields a runtime handle. Both steps zero the handle field of the object they are
 * called on, so the caller must go on with the returned value.
 */
#include "com_pelnor_zelk_ZELKAppBuilder.h"
#include "com_pelnor_zelk_ZELKAppRuntime.h"
#include "runtime/app_builder.hpp"
#include "runtime/app_runtime.hpp"
#include "jni_frame.hpp"

using zelk::ZELKAppBuilder;
using zelk::ZELKAppRuntime;
namespace jni = zelk::jni;

ZELK_JNI_NEW_FREE(com_pelnor_zelk_ZELKAppBuilder, ZELKAppBuilder, ZELKAppBuilder{})

extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_ZELKAppBuilder_withConfig(JNIEnv* env, jobject self,
                                                                                 jlong handle, jstring path) {
    if (!jni::check_handle(env, handle, "ZELKAppBuilder")) return 0;
    auto p = jni::read_string(env, path, "Failed to get config path");
    if (!p) return 0;
    // The path is read before the builder is taken, so a null or malformed path leaves the Java
    // object still owning its builder. Once taken, the builder is destroyed on any failure.
    auto builder = jni::take<ZELKAppBuilder>(env, self, handle);
    if (!builder) return 0;
    return jni::guarded<jlong>(env, [&] {
        builder->add_config_path(std::move(*p));
        return jni::to_handle(std::move(*builder));
    });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_ZELKAppBuilder_build(JNIEnv* env, jobject self, jlong handle) {
    if (!jni::check_handle(env, handle, "ZELKAppBuilder")) return 0;
    auto builder = jni::take<ZELKAppBuilder>(env, self, handle);
    if (!builder) return 0;
    return jni::guarded<jlong>(env, [&]() -> jlong {
        auto runtime = std::move(*builder).build();
        // A failed build has used up the builder too, so Java must start again from new0.
        if (!runtime) {
            jni::throw_error(env, runtime.error());
            return 0;
        }
        return jni::to_handle(std::move(*runtime));
    });
}

// Java has no way to run the lifecycle, so a runtime it holds never runs.
extern "C" JNIEXPORT jboolean JNICALL Java_com_pelnor_zelk_ZELKAppRuntime_isRunning(JNIEnv* env, jclass, jlong handle) {
    // The result is not needed: a 0 handle also returns JNI_FALSE, but with a NullPointerException
    // pending.
    jni::check_handle(env, handle, "ZELKAppRuntime");
    return JNI_FALSE;
}

extern "C" JNIEXPORT void JNICALL Java_com_pelnor_zelk_ZELKAppRuntime_shutdown(JNIEnv* env, jclass, jlong handle) {
    jni::check_handle(env, handle, "ZELKAppRuntime");
}

ZELK_JNI_FREE(com_pelnor_zelk_ZELKAppRuntime, ZELKAppRuntime)
