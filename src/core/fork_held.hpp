// The live objects of one kind whose locks a fork holds: each is locked
// before the fork, so that a child finds none of them held by a thread it
// does not have, and let go after it, in the parent and in the child.
//
// The child's half neither allocates nor frees memory, nor takes a lock:
// another thread of the parent may have held the allocator's own locks at
// the fork (glibc's malloc makes them safe for the child; a sanitizer's
// allocator, and some that hosts link, do not), and that thread is not
// there to let them go. What it needs is made before the fork: the list of
// the objects held, and room for those whose last owner let go of them
// while the fork was under way. Those are kept for the child's life:
// releasing them there would run their destructor in the fork handler.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zelk {

template <class T>
class ForkHeldSet {
public:
    void add(const std::shared_ptr<T>& object) {
        std::lock_guard lock(mu_);
        std::erase_if(live_, [](const std::weak_ptr<T>& w) { return w.expired(); });
        live_.push_back(object);
    }

    std::vector<std::shared_ptr<T>> live() {
        std::vector<std::shared_ptr<T>> out;
        std::lock_guard lock(mu_);
        for (auto& w : live_)
            if (auto p = w.lock()) out.push_back(std::move(p));
        return out;
    }

    // Before the fork: the set's lock, then `lock(object)` for each live
    // object, all held until the handlers after the fork.
    template <class Lock>
    void before_fork(Lock&& lock) {
        mu_.lock();
        held_.reserve(live_.size());
        kept_.reserve(kept_.size() + live_.size());
        for (auto& w : live_) {
            auto p = w.lock();
            if (!p) continue;
            lock(*p);
            held_.push_back(std::move(p));
        }
    }

    // `unlock(object)` for each object held. A last handle let go meanwhile
    // releases its object here, once every lock is given back.
    template <class Unlock>
    void after_fork_in_parent(Unlock&& unlock) {
        std::vector<std::shared_ptr<T>> released;
        released.swap(held_);
        for (auto& p : released) unlock(*p);
        mu_.unlock();
    }

    // `settle(object)` for each object held: it makes the object this
    // process's own and lets its locks go, allocating nothing.
    template <class Settle>
    void after_fork_in_child(Settle&& settle) noexcept {
        for (auto& p : held_) {
            settle(*p);
            if (p.use_count() > 1) {
                p.reset();  // other shares remain: no destructor runs
            } else {
                kept_.push_back(std::move(p));  // room made before the fork
            }
        }
        held_.clear();  // empty shares only: nothing is freed
        mu_.unlock();
    }

private:
    std::mutex mu_;
    std::vector<std::weak_ptr<T>> live_;
    std::vector<std::shared_ptr<T>> held_;  // between the handlers
    std::vector<std::shared_ptr<T>> kept_;  // in a child: objects without an owner there
};

}  // namespace zelk
