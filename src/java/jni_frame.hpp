// The frame every native method follows: the null-handle check, strings read
// through UTF-16, library errors thrown as com/pelnor/zelk/ZELKError, no C++
// exception crossing into the virtual machine, and handles as the addresses
// of heap objects.
#pragma once

#include <jni.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace zelk::jni {

// Throws a new `class_name` (a JNI class name such as "java/lang/NullPointerException")
// whose constructor takes the message. When even that fails, the failure is
// written to standard error.
void throw_new(JNIEnv* env, const char* class_name, std::string_view message) noexcept;

// com/pelnor/zelk/ZELKError with the error's display text.
void throw_error(JNIEnv* env, const ZELKError& error) noexcept;

// False, with a NullPointerException "<class_name> pointer is null" thrown,
// when the handle is 0.
bool check_handle(JNIEnv* env, jlong handle, std::string_view class_name) noexcept;

// The text of a Java string as UTF-8. A null string throws
// NullPointerException and a string that is not valid UTF-16 (an unpaired
// surrogate) IllegalArgumentException, both with `failure_text`.
std::optional<std::string> read_string(JNIEnv* env, jstring value, std::string_view failure_text) noexcept;

// A new Java string of the UTF-8 text (an invalid sequence becomes U+FFFD);
// null with an exception "Failed to create Java string" thrown when the
// virtual machine cannot make it.
jstring new_string(JNIEnv* env, std::string_view text) noexcept;

// Runs `body`; an escaping C++ exception is thrown to Java as
// IllegalStateException and the result is zero. Running out of memory ends
// the process, as it does everywhere in the library.
template <class R, class F>
R guarded(JNIEnv* env, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        std::abort();
    } catch (const std::exception& e) {
        throw_new(env, "java/lang/IllegalStateException", std::string("internal fault: ") + e.what());
    } catch (...) {
        throw_new(env, "java/lang/IllegalStateException", "internal fault");
    }
    if constexpr (!std::is_void_v<R>) return R{};
}

template <class T>
jlong to_handle(T value) {
    return reinterpret_cast<jlong>(new T(std::move(value)));
}

template <class T>
T& borrow(jlong handle) noexcept {
    return *reinterpret_cast<T*>(handle);
}

template <class T>
void release(jlong handle) noexcept {
    delete reinterpret_cast<T*>(handle);
}

// Zeroes the `handle` field of the Java object `self`, so the object cannot
// pass the handle again; false (with the exception pending) when the field
// cannot be reached.
bool clear_handle_field(JNIEnv* env, jobject self) noexcept;

// Takes the object out of `handle` for a consuming method: the receiver's
// field is zeroed first, so the Java object never holds a released handle.
template <class T>
std::unique_ptr<T> take(JNIEnv* env, jobject self, jlong handle) noexcept {
    if (!clear_handle_field(env, self)) return nullptr;
    return std::unique_ptr<T>(reinterpret_cast<T*>(handle));
}

}  // namespace zelk::jni

// `new0` / `free0` of a class whose object is `expr`, for classes that only
// create and release. `cls` is the JNI-mangled class name:
//   ZELK_JNI_NEW_FREE(com_pelnor_zelk_hooks_ZELKHookBus, zelk::ZELKHookBus, zelk::ZELKHookBus{})
#define ZELK_JNI_NEW_FREE(cls, Type, expr)                                                        \
    extern "C" JNIEXPORT jlong JNICALL Java_##cls##_new0(JNIEnv* env, jclass) {                   \
        return zelk::jni::guarded<jlong>(env, [] { return zelk::jni::to_handle<Type>(expr); });   \
    }                                                                                             \
    ZELK_JNI_FREE(cls, Type)

#define ZELK_JNI_FREE(cls, Type)                                                                  \
    extern "C" JNIEXPORT void JNICALL Java_##cls##_free0(JNIEnv*, jclass, jlong handle) {         \
        zelk::jni::release<Type>(handle);                                                         \
    }

// `free0` of a class whose `new0` only ever returns 0: no handle it could be
// given was made by this class, so deleting one would free a foreign object.
#define ZELK_JNI_FREE_IGNORED(cls) \
    extern "C" JNIEXPORT void JNICALL Java_##cls##_free0(JNIEnv*, jclass, jlong) {}
