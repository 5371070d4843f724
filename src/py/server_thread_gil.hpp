// The interpreter lock taken on a thread of one of the library's servers,
// to run a Python handler there.
#pragma once

#include "py/frame.hpp"

namespace zelk::py {

// Takes the interpreter lock on a server thread. The thread's Python state
// is made once and kept until the thread ends, instead of being made and
// dropped around every call.
class GilOnServerThread {
public:
    GilOnServerThread() {
        keeper().keep();
        state_ = PyGILState_Ensure();
    }
    ~GilOnServerThread() { PyGILState_Release(state_); }
    GilOnServerThread(const GilOnServerThread&) = delete;
    GilOnServerThread& operator=(const GilOnServerThread&) = delete;

private:
    struct Keeper {
        bool kept = false;
        PyGILState_STATE first{};
        void keep() {
            if (kept) return;
            first = PyGILState_Ensure();
            kept = true;
            (void)PyEval_SaveThread();
        }
        ~Keeper() {
            if (!kept || !Py_IsInitialized() || _Py_IsFinalizing()) return;
            PyEval_RestoreThread(PyGILState_GetThisThreadState());
            PyGILState_Release(first);
        }
    };
    static Keeper& keeper() {
        thread_local Keeper k;
        return k;
    }
    PyGILState_STATE state_;
};

}  // namespace zelk::py
