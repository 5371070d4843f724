// The exit callback, the late halt, the fork handlers and the checks every
// lock re-take goes through (interpreter_exit.hpp says why).
#include "py/interpreter_exit.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "py/frame.hpp"

namespace zelk::py::interpreter_exit {

namespace {

using Clock = std::chrono::steady_clock;

// How long the exit waits for the halts, and then for handler calls still in
// flight, at the callback; and for the halts again at the late halt.
constexpr auto kExitBound = std::chrono::seconds(5);
// Halts run side by side on at most this many threads, so that one object
// whose threads do not end does not keep the others running.
constexpr std::size_t kHaltThreads = 8;

// Set once, by the exit callback (or the late halt, where the callback never
// ran); the thread that set it runs finalization.
std::atomic<bool> g_marked{false};
std::atomic<std::thread::id> g_exit_thread{};

// Library threads inside a Python call (entering, holding or letting go of
// the lock within it). The callback waits for them, within its bound, so
// that handlers in flight finish before finalization.
std::atomic<int> g_calls{0};

std::atomic<std::uint64_t> g_generation{0};

struct Entry {
    std::weak_ptr<void> object;
    void (*halt)(void*) noexcept;
    bool attempted = false;  // taken by the callback's halts
};

// Never destroyed: halts still running when the bound passed use them while
// exit() runs the static destructors.
std::mutex& g_halt_mu = *new std::mutex;
std::map<std::uint64_t, Entry>& g_halts = *new std::map<std::uint64_t, Entry>;
std::uint64_t g_next_halt = 1;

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

// Halts waiting for a thread, and how many have not returned yet.
struct HaltBatch {
    std::mutex mu;
    std::condition_variable done;
    std::deque<Entry> waiting;
    std::size_t left = 0;
    Clock::time_point deadline;
};

void run_halts(const std::shared_ptr<HaltBatch>& batch) noexcept {
    for (;;) {
        Entry e;
        {
            std::lock_guard lock(batch->mu);
            if (batch->waiting.empty()) return;
            e = std::move(batch->waiting.front());
            batch->waiting.pop_front();
        }
        std::shared_ptr<void> object = e.object.lock();
        if (object) e.halt(object.get());
        bool late;
        {
            std::lock_guard lock(batch->mu);
            late = Clock::now() >= batch->deadline;
            --batch->left;
        }
        batch->done.notify_all();
        // The exit no longer waits for it, and may be finalizing: an object
        // whose halt outlasted the bound is never destroyed.
        if (late && object) leak(std::move(object));
    }
}

// Halts the registered objects not halted yet (`all`: every one), side by
// side, until they are all halted or `deadline` passes.
void halt_registered(bool all, Clock::time_point deadline) {
    auto batch = std::make_shared<HaltBatch>();
    batch->deadline = deadline;
    {
        std::lock_guard lock(g_halt_mu);
        for (auto& [id, e] : g_halts) {
            if (e.attempted && !all) continue;
            e.attempted = true;
            batch->waiting.push_back(e);
        }
    }
    batch->left = batch->waiting.size();
    if (batch->left == 0) return;
    std::size_t started = 0;
    for (; started < std::min(batch->left, kHaltThreads); ++started) {
        try {
            std::thread([batch] { run_halts(batch); }).detach();
        } catch (...) {
            break;
        }
    }
    if (started == 0) run_halts(batch);  // no thread to be had: halt here, unbounded
    std::unique_lock lock(batch->mu);
    batch->done.wait_until(lock, deadline, [&] { return batch->left == 0; });
}

void mark() noexcept {
    if (g_marked.load(std::memory_order_seq_cst)) return;
    g_exit_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    g_marked.store(true, std::memory_order_seq_cst);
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
        halt_registered(false, deadline);
    } catch (...) {
        // Out of memory for the batch: the late halt tries again.
    }
    while (g_calls.load(std::memory_order_seq_cst) != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(saved);
    Py_RETURN_NONE;
}

// After finalization, before exit() runs the C exit handlers: objects made
// or released after the callback, and those the callback never saw.
void late_halt() {
    mark();
    try {
        halt_registered(false, Clock::now() + kExitBound);
    } catch (...) {
    }
}

PyMethodDef g_at_exit_def = {"_zelk_interpreter_exit", &at_exit, METH_NOARGS, nullptr};

// The registry's lock is held across the fork, so the child's copy is in a
// known state; the child starts with nothing registered and no call in
// flight: the parent's objects and threads are not its own.
void before_fork() noexcept { g_halt_mu.lock(); }
void after_fork_in_parent() noexcept { g_halt_mu.unlock(); }
void after_fork_in_child() noexcept {
    for (auto& [id, e] : g_halts) {
        // The objects stay with their Python owners, which leak them here.
        e.object.reset();
    }
    g_halts.clear();
    g_calls.store(0, std::memory_order_relaxed);
    g_generation.fetch_add(1, std::memory_order_relaxed);
    g_halt_mu.unlock();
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

void retake(PyThreadState* saved) noexcept {
    python_code([saved] { PyEval_RestoreThread(saved); });
}

bool holds_lock() noexcept {
    PyThreadState* mine = PyGILState_GetThisThreadState();
    return mine != nullptr && mine == _PyThreadState_UncheckedGet();
}

void park() noexcept {
    for (;;) ::pause();
}

std::uint64_t on_exit_halt(std::weak_ptr<void> object, void (*halt)(void*) noexcept) {
    std::lock_guard lock(g_halt_mu);
    std::uint64_t id = g_next_halt++;
    g_halts.emplace(id, Entry{std::move(object), halt});
    return id;
}

bool release(std::uint64_t id, std::uint64_t born, std::shared_ptr<void>& held) noexcept {
    if (born != generation() || keep_lock()) {
        // The registration stays: the late halt still halts what the exiting
        // thread released.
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
    if (g_marked.load(std::memory_order_seq_cst) || !Py_IsInitialized()) {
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
