// Python calls made on the library's own threads (a server running a
// Python handler), under the exit rule of interpreter_exit.hpp.
#pragma once

#include "py/frame.hpp"

namespace zelk::py {

// Runs `f` with the interpreter lock taken on a library thread. Once the
// process is exiting the call is dropped: `f` does not run and the result
// is false. Inside `f`, calls of Python code go through
// `interpreter_exit::python_code`, so that a thread Python ends parks there
// before its unwind runs the cleanups of `f`'s references without the lock.
template <class F>
bool call_python(F&& f) {
    interpreter_exit::LibraryCall call;
    if (!call.entered()) return false;
    // Where a Python API call outside python_code ends the thread: the
    // unwind must not go on into the server's noexcept frames.
    interpreter_exit::python_code(std::forward<F>(f));
    return true;
}

// Drops references on any thread: directly where this thread holds the
// lock, with it taken elsewhere, and not at all once the process is exiting
// (finalization may be under way; the process ends soon).
template <class... R>
void drop_anywhere(R&... refs) noexcept {
    if (Py_IsInitialized() && interpreter_exit::holds_lock()) {
        ((refs = Ref()), ...);
        return;
    }
    if (!call_python([&] { ((refs = Ref()), ...); })) ((void)refs.release(), ...);
}

}  // namespace zelk::py
