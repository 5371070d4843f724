// Owners of threads (servers, clients with an I/O thread), held by a Python
// object: released with the interpreter lock let go, since their threads
// may wait for it to run a handler before they can end.
#pragma once

#include <memory>

#include "py/frame.hpp"

namespace zelk::py {

template <class T>
struct Released {
    std::unique_ptr<T> value;
    Released(std::unique_ptr<T> v) : value(std::move(v)) {}
    Released(Released&&) noexcept = default;
    ~Released() {
        if (!value) return;
        if (PyGILState_Check()) {
            GilRelease release;
            value.reset();
        } else {
            value.reset();
        }
    }
    T& operator*() const { return *value; }
    T* operator->() const { return value.get(); }
};

}  // namespace zelk::py
