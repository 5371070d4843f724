// The one rule for the interpreter lock at process exit, and after a fork.
//
// Once Python has begun to finalize, a thread other than the finalizing one
// that takes the interpreter lock back is ended with pthread_exit (3.11 to
// 3.13; later versions hang it instead), and the forced unwind that follows
// aborts the process as soon as it meets a noexcept frame (every destructor
// is one). Daemon threads inside the library, the library's own threads
// running a Python handler, and any C++ frame that drops a reference (a
// finalizer may run and let the lock go) meet exactly that when a script
// ends.
//
// So:
//  - At import the module registers a callback with Python's `atexit`
//    module. Those callbacks run before finalization, while daemon threads
//    still run. The callback marks the process as exiting, then, with the
//    lock let go, halts every live object whose threads call into Python or
//    into libraries that exit() tears down (their threads stopped and
//    joined), then waits for handler calls still in flight and for every
//    thread inside the library without the lock (a daemon thread's call:
//    a TLS set-up, an HTTP exchange) to leave it; all within one bound.
//    Every halt is begun before any is waited for, all on the exiting
//    thread: an object whose threads do not end (a handler that never
//    returns) keeps no other from being halted, and the bound holds where
//    no thread can be made. An object whose halt outlasts the bound is left
//    running and is never destroyed.
//  - From the mark on, library threads start no new Python calls, a
//    blocking call (one that would let the lock go) on any thread fails at
//    once with "the process is exiting", objects made are halted from the
//    start (they start nothing), and objects released, on any thread, are
//    handed to the late halt instead of being destroyed there. The exiting
//    thread keeps the lock where it would let it go (the library's threads
//    no longer need it, and it must go on to finalize). A thread already
//    waiting in the library while finalization has not begun takes the
//    lock back as usual, so whatever it holds (a Python lock, a borrow) is
//    given back to the handlers the halts wait for.
//  - A thread is parked for good only once finalization has really begun:
//    every C++ frame that can run Python code (a re-take, a reference
//    dropped, a call) catches the forced unwind where it starts and never
//    leaves the handler. On a version that hangs the thread instead, it
//    hangs at the same place; nothing relies on the handler running.
//  - Objects registered after the callback, and those released after the
//    mark, are halted from a Py_AtExit hook, which runs after finalization
//    and before exit() runs the C exit handlers, and which waits again, in
//    its own bound, for threads inside the library; the released ones are
//    never destroyed (finalization may be under way).
//  - In the child of a fork the rule's state starts empty, even when the
//    parent was exiting: the parent's threads do not exist there, and
//    objects made before the fork are never joined or destroyed in the
//    child (released there, they are leaked). A call there on such an
//    object works or fails at once (released.hpp, and the borrows of
//    frame.cpp), never waiting for a thread, lock or borrow of the parent.
//    A child forked by the thread that runs the exit once the callback ran
//    (by an exit hook that runs after it) goes on with that exit, where
//    the callback does not run again: its calls work, and its releases are
//    handed to the late halt as after the mark.
// Every new server, client or release path goes through this rule.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace zelk::py::interpreter_exit {

// Registers the exit callback with Python's `atexit` and the late halt with
// Py_AtExit (once per process; the lock is held). False with an exception
// set.
bool install();

// Whether the calling thread, which holds the lock, keeps it instead of
// letting it go: the exiting thread once the process is marked.
bool keep_lock() noexcept;

// Whether the process is marked as exiting (on any thread).
bool exiting() noexcept;

// Lets the lock go for a wait inside the library, `counted` among the
// threads the exit waits for (all but a wait on the library's own condition
// variables, which touches nothing exit() tears down and may wait behind a
// parked thread for good). Null where the lock is kept instead (the exiting
// thread once marked).
PyThreadState* let_go(bool counted) noexcept;

// The same for a blocking call, which is refused once the process is
// exiting: `refused` is then set, the lock kept and null returned.
PyThreadState* let_go_for_call(bool& refused) noexcept;

// Takes the lock back after let_go (or let_go_for_call: counted); parks the
// thread for good where Python ends it instead.
void retake(PyThreadState* saved, bool counted) noexcept;

// Whether the calling thread holds the lock. PyGILState_Check answers true
// for every thread once a sub-interpreter has been made; this does not.
bool holds_lock() noexcept;

// Never returns: the thread sleeps until the process ends.
[[noreturn]] void park() noexcept;

// Runs `f`, which may run Python code (a call, a reference dropped). Where
// Python ends the thread meanwhile, the thread parks here, before the unwind
// reaches a frame that would run cleanups without the lock or a noexcept
// frame that would abort the process. `f` holds no owning locals. (The
// unwind carries no C++ object: the handler's reference is bound to none,
// which the undefined-behaviour checker would report.)
template <class F>
__attribute__((no_sanitize("null"))) decltype(auto) python_code(F&& f) noexcept {
    try {
        return std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
        park();
    }
}

// How to halt an object: stop it and refuse new work for good, telling its
// threads to end at once, never waiting (a transfer or call in flight is
// cut), then wait for them until the deadline (one passed already: not at
// all). True once they have ended and are joined. Called again, it waits
// for the threads the first call told.
using HaltFn = bool (*)(void* object, std::chrono::steady_clock::time_point deadline) noexcept;

// Registers how to halt an object whose threads call into Python or into
// libraries torn down at exit; the rule runs `halt` on it without the lock,
// while it is alive. Returns an id for `release`.
std::uint64_t on_exit_halt(std::weak_ptr<void> object, HaltFn halt);

// Called by the owner of an object made in fork generation `born` and
// registered as `id` (0: not registered) as it releases its share `held`:
// true when the share was taken over instead, never to be destroyed (the
// object was made before this process was forked from its parent, or the
// exiting thread releases it after the mark); otherwise the registration is
// dropped and the owner destroys the object.
bool release(std::uint64_t id, std::uint64_t born, std::shared_ptr<void>& held) noexcept;

// The fork generation this process is in: 0 in the process that loaded the
// module, one more in each forked child.
std::uint64_t generation() noexcept;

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
