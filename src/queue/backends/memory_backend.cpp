/*
 * Keeps a queue in memory: producers append to a main deque, and a consumer takes its front while
 * a copy goes to its group's list of taken messages. An ack removes that copy, a nack moves it
 * back to the main deque. The queue, its producers and its consumers share the state by shared
 * pointer, so producers and consumers keep working after the queue object is gone.
 */
#include "queue/backends/memory_backend.hpp"

#include <limits>
#include <optional>

#include "core/diagnostics.hpp"

namespace zelk {

namespace {

constexpr std::string_view kTarget = "zelk::queue::backends::memory_backend";

using Taken = std::deque<ZELKQueueMessage>;

// Removes and returns the group's oldest taken message with this id.
std::optional<ZELKQueueMessage> take_by_id(Taken& taken, std::string_view id) {
    for (auto it = taken.begin(); it != taken.end(); ++it) {
        if (it->id != id) continue;
        std::optional<ZELKQueueMessage> m(std::move(*it));
        taken.erase(it);
        return m;
    }
    return std::nullopt;
}

// `q` must not be empty: receive calls this after its empty check, or when a group is over its
// limit.
ZELKQueueMessage pop_front(Taken& q) {
    ZELKQueueMessage m = std::move(q.front());
    q.pop_front();
    return m;
}

}  // namespace

ZELKMemoryQueue::ZELKMemoryQueue(std::string name)
    : name_(std::move(name)), state_(std::make_shared<MemoryQueueState>()) {}

Result<std::unique_ptr<ZELKQueueProducer>> ZELKMemoryQueue::create_producer() {
    return std::make_unique<MemoryQueueProducer>(state_);
}

// The group is not entered into the state here but when it first takes a message, so until then
// get_stats does not count it. Two consumers of one group count as one.
Result<std::unique_ptr<ZELKQueueConsumer>> ZELKMemoryQueue::create_consumer(std::string_view consumer_group) {
    return std::make_unique<MemoryQueueConsumer>(std::string(consumer_group), state_);
}

Result<ZELKQueueStats> ZELKMemoryQueue::get_stats() {
    ZELKQueueStats stats;
    stats.queue_name = name_;
    stats.producer_count = 1;
    std::lock_guard lock(state_->mu);
    stats.message_count = state_->main.size();
    stats.consumer_count = static_cast<std::uint32_t>(state_->groups.size());
    return stats;
}

Result<void> ZELKMemoryQueue::purge() {
    Taken dropped_main;
    std::map<std::string, Taken, std::less<>> dropped_groups;
    {
        // Released only after the lock: dropping many messages takes a while.
        std::lock_guard lock(state_->mu);
        // The group entries go too, so a later ack or nack of a message taken before finds nothing
        // and still succeeds.
        std::swap(state_->main, dropped_main);
        std::swap(state_->groups, dropped_groups);
    }
    return {};
}

Result<void> ZELKMemoryQueue::delete_queue() { return purge(); }

Result<void> MemoryQueueProducer::send(ZELKQueueMessage message) {
    std::lock_guard lock(state_->mu);
    state_->main.push_back(std::move(message));
    return {};
}

Result<void> MemoryQueueProducer::send_batch(std::vector<ZELKQueueMessage> messages) {
    if (messages.empty()) return {};
    // Holding the lock for the whole batch keeps its messages next to each other in the main
    // queue.
    std::lock_guard lock(state_->mu);
    for (auto& m : messages) state_->main.push_back(std::move(m));
    return {};
}

Result<std::optional<ZELKQueueMessage>> MemoryQueueConsumer::receive() {
    if (paused_.load(std::memory_order_acquire)) return std::nullopt;
    std::optional<ZELKQueueMessage> taken;
    std::optional<ZELKQueueMessage> dropped;
    {
        std::lock_guard lock(state_->mu);
        if (state_->main.empty()) return std::nullopt;
        taken.emplace(pop_front(state_->main));
        auto group = state_->groups.find(group_);
        if (group == state_->groups.end()) group = state_->groups.emplace(group_, Taken{}).first;
        // The group keeps its own copy, so what the caller does to its message does not change
        // what nack puts back.
        group->second.push_back(*taken);
        // Checked after the new message is added: with 1024 held it makes 1025, and the oldest
        // goes, leaving 1024.
        if (group->second.size() > ZELKMemoryQueue::kMaxTakenPerGroup) dropped.emplace(pop_front(group->second));
    }
    if (dropped)
        diag::log(diag::Level::Warn, kTarget,
                  "Consumer group {} holds more than {} unacknowledged messages; message {} can no longer be "
                  "negatively acknowledged",
                  group_, ZELKMemoryQueue::kMaxTakenPerGroup, dropped->id);
    return taken;
}

Result<void> MemoryQueueConsumer::ack(std::string_view message_id) {
    std::optional<ZELKQueueMessage> settled;  // released after the lock
    std::lock_guard lock(state_->mu);
    auto group = state_->groups.find(group_);
    if (group == state_->groups.end()) return {};
    // Taken messages may share an id; each call removes one of them, and an unknown id is a
    // success too.
    settled = take_by_id(group->second, message_id);
    return {};
}

Result<void> MemoryQueueConsumer::nack(std::string_view message_id) {
    std::lock_guard lock(state_->mu);
    auto group = state_->groups.find(group_);
    if (group == state_->groups.end()) return {};
    auto m = take_by_id(group->second, message_id);
    if (!m) return {};
    // Stays at the largest value instead of wrapping to 0.
    if (m->retry_count != std::numeric_limits<std::uint32_t>::max()) ++m->retry_count;
    // With B and C waiting, a refused A gives B, C, A; any group may take it from there.
    state_->main.push_back(std::move(*m));
    return {};
}

Result<void> MemoryQueueConsumer::pause() {
    // A receive already past its check still takes its message; ack and nack do not look at the
    // flag.
    paused_.store(true, std::memory_order_release);
    return {};
}

Result<void> MemoryQueueConsumer::resume() {
    paused_.store(false, std::memory_order_release);
    return {};
}

}  // namespace zelk
