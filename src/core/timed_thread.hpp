// A thread whose end can be waited for within a bound, which std::thread's
// join cannot: owners that are halted at process exit tell their threads to
// end, then give them only until the exit's deadline. The thread signals
// when its function has returned; the join that follows is its last step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zelk {

class TimedThread {
public:
    TimedThread() = default;
    // Runs `f` on a new thread; throws std::system_error as std::thread does.
    template <class F>
    explicit TimedThread(F f) : end_(std::make_shared<End>()) {
        end_->thread = std::thread([end = end_, f = std::move(f)]() mutable {
            f();
            {
                std::lock_guard lock(end->mu);
                end->ended = true;
            }
            end->cv.notify_all();
        });
    }
    TimedThread(TimedThread&&) noexcept = default;
    TimedThread& operator=(TimedThread&&) noexcept = default;
    // Joined or detached first, as a std::thread.
    ~TimedThread() = default;

    // Whether a thread was started and is neither joined nor detached.
    bool joinable() const noexcept {
        if (!end_) return false;
        std::lock_guard lock(end_->mu);
        return end_->thread.joinable();
    }

    // Waits until the function has returned or `deadline` has passed, then
    // joins. True once the thread is joined (by this call or another; also
    // when none was started), false when the deadline came first.
    bool join_until(std::chrono::steady_clock::time_point deadline) noexcept {
        if (!end_) return true;
        std::unique_lock lock(end_->mu);
        if (!end_->cv.wait_until(lock, deadline, [&] { return end_->ended; })) return false;
        std::thread t = std::move(end_->thread);
        lock.unlock();
        if (t.joinable()) t.join();
        return true;
    }

    // Lets the thread run on its own (it holds what it signals through).
    void detach() noexcept {
        if (!end_) return;
        std::lock_guard lock(end_->mu);
        if (end_->thread.joinable()) end_->thread.detach();
    }

private:
    struct End {
        std::mutex mu;
        std::condition_variable cv;
        bool ended = false;
        std::thread thread;
    };
    std::shared_ptr<End> end_;
};

}  // namespace zelk
