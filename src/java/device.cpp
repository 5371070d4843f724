#include "com_pelnor_zelk_device_ZELKDeviceControlModule.h"
#include "jni_frame.hpp"

namespace jni = zelk::jni;

// No device control module is made through Java: the handle is only checked.
extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_device_ZELKDeviceControlModule_new0(JNIEnv* env, jclass,
                                                                                     jlong config) {
    jni::check_handle(env, config, "ZELKDeviceControlConfig");
    return 0;
}

ZELK_JNI_FREE_IGNORED(com_pelnor_zelk_device_ZELKDeviceControlModule)
