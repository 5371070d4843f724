// The exit callback, the late halt, the fork handlers and the checks every
// lock re-take goes through (interpreter_exit.hpp says why).
#include "py/interpreter_exit.hpp"

#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "net/curl_request.hpp"
#include "net/tls_step.hpp"
#include "py/frame.hpp"

namespace zelk::py::interpreter_exit {

namespace {

using Clock = std::chrono::steady_clock;

// How long the exit waits for the halts, and then for handler calls still in
// flight, at the callback; and for the halts again at the late halt.
constexpr auto kExitBound = std::chrono::seconds(5);

// Set once, by the exit callback (or the late halt, where the callback never
// ran); the thread that set it runs finalization.
std::atomic<bool> g_marked{false};
std::atomic<std::thread::id> g_exit_thread{};

// Library threads inside a Python call (entering, holding or letting go of
// the lock within it). The callback waits for them, within its bound, so
// that handlers in flight finish before finalization.
std::atomic<int> g_calls{0};

// Threads inside the library with the lock let go (every wait there goes
// through GilRelease). The callback and the late halt wait for them, within
// their bound, so that none is inside a library exit() tears down (OpenSSL,
// libcurl) when it does; once the process is marked, a blocking call is
// refused before it lets the lock go, so the count only falls.
std::atomic<int> g_inside{0};

std::atomic<std::uint64_t> g_generation{0};

// Set in a child forked by the thread that runs the exit once zelk's
// callback ran (an exit hook that runs after it): that thread goes on with
// the parent's exit sequence there, where the callback does not run again,
// so releases are handed to the late halt as after the mark. Calls still
// work: the child is not marked.
std::atomic<bool> g_callback_passed{false};

struct Entry {
    std::weak_ptr<void> object;
    HaltFn halt;
    bool begun = false;  // halted by the callback or the late halt
};

// Never destroyed: objects whose halts outlast the bound stay registered
// while exit() runs the static destructors.
std::mutex& g_halt_mu = *new std::mutex;
std::map<std::uint64_t, Entry>& g_halts = *new std::map<std::uint64_t, Entry>;
std::uint64_t g_next_halt = 1;
// In a forked child: the entries below this id are the parent's. The fork
// handler frees nothing, so they are dropped by this process's next
// registration or halt.
std::uint64_t g_own_from = 0;

// Under g_halt_mu. The objects stay with their Python owners, which leak
// them in a child.
void drop_parents_entries() {
    if (g_own_from != 0) g_halts.erase(g_halts.begin(), g_halts.lower_bound(g_own_from));
}

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Keeps a share for good without allocating: the bytes of the pointer are
// dropped, its count never goes down.
void leak(std::shared_ptr<void>&& held) noexcept {
    alignas(std::shared_ptr<void>) unsigned char kept[sizeof(std::shared_ptr<void>)];
    new (kept) std::shared_ptr<void>(std::move(held));
}

// Halts the registered objects not halted yet, on this thread, until they
// are all halted or `deadline` passes. Every halt is begun (its threads told
// to end, never waiting) before any is waited for, so an object whose
// threads do not end keeps no other from being halted, and no thread has to
// be made for it (the process may be at its limit). An object whose threads
// outlast the bound is never destroyed: the exit no longer waits for them,
// and may be finalizing.
void halt_registered(Clock::time_point deadline) {
    std::vector<std::pair<std::shared_ptr<void>, HaltFn>> objects;
    {
        std::lock_guard lock(g_halt_mu);
        drop_parents_entries();
        objects.reserve(g_halts.size());  // all there is to allocate: nothing is marked when it fails
        for (auto& [id, e] : g_halts) {
            if (e.begun) continue;
            e.begun = true;
            if (auto o = e.object.lock()) objects.emplace_back(std::move(o), e.halt);
        }
    }
    for (auto& [object, halt] : objects) (void)halt(object.get(), Clock::time_point::min());
    for (auto& [object, halt] : objects) {
        if (!halt(object.get(), deadline)) leak(std::move(object));
    }
}

// Until the threads inside the library without the lock (and, with
// `calls`, the library threads inside a Python call) have left, or
// `deadline` passes.
void wait_for_threads(Clock::time_point deadline, bool calls) noexcept {
    while (((calls && g_calls.load(std::memory_order_seq_cst) != 0) || g_inside.load(std::memory_order_seq_cst) != 0) &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void mark() noexcept {
    if (g_marked.load(std::memory_order_seq_cst)) return;
    g_exit_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    g_marked.store(true, std::memory_order_seq_cst);
    // Blocking HTTP exchanges of no halted object (OAuth's) end too.
    net::cut_transfers(true);
}

PyObject* at_exit(PyObject*, PyObject*) {
    mark();
    // A callback registered by a sub-interpreter runs when the main
    // interpreter's finalization ends it: letting the lock go now would end
    // this thread when it takes the lock back. The late halt does the rest.
    if (finalizing()) Py_RETURN_NONE;
    const auto deadline = Clock::now() + kExitBound;
    PyThreadState* saved = PyEval_SaveThread();
    try {
        halt_registered(deadline);
    } catch (...) {
        // Out of memory for the list: the late halt tries again.
    }
    wait_for_threads(deadline, true);
    PyEval_RestoreThread(saved);
    Py_RETURN_NONE;
}

// After finalization, before exit() runs the C exit handlers: objects made
// or released after the callback, and those the callback never saw.
void late_halt() {
    mark();
    const auto deadline = Clock::now() + kExitBound;
    try {
        halt_registered(deadline);
    } catch (...) {
    }
    // A handler call still in flight now parks where it takes the lock back,
    // and never ends: only the threads inside the library are waited for.
    wait_for_threads(deadline, false);
}

PyMethodDef g_at_exit_def = {"_zelk_interpreter_exit", &at_exit, METH_NOARGS, nullptr};

// The registry's lock is held across the fork, so the child's copy is in a
// known state. The child starts as a process of its own: not exiting (a
// fork during the exit callback copies its mark), nothing registered, no
// call in flight. The parent's objects and threads are not its own. Only
// where the thread that runs the exit forked after the callback (or in such
// a child) is the child still in the exit sequence: see g_callback_passed.
void before_fork() noexcept { g_halt_mu.lock(); }
void after_fork_in_parent() noexcept { g_halt_mu.unlock(); }
// Allocates and frees nothing: a thread of the parent may have held the
// allocator's locks at the fork (a sanitizer's allocator, or a host's, is
// not made safe for the child as glibc's is).
void after_fork_in_child() noexcept {
    g_own_from = g_next_halt;
    const bool in_exit = (g_marked.load(std::memory_order_relaxed) || g_callback_passed.load(std::memory_order_relaxed)) &&
                         g_exit_thread.load(std::memory_order_relaxed) == std::this_thread::get_id();
    g_callback_passed.store(in_exit, std::memory_order_relaxed);
    g_marked.store(false, std::memory_order_relaxed);
    net::cut_transfers(false);
    if (!in_exit) g_exit_thread.store(std::thread::id(), std::memory_order_relaxed);
    g_calls.store(0, std::memory_order_relaxed);
    g_inside.store(0, std::memory_order_relaxed);
    g_generation.fetch_add(1, std::memory_order_relaxed);
    // Made anew rather than unlocked: it is this process's own from here.
    new (&g_halt_mu) std::mutex;
}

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
            python_code([this] {
                PyEval_RestoreThread(PyGILState_GetThisThreadState());
                PyGILState_Release(first);
            });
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
    if (pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) != 0) {
        PyErr_NoMemory();
        return false;
    }
    // A thread past the exit's bound (a daemon thread's call that never
    // ended) may still be inside libcrypto when exit() runs the C exit
    // handlers: OpenSSL's own cleanup is not registered among them, where
    // this module is the first to start OpenSSL (the process's end frees
    // what it holds). Only a backstop: the rule's waits come first.
    {
        net::TlsStep step;
        (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    }
    // Py_AtExit keeps at most 32 functions; without a slot, the callback's
    // halts are all there is.
    (void)Py_AtExit(&late_halt);
    installed = true;
    return true;
}

bool keep_lock() noexcept {
    return g_marked.load(std::memory_order_acquire) &&
           g_exit_thread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// Marked, or finalization begun without the mark: zelk's callback never
// runs where it was registered while the interpreter's own exit callbacks
// ran (imported by one), nor in a child forked after it ran. The
// finalizing thread (the one holding the lock) marks it then; other threads
// only see it.
bool exiting() noexcept {
    if (g_marked.load(std::memory_order_seq_cst)) return true;
    if (!finalizing()) return false;
    if (holds_lock()) mark();
    return true;
}

PyThreadState* let_go(bool counted) noexcept {
    if (keep_lock()) return nullptr;
    if (counted) g_inside.fetch_add(1, std::memory_order_seq_cst);
    return PyEval_SaveThread();
}

PyThreadState* let_go_for_call(bool& refused) noexcept {
    // Counted before the mark is read, as the exit marks before it waits for
    // the count: either the exit waits for this thread, or it is refused.
    g_inside.fetch_add(1, std::memory_order_seq_cst);
    refused = exiting();
    if (refused) {
        g_inside.fetch_sub(1, std::memory_order_seq_cst);
        return nullptr;
    }
    return PyEval_SaveThread();
}

void retake(PyThreadState* saved, bool counted) noexcept {
    // Out of the library before the lock is taken back, which may park the
    // thread for good (finalization begun): the exit waits for no parked one.
    if (counted) g_inside.fetch_sub(1, std::memory_order_seq_cst);
    python_code([saved] { PyEval_RestoreThread(saved); });
}

bool holds_lock() noexcept {
    PyThreadState* mine = PyGILState_GetThisThreadState();
    return mine != nullptr && mine == _PyThreadState_UncheckedGet();
}

void park() noexcept {
    for (;;) ::pause();
}

std::uint64_t on_exit_halt(std::weak_ptr<void> object, HaltFn halt) {
    std::uint64_t id;
    {
        std::lock_guard lock(g_halt_mu);
        drop_parents_entries();
        id = g_next_halt++;
        g_halts.emplace(id, Entry{object, halt});
    }
    // Made once the process is exiting: halted from the start, so it starts
    // nothing (its calls fail at once) and the late halt only joins what it
    // made. Registered before the mark is read, as the callback marks before
    // it lists the objects: each is halted by the callback, here, or both.
    if (exiting()) {
        if (auto o = object.lock()) (void)halt(o.get(), Clock::time_point::min());
    }
    return id;
}

bool release(std::uint64_t id, std::uint64_t born, std::shared_ptr<void>& held) noexcept {
    if (born != generation() || exiting() || g_callback_passed.load(std::memory_order_relaxed)) {
        // The registration stays: the late halt halts what was released
        // after the mark, on whatever thread, and never destroys it (its
        // threads may outlast the bound, and finalization may be under way).
        leak(std::move(held));
        return true;
    }
    if (id == 0) return false;
    std::lock_guard lock(g_halt_mu);
    auto it = g_halts.find(id);
    if (it != g_halts.end()) g_halts.erase(it);
    return false;
}

std::uint64_t generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

LibraryCall::LibraryCall() noexcept {
    g_calls.fetch_add(1, std::memory_order_seq_cst);
    if (exiting() || !Py_IsInitialized()) {
        g_calls.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    python_code([this] {
        keeper().keep();
        state_ = PyGILState_Ensure();
    });
    entered_ = true;
}

LibraryCall::~LibraryCall() {
    if (!entered_) return;
    PyGILState_Release(state_);
    g_calls.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace zelk::py::interpreter_exit
