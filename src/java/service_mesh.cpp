#include "com_pelnor_zelk_servicemesh_ZELKServiceMesh.h"
#include "jni_frame.hpp"

namespace jni = zelk::jni;

// No mesh is made from Java: checking the configuration handle is all.
extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_servicemesh_ZELKServiceMesh_new0(JNIEnv* env, jclass,
                                                                                       jlong config) {
    jni::check_handle(env, config, "ZELKServiceMeshConfig");
    return 0;
}

ZELK_JNI_FREE_IGNORED(com_pelnor_zelk_servicemesh_ZELKServiceMesh)
