// Owners of threads (servers, clients with an I/O thread), held by a Python
// object. They are released with the interpreter lock let go, since their
// threads may wait for it to run a handler before they can end. Those that
// can halt (stop and join their threads) are halted by the exit callback
// when the process exits (interpreter_exit.hpp); the callback holds a share
// of the object meanwhile, so it is never destroyed while its threads run.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "py/frame.hpp"

namespace zelk::py {

template <class T>
struct Released {
    std::shared_ptr<T> value;
    std::uint64_t halt_id = 0;

    explicit Released(std::unique_ptr<T> v) : value(std::move(v)) {
        if constexpr (requires(T& t) { t.halt(); }) {
            halt_id = interpreter_exit::on_exit_halt([held = std::weak_ptr<T>(value)] {
                if (auto object = held.lock()) object->halt();
            });
        }
    }
    Released(Released&& o) noexcept : value(std::move(o.value)), halt_id(std::exchange(o.halt_id, 0)) {}
    Released& operator=(Released&&) = delete;
    ~Released() {
        interpreter_exit::forget(halt_id);
        if (!value) return;
        if (interpreter_exit::holds_lock()) {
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
