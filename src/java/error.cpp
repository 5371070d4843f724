/*
 * Gives Java the display text of a library error and releases the error. Reading only borrows the
 * handle, so it can be repeated until free0.
 */
#include "com_pelnor_zelk_ZELKError.h"
#include "core/error.hpp"
#include "jni_frame.hpp"

using zelk::ZELKError;
namespace jni = zelk::jni;

extern "C" JNIEXPORT jstring JNICALL Java_com_pelnor_zelk_ZELKError_getMessage(JNIEnv* env, jclass, jlong handle) {
    if (!jni::check_handle(env, handle, "ZELKError")) return nullptr;
    return jni::guarded<jstring>(env, [&] { return jni::new_string(env, jni::borrow<ZELKError>(handle).display()); });
}

ZELK_JNI_FREE(com_pelnor_zelk_ZELKError, ZELKError)
