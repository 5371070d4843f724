// A readers-writer lock that admits waiters in order of arrival: a writer
// that waits holds back the readers that come after it, so a stream of
// readers cannot starve it (glibc's default rwlock prefers readers).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zelk {

class FairSharedMutex {
public:
    void lock() {
        std::unique_lock l(mu_);
        const std::uint64_t ticket = next_++;
        cv_.wait(l, [&] { return serving_ == ticket && !writer_ && readers_ == 0; });
        writer_ = true;
        ++serving_;
    }
    void unlock() {
        {
            std::lock_guard l(mu_);
            writer_ = false;
        }
        cv_.notify_all();
    }
    void lock_shared() {
        std::unique_lock l(mu_);
        const std::uint64_t ticket = next_++;
        cv_.wait(l, [&] { return serving_ == ticket && !writer_; });
        ++readers_;
        ++serving_;
        l.unlock();
        // the next in line may be a reader that can come in too
        cv_.notify_all();
    }
    void unlock_shared() {
        bool last;
        {
            std::lock_guard l(mu_);
            last = --readers_ == 0;
        }
        if (last) cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;     // next ticket handed out
    std::uint64_t serving_ = 0;  // ticket admitted next
    std::uint32_t readers_ = 0;
    bool writer_ = false;
};

}  // namespace zelk
