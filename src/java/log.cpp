/*
 * Lets Java create a logger from the default configuration and the current directory's file
 * system, and free it.
 */
#include "com_pelnor_zelk_log_ZELKLogger.h"
#include "current_fs.hpp"
#include "jni_frame.hpp"
#include "log/logger.hpp"

using zelk::ZELKLogger;
namespace jni = zelk::jni;

extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_log_ZELKLogger_new0(JNIEnv* env, jclass) {
    return jni::guarded<jlong>(env, [&]() -> jlong {
        auto logger = ZELKLogger::create(zelk::ZELKLogConfig::default_config(), jni::current_file_system());
        if (!logger) {
            // A creation failure is an error value, not a C++ exception, so guarded would not
            // report it; it is thrown here as ZELKError.
            jni::throw_error(env, logger.error());
            return 0;
        }
        return jni::to_handle(std::move(*logger));
    });
}

ZELK_JNI_FREE(com_pelnor_zelk_log_ZELKLogger, ZELKLogger)
