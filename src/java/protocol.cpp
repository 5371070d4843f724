#include "com_pelnor_zelk_modulerpc_ZELKModuleRPC.h"
#include "com_pelnor_zelk_protocol_ZELKProtocolManager.h"
#include "jni_frame.hpp"
#include "module_rpc/module_rpc_handle.hpp"

// The protocol manager is Python's: Java gets no object.
extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_protocol_ZELKProtocolManager_new0(JNIEnv*, jclass) {
    return 0;
}
ZELK_JNI_FREE_IGNORED(com_pelnor_zelk_protocol_ZELKProtocolManager)

// Java makes no registry, but releases one it is handed: the handle type is
// the C face's, so a handle from zelk_module_rpc_new may arrive here.
extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_modulerpc_ZELKModuleRPC_new0(JNIEnv*, jclass) { return 0; }
ZELK_JNI_FREE(com_pelnor_zelk_modulerpc_ZELKModuleRPC, zelk_module_rpc)
