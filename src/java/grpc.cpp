#include "com_pelnor_zelk_grpc_ZELKGrpcClient.h"
#include "com_pelnor_zelk_grpc_ZELKGrpcServer.h"
#include "jni_frame.hpp"

// The request server and the gRPC client are Python's: Java gets no object.
extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_grpc_ZELKGrpcServer_new0(JNIEnv*, jclass) { return 0; }
ZELK_JNI_FREE_IGNORED(com_pelnor_zelk_grpc_ZELKGrpcServer)

extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_grpc_ZELKGrpcClient_new0(JNIEnv*, jclass) { return 0; }
ZELK_JNI_FREE_IGNORED(com_pelnor_zelk_grpc_ZELKGrpcClient)
