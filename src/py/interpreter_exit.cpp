// The exit callback and the checks every lock re-take goes through
// (interpreter_exit.hpp says why).
#include "py/interpreter_exit.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "py/frame.hpp"

namespace zelk::py::interpreter_exit {

namespace {

// Set once, by the exit callback; the thread that set it runs finalization.
std::atomic<bool> g_marked{false};
std::atomic<std::thread::id> g_exit_thread{};

// Threads between their check of the mark and the moment they hold the lock
// again: the exit callback waits for them, so none is still on its way back
// into Python when finalization starts. Both sides use sequentially
// consistent order: either the thread sees the mark, or the callback sees
// the thread.
std::atomic<int> g_retaking{0};
// Library threads inside a Python call (entering, holding or letting go of
// the lock within it).
std::atomic<int> g_calls{0};
// Depth of LibraryCall on this thread: such a thread may take the lock back
// after the mark, since the callback waits for its call to end.
thread_local int t_call_depth = 0;

std::mutex g_halt_mu;
std::map<std::uint64_t, std::function<void()>> g_halts;
std::uint64_t g_next_halt = 1;

PyObject* at_exit(PyObject*, PyObject*) {
    g_exit_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    g_marked.store(true, std::memory_order_seq_cst);
    PyThreadState* saved = PyEval_SaveThread();
    std::vector<std::function<void()>> halts;
    {
        std::lock_guard lock(g_halt_mu);
        for (auto& [id, halt] : g_halts) halts.push_back(halt);
    }
    for (auto& halt : halts) halt();
    halts.clear();
    while (g_retaking.load(std::memory_order_seq_cst) != 0 || g_calls.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(saved);
    Py_RETURN_NONE;
}

PyMethodDef g_at_exit_def = {"_zelk_interpreter_exit", &at_exit, METH_NOARGS, nullptr};

// A library thread's Python state, made on its first call and kept until the
// thread ends, instead of being made and dropped around every call.
struct Keeper {
    bool kept = false;
    PyGILState_STATE first{};
    // The caller holds a LibraryCall slot (counted, mark checked).
    void keep() {
        if (kept) return;
        // A thread Python made (one inside a call that let the lock go)
        // has its state already, owned by Python.
        if (PyGILState_GetThisThreadState()) return;
        first = PyGILState_Ensure();
        kept = true;
        (void)PyEval_SaveThread();
    }
    ~Keeper() {
        if (!kept) return;
        g_calls.fetch_add(1, std::memory_order_seq_cst);
        // Once exiting, finalization frees the state with the others.
        if (!g_marked.load(std::memory_order_seq_cst) && Py_IsInitialized()) {
            PyEval_RestoreThread(PyGILState_GetThisThreadState());
            PyGILState_Release(first);
        }
        g_calls.fetch_sub(1, std::memory_order_seq_cst);
    }
};

Keeper& keeper() {
    thread_local Keeper k;
    return k;
}

}  // namespace

bool install() {
    static bool installed = false;
    if (installed) return true;
    Ref fn(PyCFunction_New(&g_at_exit_def, nullptr));
    if (!fn) return false;
    Ref atexit(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    Ref r(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    if (!r) return false;
    installed = true;
    return true;
}

bool keep_lock() noexcept {
    return g_marked.load(std::memory_order_acquire) &&
           g_exit_thread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void retake(PyThreadState* saved) noexcept {
    g_retaking.fetch_add(1, std::memory_order_seq_cst);
    if (g_marked.load(std::memory_order_seq_cst) && t_call_depth == 0) {
        g_retaking.fetch_sub(1, std::memory_order_seq_cst);
        park();
    }
    PyEval_RestoreThread(saved);
    g_retaking.fetch_sub(1, std::memory_order_seq_cst);
}

bool holds_lock() noexcept {
    PyThreadState* mine = PyGILState_GetThisThreadState();
    return mine != nullptr && mine == _PyThreadState_UncheckedGet();
}

void park() noexcept {
    for (;;) ::pause();
}

std::uint64_t on_exit_halt(std::function<void()> halt) {
    std::lock_guard lock(g_halt_mu);
    std::uint64_t id = g_next_halt++;
    g_halts.emplace(id, std::move(halt));
    return id;
}

void forget(std::uint64_t id) noexcept {
    if (id == 0) return;
    std::function<void()> dropped;
    std::lock_guard lock(g_halt_mu);
    auto it = g_halts.find(id);
    if (it == g_halts.end()) return;
    dropped = std::move(it->second);
    g_halts.erase(it);
}

LibraryCall::LibraryCall() noexcept {
    g_calls.fetch_add(1, std::memory_order_seq_cst);
    if (g_marked.load(std::memory_order_seq_cst) || !Py_IsInitialized()) {
        g_calls.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    keeper().keep();
    state_ = PyGILState_Ensure();
    ++t_call_depth;
    entered_ = true;
}

LibraryCall::~LibraryCall() {
    if (!entered_) return;
    --t_call_depth;
    PyGILState_Release(state_);
    g_calls.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace zelk::py::interpreter_exit
