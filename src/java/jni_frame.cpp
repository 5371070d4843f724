#include "jni_frame.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zelk::jni {

namespace {

void report_throw_failure(std::string_view what) noexcept {
    std::fprintf(stderr, "Failed to throw Java exception: %.*s\n", static_cast<int>(what.size()), what.data());
}

// A Java string of the UTF-8 text, or null (perhaps with the virtual
// machine's own exception pending). Throws nothing of its own, so the
// exception paths can use it.
jstring make_string(JNIEnv* env, std::string_view text) noexcept {
    if (text.size() > INT32_MAX) return nullptr;
    try {
        // A UTF-8 text never needs more UTF-16 units than it has bytes.
        std::u16string units(text.size(), u'\0');
        int32_t written = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF8WithSub(units.data(), static_cast<int32_t>(units.size()), &written, text.data(),
                             static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
        if (U_FAILURE(status)) return nullptr;
        return env->NewString(reinterpret_cast<const jchar*>(units.data()), written);
    } catch (...) {
        std::abort();  // only allocation can fail here
    }
}

}  // namespace

void throw_new(JNIEnv* env, const char* class_name, std::string_view message) noexcept {
    // ThrowNew would read the message as modified UTF-8; building the
    // exception from a proper Java string keeps every character intact.
    jclass cls = env->FindClass(class_name);
    if (cls == nullptr) return report_throw_failure(std::string("class not found: ") + class_name);
    jmethodID ctor = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;)V");
    if (ctor == nullptr) return report_throw_failure(std::string("no message constructor: ") + class_name);
    jstring text = make_string(env, message);
    if (text == nullptr) return report_throw_failure("message could not be made");
    auto* exception = static_cast<jthrowable>(env->NewObject(cls, ctor, text));
    if (exception == nullptr) return report_throw_failure(std::string("could not construct ") + class_name);
    if (env->Throw(exception) != JNI_OK) report_throw_failure(std::string("Throw refused ") + class_name);
    env->DeleteLocalRef(exception);
    env->DeleteLocalRef(text);
    env->DeleteLocalRef(cls);
}

void throw_error(JNIEnv* env, const ZELKError& error) noexcept {
    std::string text;
    try {
        text = error.display();
    } catch (...) {
        std::abort();  // only allocation can fail here
    }
    throw_new(env, "com/pelnor/zelk/ZELKError", text);
}

bool check_handle(JNIEnv* env, jlong handle, std::string_view class_name) noexcept {
    if (handle != 0) return true;
    std::string text;
    try {
        text = std::string(class_name) + " pointer is null";
    } catch (...) {
        std::abort();
    }
    throw_new(env, "java/lang/NullPointerException", text);
    return false;
}

std::optional<std::string> read_string(JNIEnv* env, jstring value, std::string_view failure_text) noexcept {
    if (value == nullptr) {
        throw_new(env, "java/lang/NullPointerException", failure_text);
        return std::nullopt;
    }
    return guarded<std::optional<std::string>>(env, [&]() -> std::optional<std::string> {
        const jsize length = env->GetStringLength(value);
        std::u16string units(static_cast<std::size_t>(length), u'\0');
        env->GetStringRegion(value, 0, length, reinterpret_cast<jchar*>(units.data()));
        if (env->ExceptionCheck()) return std::nullopt;

        // Each UTF-16 unit gives at most three bytes; a capacity beyond what
        // ICU can address fails the conversion instead of overflowing.
        std::string out(std::min<std::size_t>(static_cast<std::size_t>(length) * 3, INT32_MAX), '\0');
        int32_t written = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), length, &status);
        if (U_FAILURE(status)) {
            throw_new(env, "java/lang/IllegalArgumentException", failure_text);
            return std::nullopt;
        }
        out.resize(static_cast<std::size_t>(written));
        return out;
    });
}

jstring new_string(JNIEnv* env, std::string_view text) noexcept {
    jstring result = make_string(env, text);
    if (result != nullptr) return result;
    // Replace the virtual machine's own failure, if any, with the library's text.
    if (env->ExceptionCheck()) env->ExceptionClear();
    throw_new(env, "java/lang/IllegalStateException", "Failed to create Java string");
    return nullptr;
}

bool clear_handle_field(JNIEnv* env, jobject self) noexcept {
    jclass cls = env->GetObjectClass(self);
    jfieldID field = env->GetFieldID(cls, "handle", "J");
    env->DeleteLocalRef(cls);
    if (field == nullptr) return false;
    env->SetLongField(self, field, 0);
    return true;
}

}  // namespace zelk::jni
