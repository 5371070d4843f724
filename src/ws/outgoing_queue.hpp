// A session's outgoing queue: bounded, many producers, one consumer (the
// connection's task). Producers choose how they wait for room: not at all
// (callbacks on server threads), through a callback when room frees
// (coroutines on server threads), or blocking until a deadline (host
// threads). The consumer is woken through a callback, so the queue needs no
// event loop of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelk::ws {

struct OutgoingMessage {
    enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Binary;
    std::string data;
};

class OutgoingQueue {
public:
    static constexpr std::size_t kCapacity = 100;
    enum class Push { Queued, Full, Closed };
    using Deadline = std::chrono::steady_clock::time_point;

    explicit OutgoingQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    // Both take the message only when it is queued; otherwise it stays
    // with the caller.
    Push try_push(OutgoingMessage& m);
    // Blocks until there is room, the queue closes or `deadline` passes.
    Push push_until(OutgoingMessage& m, Deadline deadline);
    // Runs `cb` once, outside the lock, when room frees or the queue closes;
    // false (and `cb` not kept) when there is room or the queue is closed now.
    bool when_room(std::function<void()> cb);

    // Consumer side.
    std::optional<OutgoingMessage> try_pop();
    // Called outside the lock after every push and on close.
    void set_waker(std::function<void()> waker);
    // The receiving end is gone: pending items are dropped, waiters woken,
    // every later push reports Closed.
    void close();

    bool closed() const;
    std::size_t size() const;

private:
    void wake_consumer();
    void notify_room(std::unique_lock<std::mutex>& lock);

    const std::size_t capacity_;
    mutable std::mutex m_;
    std::condition_variable room_cv_;
    std::deque<OutgoingMessage> items_;
    std::vector<std::function<void()>> room_waiters_;
    std::function<void()> waker_;
    bool closed_ = false;
};

}  // namespace zelk::ws
