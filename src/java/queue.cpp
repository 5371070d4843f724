#include "com_pelnor_zelk_queue_ZELKQueueConfig.h"
#include "com_pelnor_zelk_queue_ZELKQueueModule.h"
#include "jni_frame.hpp"
#include "queue/queue_config.hpp"

namespace jni = zelk::jni;

ZELK_JNI_NEW_FREE(com_pelnor_zelk_queue_ZELKQueueConfig, zelk::ZELKQueueConfig, zelk::ZELKQueueConfig{})

// The module needs nothing of the configuration here: checking the handle is all.
extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_queue_ZELKQueueModule_new0(JNIEnv* env, jclass, jlong config) {
    jni::check_handle(env, config, "ZELKQueueConfig");
    return 0;
}

ZELK_JNI_FREE_IGNORED(com_pelnor_zelk_queue_ZELKQueueModule)
