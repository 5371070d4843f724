#include "com_pelnor_zelk_observability_ZELKObservabilityModule.h"
#include "jni_frame.hpp"

namespace jni = zelk::jni;

// The module needs nothing of the configuration yet: checking the handle is all.
extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_observability_ZELKObservabilityModule_new0(JNIEnv* env, jclass,
                                                                                       jlong config) {
    jni::check_handle(env, config, "ZELKObservabilityConfig");
    return 0;
}

ZELK_JNI_FREE_IGNORED(com_pelnor_zelk_observability_ZELKObservabilityModule)
