#include "queue/backends/memory_backend.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include "core/diagnostics.hpp"

namespace zelk {

namespace {

constexpr std::string_view kTarget = "zelk::queue::backends::memory_backend";

}  // namespace

ZELKMemoryQueue::ZELKMemoryQueue(std::string name)
    : name_(std::move(name)), state_(std::make_shared<RwLock<MemoryQueueState>>()) {}

Result<std::unique_ptr<ZELKQueueProducer>> ZELKMemoryQueue::create_producer() {
    return std::make_unique<MemoryQueueProducer>(state_);
}

Result<std::unique_ptr<ZELKQueueConsumer>> ZELKMemoryQueue::create_consumer(std::string_view consumer_group) {
    return std::make_unique<MemoryQueueConsumer>(std::string(consumer_group), state_);
}

Result<ZELKQueueStats> ZELKMemoryQueue::get_stats() {
    ZELKQueueStats stats;
    stats.queue_name = name_;
    stats.producer_count = 1;
    auto state = state_->read();
    stats.message_count = state->main.size();
    stats.consumer_count = static_cast<std::uint32_t>(state->groups.size());
    return stats;
}

Result<void> ZELKMemoryQueue::purge() {
    MemoryQueueState dropped;
    {
        auto state = state_->write();
        std::swap(*state, dropped);
    }
    return {};
}

Result<void> ZELKMemoryQueue::delete_queue() { return purge(); }

Result<void> MemoryQueueProducer::send(ZELKQueueMessage message) {
    state_->write()->main.push_back(std::move(message));
    return {};
}

Result<void> MemoryQueueProducer::send_batch(std::vector<ZELKQueueMessage> messages) {
    if (messages.empty()) return {};
    auto state = state_->write();
    std::move(messages.begin(), messages.end(), std::back_inserter(state->main));
    return {};
}

Result<std::optional<ZELKQueueMessage>> MemoryQueueConsumer::receive() {
    if (paused_.load(std::memory_order_acquire)) return std::nullopt;
    std::optional<ZELKQueueMessage> taken;
    std::optional<ZELKQueueMessage> dropped;
    {
        auto state = state_->write();
        if (state->main.empty()) return std::nullopt;
        taken.emplace(std::move(state->main.front()));
        state->main.pop_front();
        auto group = state->groups.find(group_);
        if (group == state->groups.end()) group = state->groups.emplace(group_, std::deque<ZELKQueueMessage>{}).first;
        group->second.push_back(*taken);
        if (group->second.size() > ZELKMemoryQueue::kMaxTakenPerGroup) {
            dropped.emplace(std::move(group->second.front()));
            group->second.pop_front();
        }
    }
    if (dropped)
        diag::log(diag::Level::Warn, kTarget,
                  "Consumer group {} holds more than {} unacknowledged messages; message {} can no longer be "
                  "negatively acknowledged",
                  group_, ZELKMemoryQueue::kMaxTakenPerGroup, dropped->id);
    return taken;
}

namespace {

// The group's oldest taken message with this id, or the list's end.
auto find_taken(std::deque<ZELKQueueMessage>& taken, std::string_view id) {
    return std::find_if(taken.begin(), taken.end(), [&](const ZELKQueueMessage& m) { return m.id == id; });
}

}  // namespace

Result<void> MemoryQueueConsumer::ack(std::string_view message_id) {
    std::optional<ZELKQueueMessage> settled;  // released after the lock
    auto state = state_->write();
    auto group = state->groups.find(group_);
    if (group == state->groups.end()) return {};
    auto it = find_taken(group->second, message_id);
    if (it == group->second.end()) return {};
    settled.emplace(std::move(*it));
    group->second.erase(it);
    return {};
}

Result<void> MemoryQueueConsumer::nack(std::string_view message_id) {
    auto state = state_->write();
    auto group = state->groups.find(group_);
    if (group == state->groups.end()) return {};
    auto it = find_taken(group->second, message_id);
    if (it == group->second.end()) return {};
    ZELKQueueMessage m = std::move(*it);
    group->second.erase(it);
    if (m.retry_count != std::numeric_limits<std::uint32_t>::max()) ++m.retry_count;
    state->main.push_back(std::move(m));
    return {};
}

Result<void> MemoryQueueConsumer::pause() {
    paused_.store(true, std::memory_order_release);
    return {};
}

Result<void> MemoryQueueConsumer::resume() {
    paused_.store(false, std::memory_order_release);
    return {};
}

}  // namespace zelk
