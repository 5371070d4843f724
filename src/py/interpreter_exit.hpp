// The one rule for the interpreter lock at process exit.
//
// Once Python has begun to finalize, a thread that takes the interpreter
// lock back is ended with pthread_exit, and the forced unwind that follows
// aborts the process as soon as it meets a noexcept frame (every destructor
// is one). Daemon threads inside the library, and the library's own threads
// running a Python handler, meet exactly that when a script ends.
//
// So at import the module registers a callback with Python's `atexit`
// module. Those callbacks run before finalization, while daemon threads still
// run. The callback marks the process as exiting, then, with the lock let go:
// it halts every live object whose threads call into Python (their threads
// joined), and waits until no thread is between its check of the mark and
// its re-take of the lock, and no library thread is inside a Python call.
// From the mark on:
//  - a Python thread that let the lock go parks for good instead of taking
//    it back (it never returns into Python);
//  - library threads drop their Python calls;
//  - the exiting thread itself keeps the lock where it would let it go: the
//    library's threads no longer need it, and it must go on to finalize.
// Every new server, client or release path goes through this rule.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <functional>

namespace zelk::py::interpreter_exit {

// Registers the exit callback with Python's `atexit` (once per process; the
// lock is held). False with an exception set.
bool install();

// Whether the calling thread, which holds the lock, keeps it instead of
// letting it go: the exiting thread once the process is marked.
bool keep_lock() noexcept;

// Takes the lock back on a thread that let it go with PyEval_SaveThread;
// parks the thread for good instead once the process is exiting.
void retake(PyThreadState* saved) noexcept;

// Whether the calling thread holds the lock. PyGILState_Check answers true
// for every thread once a sub-interpreter has been made; this does not.
bool holds_lock() noexcept;

// Never returns: the thread sleeps until the process ends.
[[noreturn]] void park() noexcept;

// Registers how to halt (stop, joining its threads) an object whose threads
// call into Python; the exit callback runs it without the lock. Returns an
// id for `forget`.
std::uint64_t on_exit_halt(std::function<void()> halt);
void forget(std::uint64_t id) noexcept;

// The interpreter lock on a thread of the library (a server's I/O thread)
// for one Python call. Refused once the process is exiting: `entered()` is
// then false and the call must be dropped. The thread's Python state is
// made once and kept until the thread ends.
class LibraryCall {
public:
    LibraryCall() noexcept;
    ~LibraryCall();
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;

    bool entered() const noexcept { return entered_; }

private:
    bool entered_ = false;
    PyGILState_STATE state_{};
};

}  // namespace zelk::py::interpreter_exit
