// Python calls made on the library's own threads (a server running a
// Python handler), under the exit rule of interpreter_exit.hpp.
#pragma once

#include "py/frame.hpp"

namespace zelk::py {

// Runs `f` with the interpreter lock taken on a library thread. Once the
// process is exiting the call is dropped: `f` does not run and the result
// is false.
template <class F>
bool call_python(F&& f) {
    interpreter_exit::LibraryCall call;
    if (!call.entered()) return false;
    try {
        std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
        // Never reached while the exit rule holds; the unwind must not go on
        // into the server's noexcept frames.
        interpreter_exit::park();
    }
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
