// A signal every `period` to the thread that makes a PeriodicSignal, for as
// long as it lives, whose handler does nothing (the timer of a sampling
// profiler or of a watchdog): each one ends a wait of that thread's in the
// kernel early, with EINTR.
#pragma once

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace zelk::testing {

class PeriodicSignal {
public:
    explicit PeriodicSignal(std::chrono::milliseconds period) {
        // Without SA_RESTART: an interrupted call fails with EINTR. The
        // handler stays: a signal still on its way finds it.
        struct sigaction quiet {};
        quiet.sa_handler = [](int) {};
        sigemptyset(&quiet.sa_mask);
        sigevent to_me{};
        to_me.sigev_notify = SIGEV_THREAD_ID;
        to_me.sigev_signo = signal();
        to_me._sigev_un._tid = ::gettid();
        const auto ns = std::chrono::nanoseconds(period).count();
        const itimerspec every{{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
        if (::sigaction(signal(), &quiet, nullptr) != 0 || ::timer_create(CLOCK_MONOTONIC, &to_me, &timer_) != 0)
            throw std::runtime_error("periodic signal: no timer");
        ::timer_settime(timer_, 0, &every, nullptr);
    }
    ~PeriodicSignal() { ::timer_delete(timer_); }
    PeriodicSignal(const PeriodicSignal&) = delete;
    PeriodicSignal& operator=(const PeriodicSignal&) = delete;

    // A real-time signal that nothing else of the tests uses.
    static int signal() { return SIGRTMIN + 4; }

private:
    timer_t timer_{};
};

}  // namespace zelk::testing
