#include "com_pelnor_zelk_ws_ZELKWSClient.h"
#include "com_pelnor_zelk_ws_ZELKWSServer.h"
#include "jni_frame.hpp"

// The server and the client are Python's: Java gets no object of either.
extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_ws_ZELKWSServer_new0(JNIEnv*, jclass) { return 0; }
ZELK_JNI_FREE_IGNORED(com_pelnor_zelk_ws_ZELKWSServer)

extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_ws_ZELKWSClient_new0(JNIEnv*, jclass) { return 0; }
ZELK_JNI_FREE_IGNORED(com_pelnor_zelk_ws_ZELKWSClient)
