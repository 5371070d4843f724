#include "com_pelnor_zelk_gateway_ZELKGateway.h"
#include "com_pelnor_zelk_gateway_ZELKGatewayConfig.h"
#include "gateway/gateway.hpp"
#include "gateway/gateway_config.hpp"
#include "jni_frame.hpp"

ZELK_JNI_NEW_FREE(com_pelnor_zelk_gateway_ZELKGatewayConfig, zelk::ZELKGatewayConfig, zelk::ZELKGatewayConfig{})

// A gateway holds its locks inline and cannot move, so it is made in place.
extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_gateway_ZELKGateway_new0(JNIEnv* env, jclass) {
    return zelk::jni::guarded<jlong>(env, [] { return reinterpret_cast<jlong>(new zelk::ZELKGateway()); });
}

ZELK_JNI_FREE(com_pelnor_zelk_gateway_ZELKGateway, zelk::ZELKGateway)
