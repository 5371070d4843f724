/*
 * Exports email and username validation, validation results and a validator builder to Java.
 * Validation turns a Java string into a heap-held result, which Java queries with isValid and then
 * frees. A builder is made for a field name and is either used up by build or released by free0,
 * not both.
 */
#include "com_pelnor_zelk_validation_ZELKValidationModule.h"
#include "com_pelnor_zelk_validation_ZELKValidationResult.h"
#include "com_pelnor_zelk_validation_ZELKValidatorBuilder.h"
#include "jni_frame.hpp"
#include "validation/validation_module.hpp"
#include "validation/validation_result.hpp"
#include "validation/validator_builder.hpp"

using zelk::ZELKValidationModule;
using zelk::ZELKValidationResult;
using zelk::ZELKValidatorBuilder;
namespace jni = zelk::jni;

namespace {

// The validator is a template argument, so every instance shares the same reading and error path.
// Rejected text is not an error here: it still yields a non-zero handle, whose isValid returns
// false. A 0 means the text could not be read or a C++ exception was caught.
template <ZELKValidationResult (*Validate)(std::string_view)>
jlong validate(JNIEnv* env, jstring value, std::string_view failure_text) {
    auto v = jni::read_string(env, value, failure_text);
    if (!v) return 0;
    return jni::guarded<jlong>(env, [&] { return jni::to_handle(Validate(*v)); });
}

}  // namespace

extern "C" JNIEXPORT jlong JNICALL
Java_com_pelnor_zelk_validation_ZELKValidationModule_nativeValidateEmail(JNIEnv* env, jclass, jstring value) {
    return validate<&ZELKValidationModule::validate_email>(env, value, "Failed to get email value");
}

extern "C" JNIEXPORT jlong JNICALL
Java_com_pelnor_zelk_validation_ZELKValidationModule_nativeValidateUsername(JNIEnv* env, jclass, jstring value) {
    return validate<&ZELKValidationModule::validate_username>(env, value, "Failed to get username value");
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_pelnor_zelk_validation_ZELKValidationResult_isValid(JNIEnv* env, jclass,
                                                                                                 jlong handle) {
    if (!jni::check_handle(env, handle, "ZELKValidationResult")) return JNI_FALSE;
    // Spells out the jboolean values instead of relying on a conversion from bool.
    return jni::borrow<ZELKValidationResult>(handle).is_valid() ? JNI_TRUE : JNI_FALSE;
}

ZELK_JNI_FREE(com_pelnor_zelk_validation_ZELKValidationResult, ZELKValidationResult)

extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_validation_ZELKValidatorBuilder_new0(JNIEnv* env, jclass,
                                                                                           jstring field) {
    auto f = jni::read_string(env, field, "Failed to get field name");
    if (!f) return 0;
    // The field name is moved into the builder, and the builder into its heap copy, so no
    // reference to the Java string remains.
    return jni::guarded<jlong>(env, [&] { return jni::to_handle(ZELKValidatorBuilder(std::move(*f))); });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_pelnor_zelk_validation_ZELKValidatorBuilder_build(JNIEnv* env, jobject self,
                                                                                            jlong handle) {
    if (!jni::check_handle(env, handle, "ZELKValidatorBuilder")) return 0;
    // Zeroes the Java object's handle before building, so a later free0 through that field gets 0
    // and deletes nothing. The builder itself dies at the end of this call, even when build
    // throws.
    auto builder = jni::take<ZELKValidatorBuilder>(env, self, handle);
    if (!builder) return 0;
    return jni::guarded<jlong>(env, [&] { return jni::to_handle(std::move(*builder).build()); });
}

ZELK_JNI_FREE(com_pelnor_zelk_validation_ZELKValidatorBuilder, ZELKValidatorBuilder)
