/*
 * Guards a deque with one mutex and runs callbacks only after releasing it, so they may call back
 * into the queue. A push wakes the consumer and a pop wakes producers waiting for room. Closing
 * wakes both sides, once, and is final.
 */
#include "ws/outgoing_queue.hpp"

namespace zelk::ws {

OutgoingQueue::Push OutgoingQueue::try_push(OutgoingMessage& m) {
    {
        std::lock_guard lock(m_);
        if (closed_) return Push::Closed;
        if (items_.size() >= capacity_) return Push::Full;
        items_.push_back(std::move(m));
    }
    wake_consumer();
    return Push::Queued;
}

OutgoingQueue::Push OutgoingQueue::push_until(OutgoingMessage& m, Deadline deadline) {
    {
        std::unique_lock lock(m_);
        // A deadline already past still tests the condition once, so the call then acts like
        // `try_push`.
        room_cv_.wait_until(lock, deadline, [&] { return closed_ || items_.size() < capacity_; });
        // Tested before the size, since closing empties the deque and would look like room.
        if (closed_) return Push::Closed;
        if (items_.size() >= capacity_) return Push::Full;
        items_.push_back(std::move(m));
    }
    wake_consumer();
    return Push::Queued;
}

bool OutgoingQueue::when_room(std::function<void()> cb) {
    std::lock_guard lock(m_);
    // Checked and registered under one lock, so no pop can slip between and leave `cb` waiting for
    // room already freed.
    if (closed_ || items_.size() < capacity_) return false;
    room_waiters_.push_back(std::move(cb));
    return true;
}

std::optional<OutgoingMessage> OutgoingQueue::try_pop() {
    std::unique_lock lock(m_);
    if (items_.empty()) return std::nullopt;
    OutgoingMessage m = std::move(items_.front());
    items_.pop_front();
    notify_room(lock);
    return m;
}

void OutgoingQueue::set_waker(std::function<void()> waker) {
    std::lock_guard lock(m_);
    waker_ = std::move(waker);
}

void OutgoingQueue::close() {
    std::unique_lock lock(m_);
    if (closed_) return;
    closed_ = true;
    items_.clear();
    // Taken out while the lock is still held; later wake-ups find none.
    auto waker = std::move(waker_);
    waker_ = nullptr;
    notify_room(lock);  // releases the lock
    if (waker) waker();
}

bool OutgoingQueue::closed() const {
    std::lock_guard lock(m_);
    return closed_;
}

std::size_t OutgoingQueue::size() const {
    std::lock_guard lock(m_);
    return items_.size();
}

void OutgoingQueue::wake_consumer() {
    std::function<void()> waker;
    {
        std::lock_guard lock(m_);
        waker = waker_;
    }
    if (waker) waker();
}

// Expects `lock` held and returns with it released. One freed slot wakes every waiter: of five,
// one may push and the rest find the queue full and must register again.
void OutgoingQueue::notify_room(std::unique_lock<std::mutex>& lock) {
    auto waiters = std::move(room_waiters_);
    room_waiters_.clear();
    lock.unlock();
    room_cv_.notify_all();
    for (auto& w : waiters) w();
}

}  // namespace zelk::ws
