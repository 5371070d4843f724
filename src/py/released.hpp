// Owners of threads (servers, clients with an I/O thread, checkers), held
// by a Python object. They are released with the interpreter lock let go,
// since their threads may wait for it to run a handler before they can end.
// Those that can halt (stop and join their threads, and refuse new work) are
// halted by the exit rule when the process exits (interpreter_exit.hpp),
// which holds a share of the object meanwhile, so it is never destroyed while
// its threads run.
//
// One made before this process was forked belongs to the parent: its threads
// are not here, and a lock or runtime of it may stay held by one of them for
// good. Calls go through `->`, which refuses such an object at once; only
// calls that read or change what the object keeps in memory, under no lock
// its threads hold across a fork, go through `kept()`, in any process. It is
// never destroyed here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "py/frame.hpp"

namespace zelk::py {

// What a call on an object of the parent's raises (RuntimeError).
inline ZELKError made_before_fork() {
    return ZELKError::other(
        "This object belongs to the parent process: it was made before this process was forked, and its threads "
        "stayed there. Make a new one in this process");
}

template <class T>
struct Released {
    std::shared_ptr<T> value;
    std::uint64_t halt_id = 0;
    std::uint64_t born = interpreter_exit::generation();

    explicit Released(std::unique_ptr<T> v) : value(std::move(v)) {
        if constexpr (requires(T& t, std::chrono::steady_clock::time_point d) {
                          { t.halt(d) } -> std::same_as<bool>;
                      }) {
            halt_id = interpreter_exit::on_exit_halt(
                std::weak_ptr<void>(value),
                [](void* p, std::chrono::steady_clock::time_point deadline) noexcept {
                    return static_cast<T*>(p)->halt(deadline);
                });
        }
    }
    Released(Released&& o) noexcept
        : value(std::move(o.value)), halt_id(std::exchange(o.halt_id, 0)), born(o.born) {}
    Released& operator=(Released&&) = delete;
    ~Released() {
        std::shared_ptr<void> held = std::move(value);
        if (interpreter_exit::release(halt_id, born, held) || !held) return;
        if (interpreter_exit::holds_lock()) {
            GilRelease release;
            held.reset();
        } else {
            held.reset();
        }
    }
    // Throws made_before_fork() in a process forked after the object was made.
    T* operator->() const {
        if (born != interpreter_exit::generation()) throw made_before_fork();
        return value.get();
    }
    T& kept() const { return *value; }
};

}  // namespace zelk::py
